// The contact refresher: a node dropped at its fifth failure is pinged at
// growing pauses and comes back on an answer or is forgotten; nothing else
// brings it back meanwhile; the size reports and greetings keep their times.
#include <gtest/gtest.h>

#include "overlay/Datagram.h"
#include "tests/overlay/overlay_node_fixture.h"

namespace overlaytest {
namespace {

class ContactRefresherTest : public OverlayNodeTest {
 protected:
  // Counts failures until the tree drops the node (the fifth).
  void drop(const Node& node) {
    uint32_t before = refresher.pendingCount();
    for (int i = 0; i < 4; i++) refresher.suspect(&node);
    ASSERT_EQ(inTree(node)->failures, 4);
    EXPECT_EQ(refresher.pendingCount(), before);
    refresher.suspect(&node);
    ASSERT_EQ(inTree(node), nullptr);
    // Under refresh and scheduled: counted in both.
    EXPECT_EQ(refresher.pendingCount(), before + 2);
  }
  // Runs in passes of 10 ms and notes the second of every ping sent.
  std::vector<int32_t> pingTimes(int32_t ms) {
    std::vector<int32_t> at;
    for (int32_t t = 10; t <= ms; t += 10) {
      run(10);
      for (const Sent& s : sent())
        if (s.type() == INODE_HELLO) at.push_back(t / 1000);
    }
    return at;
  }
};

TEST_F(ContactRefresherTest, ADroppedNodeIsPingedAtGrowingPausesThenForgotten) {
  Node node = addContact(0x10, 5000);
  drop(node);
  std::vector<int32_t> at = pingTimes(300000);
  EXPECT_EQ(at, (std::vector<int32_t>{5, 60, 140, 255}));
  EXPECT_EQ(refresher.pendingCount(), 0u);
  // Forgotten: a later offer puts it back like any new node.
  refresher.offer(&node);
  EXPECT_NE(inTree(node), nullptr);
}

TEST_F(ContactRefresherTest, AnAnswerToItsPingPutsTheNodeBack) {
  Node node = addContact(0x10, 5000);
  Node other = addContact(0x11, 5001);
  drop(node);
  drop(other);
  EXPECT_EQ(refresher.pendingCount(), 4u);
  // Meanwhile the node's own hello, other nodes' reports of it and a
  // suspect report do not bring it back.
  deliver(server, INODE_HELLO, recordBytes(node), node.ip, 5000);
  refresher.offer(&node);
  deliver(server, INODE_SUSPECT_NODE, recordBytes(node), ipOf(127, 0, 0, 8), 7000);
  EXPECT_EQ(inTree(node), nullptr);
  sent();
  EXPECT_EQ(pingTimes(5010), (std::vector<int32_t>{5, 5}));
  EXPECT_EQ(refresher.pendingCount(), 2u);  // both pinged, neither scheduled
  deliver(replies, INODE_HELLO_ACK, {}, node.ip, 5000);
  ASSERT_NE(inTree(node), nullptr);
  EXPECT_EQ(inTree(node)->failures, 0);
  EXPECT_EQ(refresher.pendingCount(), 1u);
  // The ping's entry is gone: no failure follows.
  run(70000);
  ASSERT_NE(inTree(node), nullptr);
  EXPECT_EQ(inTree(node)->failures, 0);
}

TEST_F(ContactRefresherTest, ANodeBackInTheTreeIsTakenOutWhenForgotten) {
  Node node = addContact(0x10, 5000);
  drop(node);
  run(5010);
  // Some other way put it back (the firewall test adds nodes directly).
  contacts->addContact(&node);
  pingTimes(300000);
  EXPECT_EQ(inTree(node), nullptr);
  EXPECT_EQ(refresher.pendingCount(), 0u);
}

TEST_F(ContactRefresherTest, SizeReportsGrowApartAndSaturate) {
  std::vector<int32_t> reports;
  int32_t now = 0;
  uint32_t lastUsers = 0, lastIndex = 0;
  uint64_t users = 196;
  refresher.setHooks({[&] { return users; }, [] { return uint64_t{1} << 40; },
                      [&](uint32_t u, uint32_t i) {
                        reports.push_back(now);
                        lastUsers = u;
                        lastIndex = i;
                      },
                      nullptr});
  // With passes of 10 ms: after 5,010 ms, then gaps of 11,010 and 17,010.
  for (now = 10; now <= 33030; now += 10) refresher.doTask(10);
  EXPECT_EQ(reports, (std::vector<int32_t>{5010, 16020, 33030}));
  EXPECT_EQ(lastUsers, 196u);
  EXPECT_EQ(lastIndex, 4294967295u);
  users = (uint64_t{1} << 32) + 7;
  for (; now <= 400000; now += 10) refresher.doTask(10);
  EXPECT_EQ(lastUsers, 4294967295u);
  // The gaps stop growing at 360,000 ms.
  ContactRefresher steady;
  std::vector<int32_t> gaps;
  int32_t last = 0, t = 0;
  steady.setHooks({nullptr, nullptr, [&](uint32_t, uint32_t) { gaps.push_back(t - last), last = t; }, nullptr});
  for (t = 1000; t <= 12'000'000; t += 1000) steady.doTask(1000);
  ASSERT_GE(gaps.size(), 3u);
  EXPECT_EQ(gaps[gaps.size() - 1], 361000);
  EXPECT_EQ(gaps[gaps.size() - 2], 361000);
}

TEST_F(ContactRefresherTest, TheNeighbourhoodIsGreetedAfterTenMinutesThenEveryTwenty) {
  std::vector<int64_t> greetings;
  int64_t now = 0;
  refresher.setHooks({nullptr, nullptr, nullptr, [&] { greetings.push_back(now); }});
  for (now = 1000; now <= 3'000'000; now += 1000) refresher.doTask(1000);
  EXPECT_EQ(greetings, (std::vector<int64_t>{601000, 1802000}));
}

}  // namespace
}  // namespace overlaytest
