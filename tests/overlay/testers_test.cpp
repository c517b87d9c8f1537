// The diagnostic testers against simulated overlays in virtual time: what
// the publish test records per step and when it dumps, the closer test's
// rank and its records, the router test's counts and its end, the search
// test's samples and seeds, and the request counts of the collector.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/util/Digest.h"
#include "core/util/SeededRandom.h"
#include "overlay/CloserTester.h"
#include "overlay/DataCollector.h"
#include "overlay/Datagram.h"
#include "overlay/PublishTester.h"
#include "overlay/Requester.h"
#include "overlay/RouterTester.h"
#include "overlay/SearchTester.h"
#include "overlay/Service.h"
#include "tests/core/net/pool_fixture.h"
#include "tests/core/net/reporter_capture.h"
#include "tests/overlay/overlay_simulation.h"
#include "tests/support/test_support.h"

namespace overlaytest {
namespace {

// The log lines written so far, without their time stamps.
std::vector<std::string> logLines(const std::string& path) {
  // The file is read anew on each call, so a test sees what was logged up to that moment. A line
  // without " ]: " is kept whole, and a file that cannot be opened gives an empty list.
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find(" ]: ");
    out.push_back(at == std::string::npos ? line : line.substr(at + 4));
  }
  return out;
}

// Searching backwards from position 0 can match only at the very start, so a prefix that turns up
// later in a line does not count. The lines keep their order in the log.
std::vector<std::string> startingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

std::string hexOf(const UniqueID& id) {
  // The caller has to release the C string from toHex with free, so it is copied first.
  char* hex = id.toHex();
  std::string out(hex);
  free(hex);
  return out;
}

// Whether a is nearer target than b, from the XOR distances as 128-bit
// big-endian numbers (written here from that definition).
bool nearer(const UniqueID& target, const UniqueID& a, const UniqueID& b) {
  // The most significant differing byte decides. Two equal IDs give false, which std::sort needs
  // from its comparison. With a target of 0x38, an ID starting with 0x30 (distance 0x08) is nearer
  // than one starting with 0x20 (distance 0x18).
  for (int i = 0; i < 16; i++) {
    uint8_t da = a.data[i] ^ target.data[i];
    uint8_t db = b.data[i] ^ target.data[i];
    if (da != db) return da < db;
  }
  return false;
}

// A simulation whose node 0 runs the testers; the reporter logs to a file.
class TesterSimulation : public nettest::PoolTest {
 protected:
  static constexpr size_t kNodes = 24;
  static constexpr int32_t kSettleMs = 1000;
  static constexpr int32_t kStepMs = 50;

  void SetUp() override {
    PoolTest::SetUp();
    // The log file is set before the simulation is built, so that lines logged while it is being
    // built go there too.
    reporter.ui().setLogFile(logPath.c_str());
    simulation = std::make_unique<OverlaySimulation>(kNodes, 11);
    sim().fillTrees();
  }
  void TearDown() override {
    // Every search and publication ends before the testers go.
    sim().run(60000, 500);
    PoolTest::TearDown();
  }

  // The parts are pointers into the simulated node, so a requester made from them must not outlive
  // the simulation.
  RequesterParts requesterParts(size_t i) {
    SimNode& n = sim().node(i);
    RequesterParts parts;
    parts.lookups = &n.lookups;
    parts.replies = &n.replies;
    parts.own = &n.own;
    parts.contacts = n.contacts.get();
    return parts;
  }
  // What a tester at node i uses: the node's own publications, searches,
  // index and tree.
  TesterParts partsOf(size_t i) {
    // Each callback captures the node's number and looks the node up when it is called, so a
    // tester sees the state of that moment. The directory goes through the virtual directoryOf,
    // where a derived fixture can supply another index.
    TesterParts parts;
    parts.publish = [this, i](const Service& entry) {
      (new PublishRequester(entry, 4, nullptr, requesterParts(i)))->start();
    };
    parts.search = [this, i](ServiceSearch* search, ResultCallback* callback, int32_t wanted) {
      (new SearchRequester(search, callback, wanted, requesterParts(i)))->start();
    };
    parts.directory = [this, i] { return directoryOf(i); };
    parts.contacts = [this, i] { return sim().node(i).contacts.get(); };
    parts.ownId = [this, i] { return sim().node(i).own.id; };
    return parts;
  }
  virtual ServiceDirectory* directoryOf(size_t i) { return &sim().node(i).directory; }
  // One second of virtual time in 50 ms steps lets the answers to a tester's requests come in
  // before the test looks at them.
  void settle() { sim().run(kSettleMs, kStepMs); }
  // The nodes nearest key, nearest first. A lookup may end at the asking
  // node itself (the others' trees list it), which then answers its own
  // request.
  std::vector<size_t> nearest(const UniqueID& key, size_t n) { return sim().closest(key, n); }
  // Makes every node answer from a directory of its own holding the entries
  // that fill(i) gives it.
  void replaceDirectories(const std::function<std::vector<UniqueID>(size_t)>& fill) {
    // Only the directory behind each node's server is exchanged. directoryOf still returns the
    // node's own member.
    for (size_t i = 0; i < sim().size(); i++) {
      auto directory = std::make_unique<ServiceDirectory>();
      for (const UniqueID& key : fill(i)) {
        Service* entry = new Service();
        entry->serviceId = key;
        entry->descId.randomize();
        directory->add(entry);
      }
      sim().node(i).server.setDirectory(directory.get());
      // The server gets a plain pointer, so the directory is owned here. Those from an earlier
      // call stay in the list too, and none is freed while a test runs.
      directories.push_back(std::move(directory));
    }
  }

  nettest::CapturedReporter reporter;
  testsupport::ScratchDir scratch;
  // Its value comes from scratch, which therefore has to be declared above it: members are
  // initialised in the order of their declaration.
  std::string logPath = scratch.path() + "/log.txt";
  // Made once the protocol is installed.
  std::unique_ptr<OverlaySimulation> simulation;
  OverlaySimulation& sim() { return *simulation; }
  std::vector<std::unique_ptr<ServiceDirectory>> directories;
};

TEST(PublishTrackPhase, WrapsAsA32BitProductWithoutOverflowAndStaysWithin67Seconds) {
  struct Case {
    uint32_t random;
    int32_t phase;  // (random x 600000 mod 2^32, as signed) / 32000, toward zero
  };
  // 3579 x 600000 is 2147400000, still below 2^31, and gives 67106. The next factor makes
  // 2148000000, which is -2146967296 as a signed number and gives -67092. 2147483647 leaves
  // -600000 after the wrap; a 32000th of that is -18.75, cut to -18.
  for (const Case& c : {Case{0, 0}, Case{1, 18}, Case{3579, 67106}, Case{3580, -67092}, Case{7158, -5},
                        Case{2147483647, -18}, Case{1234567890, 19042}}) {
    SCOPED_TRACE(c.random);
    EXPECT_EQ(PublishTrackData::phaseFor(c.random), c.phase);
  }
  // The largest magnitude of a signed 32-bit number, 2^31, divided by 32000 is about 67108.9, so
  // 67109 bounds the phase. The fixed seed repeats the same draws in each run.
  std::mt19937 random(3);
  for (int i = 0; i < 10000; i++) {
    int32_t phase = PublishTrackData::phaseFor(static_cast<uint32_t>(random() & 0x7FFFFFFF));
    ASSERT_LE(std::abs(phase), 67109);
  }
}

TEST(PublishTrackStep, APassAfterAJumpOfTheClockIsOneStep) {
  // The tester gets no parts, so nothing is published or found. However long a pass is, it moves a
  // tracker by one step, with no series of steps to catch up.
  PublishTester tester{TesterParts{}};
  tester.start();
  for (int i = 0; i < 2; i++) tester.doTask(std::numeric_limits<int32_t>::max());
  for (uint32_t t = 0; t < PublishTester::kTrackers; t++) {
    EXPECT_EQ(tester.tracker(t).stepNumber, 2u);
    // The first entry is 2 although no search ran; the second, 1, is a miss.
    EXPECT_EQ(tester.tracker(t).resultLine(), "SID " + std::to_string(t + 1) + ", 2, 1");
  }
}

TEST_F(TesterSimulation, PublishTrackersRecordFoundAgainFoundOrMissedPerStepAndDumpOnceAtTheLastStep) {
  PublishTester tester(partsOf(0));
  tester.start();
  settle();
  // A pass longer than any phase moves every tracker exactly one step.
  const int32_t pass = PublishTrackData::kStepMs + 70000;
  // The 70000 ms added to a step exceed the largest phase, 67109 ms, so no tracker is left behind
  // in a pass. Settling after each pass lets the results be recorded before the next pass closes
  // the step.
  auto steps = [&](int n) {
    for (int i = 0; i < n; i++) {
      tester.doTask(pass);
      settle();
    }
  };
  // Both nodes asked hold each entry: two results a step.
  steps(96);
  // Only the node nearest each ID holds it: one result.
  replaceDirectories([&](size_t i) {
    // Each tracker's ID goes to exactly one node, the first by distance, so of the two nodes asked
    // only one can answer with the entry.
    std::vector<UniqueID> held;
    for (uint32_t t = 0; t < PublishTester::kTrackers; t++) {
      if (nearest(tester.tracker(t).id, 1)[0] == i) held.push_back(tester.tracker(t).id);
    }
    return held;
  });
  steps(96);
  // Nobody holds it: missed, marked when the next step begins.
  replaceDirectories([](size_t) { return std::vector<UniqueID>{}; });
  steps(96);
  EXPECT_TRUE(startingWith(logLines(logPath), "Dumping PublishTester").empty()) << "not before the last step";
  steps(2);

  // The line holds 288 entries: the leading 2, then 96 times 3 (found twice), 96 times 2 (found
  // once) and 95 times 1 (missed). The misses are one fewer than their passes because the leading
  // entry takes one of the places.
  std::string expected = ", 2";
  for (int i = 0; i < 96; i++) expected += ", 3";
  for (int i = 0; i < 96; i++) expected += ", 2";
  for (int i = 0; i < 95; i++) expected += ", 1";
  std::vector<std::string> lines = logLines(logPath);
  ASSERT_EQ(startingWith(lines, "Dumping PublishTester").size(), 1u);
  EXPECT_EQ(startingWith(lines, "Dumping PublishTester")[0], "Dumping PublishTester (25 trackers at 600 sec intervals) ...");
  for (uint32_t t = 0; t < PublishTester::kTrackers; t++) {
    SCOPED_TRACE(t);
    std::string number = std::to_string(t + 1);
    EXPECT_EQ(startingWith(lines, "(" + number + ") SID: ").at(0), "(" + number + ") SID: " + hexOf(tester.tracker(t).id));
    // The comma after the number keeps "SID 1," from matching "SID 10,". at(0) throws when no line
    // matches, so a missing line fails the test instead of reading past the end.
    EXPECT_EQ(startingWith(lines, "SID " + number + ",").at(0), "SID " + number + expected);
  }
  // Dumped once; the trackers step no more.
  steps(3);
  EXPECT_EQ(startingWith(logLines(logPath), "Dumping PublishTester").size(), 1u);
  EXPECT_EQ(tester.dumpState, PublishTester::kDumped);
  EXPECT_EQ(tester.tracker(0).stepNumber, PublishTrackData::kSteps);
}

TEST_F(TesterSimulation, CloserRankIsTheOwnPlaceByDistanceAmongTheNineNearestContacts) {
  SimNode& self = sim().node(0);
  // The firewall test puts the own node into the tree.
  self.contacts->addContact(&self.own);
  std::mt19937 random(5);
  std::vector<UniqueID> keys;
  // Keys with an even i take their first one to three bytes from the own ID: i = 0 copies 1 byte,
  // i = 2 copies 3 and i = 4 copies 2.
  for (int i = 0; i < 60; i++) {
    UniqueID key;
    for (uint8_t& b : key.data) b = static_cast<uint8_t>(random());
    // Half of them near the own ID, where the own node ranks high.
    if (i % 2 == 0) std::copy_n(self.own.id.data, 1 + i % 3, key.data);
    keys.push_back(key);
    Service* entry = new Service();
    entry->serviceId = key;
    self.directory.add(entry);
  }
  CloserTester tester(partsOf(0));
  // Going 1 ms over the period makes the check run once, so each record ends up with a single
  // count, a hit or a miss.
  tester.doTask(CloserTester::kPeriodMs + 1);

  LL all;
  self.contacts->collectAll(&all);
  std::vector<UniqueID> treeIds;
  LLNode* cursor = nullptr;
  while (void* n = all.next(cursor)) treeIds.push_back(static_cast<Node*>(n)->id);
  ASSERT_EQ(tester.records().size(), keys.size());
  int ranked = 0;
  for (const auto& record : tester.records()) {
    std::vector<UniqueID> byDistance = treeIds;
    std::sort(byDistance.begin(), byDistance.end(),
              [&](const UniqueID& a, const UniqueID& b) { return nearer(record->key, a, b); });
    // Places in the sorted list count from 1; 0 means that the own node is not among the first
    // nine.
    uint32_t expected = 0;
    for (uint32_t k = 0; k < 9 && k < byDistance.size(); k++) {
      if (byDistance[k] == self.own.id) expected = k + 1;
    }
    SCOPED_TRACE(hexOf(record->key));
    EXPECT_EQ(record->rank, expected);
    // Ranks 1 and 2 are hits. Rank 0 is the smallest number but stands for "not ranked", so it has
    // to be a miss.
    bool top = expected == 1 || expected == 2;
    EXPECT_EQ(record->topTwo, top ? 1u : 0u);
    EXPECT_EQ(record->hits, top ? 1u : 0u);
    EXPECT_EQ(record->misses, top ? 0u : 1u);
    // Counted so that the test cannot pass on ranks 0 and 1 alone, which would show little about
    // the order.
    if (expected > 1) ranked++;
  }
  EXPECT_GT(ranked, 0) << "some keys rank the own node below first";

  std::vector<std::string> lines = logLines(logPath);
  EXPECT_EQ(startingWith(lines, "************ Dumping CloserTester").size(), 1u);
  EXPECT_EQ(startingWith(lines, "********* Done Dumping CloserTester").size(), 1u);
}

TEST(CloserRank, ALeafReturnedWholeIsRankedByDistanceNotByItsOrder) {
  // Own ID 0...02: its half of the tree holds the own node and seven others
  // (the own node added last), the other half twenty, so the nine nearest
  // to a key near 0 are the own leaf, whole and in its own order, and one
  // more.
  UniqueID own;
  own.data[15] = 2;
  ContactList tree(own);
  auto nodeWith = [](uint8_t first, uint8_t last, uint16_t port) {
    Node n;
    n.id.data[0] = first;
    n.id.data[15] = last;
    n.ip = ipOf(127, 0, 0, 1);
    n.port = port;
    return n;
  };
  // First bytes 0x80 to 0x93 differ from the own ID in the top bit, which puts these twenty nodes
  // in the other half of the tree.
  for (uint8_t i = 0; i < 20; i++) {
    Node far = nodeWith(static_cast<uint8_t>(0x80 | i), 1, static_cast<uint16_t>(5000 + i));
    tree.addContact(&far);
  }
  // The first bytes fall from 0x70 to 0x10, so these nodes are added from the farthest to the
  // nearest as seen from the own ID. Taking the order of adding for the rank would give wrong
  // places.
  for (uint8_t i = 0; i < 7; i++) {
    Node near = nodeWith(static_cast<uint8_t>(0x70 - 0x10 * i), 0, static_cast<uint16_t>(6000 + i));
    tree.addContact(&near);
  }
  Node self = nodeWith(0, 2, 4000);
  tree.addContact(&self);
  // rankOf needs no more than the contacts and the own ID.
  TesterParts parts;
  parts.contacts = [&tree] { return &tree; };
  parts.ownId = [&own] { return own; };
  CloserTester tester(parts);
  UniqueID nearSecond;
  nearSecond.data[0] = 0x10;
  UniqueID nearFourth;
  nearFourth.data[0] = 0x38;
  struct Case {
    UniqueID key;
    uint32_t rank;
  };
  // For key 0x10 the node with that ID is at distance 0 and the own node comes second. For 0x38
  // the nodes 0x30, 0x20 and 0x10 are at 0x08, 0x18 and 0x28, so the own node, at 0x38, is fourth.
  for (const Case& c : {Case{own, 1}, Case{nearSecond, 2}, Case{nearFourth, 4}}) {
    SCOPED_TRACE(hexOf(c.key));
    EXPECT_EQ(tester.rankOf(c.key), c.rank);
    std::vector<Node*> nine = tree.closestByDistance(c.key, 9);
    ASSERT_EQ(nine.size(), 9u);
    // The comparison is strict, so two neighbours at equal distance, such as one contact listed
    // twice, would fail as well.
    for (size_t i = 1; i < nine.size(); i++) EXPECT_TRUE(nearer(c.key, nine[i - 1]->id, nine[i]->id)) << i;
  }
}

// The closer test's node whose index the test swaps.
class CloserRecords : public TesterSimulation {
 protected:
  // The callback from partsOf calls this each time it is asked for the directory, so assigning
  // current swaps the index under a running tester. It starts out null and has to be set before
  // the first check.
  ServiceDirectory* directoryOf(size_t) override { return current; }
  ServiceDirectory* current = nullptr;
};

TEST_F(CloserRecords, KeysNoLongerStoredLoseTheirRecords) {
  UniqueID own = sim().node(0).own.id;
  sim().node(0).contacts->addContact(&sim().node(0).own);
  // keys[0] is the own ID itself; the others differ from it by 1 to 4 in the last byte, so all
  // five are distinct and close to the own node.
  std::vector<UniqueID> keys(5, own);
  for (size_t i = 1; i < keys.size(); i++) keys[i].data[15] ^= static_cast<uint8_t>(i);
  auto directoryWith = [&](size_t n) {
    auto directory = std::make_unique<ServiceDirectory>();
    for (size_t i = 0; i < n; i++) {
      Service* entry = new Service();
      entry->serviceId = keys[i];
      directory->add(entry);
    }
    return directory;
  };
  // Both stay owned here until the test ends, since current is only a plain pointer.
  std::unique_ptr<ServiceDirectory> five = directoryWith(5), two = directoryWith(2);
  CloserTester tester(partsOf(0));
  current = five.get();
  tester.check();
  tester.check();
  ASSERT_EQ(tester.records().size(), 5u);
  current = two.get();
  tester.check();
  // The directory shows its keys in no set order: records are found by key.
  auto checksOf = [&](const UniqueID& key) {
    for (const auto& record : tester.records())
      if (record->key == key) return static_cast<int>(record->hits + record->misses);
    // -1 tells a key without a record from one whose counts are still 0.
    return -1;
  };
  ASSERT_EQ(tester.records().size(), 2u);
  // Two checks with five keys and one with two keys make 3 for the keys that stayed.
  for (size_t i = 0; i < 2; i++) EXPECT_EQ(checksOf(keys[i]), 3) << "counts go on";
  current = five.get();
  tester.check();
  EXPECT_EQ(tester.records().size(), 5u);
  // This key had been counted twice before it was dropped, so a count of 1 shows that its record
  // was made anew.
  EXPECT_EQ(checksOf(keys[4]), 1) << "a returning key starts afresh";
}

TEST_F(TesterSimulation, RouterTesterCountsItsTwoPortsFor180StepsDumpsThenIdles) {
  UniqueID target;
  md4OfString(&target, "router");
  // The ports given to the tester are those of the two nodes nearest the target, the ones a search
  // for it should reach, so each step is expected to count 2.
  std::vector<size_t> expected = nearest(target, 2);
  size_t searches = 0;
  // Counting the requests node 0 sends checks the traffic independently of the numbers the tester
  // reports.
  sim().setObserver([&](const SimDatagram& d) {
    if (d.from == 0 && d.type == INODE_SEARCH) searches++;
  });
  RouterTester tester(partsOf(0), "router", sim().node(expected[0]).own.port, sim().node(expected[1]).own.port);
  EXPECT_NE(reporter.text().find("router test will search for " + hexOf(target)), std::string::npos);
  for (int i = 0; i < RouterTester::kSteps; i++) {
    tester.doTask(RouterTester::kPeriodMs + 1);
    settle();
  }
  // The first pass is step 0, so after kSteps passes the tester stands at kSteps - 1. The next
  // call dumps, even though it brings only 1 ms.
  EXPECT_EQ(tester.step(), RouterTester::kSteps - 1);
  EXPECT_TRUE(startingWith(logLines(logPath), "router dump").empty());
  tester.doTask(1);
  std::string dump = "router dump";
  for (int i = 0; i < RouterTester::kSteps; i++) dump += ", 2";
  EXPECT_EQ(startingWith(logLines(logPath), "router dump"), std::vector<std::string>{dump});
  EXPECT_EQ(searches, 2u * RouterTester::kSteps);
  // Idle from here on.
  for (int i = 0; i < 3; i++) {
    tester.doTask(RouterTester::kPeriodMs + 1);
    settle();
  }
  // Three more full periods change neither number, so the tester sends no searches after its dump.
  EXPECT_EQ(searches, 2u * RouterTester::kSteps);
  EXPECT_EQ(startingWith(logLines(logPath), "router dump").size(), 1u);
  EXPECT_EQ(startingWith(logLines(logPath), "service: " + hexOf(target)).size(), 2u * RouterTester::kSteps);
}

TEST_F(TesterSimulation, SearchSamplesKeepTheFourNearestAnsweringNodesNearestFirst) {
  // The arguments after the parts are the seed for the tracker IDs and the number of nodes that
  // each search asks.
  SearchTester tester(partsOf(0), 9, 6);
  tester.doTask(SearchTrackData::kFirstSearchMs + 1);
  settle();
  tester.doTask(SearchTrackData::kStepMs + 1);
  settle();
  for (uint32_t t = 0; t < SearchTester::kTrackers; t++) {
    SearchTrackData& tracker = tester.tracker(t);
    SCOPED_TRACE(t);
    ASSERT_EQ(tracker.samples.size(), 1u);
    ASSERT_EQ(tracker.searchCount, 2u);
    std::vector<size_t> wanted = nearest(tracker.id, 4);
    for (int k = 0; k < SearchSample::kBest; k++) {
      ASSERT_TRUE(tracker.samples[0]->best[k]);
      EXPECT_EQ(tracker.samples[0]->best[k]->id, sim().node(wanted[k]).own.id) << "place " << k;
    }
  }
  tester.dump();
  std::vector<std::string> lines = logLines(logPath);
  std::string id = hexOf(tester.tracker(0).id);
  EXPECT_EQ(startingWith(lines, "DUMP0: " + id), std::vector<std::string>{"DUMP0: " + id + ", 0,"});
  // The dump shows the address as a signed 32-bit number, hence the cast. Node 1's address serves
  // for all four places, which relies on the simulated nodes sharing one address.
  std::string ip = std::to_string(static_cast<int32_t>(sim().node(1).own.ip));
  for (int place = 1; place <= 4; place++)
    EXPECT_EQ(startingWith(lines, "DUMP" + std::to_string(place) + ": " + id).at(0),
              "DUMP" + std::to_string(place) + ": " + id + ", " + ip + ",");
  EXPECT_EQ(startingWith(lines, "SEARCH: " + id).size(), 2u);
  EXPECT_EQ(startingWith(lines, "DEST: " + id).size(), 12u) << "six nodes asked by each of two searches";
}

TEST(SearchSample, OffersFromAnyOrderEndNearestFirstAndFartherOnesAreDropped) {
  UniqueID target;
  std::vector<Node> nodes(7);
  for (size_t i = 0; i < nodes.size(); i++) {
    nodes[i].id.data[0] = static_cast<uint8_t>(1u << i);  // distance grows with i
    nodes[i].port = static_cast<uint32_t>(100 + i);
  }
  // The orders are nearest first, farthest first, mixed, and a list too short to fill the sample.
  // For {2, 0} the first two places hold ports 100 and 102 and the later ones stay empty.
  for (const std::vector<int>& order :
       {std::vector<int>{0, 1, 2, 3, 4, 5, 6}, {6, 5, 4, 3, 2, 1, 0}, {3, 6, 0, 5, 1, 4, 2}, {2, 0}}) {
    SearchSample sample;
    for (int i : order) sample.offer(target, nodes[i], static_cast<uint32_t>(1000 + i));
    // Distance grows with the index, so sorting the offered indices gives the expected places.
    std::vector<int> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (int k = 0; k < SearchSample::kBest; k++) {
      SCOPED_TRACE(k);
      if (k < static_cast<int>(sorted.size())) {
        ASSERT_TRUE(sample.best[k]);
        EXPECT_EQ(sample.best[k]->port, 100u + sorted[k]);
        EXPECT_EQ(sample.values[k], 1000u + sorted[k]) << "each value stays with its node";
      } else {
        EXPECT_FALSE(sample.best[k]);
      }
    }
  }
}

TEST(SearchTesterSeed, TheSeedGivesTheIdsOfRandAfterSrandAndLeavesTheProcessGeneratorAlone) {
  std::srand(77);
  std::vector<UniqueID> expected(SearchTester::kTrackers);
  for (UniqueID& id : expected) id.randomize();

  // next is the first number after srand(5). The generator is then seeded again, so that if making
  // a tester drew from it, the following rand would already be further along the sequence.
  std::srand(5);
  int next = std::rand();
  std::srand(5);
  SearchTester first(TesterParts{}, 77, 2);
  EXPECT_EQ(std::rand(), next) << "the process-wide sequence goes on undisturbed";
  // Another number of destinations must not shift the IDs drawn from the same seed.
  SearchTester second(TesterParts{}, 77, 3);
  for (uint32_t t = 0; t < SearchTester::kTrackers; t++) {
    EXPECT_EQ(first.tracker(t).id, expected[t]);
    EXPECT_EQ(second.tracker(t).id, expected[t]);
    EXPECT_EQ(second.tracker(t).destinations, 3u);
  }
  // a, b and rand are drawn in turn, so any state shared between them would make the three
  // sequences diverge.
  SeededRandom a(12), b(12);
  std::srand(12);
  for (int i = 0; i < 1000; i++) {
    int32_t value = a.next();
    EXPECT_EQ(value, std::rand());
    EXPECT_EQ(value, b.next());
  }
}

TEST_F(TesterSimulation, TheCollectorCountsOnlyWhileCollectingAndDumpsEveryPeriod) {
  DataCollector collector;
  sim().node(1).server.setCollector(&collector);
  std::map<uint8_t, uint32_t> toNode1;
  // A dropped datagram never reaches node 1, so it is left out of the numbers the collector is
  // compared with.
  sim().setObserver([&](const SimDatagram& d) {
    if (d.to == 1 && !d.dropped) toNode1[d.type]++;
  });
  // Traffic of every kind from node 0, with node 1 among the nodes asked.
  auto drive = [&] {
    for (int round = 0; round < 3; round++) {
      Service entry;
      // All three requests are aimed at node 1's own ID, to which node 1 has distance 0, so no
      // node can be nearer.
      entry.serviceId = sim().node(1).own.id;
      (new PublishRequester(entry, 4, nullptr, requesterParts(0)))->start();
      (new SearchRequester(new ServiceSearch(sim().node(1).own.id), nullptr, 2, requesterParts(0)))->start();
      (new HelloRequester(sim().node(1).own.id, 4, requesterParts(0)))->start();
      settle();
    }
  };
  drive();
  // Without proof that traffic arrived, the zero counts below would show nothing.
  ASSERT_GT(toNode1[INODE_HELLO], 0u);
  EXPECT_EQ(collector.hello + collector.search + collector.publish + collector.route, 0u) << "not collecting";

  collector.collecting = 1;
  CollectTask task(collector, nullptr);
  toNode1.clear();
  drive();
  // Exactly one period is not enough; the 1 ms that follows goes past it and brings the dump.
  EXPECT_FALSE(task.doTask(CollectTask::kPeriodMs));
  EXPECT_TRUE(startingWith(logLines(logPath), "Data Collector:").empty());
  task.doTask(1);
  std::vector<std::string> counts = startingWith(logLines(logPath), "Time(");
  ASSERT_EQ(counts.size(), 1u);
  // Datagrams of type INODE_EXPLORE are the ones listed under the name Route.
  for (auto [type, name] : std::vector<std::pair<uint8_t, std::string>>{
           {INODE_HELLO, "Hello"}, {INODE_PUBLISH, "Publish"}, {INODE_SEARCH, "Search"}, {INODE_EXPLORE, "Route"}}) {
    SCOPED_TRACE(name);
    EXPECT_GT(toNode1[type], 0u);
    EXPECT_NE(counts[0].find(name + "(" + std::to_string(toNode1[type]) + ")"), std::string::npos) << counts[0];
  }
  EXPECT_EQ(startingWith(logLines(logPath), "OHDown(0.0000), OHUp(0.0000), OHTD(0), OHTU(0)").size(), 1u);
  // The next period starts from 0.
  task.doTask(CollectTask::kPeriodMs + 1);
  counts = startingWith(logLines(logPath), "Time(");
  // No traffic was driven since the first dump, so the zeros show that dumping resets the counts.
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_NE(counts[1].find("Hello(0), Publish(0), Search(0), Route(0)"), std::string::npos) << counts[1];
}

}  // namespace
}  // namespace overlaytest
