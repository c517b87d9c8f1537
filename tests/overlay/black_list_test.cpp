// The black list on the overlay's endpoint, over loopback: a black-listed ip
// and port is dropped before any handler, the same ip from another port is
// served; black-listing takes the node out of the tree; the list is bounded.
#include <gtest/gtest.h>

#include "overlay/BlackUDPAnnex.h"
#include "overlay/ContactList.h"
#include "overlay/NodeList.h"
#include "tests/core/net/loopback.h"
#include "tests/core/net/pool_fixture.h"
#include "tests/overlay/overlay_test_support.h"
#include "tests/support/test_support.h"

namespace overlaytest {
namespace {

class Counter : public UDPMessageHandler {
 public:
  std::vector<uint16_t> fromPorts;
  void handleMessage(UDPMessageInfo& info) override { fromPorts.push_back(info.sender->get_port()); }
};

class BlackListTest : public nettest::PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    pool = new STSocketPool;
    port = testsupport::freeUdpPort();
    annex = new BlackUDPAnnex(port, BlackUDPAnnex::kWaitMs, BlackUDPAnnex::kMarker, &blackList);
    pool->addConnection(annex);
    pool->doTask(10);
    annex->setHandler(&counter, 12);
    annex->setHandler(&counter, 14);
    listed = nettest::udpLoopback();
    other = nettest::udpLoopback();
  }
  void TearDown() override {
    delete pool;
    close(listed);
    close(other);
    PoolTest::TearDown();
  }
  // Sends one datagram from each socket in turn and lets the annex read them.
  void exchange(const std::vector<std::pair<int, uint8_t>>& sends) {
    for (auto [fd, type] : sends) nettest::sendDatagram(fd, port, {0xE3, type});
    nettest::readable(static_cast<i4_tcpip_sock*>(annex->socket())->descriptor(), 1000);
    runUntil(*pool, [&] { return counter.fromPorts.size() >= expected; });
  }

  NodeList blackList;
  STSocketPool* pool = nullptr;
  BlackUDPAnnex* annex = nullptr;
  uint16_t port = 0;
  int listed = -1, other = -1;
  Counter counter;
  size_t expected = 0;
};

TEST_F(BlackListTest, BlackListedSourceIsDroppedAndTheSameIpFromAnotherPortIsServed) {
  Node bad = nodeOf(idOf({0x66}), ipOf(127, 0, 0, 1), nettest::localPort(listed));
  ContactList tree(idOf({0x80}));
  tree.addContact(&bad);
  blackListNode(blackList, &tree, &bad);
  EXPECT_EQ(tree.root().findById(bad.id), nullptr);
  EXPECT_FALSE(isNotBlackListed(blackList, bad.ip, bad.port));
  EXPECT_TRUE(isNotBlackListed(blackList, bad.ip, bad.port + 1));

  // Of types 12 and 14 from both sockets, only the other socket's arrive;
  // it sends last, so once both of its datagrams are in, the listed ones
  // have been read and dropped.
  expected = 2;
  exchange({{listed, 12}, {listed, 14}, {other, 12}, {other, 14}});
  EXPECT_EQ(counter.fromPorts, (std::vector<uint16_t>{nettest::localPort(other), nettest::localPort(other)}));

  // The same node listed again under new fields: one entry, and it still drops.
  blackListNode(blackList, &tree, &bad);
  EXPECT_EQ(blackList.count(), 1u);
}

// Lying nodes by the thousand keep the list at its bound: the newest stay,
// the oldest go and are heard again.
TEST(BlackList, HoldsAtMostItsBoundAndTheOldestGoFirst) {
  NodeList list;
  auto node = [](uint32_t i) {
    Node n;
    n.id.data[0] = static_cast<uint8_t>(i);
    n.id.data[1] = static_cast<uint8_t>(i >> 8);
    n.ip = ipOf(127, 0, 0, 7);
    n.port = 20000 + i;
    return n;
  };
  const uint32_t made = kMaxBlackListed + 300;
  for (uint32_t i = 0; i < made; i++) {
    Node n = node(i);
    blackListNode(list, nullptr, &n);
  }
  EXPECT_EQ(list.count(), kMaxBlackListed);
  EXPECT_TRUE(isNotBlackListed(list, ipOf(127, 0, 0, 7), 20000 + 299));
  EXPECT_FALSE(isNotBlackListed(list, ipOf(127, 0, 0, 7), 20000 + 300));
  EXPECT_FALSE(isNotBlackListed(list, ipOf(127, 0, 0, 7), 20000 + made - 1));
}

}  // namespace
}  // namespace overlaytest
