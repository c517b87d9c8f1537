// The buddy list: what each firewall-test, buddy and call-back datagram is
// answered with, which peers its entries take, how its lists and what one
// source draws stay bounded, and the listing.
#include <gtest/gtest.h>

#include <algorithm>

#include <functional>

#include "overlay/BuddyList.h"
#include "overlay/Datagram.h"
#include "tests/core/net/reporter_capture.h"
#include "tests/overlay/fake_peer_side.h"
#include "tests/overlay/overlay_node_fixture.h"

namespace overlaytest {
namespace {

constexpr uint32_t kTester = ipOf(127, 0, 0, 31);
constexpr uint16_t kTesterUdp = 4100;
constexpr uint16_t kTesterDoor = 4700;
constexpr uint16_t kOwnDoor = 4662;

Bytes portBytes(uint16_t port) {
  Bytes b;
  putLE(b, port, 2);
  return b;
}

class BuddyListTest : public OverlayNodeTest {
 protected:
  void SetUp() override {
    OverlayNodeTest::SetUp();
    list.setPeerSide(&peers);
    list.setDoorPort([] { return kOwnDoor; });
    list.setTestBudget(BootAnswerBudget([this] { return nowMs; }));
    list.setRelayBudget(BootAnswerBudget([this] { return nowMs; }));
    list.setRequestBudget(RequestBudget([this] { return nowMs; }));
    list.setTestTotal(FirewallTestTotal([this] { return nowMs; }));
    list.setRelayTotal(RelayTotal([this] { return nowMs; }));
    list.setAcceptTotal(BuddyAcceptTotal([this] { return nowMs; }));
    list.setAddressBudget(AddressBudget([this] { return nowMs; }));
    list.attach(endpoint.get());
  }
  void firewallTest(uint32_t ip = kTester, uint16_t udp = kTesterUdp, uint16_t door = kTesterDoor) {
    deliver(list, INODE_FIREWALL_TEST, portBytes(door), ip, udp);
  }
  void buddyRequest(const Node& n) { deliver(list, INODE_BUDDY, recordBytes(n), n.ip, static_cast<uint16_t>(n.port)); }
  void callback(const UniqueID& id, uint16_t port, uint16_t from = kTesterUdp) {
    Bytes b = idBytes(id);
    putLE(b, port, 2);
    deliver(list, INODE_CALLBACK, b, kTester, from);
  }
  // The types sent, in order.
  std::vector<uint8_t> types() {
    std::vector<uint8_t> out;
    for (const Sent& s : sent()) out.push_back(s.type());
    return out;
  }

  FakePeerSide peers;
  BuddyList list;
};

TEST_F(BuddyListTest, AFirewallTestIsAnsweredByWhatTheConnectionBrings) {
  struct Case {
    const char* name;
    int answer;
    // After the test: what goes out at once, then after the event.
    std::vector<uint8_t> atOnce;
    bool connects;  // an event follows: the new Peer (true) or the failure
    std::vector<uint8_t> afterEvent;
  };
  const Case cases[] = {
      {"connected", PeerSide::kConnecting, {INODE_FIREWALL_IP}, true, {INODE_FIREWALL_OPEN}},
      {"connect fails", PeerSide::kConnecting, {INODE_FIREWALL_IP}, false, {INODE_FIREWALL_CLOSED}},
      {"both low", PeerSide::kBothLowID, {INODE_FIREWALL_IP, INODE_FIREWALL_CLOSED}, false, {}},
      {"oneself", PeerSide::kUnreachable, {INODE_FIREWALL_IP, INODE_FIREWALL_CLOSED}, false, {}},
      {"no room", PeerSide::kNoRoom, {INODE_FIREWALL_IP}, false, {}},
  };
  uint16_t door = kTesterDoor;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    door++;
    peers.answer = c.answer;
    firewallTest(kTester, kTesterUdp, door);
    std::vector<Sent> out = sent();
    std::vector<uint8_t> kinds;
    for (const Sent& s : out) kinds.push_back(s.type());
    EXPECT_EQ(kinds, c.atOnce);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].ip, kTester);
    EXPECT_EQ(out[0].port, kTesterUdp);
    Bytes reported = {INODE_FIREWALL_IP};
    putLE(reported, kTester, 4);
    EXPECT_EQ(out[0].bytes, reported) << "the address the datagram came from";
    EXPECT_EQ(peers.connects.back().id, kTester);
    EXPECT_EQ(peers.connects.back().port, door);
    Peer* peer = nullptr;
    if (c.connects) {
      peer = peers.makePeer(kTester, door);
      list.newPeer(peer);
    } else {
      list.connectFailed(kTester, door);
    }
    std::vector<Sent> after = sent();
    std::vector<uint8_t> afterKinds;
    for (const Sent& s : after) afterKinds.push_back(s.type());
    EXPECT_EQ(afterKinds, c.afterEvent);
    for (const Sent& s : after) EXPECT_EQ(s.port, kTesterUdp);
    if (peer) {
      EXPECT_EQ(peers.of(peer).sent, std::vector<std::string>{"buddy notice"});
    }
    EXPECT_TRUE(list.tests().empty()) << "no test is left waiting for an event that does not come";
  }
}

TEST_F(BuddyListTest, TestsAreOnePerAddressAndPortAndRationedPerSource) {
  firewallTest();
  firewallTest();
  EXPECT_EQ(peers.connects.size(), 1u) << "one connect per address and port";
  EXPECT_EQ(types(), (std::vector<uint8_t>{INODE_FIREWALL_IP, INODE_FIREWALL_IP}));
  // Many clients behind one address are all tested.
  for (uint16_t i = 0; i < 100; ++i) firewallTest(kTester, static_cast<uint16_t>(5000 + i), static_cast<uint16_t>(6000 + i));
  EXPECT_EQ(peers.connects.size(), 101u);
  EXPECT_EQ(list.tests().size(), 101u);
  // A flood from one source is not.
  for (uint16_t i = 0; i < 1000; ++i) firewallTest(kTester, 7000, static_cast<uint16_t>(8000 + i));
  EXPECT_LE(list.tests().size(), BuddyList::kMaxTests);
  EXPECT_LE(peers.connects.size(), BootAnswerBudget::kBurst);
  // Tests whose connect never reports go.
  list.doTask(BuddyList::kTestLifeMs + 1);
  EXPECT_TRUE(list.tests().empty());
}

TEST_F(BuddyListTest, ABuddyRequestIsAcknowledgedAndItsPeerKeptFresh) {
  const Node firewalled = nodeOf(idOf({0x42}), kTester, kTesterUdp);
  buddyRequest(firewalled);
  buddyRequest(firewalled);
  std::vector<Sent> out = sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].bytes, (Bytes{INODE_BUDDY_ACK, kOwnDoor & 0xFF, kOwnDoor >> 8}));
  EXPECT_EQ(out[0].ip, kTester);
  EXPECT_EQ(out[0].port, kTesterUdp);
  ASSERT_EQ(list.count(), 2u);
  Peer* peer = peers.makePeer(kTester, 40000, firewalled.id, "far");
  list.newPeer(peer);
  Peer* again = peers.makePeer(kTester, 40001, firewalled.id, "again");
  list.newPeer(again);
  list.newPeer(peers.makePeer(kTester, 40002, firewalled.id, "third"));
  EXPECT_EQ(list.buddies()[0]->peer, peer) << "the first to connect takes the first entry";
  EXPECT_EQ(list.buddies()[1]->peer, again);
  EXPECT_EQ(peers.of(peer).refs, 1);
  list.doTask(10);
  EXPECT_EQ(peers.of(peer).idle, 1u);
  nettest::CapturedReporter reporter;
  list.print();
  EXPECT_EQ(reporter.text(), "Buddies:\n0) far\n1) again\n");
}

// The pool unlists a Peer before it tells its listeners. A node that asked
// again while its previous connection was closing is held through the new
// connection; one that went waits peerless and is taken back when it
// connects again, or ages out.
TEST_F(BuddyListTest, AnEntryFollowsItsNodeFromAClosingConnectionToTheNext) {
  const Node firewalled = nodeOf(idOf({0x46}), kTester, kTesterUdp);
  Peer* closing = peers.makePeer(kTester, 40000, firewalled.id, "closing");
  buddyRequest(firewalled);
  ASSERT_EQ(list.buddies()[0]->peer, closing);
  Peer* next = peers.makePeer(kTester, 40001, firewalled.id, "next");
  list.newPeer(next);
  peers.of(closing).connected = false;
  list.peerDeleted(closing);
  ASSERT_EQ(list.count(), 1u);
  EXPECT_EQ(list.buddies()[0]->peer, next);
  EXPECT_EQ(peers.of(next).refs, 1);

  peers.of(next).connected = false;
  list.peerDeleted(next);
  ASSERT_EQ(list.count(), 1u);
  EXPECT_EQ(list.buddies()[0]->peer, nullptr);
  list.doTask(BuddyList::kPeerlessLifeMs);
  Peer* again = peers.makePeer(kTester, 40002, firewalled.id, "again");
  list.newPeer(again);
  EXPECT_EQ(list.buddies()[0]->peer, again);
  peers.of(again).connected = false;
  list.peerDeleted(again);
  list.doTask(BuddyList::kPeerlessLifeMs + 1);
  EXPECT_EQ(list.count(), 0u) << "a node that does not come back is forgotten";
}

TEST_F(BuddyListTest, ANodeAlreadyConnectedIsItsEntrysPeerAtOnce) {
  const Node firewalled = nodeOf(idOf({0x43}), kTester, kTesterUdp);
  Peer* peer = peers.makePeer(kTester, 40000, firewalled.id, "near");
  buddyRequest(firewalled);
  ASSERT_EQ(list.count(), 1u);
  EXPECT_EQ(list.buddies()[0]->peer, peer);
  EXPECT_EQ(peers.of(peer).refs, 1);
}

TEST_F(BuddyListTest, PeerlessEntriesExpireAndTheListIsBounded) {
  for (uint32_t i = 0; i < BuddyList::kMaxBuddies + 50; ++i, nowMs += 1000 / BuddyAcceptTotal::kPerSecond)
    buddyRequest(nodeOf(idOf({0x50, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}), kTester,
                        static_cast<uint16_t>(9000 + i)));
  EXPECT_EQ(list.count(), BuddyList::kMaxBuddies);
  EXPECT_EQ(sent().size(), BuddyList::kMaxBuddies + 50) << "every request is still acknowledged";
  list.doTask(BuddyList::kPeerlessLifeMs + 1);
  EXPECT_EQ(list.count(), 0u);
  nettest::CapturedReporter reporter;
  buddyRequest(nodeOf(idOf({0x44}), kTester, kTesterUdp));
  list.print();
  EXPECT_EQ(reporter.text(), "Buddies:\n0) (null)\n");
}

TEST_F(BuddyListTest, ACallBackIsRelayedToAnyConnectedPeerOrRefused) {
  const UniqueID connected = idOf({0x61});
  Peer* peer = peers.makePeer(ipOf(127, 0, 0, 40), 40000, connected);
  callback(connected, 4711);
  std::vector<Sent> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes, concat({Bytes{INODE_CALLBACK_ACK}, idBytes(connected)}));
  EXPECT_EQ(out[0].ip, kTester);
  EXPECT_EQ(out[0].port, kTesterUdp);
  EXPECT_EQ(peers.of(peer).sent, std::vector<std::string>{"callback " + std::to_string(kTester) + ":4711"});
  callback(idOf({0x62}), 4711);
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes, concat({Bytes{INODE_CALLBACK_NACK}, idBytes(idOf({0x62}))}));
}

// A stranger's socket sending thousands of each request draws at most its
// request budget of answers, and from one address at most the relay budget
// of call-backs reaches the peer; another socket is still answered, and the
// budgets come back with time.
TEST_F(BuddyListTest, AFloodFromOneSourceDrawsABoundedShareOfAnswersAndRelays) {
  const UniqueID connected = idOf({0x61});
  Peer* peer = peers.makePeer(ipOf(127, 0, 0, 40), 40000, connected);
  struct Case {
    const char* label;
    std::function<void(int)> request;  // the i-th request of the flood
    size_t answers;
  } cases[] = {
      {"firewall tests", [&](int i) { firewallTest(kTester, kTesterUdp, static_cast<uint16_t>(6000 + i)); },
       RequestBudget::kBurst},
      {"buddy requests",
       [&](int i) {
         deliver(list, INODE_BUDDY, recordBytes(nodeOf(idOf({0x70, uint8_t(i), uint8_t(i >> 8)}))), kTester,
                 kTesterUdp);
       },
       BuddyAcceptTotal::kBurst},
      // Fewer still: each relay is a frame to the peer.
      {"call-backs", [&](int) { callback(connected, 4711); }, BootAnswerBudget::kBurst},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    nowMs += 60000;  // every budget full again
    sent();
    for (int i = 0; i < 2000; i++) c.request(i);
    EXPECT_EQ(sent().size(), c.answers);
    firewallTest(ipOf(127, 0, 0, 32), kTesterUdp);
    EXPECT_EQ(sent().size(), 1u) << "another source is still answered";
  }
  // Call-backs from many sockets of one address: the peer gets the relay
  // budget's share, the rest of the askers hear nothing.
  nowMs += 60000;
  peers.of(peer).sent.clear();
  for (int i = 0; i < 1000; i++) callback(connected, 4711, static_cast<uint16_t>(10000 + i));
  EXPECT_EQ(peers.of(peer).sent.size(), BootAnswerBudget::kBurst);
  nowMs += BootAnswerBudget::kRefillMs;
  callback(connected, 4711, 9999);
  EXPECT_EQ(peers.of(peer).sent.size(), BootAnswerBudget::kBurst + 1);
}

// Firewall tests, call-backs and buddy requests from a thousand addresses,
// each within its own budget, start no more connects (a forged tester's door
// refuses at once, so its test ends and makes room), relay no more
// call-backs and accept no more buddies than the totals; the totals come
// back with time.
TEST_F(BuddyListTest, RequestsFromManyAddressesStayWithinTheTotals) {
  const UniqueID connected = idOf({0x61});
  Peer* peer = peers.makePeer(ipOf(127, 0, 0, 40), 40000, connected);
  auto testsFromMany = [&](int count) {
    const size_t before = peers.connects.size();
    for (int i = 0; i < count; i++) {
      const uint32_t ip = ipOf(127, 3, uint8_t(i >> 8), uint8_t(i));
      firewallTest(ip, kTesterUdp, kTesterDoor);
      list.connectFailed(ip, kTesterDoor);
    }
    return peers.connects.size() - before;
  };
  auto relaysFromMany = [&](int count) {
    const size_t before = peers.of(peer).sent.size();
    for (int i = 0; i < count; i++) {
      Bytes b = idBytes(connected);
      putLE(b, 4711, 2);
      deliver(list, INODE_CALLBACK, b, ipOf(127, 3, uint8_t(i >> 8), uint8_t(i)), kTesterUdp);
    }
    return peers.of(peer).sent.size() - before;
  };
  auto acceptedFromMany = [&](int count) {
    sent();
    for (int i = 0; i < count; i++)
      buddyRequest(nodeOf(idOf({0x70, uint8_t(i), uint8_t(i >> 8)}), ipOf(127, 3, uint8_t(i >> 8), uint8_t(i)), 4000));
    const std::vector<uint8_t> answers = types();
    return static_cast<size_t>(std::count(answers.begin(), answers.end(), INODE_BUDDY_ACK));
  };
  struct Case {
    const char* what;
    std::function<size_t(int)> fromMany;
    int64_t burst;
    int64_t perSecond;
  } cases[] = {
      {"firewall connects", testsFromMany, FirewallTestTotal::kBurst, FirewallTestTotal::kPerSecond},
      {"relayed call-backs", relaysFromMany, RelayTotal::kBurst, RelayTotal::kPerSecond},
      {"buddies accepted", acceptedFromMany, BuddyAcceptTotal::kBurst, BuddyAcceptTotal::kPerSecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t reserve = c.burst / SharedTotal::kReservePart;
    EXPECT_EQ(static_cast<int64_t>(c.fromMany(1000)), c.burst + reserve) << "the pool and its reserve";
    nowMs += 100'000;
    const auto later = static_cast<int64_t>(c.fromMany(1000));
    EXPECT_GT(later, 0) << "the total comes back with time";
    EXPECT_LE(later, c.perSecond * 100 + c.burst + reserve);
  }
}

// Thousands of sockets of one address, one request each, together get their
// address's share; another address is still answered.
TEST_F(BuddyListTest, ManySocketsOfOneAddressShareItsBudget) {
  size_t answered = 0;
  for (int i = 0; i < 3000; i++) {
    firewallTest(kTester, static_cast<uint16_t>(10000 + i), kTesterDoor);
    answered += sent().size();
  }
  EXPECT_EQ(answered, AddressBudget::kBurst);
  firewallTest(ipOf(127, 0, 0, 32), kTesterUdp);
  EXPECT_EQ(sent().size(), 1u) << "another address";
}

TEST_F(BuddyListTest, ShortDatagramsHaveNoEffect) {
  deliver(list, INODE_FIREWALL_TEST, Bytes{1}, kTester, kTesterUdp);
  Bytes record = recordBytes(nodeOf(idOf({0x45})));
  record.pop_back();
  deliver(list, INODE_BUDDY, record, kTester, kTesterUdp);
  peers.makePeer(kTester, 40000, idOf({0x61}));
  deliver(list, INODE_CALLBACK, idBytes(idOf({0x61})), kTester, kTesterUdp);
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(peers.connects.empty());
  EXPECT_EQ(list.count(), 0u);
}

}  // namespace
}  // namespace overlaytest
