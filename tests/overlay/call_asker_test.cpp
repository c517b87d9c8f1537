// The call-back asker against scripted buddies: the buddy from the peer's
// record gets one chance, then the index is searched for the peer's buddy
// entry, and buddies found that way are asked without a further search.
#include <gtest/gtest.h>

#include "core/meta/MetaTag.h"
#include "core/meta/UserMeta.h"
#include "overlay/CallAsker.h"
#include "overlay/Datagram.h"
#include "overlay/Service.h"
#include "tests/overlay/overlay_node_fixture.h"

namespace overlaytest {
namespace {

// Each test drives the asker from three sides and watches two outlets. askSource() starts a
// request, answer() delivers a buddy's reply through the reply server, and found() hands over an
// index entry as a search would. What comes out is read from the datagrams sent, by requests(),
// and from searches, which the search hook fills. run() lets time pass, so that a silent buddy
// reaches its deadline.
constexpr uint32_t kBuddy = ipOf(127, 0, 0, 51);
constexpr uint16_t kBuddyPort = 4300;
constexpr uint32_t kFound = ipOf(127, 0, 0, 52);
constexpr uint16_t kFoundPort = 4301;
constexpr uint16_t kOwnDoor = 4662;

class CallAskerTest : public OverlayNodeTest {
 protected:
  void SetUp() override {
    OverlayNodeTest::SetUp();
    asker.setReplyServer(&replies);
    asker.setDoorPort([] { return kOwnDoor; });
    // The hook stands in for the index: it notes the hash, releases the search and starts nothing,
    // so results arrive only when a test calls found().
    asker.setSearch([this](ServiceSearch* search, ResultCallback* callback) {
      EXPECT_EQ(callback, &asker);
      searches.push_back(search->hash);
      search->release();
    });
    target.hash = idOf({0x71});
  }
  void TearDown() override {
    // The asker is a member and outlives TearDown(), so it is detached before the base class tears
    // down its side.
    asker.setReplyServer(nullptr);
    OverlayNodeTest::TearDown();
  }
  // A buddy entry of the target as the index returns it.
  void found(uint32_t ip, uint32_t port) {
    // The entry lives on the stack and is gone when found() returns. Both tags are integers read
    // through a pointer, hence the 32-bit port.
    Service entry;
    entry.serviceId = target.hash;
    entry.set("ip", &ip, TAGTYPE_INT);
    entry.set("port", &port, TAGTYPE_INT);
    asker.onResult(&entry);
  }
  void answer(uint8_t type, uint32_t ip, uint16_t port) {
    deliver(replies, type, idBytes(target.hash), ip, port);
  }
  // The call-back requests sent: where to.
  std::vector<std::pair<uint32_t, uint16_t>> requests() {
    std::vector<std::pair<uint32_t, uint16_t>> out;
    // sent() also empties the record of datagrams, so a second call to requests() shows only what
    // was sent since the first.
    for (const Sent& s : sent()) {
      // The own port goes low byte first: 4662 is 0x1236, sent as 36 12.
      EXPECT_EQ(s.bytes, concat({Bytes{INODE_CALLBACK}, idBytes(target.hash), Bytes{kOwnDoor & 0xFF, kOwnDoor >> 8}}));
      out.push_back({s.ip, s.port});
    }
    return out;
  }

  CallAsker asker;
  UserMeta target;
  std::vector<UniqueID> searches;
};

TEST_F(CallAskerTest, TheRecordsBuddyGetsOneChanceThenTheIndexIsSearched) {
  struct Case {
    const char* name;
    uint8_t answer;  // 0: silence
    bool searched;
  };
  const Case cases[] = {
      {"acknowledged", INODE_CALLBACK_ACK, false},
      {"refused", INODE_CALLBACK_NACK, true},
      {"silent", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    searches.clear();
    target.buddyIP = kBuddy;
    target.buddyPort = kBuddyPort;
    EXPECT_TRUE(asker.askSource(&target));
    EXPECT_EQ(requests(), (std::vector<std::pair<uint32_t, uint16_t>>{{kBuddy, kBuddyPort}}));
    // Asking again while the first request is open still answers true, but sends nothing.
    EXPECT_TRUE(asker.askSource(&target));
    EXPECT_TRUE(requests().empty()) << "the buddy is being asked already";
    if (c.answer) {
      answer(c.answer, kBuddy, kBuddyPort);
    } else {
      // The two runs stop 10 ms before and 10 ms after the deadline.
      run(CallAsker::kAnswerMs - 10);
      EXPECT_TRUE(searches.empty());
      run(20);
    }
    EXPECT_EQ(asker.asking(), 0u);
    EXPECT_EQ(searches.size(), c.searched ? 1u : 0u);
    if (c.searched) {
      EXPECT_EQ(searches[0], target.hash);
    }
    // All cases ask the same address, so the reply entries of this one get time to expire first.
    run(ReplyListener::kDefaultMoreTimeoutMs + FlockReplyServer::kLifetimeMs);
  }
}

TEST_F(CallAskerTest, BuddiesFoundBySearchAreAskedWithoutAFurtherSearch) {
  target.buddyIP = 0;
  target.buddyPort = kBuddyPort;
  EXPECT_TRUE(asker.askSource(&target));
  ASSERT_EQ(searches.size(), 1u) << "a record without a buddy address is searched at once";
  EXPECT_TRUE(sent().empty());
  found(0, kFoundPort);
  found(kFound, 0);
  EXPECT_TRUE(sent().empty()) << "entries without an address are ignored";
  found(kFound, kFoundPort);
  // The same entry a second time must not lead to a second request.
  found(kFound, kFoundPort);
  EXPECT_EQ(requests(), (std::vector<std::pair<uint32_t, uint16_t>>{{kFound, kFoundPort}}));
  // One found buddy refuses and the other stays silent. Neither may start a search, so the count
  // stays at the one from askSource().
  answer(INODE_CALLBACK_NACK, kFound, kFoundPort);
  found(kBuddy, kBuddyPort);
  requests();
  run(CallAsker::kAnswerMs + 10);
  EXPECT_EQ(searches.size(), 1u);
  EXPECT_EQ(asker.asking(), 0u);
  EXPECT_FALSE(asker.askSource(nullptr));
}

}  // namespace
}  // namespace overlaytest
