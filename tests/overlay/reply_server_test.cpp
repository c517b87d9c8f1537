// The reply server: replies matched by source ip and port alone, offered to
// the waiting listeners in order; a silent destination told to its listener
// at its time limit and counted as one failure when its entry expires.
#include <gtest/gtest.h>

#include <functional>

#include "overlay/Datagram.h"
#include "tests/overlay/overlay_node_fixture.h"

namespace overlaytest {
namespace {

// A listener whose answers the test scripts; it records what it was told.
class Listener : public ReplyListener {
 public:
  explicit Listener(int32_t answer = kDone) : answer(answer) {}
  int32_t gotReply(Node* node, UDPMessageInfo& message) override {
    replies.push_back(message.type);
    lastNode = *node;
    if (onReply) onReply();
    return answer;
  }
  void timedOut(Node*) override { timeouts++; }

  int32_t answer;
  std::vector<uint32_t> replies;
  int timeouts = 0;
  Node lastNode;
  std::function<void()> onReply;
};

class ReplyServerTest : public OverlayNodeTest {
 protected:
  void await(const Node& node, int32_t timeoutMs, ReplyListener* listener) {
    replies.addPending(datagramTo(EmptyPayload(INODE_HELLO_ACK), node.ip, static_cast<uint16_t>(node.port)),
                       timeoutMs, &node, listener);
  }
  // A reply of type as short as its layout allows.
  void reply(const Node& from, uint8_t type = INODE_HELLO_ACK) {
    deliver(replies, type, Bytes(minPayloadOf(type), 0), from.ip, static_cast<uint16_t>(from.port));
  }
};

TEST_F(ReplyServerTest, RepliesAreMatchedBySourceAddressAndPortAlone) {
  Node asked = addContact(0x10, 5000);
  Listener listener;
  await(asked, 10000, &listener);
  EXPECT_EQ(sent().size(), 1u);  // the request went out
  struct Case {
    const char* what;
    uint32_t ip;
    uint16_t port;
    bool matches;
  } cases[] = {
      {"the right ip from another port", asked.ip, 5001, false},
      {"another ip on the right port", ipOf(127, 0, 0, 2), 5000, false},
      {"the asked address", asked.ip, 5000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    deliver(replies, INODE_HELLO_ACK, {}, c.ip, c.port);
    EXPECT_EQ(listener.replies.size(), c.matches ? 1u : 0u);
    EXPECT_EQ(replies.pendingCount(), c.matches ? 0u : 1u);
  }
  EXPECT_EQ(listener.lastNode.id, asked.id);
}

TEST_F(ReplyServerTest, AReplyShorterThanItsTypeSaysIsNoReply) {
  Node asked = addContact(0x10, 5000);
  Listener listener;
  await(asked, 10000, &listener);
  struct Case {
    uint8_t type;
    size_t length;
    bool taken;
  } cases[] = {
      {INODE_EXPLORE_NODES, 16, false}, {INODE_SEARCH_END, 19, false}, {INODE_PUBLISH_ACK, 15, false},
      {INODE_CALLBACK_ACK, 15, false},  {INODE_SEARCH_RESULT, 35, false}, {INODE_EXPLORE_NODES, 17, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.type) << " of " << c.length);
    deliver(replies, c.type, Bytes(c.length, 0), asked.ip, 5000);
    EXPECT_EQ(listener.replies.size(), c.taken ? 1u : 0u);
  }
}

TEST_F(ReplyServerTest, SilenceIsToldAtTheLimitAndCountedWhenTheEntryExpires) {
  Node asked = addContact(0x10, 5000);
  Listener listener;
  await(asked, 10000, &listener);
  run(10000);
  EXPECT_EQ(listener.timeouts, 0);
  run(10);
  EXPECT_EQ(listener.timeouts, 1);
  run(60000 - 10010);
  EXPECT_EQ(inTree(asked)->failures, 0);
  EXPECT_EQ(replies.pendingCount(), 1u);
  run(10);
  EXPECT_EQ(replies.pendingCount(), 0u);
  EXPECT_EQ(inTree(asked)->failures, 1);
  EXPECT_EQ(listener.timeouts, 1);
}

TEST_F(ReplyServerTest, LateReplyAfterTheTimeOutSparesTheNode) {
  Node asked = addContact(0x10, 5000);
  Listener listener;
  await(asked, 10000, &listener);
  run(30000);
  EXPECT_EQ(listener.timeouts, 1);
  reply(asked);
  EXPECT_TRUE(listener.replies.empty());  // told already: it is not asked again
  EXPECT_EQ(replies.pendingCount(), 0u);
  run(40000);
  EXPECT_EQ(inTree(asked)->failures, 0);
}

TEST_F(ReplyServerTest, AnAnswerOfMoreRenewsBothClocks) {
  Node asked = addContact(0x10, 5000);
  Listener listener(ReplyListener::kMore);
  await(asked, 30000, &listener);
  run(25000);
  reply(asked, INODE_SEARCH_RESULT);
  // Now 20,000 ms to the next datagram and 60,000 ms of life again.
  run(20000);
  EXPECT_EQ(listener.timeouts, 0);
  run(10);
  EXPECT_EQ(listener.timeouts, 1);
  run(60000 - 20010);
  EXPECT_EQ(replies.pendingCount(), 1u);
  run(10);
  EXPECT_EQ(replies.pendingCount(), 0u);
  EXPECT_EQ(inTree(asked)->failures, 1);
}

TEST_F(ReplyServerTest, RepliesGoToTheWaitingListenersInOrderUntilOneClaims) {
  Node asked = addContact(0x10, 5000);
  Listener first(ReplyListener::kNotMine), second(ReplyListener::kDone), third(ReplyListener::kDone);
  await(asked, 10000, &first);
  await(asked, 10000, &second);
  await(asked, 10000, &third);
  reply(asked, INODE_EXPLORE_NODES);
  EXPECT_EQ(first.replies.size(), 1u);
  EXPECT_EQ(second.replies.size(), 1u);
  EXPECT_TRUE(third.replies.empty());
  EXPECT_EQ(replies.pendingCount(), 2u);  // the first still waits
}

TEST_F(ReplyServerTest, ListenersMayAwaitMoreAndGoFromWithinTheirCalls) {
  Node asked = addContact(0x10, 5000);
  Node other = addContact(0x11, 5001);
  Listener chained, gone;
  // Answering, the first asks the next node (the list grows in the walk).
  chained.onReply = [&] { await(other, 10000, &chained); };
  await(asked, 10000, &chained);
  reply(asked);
  EXPECT_EQ(replies.pendingCount(), 1u);
  // A listener that forgets itself is never called again; its entry stays
  // and a reply to it is dropped.
  await(asked, 10000, &gone);
  replies.forgetListener(&gone);
  reply(asked);
  EXPECT_TRUE(gone.replies.empty());
  EXPECT_EQ(replies.pendingCount(), 1u);
  run(70000);
  EXPECT_EQ(gone.timeouts, 0);
  EXPECT_EQ(chained.timeouts, 1);
}

TEST_F(ReplyServerTest, WithoutAnEndpointTheWaitStillEndsInATimeOut) {
  replies.attach(nullptr);
  Node asked = addContact(0x10, 5000);
  Listener listener;
  await(asked, 10000, &listener);
  EXPECT_TRUE(sent().empty());
  run(10010);
  EXPECT_EQ(listener.timeouts, 1);
}

}  // namespace
}  // namespace overlaytest
