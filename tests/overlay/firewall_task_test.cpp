// The firewall test: how probe reports fix the own address and decide the
// status, how silent probes are replaced, how a firewalled node gets and
// keeps its buddy, and when the locations of shared files go out.
#include <gtest/gtest.h>

#include <thread>

#include "overlay/Datagram.h"
#include "overlay/FirewallTask.h"
#include "overlay/Service.h"
#include "tests/core/net/reporter_capture.h"
#include "tests/overlay/fake_peer_side.h"
#include "tests/overlay/overlay_node_fixture.h"
#include "tests/support/test_support.h"

namespace overlaytest {
namespace {

// Three different addresses, so that reports can agree (A, A) or all differ (A, B, C); kB also
// serves as the address of a peer nobody asked for.
constexpr uint32_t kA = ipOf(127, 0, 0, 21);
constexpr uint32_t kB = ipOf(127, 0, 0, 22);
constexpr uint32_t kC = ipOf(127, 0, 0, 23);
constexpr uint16_t kDoor = 4662;

// One call of the publish hook, kept by value: the entry is only lent to the hook, and the tests
// look at it later.
struct Published {
  UniqueID serviceId;
  UniqueID descId;
  bool prepend;
  float weight;
  bool located;
  std::string loc;
  uint32_t ip, port;
};

// Drives the task without sockets or a clock: tick() is its time, deliver() brings it datagrams,
// sent() hands over what it sent since the last call, and the hooks note what it tells the rest of
// the node.
class FirewallTaskTest : public OverlayNodeTest {
 protected:
  void SetUp() override {
    OverlayNodeTest::SetUp();
    own.ip = 0;
    // Just as many contacts as there are probes, so all three must be drawn before every probe can
    // be asked.
    for (int i = 0; i < 3; ++i) contactNodes.push_back(addContact(static_cast<uint8_t>(0x10 + i), 5000 + i));
    FirewallTask::Hooks hooks;
    // The own node is written here as well as the list: tests read own.ip for the present address
    // and ownIps for how often and in which order it was set.
    hooks.setOwnIp = [this](uint32_t ip) {
      own.ip = ip;
      ownIps.push_back(ip);
    };
    hooks.updateLink = [this] { links++; };
    hooks.publish = [this](const Service& e, bool prepend, float weight, bool located) {
      Service copy;
      copy.copyAll(e);
      char loc[128];
      published.push_back({e.serviceId, e.descId, prepend, weight, located, copy.tagToString("loc", loc, sizeof loc),
                           copy.getInt("ip"), copy.getInt("port")});
    };
    hooks.unpublish = [this](const Service&) { unpublished++; };
    hooks.helloRound = [this] { hellos++; };
    hooks.setBuddy = [this](uint32_t ip, uint16_t port) { buddySet = {ip, port}; };
    hooks.tellStatus = [this] { told++; };
    hooks.ownLink = [] { return std::string("bcp://own"); };
    hooks.doorPort = [] { return kDoor; };
    task.setHooks(std::move(hooks));
    task.setContactList(contacts.get());
    task.setPeerSide(&peers);
    task.setOwnNode(&own);
    task.attach(endpoint.get());
  }

  // The time that passes is the argument. tick(0) is a pass in which no timer moves, which shows
  // what happens at once and what has to wait.
  void tick(int32_t ms) { task.doTask(ms); }
  // A new test from scratch: probes reset, nothing reported.
  void restart() {
    task.forceStatus(FirewallTask::kOpen);
    task.start();
    // Cleared after the two calls above, so that neither an address they may set nor a datagram
    // left from the previous case counts for the new one.
    own.ip = 0;
    ownIps.clear();
    sent();
  }
  // Past the start wait and until all three probes are asked; answers the
  // test datagrams sent.
  std::vector<Sent> askAll() {
    // One more than the wait, because at exactly kStartWaitMs nothing is asked yet.
    tick(FirewallTask::kStartWaitMs + 1);
    // A random draw may yield no usable contact, so one pass need not fill every probe. The passes
    // take no time, so probes already asked do not age meanwhile, and the bound turns a hang into
    // a failure.
    for (int i = 0; i < 1000 && !allAsked(); ++i) tick(0);
    EXPECT_TRUE(allAsked());
    return sent();
  }
  bool allAsked() {
    for (int i = 0; i < 3; ++i)
      if (task.probe(i).state != FirewallProbe::kAsked) return false;
    return true;
  }
  // A reference into the live probe: after a replacement it names the new node, so a test that
  // needs the earlier one takes a copy.
  const Node& probeNode(int i) { return task.probe(i).node; }
  // Sent from the address and port of the probe's own node, since a reply from anywhere else is
  // not counted as that probe's.
  void fromProbe(int i, uint8_t type, const Bytes& payload = {}) {
    deliver(task, type, payload, probeNode(i).ip, static_cast<uint16_t>(probeNode(i).port));
  }
  void reportAddress(int i, uint32_t ip) {
    Bytes word;
    putLE(word, ip, 4);
    fromProbe(i, INODE_FIREWALL_IP, word);
  }
  void result(int i, bool reachable) { fromProbe(i, reachable ? INODE_FIREWALL_OPEN : INODE_FIREWALL_CLOSED); }
  // Decided firewalled by two probes; answers the candidate asked.
  Node firewalled() {
    // Needs an undecided test that no probe has answered yet. Two closed results suffice; the
    // third probe never answers. The candidate is returned by value and so outlives its
    // replacement in the task.
    askAll();
    result(0, false);
    result(1, false);
    EXPECT_EQ(task.status(), FirewallTask::kFirewalled);
    return task.candidate();
  }
  // The payload is the TCP port to connect to, low byte first (7000 is 0x1B58, sent as 58 1B),
  // while the datagram itself comes from the node's UDP port.
  void ackFrom(const Node& n, uint16_t tcpPort) {
    Bytes port;
    putLE(port, tcpPort, 2);
    deliver(task, INODE_BUDDY_ACK, port, n.ip, static_cast<uint16_t>(n.port));
  }

  std::vector<Node> contactNodes;
  // Declared before the task and therefore destroyed after it, because the task holds a pointer to
  // it.
  FakePeerSide peers;
  FirewallTask task;
  std::vector<uint32_t> ownIps;
  std::vector<Published> published;
  int links = 0, unpublished = 0, hellos = 0, told = 0;
  std::pair<uint32_t, uint16_t> buddySet{0, 0};
};

TEST_F(FirewallTaskTest, TheFirst10000MsAreUndecidedThenThreeDistinctContactsAreAskedWithTheDoorPort) {
  tick(FirewallTask::kStartWaitMs);
  EXPECT_EQ(task.status(), FirewallTask::kUndecided);
  EXPECT_TRUE(sent().empty());
  std::vector<Sent> asked = askAll();
  ASSERT_EQ(asked.size(), 3u);
  std::set<uint16_t> ports;
  for (const Sent& s : asked) {
    EXPECT_EQ(s.type(), INODE_FIREWALL_TEST);
    // The door port goes low byte first: 4662 is 0x1236, so the bytes after the type are 36 12.
    EXPECT_EQ(s.bytes, (Bytes{INODE_FIREWALL_TEST, kDoor & 0xFF, kDoor >> 8}));
    ports.insert(s.port);
  }
  EXPECT_EQ(ports.size(), 3u) << "one node never stands for two probes";
  EXPECT_EQ(task.status(), FirewallTask::kUndecided);
}

TEST_F(FirewallTaskTest, AddressReportsFixTheOwnAddressOrResetTheProbes) {
  struct Case {
    const char* name;
    std::vector<uint32_t> reports;
    std::vector<uint32_t> ownIps;
    bool reset;
  };
  // Two equal reports are enough, whichever probes they come from: in A, B, B the second and third
  // settle it. Only when all three differ can no pair form any more, and the probes start over.
  const Case cases[] = {
      {"A, A", {kA, kA}, {kA}, false},
      {"A, B, C", {kA, kB, kC}, {}, true},
      {"A, B, B", {kA, kB, kB}, {kB}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    askAll();
    for (size_t i = 0; i < c.reports.size(); ++i) reportAddress(static_cast<int>(i), c.reports[i]);
    EXPECT_EQ(ownIps, c.ownIps);
    // Compares two truths: each probe must be idle exactly when the case expects a reset, so the
    // cases that agree also prove that nothing was reset.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(task.probe(i).state == FirewallProbe::kIdle, c.reset) << i;
  }
}

// In the name a one stands for a probe that could not reach the node. One against one leaves it
// open, and the third result gives the majority; no address report is needed for this outcome,
// unlike for the open one.
TEST_F(FirewallTaskTest, ResultsOneZeroOneDecideFirewalledAndTheThirdProbeIsAskedForBuddyshipFirst) {
  askAll();
  result(0, false);
  result(1, true);
  EXPECT_EQ(task.status(), FirewallTask::kUndecided);
  const Node third = probeNode(2);
  result(2, false);
  EXPECT_EQ(task.status(), FirewallTask::kFirewalled);
  // Zero is what a firewalled node without a buddy gets as its own address; with a buddy it
  // becomes 1.
  EXPECT_EQ(ownIps, std::vector<uint32_t>{0});
  EXPECT_EQ(told, 1);
  EXPECT_GE(links, 1);
  std::vector<Sent> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type(), INODE_BUDDY);
  EXPECT_EQ(out[0].ip, third.ip);
  EXPECT_EQ(out[0].port, third.port);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(task.probe(i).state, FirewallProbe::kAnswered) << "probes stop asking";
}

TEST_F(FirewallTaskTest, OpenDecidesOnlyWithAnAgreedAddress) {
  // Two reachable results would be a majority, but A and B differ. The third report repeats A and
  // fixes the address, so the next reachable result can decide.
  askAll();
  reportAddress(0, kA);
  reportAddress(1, kB);
  result(0, true);
  result(1, true);
  EXPECT_EQ(task.status(), FirewallTask::kUndecided) << "no address agreed: the test goes on";
  EXPECT_EQ(task.state(), FirewallTask::kTesting);
  reportAddress(2, kA);
  EXPECT_EQ(own.ip, kA);
  result(2, true);
  EXPECT_EQ(task.status(), FirewallTask::kOpen);
}

// Three probes that all find the node reachable but never agree on its
// address leave nobody asking: new probes are drawn, and their agreement
// decides.
TEST_F(FirewallTaskTest, ThreeReachableAnswersWithoutAnAgreedAddressDrawNewProbes) {
  askAll();
  reportAddress(0, kA);
  reportAddress(1, kB);
  for (int i = 0; i < 3; ++i) result(i, true);
  EXPECT_EQ(task.status(), FirewallTask::kUndecided);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(task.probe(i).state, FirewallProbe::kIdle) << "probe " << i;
  std::vector<Sent> again = askAll();
  EXPECT_EQ(again.size(), 3u);
  // These go out from the newly drawn probes, as the helper looks up each probe's node at the time
  // of the call.
  reportAddress(0, kA);
  reportAddress(1, kA);
  result(0, true);
  result(1, true);
  EXPECT_EQ(task.status(), FirewallTask::kOpen);
}

TEST_F(FirewallTaskTest, OpenWithAKnownAddressSettlesAndPublishesWhatWaited) {
  askAll();
  const UniqueID file = idOf({0x77});
  task.publishLocation(file);
  tick(0);
  // Handed in after a pass has already taken the first one, so the duplicate must be noticed among
  // the waiting locations too.
  task.publishLocation(file);  // a republication while undecided
  tick(0);
  EXPECT_TRUE(published.empty()) << "undecided: the location waits";
  EXPECT_EQ(task.pendingLocations(), 1u) << "a hash handed in twice waits once";
  reportAddress(0, kA);
  reportAddress(1, kA);
  EXPECT_EQ(own.ip, kA);
  // Address and result are counted apart: probes 0 and 1 agree on the address, while 0 and 2 give
  // the two reachable results.
  result(0, true);
  result(2, true);
  EXPECT_EQ(task.status(), FirewallTask::kOpen);
  EXPECT_EQ(task.state(), FirewallTask::kSettled);
  EXPECT_NE(inTree(own), nullptr) << "the own node joins the routing tree";
  // No tick since the last result: the waiting location goes out with the decision itself.
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].serviceId, file);
  EXPECT_EQ(published[0].descId, own.id);
  EXPECT_EQ(published[0].loc, "bcp://own");
  EXPECT_TRUE(published[0].prepend);
  EXPECT_FLOAT_EQ(published[0].weight, FirewallTask::kLocationWeight);
  EXPECT_TRUE(published[0].located);
  EXPECT_EQ(hellos, 1);
  // Later locations go out at the next pass.
  task.publishLocation(idOf({0x78}));
  tick(10);
  EXPECT_EQ(published.size(), 2u);
}

TEST_F(FirewallTaskTest, AResultFromNoProbeAndShortDatagramsCountForNothing) {
  askAll();
  result(0, false);
  // Would be the second closed result and decide firewalled if the sender were not checked.
  deliver(task, INODE_FIREWALL_CLOSED, {}, kC, 6000);
  EXPECT_EQ(task.status(), FirewallTask::kUndecided);
  fromProbe(1, INODE_FIREWALL_IP, Bytes{1, 0, 0});
  EXPECT_EQ(task.probe(1).reportedIp, 0u);
  result(1, false);
  ASSERT_EQ(task.status(), FirewallTask::kFirewalled);
  const Node candidate = task.candidate();
  sent();
  // The right sender but one byte instead of the two of a port, so the length alone must be what
  // rejects it.
  deliver(task, INODE_BUDDY_ACK, Bytes{1}, candidate.ip, static_cast<uint16_t>(candidate.port));
  EXPECT_TRUE(peers.connects.empty());
}

TEST_F(FirewallTaskTest, SilentProbesAreReplaced) {
  struct Case {
    const char* name;
    bool reports;
    int32_t silentMs;
  };
  // A probe that has reported an address is given longer for its result. Either limit must be
  // passed: at exactly 10000 or 50000 ms the probe stays, one ms later it goes.
  const Case cases[] = {{"without an address", false, 10000}, {"after an address", true, 50000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    askAll();
    if (c.reports) reportAddress(0, kA);
    tick(c.silentMs);
    EXPECT_EQ(task.probe(0).state, FirewallProbe::kAsked);
    tick(1);
    EXPECT_NE(task.probe(0).timer, static_cast<uint32_t>(c.silentMs) + 1) << "replaced";
    // The same pass may already have drawn and asked a successor, so both an idle probe and one
    // with a fresh timer are right.
    EXPECT_TRUE(task.probe(0).state == FirewallProbe::kIdle || task.probe(0).timer == FirewallProbe::kAskedStartMs);
  }
}

TEST_F(FirewallTaskTest, AFirewalledNodeGetsItsBuddyAndPublishesWhatWaited) {
  task.publishLocation(idOf({0x55}));
  const Node candidate = firewalled();
  tick(0);
  EXPECT_TRUE(published.empty()) << "firewalled without a buddy: the location waits";
  sent();
  // An acknowledgement from anyone else is not taken.
  ackFrom(contactNodes[0].port == candidate.port ? contactNodes[1] : contactNodes[0], 7000);
  EXPECT_TRUE(peers.connects.empty());
  ackFrom(candidate, 7000);
  ASSERT_EQ(peers.connects.size(), 1u);
  EXPECT_EQ(peers.connects[0].id, candidate.ip);
  EXPECT_EQ(peers.connects[0].port, 7000);
  EXPECT_EQ(task.state(), FirewallTask::kConnecting);
  // Same port as the expected buddy but another address, so a match on the port alone would fail
  // here.
  Peer* stranger = peers.makePeer(kB, 7000);
  task.newPeer(stranger);
  EXPECT_EQ(task.buddy(), nullptr);
  Peer* buddy = peers.makePeer(candidate.ip, 7000);
  task.newPeer(buddy);
  // Announced twice on purpose: a second reference would never be matched by a release.
  task.newPeer(buddy);
  EXPECT_EQ(task.buddy(), buddy);
  EXPECT_EQ(peers.of(buddy).refs, 1) << "exactly one reference";
  EXPECT_EQ(task.buddyIp(), candidate.ip);
  // The buddy's UDP port, not the 7000 of the connection; the published buddy entry carries this
  // one too.
  EXPECT_EQ(task.buddyPort(), candidate.port);
  EXPECT_EQ(buddySet, std::make_pair(candidate.ip, static_cast<uint16_t>(candidate.port)));
  EXPECT_EQ(own.ip, 1u);
  EXPECT_EQ(task.status(), FirewallTask::kFirewalled);
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].serviceId, own.id) << "the buddy entry";
  EXPECT_EQ(published[0].descId.data[0], FirewallTask::kBuddyDescMark);
  EXPECT_EQ(published[0].ip, candidate.ip);
  EXPECT_EQ(published[0].port, candidate.port);
  EXPECT_FALSE(published[0].located);
  EXPECT_EQ(published[1].serviceId, idOf({0x55}));
  EXPECT_EQ(unpublished, 1);
}

TEST_F(FirewallTaskTest, TheBuddyIsPingedEvery60000MsAndAKilledOneIsReplacedAtOnce) {
  const Node candidate = firewalled();
  // Connected before the acknowledgement, so the buddy is taken without a newPeer call.
  peers.makePeer(candidate.ip, 7000);
  ackFrom(candidate, 7000);
  Peer* buddy = task.buddy();
  ASSERT_NE(buddy, nullptr);
  EXPECT_EQ(peers.of(buddy).refs, 1) << "an already connected buddy is held too";
  sent();
  tick(FirewallTask::kPingMs);
  EXPECT_TRUE(peers.of(buddy).sent.empty());
  tick(1);
  EXPECT_EQ(peers.of(buddy).sent, std::vector<std::string>{"ping"});
  // The count begins anew at each ping, so the second needs a full interval and one ms again.
  tick(FirewallTask::kPingMs + 1);
  EXPECT_EQ(peers.of(buddy).sent.size(), 2u);
  task.peerDeleted(buddy);
  EXPECT_EQ(task.buddy(), nullptr);
  tick(0);
  std::vector<Sent> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type(), INODE_BUDDY);
}

// A retest that decides firewalled again keeps the buddy, so the node still
// announces one and its locations still go out.
TEST_F(FirewallTaskTest, ARetestThatKeepsTheBuddyStillPublishesLocations) {
  const Node candidate = firewalled();
  peers.makePeer(candidate.ip, 7000);
  ackFrom(candidate, 7000);
  ASSERT_NE(task.buddy(), nullptr);
  // Started with the buddy still held; the own address must come out as 1 and not fall back to 0,
  // the value for having none.
  task.start();
  askAll();
  result(0, false);
  result(1, false);
  EXPECT_EQ(task.status(), FirewallTask::kFirewalled);
  EXPECT_NE(task.buddy(), nullptr);
  EXPECT_EQ(own.ip, 1u) << "the mark of a node with a buddy";
  published.clear();
  task.publishLocation(idOf({0x66}));
  tick(0);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].serviceId, idOf({0x66}));
}

TEST_F(FirewallTaskTest, ACandidateThatCannotBeReachedIsReplaced) {
  const Node candidate = firewalled();
  sent();
  // The refusal comes back from the connect call itself, so the replacement is asked while the
  // acknowledgement is handled, without a tick. The later connectFailed case gets a pass first.
  peers.answer = PeerSide::kNoRoom;
  ackFrom(candidate, 7000);
  ASSERT_EQ(sent().size(), 1u) << "another contact is asked at once";
  peers.answer = PeerSide::kConnecting;
  ackFrom(task.candidate(), 7001);
  task.connectFailed(task.candidate().ip, 7001);
  tick(0);
  EXPECT_EQ(sent().size(), 1u);
  // A silent candidate is replaced after 20,000 ms.
  tick(FirewallTask::kSeekMs + 1);
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(FirewallTaskTest, StartTestsAgainAtOnceAndABuddyNoticeDecidesOpen) {
  askAll();
  reportAddress(0, kA);
  reportAddress(1, kA);
  // The decision comes from outside, with no probe result at all; the address was agreed before.
  task.setResult(FirewallTask::kOpen);
  EXPECT_EQ(task.status(), FirewallTask::kOpen);
  sent();
  task.start();
  EXPECT_EQ(task.status(), FirewallTask::kUndecided);
  // Without any time running: the random contact may be the own node, so
  // a pass may ask nobody.
  std::vector<Sent> asked;
  for (int i = 0; i < 100 && asked.empty(); ++i) {
    tick(0);
    asked = sent();
  }
  EXPECT_FALSE(asked.empty()) << "no 10,000 ms wait";
  task.start();
  EXPECT_EQ(task.state(), FirewallTask::kTesting);
}

// The download completion thread hands in locations while the task runs.
TEST_F(FirewallTaskTest, LocationsFromAnotherThreadAllGoOut) {
  askAll();
  reportAddress(0, kA);
  reportAddress(1, kA);
  task.setResult(FirewallTask::kOpen);
  constexpr int kFiles = 500;
  std::thread completion([this] {
    // Both bytes of the counter go into the hash, since 500 does not fit into one (499 is F3 01)
    // and equal hashes would wait only once.
    for (int i = 0; i < kFiles; ++i) task.publishLocation(idOf({0x30, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}));
  });
  // The ticks run on this thread, so the publish hook fills the list here and the other thread
  // touches only publishLocation.
  const bool all = testsupport::waitUntil([&] { return published.size() >= kFiles; }, testsupport::kEventLimitMs,
                                          [&](int32_t ms) { tick(ms); });
  completion.join();
  EXPECT_TRUE(all) << published.size() << " of " << kFiles << " published in time";
  // One more pass after the join, to show that nothing goes out twice or late.
  tick(1);
  EXPECT_EQ(published.size(), static_cast<size_t>(kFiles));
}

// Any peer may send the address notice: a retest it asks for starts only
// when no test started for a while, so no stranger keeps the status
// undecided (nothing is published while it is); the user's retest is not
// held back.
TEST_F(FirewallTaskTest, APeersRetestStartsAtMostOncePerGap) {
  task.start();
  task.forceStatus(FirewallTask::kOpen);
  // The times add up, as forcing the status does not restart the gap: 0 and gap - 1 are too early,
  // 1 more reaches the gap exactly and starts. That start opens a new gap, so 0 fails again and a
  // whole gap succeeds.
  struct Step {
    uint32_t afterMs;
    bool starts;
  } steps[] = {{0, false}, {FirewallTask::kPeerRetestGapMs - 1, false}, {1, true}, {0, false},
               {FirewallTask::kPeerRetestGapMs, true}};
  for (const Step& s : steps) {
    tick(static_cast<int32_t>(s.afterMs));
    EXPECT_EQ(task.retestForPeer(), s.starts) << s.afterMs;
    EXPECT_EQ(task.status(), s.starts ? FirewallTask::kUndecided : FirewallTask::kOpen);
    task.forceStatus(FirewallTask::kOpen);
  }
  // No time has passed since the last retest, so a peer's request would be refused here.
  task.start();
  EXPECT_EQ(task.status(), FirewallTask::kUndecided);
}

}  // namespace
}  // namespace overlaytest
