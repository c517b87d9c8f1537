// Lookups over many simulated nodes: where they end, how many requests they
// keep in flight, how a silent candidate is handled, and how a lookup that
// runs out of candidates ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "i4min/string/string.h"
#include "overlay/Datagram.h"
#include "overlay/Explorer.h"
#include "tests/core/net/pool_fixture.h"
#include "tests/overlay/overlay_node_fixture.h"
#include "tests/overlay/overlay_simulation.h"

namespace overlaytest {
namespace {

// A client that takes what it wants and remembers what it was told.
class Collector final : public DestCallback {
 public:
  Collector(const UniqueID& target, int32_t want) : target_(target), want_(want) {}

  const UniqueID* getTarget() override { return &target_; }
  // Keeps a copy, so dests stays valid after the lookup is gone. A node offered once the wanted
  // number is reached is dropped, which keeps remaining() from going below zero.
  void addDest(Node* node) override {
    if (remaining() > 0) dests.push_back(*node);
  }
  // Derived from dests, not counted separately: a test that clears dests makes the client want its
  // full number again.
  int32_t remaining() override { return want_ - static_cast<int32_t>(dests.size()); }
  const char* getName(i4_str& out) override {
    out = "Collector";
    return out.c_str();
  }
  // A count, not a flag, so that a test can check that no notice came at all.
  void lookupExhausted() override { exhaustedCalls++; }

  std::vector<Node> dests;
  int exhaustedCalls = 0;

 private:
  UniqueID target_;
  int32_t want_;
};

// A client that goes as a requester does: it leaves and deletes itself when
// the lookup is exhausted or released.
class SelfDeleting final : public DestCallback {
 public:
  SelfDeleting(ExplorerList* list, const UniqueID& target, int* gone) : list_(list), target_(target), gone_(gone) {}
  // The list holds a plain pointer to this client, so it has to leave the list before its memory
  // goes. The counter belongs to the test and outlives the object.
  ~SelfDeleting() {
    list_->remove(this);
    ++*gone_;
  }
  const UniqueID* getTarget() override { return &target_; }
  void addDest(Node*) override {}
  // Constant and above zero, while addDest() keeps nothing: this client is never satisfied, so it
  // ends only through exhaustion or release.
  int32_t remaining() override { return 4; }
  const char* getName(i4_str& out) override {
    out = "SelfDeleting";
    return out.c_str();
  }
  void release() override { delete this; }
  void lookupExhausted() override { delete this; }

 private:
  ExplorerList* list_;
  UniqueID target_;
  int* gone_;
};

// Takes the low byte of one generator value for each byte of the ID. With a fixed seed the IDs are
// the same on each run, as long as the order of draws from the shared generator stays the same.
UniqueID randomId(std::mt19937& random) {
  UniqueID id;
  for (uint8_t& b : id.data) b = static_cast<uint8_t>(random() & 0xFF);
  return id;
}

UniqueID idAt(const std::vector<uint8_t>& bytes, size_t offset) {
  UniqueID id;
  // Bytes too short to hold 16 from offset on leave the ID as constructed, so a malformed payload
  // shows up as a mismatch and not as a read past the end.
  if (bytes.size() >= offset + 16) std::copy_n(bytes.begin() + static_cast<long>(offset), 16, id.data);
  return id;
}

// The IDs a node record list (count byte at offset, then 23-byte records) names.
std::vector<UniqueID> namedIds(const std::vector<uint8_t>& payload, size_t countAt) {
  std::vector<UniqueID> out;
  if (payload.size() <= countAt) return out;
  // Record i starts at countAt + 1 + i * 23: with the count at 16, the records start at 17, 40,
  // 63. The count byte is not relied on: a record that does not fit whole into the payload is left
  // out.
  for (size_t i = 0; i < payload[countAt]; i++) {
    size_t at = countAt + 1 + i * NodeRecord::kSize;
    if (at + NodeRecord::kSize <= payload.size()) out.push_back(idAt(payload, at));
  }
  return out;
}

// The INODE_EXPLORE requests of one node for one target awaiting their
// answer, as seen on the wire, and the most seen at once.
struct WireCount {
  size_t asker;
  UniqueID target;
  // Holds node indexes, so a second request to a node still awaited adds to sent but not to the
  // number in flight.
  std::set<size_t> awaited;
  size_t most = 0;
  size_t sent = 0;

  // An entry leaves the set only when an answer passes by. A request that times out or is lost
  // would stay counted for good, so this count suits only runs where each asked node answers.
  void see(const SimDatagram& d) {
    // A request carries one byte before the target ID, an answer starts with it: hence offset 1
    // here and 0 below.
    if (d.type == INODE_EXPLORE && d.from == asker && idAt(d.payload, 1) == target) {
      awaited.insert(d.to);
      sent++;
      most = std::max(most, awaited.size());
    } else if (d.type == INODE_EXPLORE_NODES && d.to == asker && idAt(d.payload, 0) == target) {
      awaited.erase(d.from);
    }
  }
};

// Turns addresses into simulation indexes and keeps the order, so that results can be compared
// with what closest() returns.
std::vector<size_t> indexesOf(OverlaySimulation& sim, const std::vector<Node>& nodes) {
  std::vector<size_t> out;
  for (const Node& n : nodes) out.push_back(sim.indexOf(n.ip, n.port));
  return out;
}

class ExplorerSimulationTest : public nettest::PoolTest {};

// The simulation knows all its nodes, so closest() gives the true result to hold each lookup
// against. The lists are compared in order: the right nodes delivered in another order fail too.
TEST_F(ExplorerSimulationTest, SettledLookupsEndAtTheClosestNodesWithAtMostThreeRequestsInFlight) {
  struct Case {
    size_t nodes;
    int32_t wanted;
    uint32_t seed;
    bool grown;  // else filled
  };
  for (const Case& c : {Case{50, 4, 1, false}, Case{200, 10, 2, false}, Case{500, 20, 3, false},
                        Case{60, 4, 4, true}, Case{200, 20, 5, true}}) {
    SCOPED_TRACE(testing::Message() << c.nodes << " nodes, wanted " << c.wanted << (c.grown ? ", grown" : ""));
    OverlaySimulation sim(c.nodes, c.seed);
    if (c.grown) {
      sim.growTrees(3, 3);
    } else {
      sim.fillTrees();
    }
    std::mt19937 random(c.seed);
    for (int lookup = 0; lookup < 10; lookup++) {
      size_t asker = random() % c.nodes;
      UniqueID target = randomId(random);
      WireCount wire{asker, target, {}};
      // The observer refers to this round's wire, which ends with the round. It has to be set anew
      // before the next lookup sends anything.
      sim.setObserver([&](const SimDatagram& d) { wire.see(d); });
      Collector client(target, c.wanted);
      sim.node(asker).lookups.route(&client);
      EXPECT_TRUE(sim.run(60000, 10, [&] { return client.remaining() == 0; }));
      EXPECT_EQ(indexesOf(sim, client.dests), sim.closest(target, static_cast<size_t>(c.wanted)));
      // Without this, a lookup that asked nobody would pass the limit of three below.
      EXPECT_GT(wire.sent, 0u);
      EXPECT_LE(wire.most, 3u);
      EXPECT_EQ(client.exhaustedCalls, 0);
      // The client lives on the stack and must leave before it goes out of scope. With its last
      // client gone the lookup goes as well, which the size check shows.
      sim.node(asker).lookups.remove(&client);
      EXPECT_EQ(sim.node(asker).lookups.size(), 0u);
    }
  }
}

TEST_F(ExplorerSimulationTest, LookupsUnderLossStillEndWithAtMostThreeRequestsOut) {
  OverlaySimulation sim(200, 5);
  sim.fillTrees();
  sim.setLoss(0.2);
  std::mt19937 random(5);
  for (int lookup = 0; lookup < 10; lookup++) {
    size_t asker = random() % sim.size();
    UniqueID target = randomId(random);
    Collector client(target, 10);
    ExplorerList& lookups = sim.node(asker).lookups;
    lookups.route(&client);
    Explorer* running = lookups.find(target);
    ASSERT_NE(running, nullptr);
    int32_t most = 0;
    // Reads the lookup's own count: with datagrams lost, a count of unanswered requests on the
    // wire would keep growing.
    sim.setObserver([&](const SimDatagram&) { most = std::max(most, running->inFlight()); });
    // With a fifth of the datagrams lost, good candidates may seem silent, so running out of
    // candidates is as valid an end as finding all ten, and the destinations are not compared.
    EXPECT_TRUE(sim.run(120000, 10, [&] { return client.remaining() == 0 || client.exhaustedCalls > 0; }));
    EXPECT_LE(most, 3);
    // The observer holds a pointer to the lookup, which may be gone once its only client is
    // removed, so it is cleared first.
    sim.setObserver(nullptr);
    lookups.remove(&client);
  }
}

// The expected reports are not fixed in advance: the observer notes who names the silent node to
// the asker, and the reports sent later must match those nodes one for one.
TEST_F(ExplorerSimulationTest, SilentCandidateTimesOutIsReportedToItsNamersAndIsReplaced) {
  OverlaySimulation sim(100, 7);
  sim.fillTrees();
  const size_t asker = 3;
  const size_t silentNode = 42;
  sim.node(silentNode).silent = true;
  UniqueID target = sim.node(silentNode).own.id;
  target.data[15] ^= 1;  // the silent node is the closest to it

  int64_t askedAt = -1;
  // A multiset, so that a node naming the silent one twice must be told twice.
  std::multiset<size_t> namers;
  std::vector<SimDatagram> suspects;
  sim.setObserver([&](const SimDatagram& d) {
    if (d.from != asker && d.to != asker) return;
    if (d.type == INODE_EXPLORE && d.to == silentNode) askedAt = d.atMs;
    if (d.type == INODE_EXPLORE_NODES && idAt(d.payload, 0) == target) {
      // An answer is the 16-byte target followed by the record list, so the count byte is at 16.
      for (const UniqueID& id : namedIds(d.payload, 16)) {
        if (id == sim.node(silentNode).own.id) namers.insert(d.from);
      }
    }
    if (d.type == INODE_SUSPECT_NODE && idAt(d.payload, 0) == sim.node(silentNode).own.id) suspects.push_back(d);
  });
  Collector client(target, 8);
  sim.node(asker).lookups.route(&client);
  ASSERT_TRUE(sim.run(60000, 10, [&] { return client.remaining() == 0; }));

  sim.run(20);  // the reports go out after the step that ended the wait
  ASSERT_GE(askedAt, 0);
  // With no namers and no reports the comparison below would hold without proving anything.
  ASSERT_FALSE(namers.empty());
  std::multiset<size_t> told;
  for (const SimDatagram& d : suspects) {
    told.insert(d.to);
    // Queued at the time-out, handed over at the next step.
    EXPECT_GE(d.atMs - askedAt, Explorer::kExploreTimeoutMs);
    EXPECT_LE(d.atMs - askedAt, Explorer::kExploreTimeoutMs + 20);
    EXPECT_EQ(d.payload[NodeRecord::kSize - 1], 0) << "failure byte";
  }
  EXPECT_EQ(told, namers);
  // The silent node is left out of the expected list, so the ninth closest moves up to complete
  // the eight.
  EXPECT_EQ(indexesOf(sim, client.dests), sim.closest(target, 8, [&](size_t i) { return i == silentNode; }));
  sim.node(asker).lookups.remove(&client);
}

TEST_F(ExplorerSimulationTest, ExhaustedLookupEndsTellsItsClientsAndIsNotReused) {
  // Five nodes: a lookup wanting ten runs out of candidates.
  OverlaySimulation sim(5, 11);
  sim.fillTrees();
  UniqueID target = sim.node(1).own.id;
  size_t explores = 0;
  sim.setObserver([&](const SimDatagram& d) { explores += d.type == INODE_EXPLORE; });
  ExplorerList& lookups = sim.node(0).lookups;

  Collector first(target, 10);
  lookups.route(&first);
  ASSERT_TRUE(sim.run(60000, 10, [&] { return first.exhaustedCalls > 0; }));
  // closest() is not told who asks, so the asking node itself counts among the five.
  EXPECT_EQ(indexesOf(sim, first.dests), sim.closest(target, 5));
  EXPECT_EQ(lookups.find(target), nullptr) << "an exhausted lookup takes no new client";

  // A new client gets a fresh lookup, which asks again.
  size_t before = explores;
  Collector second(target, 10);
  lookups.route(&second);
  // The exhausted lookup stays in the list while its client is attached, although find() no longer
  // returns it. Hence two lookups for one target.
  EXPECT_EQ(lookups.size(), 2u);
  ASSERT_TRUE(sim.run(60000, 10, [&] { return second.exhaustedCalls > 0; }));
  EXPECT_GT(explores, before);
  EXPECT_EQ(indexesOf(sim, second.dests), sim.closest(target, 5));

  lookups.remove(&first);
  lookups.remove(&second);
  EXPECT_EQ(lookups.size(), 0u);
}

TEST_F(ExplorerSimulationTest, ClientLeavingFromTheExhaustionNoticeOrTheReleaseGoesSafely) {
  OverlaySimulation sim(5, 13);
  UniqueID target = sim.node(2).own.id;
  int gone = 0;
  // An empty tree: the lookup is exhausted at once, while the client joins.
  ExplorerList& empty = sim.node(0).lookups;
  // The client deletes itself inside route(), so the pointer is not kept. The list has to cope
  // with remove() being called while it is still adding that client.
  empty.route(new SelfDeleting(&empty, target, &gone));
  EXPECT_EQ(gone, 1);
  EXPECT_EQ(empty.size(), 0u);

  // A running lookup torn down with its client attached releases it.
  sim.fillTrees();
  ExplorerList& running = sim.node(1).lookups;
  running.route(new SelfDeleting(&running, target, &gone));
  EXPECT_EQ(running.size(), 1u);
  // clear() calls release(), the client deletes itself, and its destructor calls remove() on the
  // list being cleared. The list must bear that call in the middle of its own teardown.
  running.clear();
  EXPECT_EQ(gone, 2);
  EXPECT_EQ(running.size(), 0u);
}

TEST_F(ExplorerSimulationTest, LateClientWantingMoreMakesTheLookupGoOn) {
  OverlaySimulation sim(60, 17);
  sim.fillTrees();
  UniqueID target = sim.node(9).own.id;
  ExplorerList& lookups = sim.node(4).lookups;
  Collector early(target, 2);
  lookups.route(&early);
  ASSERT_TRUE(sim.run(60000, 10, [&] { return early.remaining() == 0; }));
  // The early client is satisfied but stays attached, which keeps its lookup in the list for the
  // late one to join.
  sim.run(1000);

  Collector late(target, 6);
  lookups.route(&late);
  // An assertion that stops the test, because the next line reads the first two elements.
  ASSERT_GE(late.dests.size(), 2u) << "the destinations found so far, at once";
  EXPECT_EQ(indexesOf(sim, {late.dests[0], late.dests[1]}), indexesOf(sim, early.dests));
  ASSERT_TRUE(sim.run(60000, 10, [&] { return late.remaining() == 0; }));
  EXPECT_EQ(indexesOf(sim, late.dests), sim.closest(target, 6));
  lookups.remove(&early);
  lookups.remove(&late);
}

// One node's lookup with the answers handed in by the test.
class ExplorerNodeTest : public OverlayNodeTest {
 protected:
  static constexpr int32_t kWanted = 4;

  void SetUp() override {
    OverlayNodeTest::SetUp();
    lookups.setParts(lookupParts(&blackList));
    // The first arguments run from 1 to 233 in steps of 8, which still fits a byte, and the ports
    // from 5000 to 5029. Port minus 5000 therefore gives back i.
    for (int i = 0; i < 30; i++) addContact(static_cast<uint8_t>(i * 8 + 1), static_cast<uint16_t>(5000 + i));
    // The tree's nodes by distance to the target.
    LL all;
    contacts->collectAll(&all);
    LLNode* cursor = nullptr;
    while (auto* n = static_cast<Node*>(all.next(cursor))) byDistance.push_back(*n);
    // From here on byDistance[0] is the contact closest to the target, and the tests name nodes by
    // this rank.
    std::sort(byDistance.begin(), byDistance.end(),
              [&](const Node& a, const Node& b) { return isCloser(target, a.id, b.id); });
  }
  void TearDown() override {
    // The client and the lookups go before the base fixture takes down the parts they were given.
    lookups.remove(&client);
    lookups.clear();
    OverlayNodeTest::TearDown();
  }

  // An answer of from naming nodes, for target t.
  void answer(const Node& from, const std::vector<Node>& nodes, const UniqueID& t) {
    Bytes payload(t.data, t.data + 16);
    payload.push_back(static_cast<uint8_t>(nodes.size()));
    // Each record is 16 bytes of ID, 4 of address, 2 of port and a zero byte, 23 in all, which is
    // the size namedIds() steps by.
    for (const Node& n : nodes) {
      payload.insert(payload.end(), n.id.data, n.id.data + 16);
      putLE(payload, n.ip, 4);
      putLE(payload, n.port, 2);
      payload.push_back(0);
    }
    deliver(replies, INODE_EXPLORE_NODES, payload, from.ip, static_cast<uint16_t>(from.port));
  }
  // Without nodes this is an answer with count 0: the sender has answered but brings no new
  // candidates.
  void answer(const Node& from, const std::vector<Node>& nodes = {}) { answer(from, nodes, target); }
  // The ports the queued datagrams of type went to.
  std::vector<uint16_t> portsOf(const std::vector<Sent>& all, uint8_t type) {
    std::vector<uint16_t> out;
    for (const Sent& s : all)
      if (s.type() == type) out.push_back(s.port);
    return out;
  }
  static uint16_t portOf(const Node& n) { return static_cast<uint16_t>(n.port); }
  // A node at 127.0.0.1:port closer to the target than any contact.
  Node nearTarget(uint8_t lastByte, uint16_t port) {
    UniqueID id = target;
    // Must not be zero, or the node would get the target's own ID. The smaller the value, the
    // closer the node: 1 comes before 2.
    id.data[15] ^= lastByte;
    return nodeOf(id, kOwnIp, port);
  }
  // Searched anew at each call, since tests that remove and route the client again get another
  // lookup.
  Explorer* lookup() { return lookups.find(target); }

  UniqueID target = idOf({0x42, 0x17});
  // The lookups hold a pointer to this list, so it is declared before them and destroyed after
  // them.
  NodeList blackList;
  ExplorerList lookups;
  // Built from target, which therefore has to be declared earlier.
  Collector client{target, kWanted};
  std::vector<Node> byDistance;
};

TEST_F(ExplorerNodeTest, SeedsTheTenClosestAndAsksTheThreeClosest) {
  lookups.route(&client);
  ASSERT_NE(lookup(), nullptr);
  std::vector<uint16_t> seeded;
  LLNode* cursor = nullptr;
  while (auto* n = static_cast<Node*>(lookup()->candidates().next(cursor))) seeded.push_back(portOf(*n));
  std::vector<uint16_t> expected;
  for (size_t i = 0; i < 10; i++) expected.push_back(portOf(byDistance[i]));
  EXPECT_EQ(seeded, expected);
  EXPECT_EQ(portsOf(sent(), INODE_EXPLORE), (std::vector<uint16_t>{expected[0], expected[1], expected[2]}));
}

TEST_F(ExplorerNodeTest, AnsweredCandidateWaitsForEveryCloserOne) {
  struct Case {
    const char* name;
    bool closestAnswers;  // else it stays silent
    std::vector<size_t> dests;
  };
  // In both cases rank 2 has not answered, so nothing behind rank 1 can be delivered. If rank 0
  // answers, ranks 0 and 1 go out together; if it times out it is skipped and only rank 1 is
  // delivered.
  for (const Case& c : {Case{"closest answers", true, {0, 1}}, Case{"closest silent", false, {1}}}) {
    SCOPED_TRACE(c.name);
    lookups.remove(&client);
    client.dests.clear();
    lookups.route(&client);
    // Takes the first three requests off the queue, so that the check below sees only what the
    // answer set off.
    sent();
    answer(byDistance[1]);
    EXPECT_TRUE(client.dests.empty()) << "the closest is still asked";
    EXPECT_EQ(portsOf(sent(), INODE_EXPLORE), std::vector<uint16_t>{portOf(byDistance[3])});
    if (c.closestAnswers) {
      answer(byDistance[0]);
    } else {
      run(Explorer::kExploreTimeoutMs + 10);
    }
    std::vector<size_t> got;
    for (const Node& n : client.dests) got.push_back(static_cast<size_t>(n.port - 5000));
    std::vector<size_t> want;
    for (size_t i : c.dests) want.push_back(static_cast<size_t>(byDistance[i].port - 5000));
    EXPECT_EQ(got, want);
  }
}

TEST_F(ExplorerNodeTest, CloserNodesInFrontDoNotPushAFourthRequestOut) {
  lookups.route(&client);
  sent();
  // One answer frees one place, so of the three closer nodes just named only the closest is asked.
  // Two older requests plus this one make three.
  answer(byDistance[0], {nearTarget(1, 6001), nearTarget(2, 6002), nearTarget(3, 6003)});
  EXPECT_EQ(portsOf(sent(), INODE_EXPLORE), std::vector<uint16_t>{6001});
  EXPECT_EQ(lookup()->inFlight(), 3);
}

TEST_F(ExplorerNodeTest, CandidateBehindAsManyAnsweredOnesAsWantedIsNeverAsked) {
  // The closest stays out while the next four answer: the fifth and sixth
  // are asked on, the seventh never, whatever the closest does next.
  struct Case {
    const char* name;
    bool closestAnswers;  // naming a node closer than all; else it stays silent
    std::vector<uint16_t> dests;
  };
  // The node named last enters the tree: that case comes last.
  for (const Case& c : {Case{"closest silent", false, {portOf(byDistance[1]), portOf(byDistance[2]),
                                                       portOf(byDistance[3]), portOf(byDistance[4])}},
                        Case{"closest names a closer node", true, {6001, portOf(byDistance[0]), portOf(byDistance[1]),
                                                                    portOf(byDistance[2])}}}) {
    SCOPED_TRACE(c.name);
    lookups.remove(&client);
    client.dests.clear();
    lookups.route(&client);
    sent();
    // Ranks 0, 1 and 2 are out at the start. The answers of 1, 2 and 3 bring requests to 3, 4 and
    // 5. When 4 answers, four answered candidates stand before rank 6, as many as wanted, so the
    // free place stays empty and only 0 and 5 are in flight.
    for (size_t i = 1; i <= 4; i++) answer(byDistance[i]);
    std::vector<uint16_t> more = portsOf(sent(), INODE_EXPLORE);
    EXPECT_EQ(more, (std::vector<uint16_t>{portOf(byDistance[3]), portOf(byDistance[4]), portOf(byDistance[5])}));
    EXPECT_TRUE(client.dests.empty()) << "the closest is still asked";
    EXPECT_EQ(lookup()->inFlight(), 2);
    if (c.closestAnswers) {
      // The new node stands in front of all the answered ones, so the limit that holds back rank 6
      // does not apply to it. Once it answers, it and ranks 0 to 2 make up the four wanted.
      answer(byDistance[0], {nearTarget(1, 6001)});
      EXPECT_EQ(portsOf(sent(), INODE_EXPLORE), std::vector<uint16_t>{6001});
      answer(nearTarget(1, 6001));
    } else {
      run(Explorer::kExploreTimeoutMs + 10);
    }
    // Looks at datagrams of every type, not only requests, queued since the queue was last
    // emptied.
    for (const Sent& s : sent()) EXPECT_NE(s.port, portOf(byDistance[6])) << "type " << int(s.type());
    std::vector<uint16_t> got;
    for (const Node& n : client.dests) got.push_back(portOf(n));
    EXPECT_EQ(got, c.dests);
  }
}

TEST_F(ExplorerNodeTest, NodeNamedByThreeIsReportedToEachWhenSilent) {
  lookups.route(&client);
  Node silent = nearTarget(1, 6001);
  for (size_t i = 0; i < 3; i++) answer(byDistance[i], {silent});
  std::vector<Sent> before = sent();
  // Three at the start, then one for each answer: the silent node first.
  EXPECT_EQ(portsOf(before, INODE_EXPLORE).size(), 6u);
  EXPECT_EQ(portsOf(before, INODE_EXPLORE)[3], 6001);
  // Being named and asked is no ground for a report; only the time-out below is.
  EXPECT_TRUE(portsOf(before, INODE_SUSPECT_NODE).empty());
  run(Explorer::kExploreTimeoutMs + 10);
  std::vector<Sent> after = sent();
  std::vector<uint16_t> told = portsOf(after, INODE_SUSPECT_NODE);
  EXPECT_EQ(told, (std::vector<uint16_t>{portOf(byDistance[0]), portOf(byDistance[1]), portOf(byDistance[2])}));
  for (const Sent& s : after) {
    if (s.type() != INODE_SUSPECT_NODE) continue;
    // The first byte of a queued datagram is its type, so the suspect's record starts one byte
    // later.
    EXPECT_EQ(idAt(Bytes(s.bytes.begin() + 1, s.bytes.end()), 0), silent.id);
    EXPECT_EQ(s.bytes.back(), 0) << "failure byte";
  }
}

TEST_F(ExplorerNodeTest, BlackListedNodeNeverBecomesACandidate) {
  Node banned = nearTarget(1, 6001);
  // SetUp gave the lookups a pointer to this list, so an entry added now, before route(), counts.
  blackList.addCopy(&banned);
  lookups.route(&client);
  sent();
  answer(byDistance[0], {banned, nearTarget(2, 6002)});
  EXPECT_EQ(lookup()->candidates().findById(&banned), nullptr);
  EXPECT_EQ(portsOf(sent(), INODE_EXPLORE), std::vector<uint16_t>{6002});
}

TEST_F(ExplorerNodeTest, AnswerForAnotherTargetIsDeclinedWithTheReaderLeftInPlace) {
  lookups.route(&client);
  UniqueID other = idOf({0x99});
  Bytes payload(other.data, other.data + 16);
  payload.push_back(0);
  // Eight bytes beyond the message of 16 + 1 bytes: the file is longer than info.length, as if
  // more data followed.
  payload.resize(payload.size() + 8, 0xEE);
  i4_ram_file_class file(payload.data(), static_cast<uint32_t>(payload.size()), 0);
  i4_tcpip_address sender(byDistance[0].ip, portOf(byDistance[0]));
  UDPMessageInfo info;
  info.type = INODE_EXPLORE_NODES;
  info.annex = endpoint.get();
  info.file = &file;
  info.sender = &sender;
  info.length = 17;
  Node asked = byDistance[0];
  EXPECT_EQ(lookup()->gotReply(&asked, info), ReplyListener::kNotMine);
  // A listener that declines must not have moved the reader, so that the next one offered the
  // message can read it from the start.
  EXPECT_EQ(file.tell(), 0u);
  // Through the reply server: the candidate stays asked.
  answer(byDistance[0], {}, other);
  // The answer came from an asked node but for another target, so it must neither settle that
  // candidate nor free its place among the three.
  EXPECT_EQ(lookup()->candidates().findById(&byDistance[0])->failures, NodeWithParents::kAsked);
  EXPECT_EQ(lookup()->inFlight(), 3);
}

}  // namespace
}  // namespace overlaytest
