// The master-mode diagnostic commands run in one process against a gateway
// without a socket: what each prints, which tester it starts or dumps, and
// what it changes, as one table per family of commands.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/settings/CoreOptions.h"
#include "core/util/Digest.h"
#include "core/util/SeededRandom.h"
#include "core/util/TextUtil.h"
#include "overlay/CloserTester.h"
#include "overlay/ContactList.h"
#include "overlay/DataCollector.h"
#include "overlay/FlockGateway.h"
#include "overlay/FlockLocal.h"
#include "overlay/FlockUI.h"
#include "overlay/PublishTester.h"
#include "overlay/RouterTester.h"
#include "overlay/SearchTester.h"
#include "tests/ui/console_support.h"
#include "ui/console/DiagnosticCommands.h"
#include "ui/console/FlockCLC.h"

namespace {

using uitest::CapturedReporter;
using uitest::ScriptedInput;

// The text from toHex is released with free, so it is copied into a string first. Callers then
// have nothing to free.
std::string hexOf(const UniqueID& id) {
  char* hex = id.toHex();
  std::string out(hex);
  free(hex);
  return out;
}

// Lets an expectation name an id by the text it is hashed from, such as "foo" for the router test
// or "x" for setID.
std::string md4Hex(const char* text) {
  UniqueID id;
  md4OfString(&id, text);
  return hexOf(id);
}

// A console in master mode over an installed gateway; every tester a
// command starts is deleted with it and the collector switched off again.
struct DiagnosticConsole : ::testing::Test {
  // The log goes into the scratch directory, where logLines reads it back. Master mode is entered
  // before each test body, because these commands do nothing outside it, and whatever entering it
  // printed is dropped.
  DiagnosticConsole() {
    out.ui().setLogFile(logPath.c_str());
    table.execute("master");
    out.clear();
  }
  // The testers are process-wide pointers, and whether one is null decides if a command starts or
  // dumps. They are deleted while the gateway and table members still exist, then set to null so
  // that the next test begins with nothing started. Deleting one that was never started is
  // harmless.
  ~DiagnosticConsole() override {
    delete publishTester;
    delete closerTester;
    delete routerTester;
    delete collectTask;
    delete searchTester;
    publishTester = nullptr;
    closerTester = nullptr;
    routerTester = nullptr;
    collectTask = nullptr;
    searchTester = nullptr;
    dataCollector.collecting = 0;
  }
  // Returns only what this one line printed, since earlier output is cleared first.
  std::string run(const char* line) {
    out.clear();
    table.execute(line);
    return out.text();
  }
  // Opens the log afresh on each call and returns the lines that begin with the prefix, in the
  // order they were written.
  std::vector<std::string> logLines(const std::string& prefix) {
    std::vector<std::string> lines;
    std::ifstream in(logPath);
    std::string line;
    while (std::getline(in, line)) {
      // What a log line puts before its text ends in " ]: ", four characters that are skipped
      // along with it. A line without that mark is compared whole.
      size_t at = line.find(" ]: ");
      std::string text = at == std::string::npos ? line : line.substr(at + 4);
      if (text.rfind(prefix, 0) == 0) lines.push_back(text);
    }
    return lines;
  }

  CapturedReporter out;
  testsupport::ScratchDir scratch;
  // Built from scratch, so it has to be declared after it. In the same way gateway needs
  // installed, and table needs input.
  std::string logPath = scratch.path() + "/log.txt";
  ScriptedInput input{false};
  uitest::InstalledGateway installed;
  FlockGateway& gateway = installed.get();
  FlockCLC table{&input};
};

TEST_F(DiagnosticConsole, TesterCommandsStartOnceAndDumpAfterwards) {
  struct Case {
    const char* line;
    std::string printed;
    std::function<bool()> holds;
  };
  // The rows share one console and build on each other: the first testDrop finds no tester and
  // starts one, the second finds it and dumps it. The router test starts only on the row with a
  // text and two non-zero numbers, and the bare testRouter after it then dumps. With one argument,
  // stest uses 2 destinations.
  const std::vector<Case> cases = {
      {"testDrop", "start publish test\n\n", [] { return publishTester != nullptr; }},
      {"testDrop", "Dumping publish test (25 trackers at 600 sec intervals)...\n\ndone.\n",
       [] { return publishTester != nullptr; }},
      {"testCloser", "start closer test\n\n", [] { return closerTester != nullptr; }},
      {"testCloser", "Dumping closer test\n\n", [] { return closerTester != nullptr; }},
      {"testRouter", "", [] { return routerTester == nullptr; }},
      {"testRouter foo 5", "", [] { return routerTester == nullptr; }},
      {"testRouter foo 0 5", "", [] { return routerTester == nullptr; }},
      {"testRouter foo 5 6", "router test will search for " + md4Hex("foo") + "\nstarted router test.\n",
       [] { return routerTester != nullptr && routerTester->step() == -1; }},
      {"testRouter", "dumping router test\n\n", [] { return routerTester != nullptr; }},
      {"collect", "start collecting stats\n\n", [] { return collectTask != nullptr && dataCollector.collecting; }},
      {"printtest", "", [] { return searchTester == nullptr; }},
      {"stest", "", [] { return searchTester == nullptr; }},
      {"stest 7", "", [] { return searchTester != nullptr && searchTester->tracker(0).destinations == 2; }},
      {"printtest", "", [] { return searchTester != nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The command has to run before holds is called, because the lambdas read the global pointers
    // as the command left them.
    EXPECT_EQ(run(c.line), c.printed);
    EXPECT_TRUE(c.holds());
  }
  // The publish tester published its 25 entries through the gateway.
  EXPECT_EQ(gateway.publisher().queued().size(), PublishTester::kTrackers);
  EXPECT_EQ(logLines("Dumping PublishTester (25 trackers at 600 sec intervals) ...").size(), 1u);
  EXPECT_EQ(logLines("SID 1, 2").size(), 1u);
  // Exactly one line per tracker is expected although printtest ran twice: the first time there
  // was no search tester to dump.
  EXPECT_EQ(logLines("DUMP0: ").size(), SearchTester::kTrackers);
}

TEST_F(DiagnosticConsole, ASecondCollectPrintsNothingAndAddsNoTask) {
  EXPECT_EQ(run("collect"), "start collecting stats\n\n");
  // The pointer is kept to show that the second collect leaves the same task in place. The fixture
  // deletes only the task that collectTask points to at the end.
  CollectTask* first = collectTask;
  EXPECT_EQ(run("collect"), "");
  EXPECT_EQ(collectTask, first);
  EXPECT_EQ(dataCollector.collecting, 1);
}

TEST_F(DiagnosticConsole, AnotherSearchTestReplacesThePointerAndTakesItsDestinations) {
  run("stest 7 5");
  // Saved because the next stest overwrites the global pointer, and the fixture's destructor
  // deletes only the tester it points to then.
  SearchTester* first = searchTester;
  EXPECT_EQ(first->tracker(0).destinations, 5u);
  run("stest 8");
  EXPECT_NE(searchTester, first);
  EXPECT_NE(searchTester->tracker(0).id, first->tracker(0).id);
  delete first;  // the console keeps it running; here nobody runs it
}

TEST_F(DiagnosticConsole, NearestListsTheContactsClosestToTheHashedTextNearestFirst) {
  std::srand(3);
  std::vector<Node> nodes(30);
  for (size_t i = 0; i < nodes.size(); i++) {
    nodes[i].id.randomize();
    nodes[i].ip = parseIP("127.0.0.9");
    nodes[i].port = static_cast<uint32_t>(7000 + i);
    gateway.contacts()->addContact(&nodes[i]);
  }
  UniqueID target;
  md4OfString(&target, "abc");
  // The expectation is built from what the contact list gives back, not from the 30 nodes added,
  // so a contact the list did not keep would not be expected in the output.
  LL all;
  gateway.contacts()->collectAll(&all);
  std::vector<Node*> sorted;
  LLNode* cursor = nullptr;
  while (void* n = all.next(cursor)) sorted.push_back(static_cast<Node*>(n));
  // Orders by XOR distance to the target, the first differing byte deciding. With a target byte of
  // 0x0f, ids with 0x0e and 0x1f are at 0x01 and 0x10, so the first is nearer. Equal ids compare
  // false, as std::sort requires.
  std::sort(sorted.begin(), sorted.end(), [&](Node* a, Node* b) {
    for (int i = 0; i < 16; i++) {
      uint8_t da = a->id.data[i] ^ target.data[i], db = b->id.data[i] ^ target.data[i];
      if (da != db) return da < db;
    }
    return false;
  });
  // Addresses are expected as signed decimals, hence the cast. Asking for more contacts than there
  // are gives all of them.
  auto expected = [&](size_t n) {
    std::string text;
    for (size_t i = 0; i < n && i < sorted.size(); i++)
      text += hexOf(sorted[i]->id) + ", " + std::to_string(static_cast<int32_t>(sorted[i]->ip)) + ":" +
              std::to_string(sorted[i]->port) + "\n";
    return text;
  };
  EXPECT_EQ(run("nearest abc 5"), expected(5));
  // Without a count the command lists ten contacts, and without a text it prints nothing.
  EXPECT_EQ(run("nearest abc"), expected(10));
  EXPECT_EQ(run("nearest"), "");
}

TEST_F(DiagnosticConsole, NearestSortsALeafThatTheTreeReturnsWhole) {
  // A text whose hash lies in the own half of the tree, seven contacts there
  // added farthest first, and twenty in the other half: the tree hands back
  // the own half's seven whole, in the order they came.
  std::string text;
  UniqueID target;
  // Tries "t0", "t1" and so on until a hash shares its first bit with the own id. The test for an
  // empty text comes first, so target is not read before it has been filled.
  for (int i = 0; text.empty() || target.getBit(0) != flockLocal.id().getBit(0); i++) {
    text = "t" + std::to_string(i);
    md4OfString(&target, text.c_str());
  }
  // Places a contact at a chosen distance: XORing bits into a copy of the target makes those same
  // bits the distance. A first byte of 0x80 flips the top bit and so moves the contact into the
  // other half.
  auto contact = [&](uint8_t first, uint8_t last, uint32_t port) {
    Node n;
    n.id = target;
    n.id.data[0] ^= first;
    n.id.data[15] ^= last;
    n.ip = parseIP("127.0.0.9");
    n.port = port;
    gateway.contacts()->addContact(&n);
    return n;
  };
  std::vector<Node> near;
  // Counting down adds distance 7 first and 1 last, while inserting at the front leaves near
  // sorted nearest first, the order the command has to print.
  for (uint8_t k = 7; k >= 1; k--) near.insert(near.begin(), contact(0, k, 7000 + k));
  for (uint8_t k = 0; k < 20; k++) contact(0x80, k, 8000 + k);
  std::string printed = run(("nearest " + text + " 10").c_str());
  std::string expected;
  for (const Node& n : near) expected += hexOf(n.id) + ", " + std::to_string(static_cast<int32_t>(n.ip)) + ":" +
                                        std::to_string(n.port) + "\n";
  // Ten contacts are asked for but only the seven near ones are compared. What follows them comes
  // from the other half and is left open.
  EXPECT_EQ(printed.substr(0, expected.size()), expected);
}

TEST_F(DiagnosticConsole, SettingsLikeCommandsChangeWhatTheyName) {
  // The options outlive this fixture, so the user's hash is saved here and put back below. The
  // checks in between do not end the test when they fail, so the restore is still reached.
  UniqueID before = coreOptions.ownUser().hash;
  EXPECT_EQ(run("setID"), "");
  EXPECT_EQ(coreOptions.ownUser().hash, before);
  EXPECT_EQ(run("setID x"), "");
  EXPECT_EQ(hexOf(coreOptions.ownUser().hash), md4Hex("x"));
  EXPECT_EQ(run("setID+ x"), "");
  UniqueID flipped;
  md4OfString(&flipped, "x");
  // setID+ stores the hash of the text with the lowest bit of its last byte flipped, an id at
  // distance 1 from the one setID gives.
  flipped.data[15] ^= 0x01;
  EXPECT_EQ(coreOptions.ownUser().hash, flipped);
  coreOptions.ownUser().hash = before;

  EXPECT_EQ(run("delay"), "Invalid arguments\n");
  EXPECT_EQ(run("delay 250"), "");
  EXPECT_EQ(gateway.delay(), 250);

  // The global is pointed at the test's own UI for one command and then restored, since that UI
  // goes away with the fixture.
  FlockUI* previous = flockUI;
  flockUI = &out.ui();
  EXPECT_EQ(run("see"), "");
  EXPECT_EQ(out.ui().show, 1);
  flockUI = previous;
}

TEST_F(DiagnosticConsole, PubtestPublishesFortyEntriesFromItsSeedAndLeavesTheProcessGeneratorAlone) {
  EXPECT_EQ(run("pubtest"), "");
  EXPECT_TRUE(gateway.publisher().queued().empty());
  // The value that follows seed 21 is noted and the generator seeded again. If pubtest drew even
  // one number from rand, the next call would no longer give that value.
  std::srand(21);
  int next = std::rand();
  std::srand(21);
  EXPECT_EQ(run("pubtest 7"), "");
  EXPECT_EQ(std::rand(), next) << "the process-wide sequence goes on undisturbed";
  std::vector<std::string> lines = logLines("PUBLISH: ");
  ASSERT_EQ(lines.size(), 40u);
  // A second generator with the same seed has to yield the same 40 ids in the same order as the
  // log.
  SeededRandom random(7);
  for (const std::string& line : lines) EXPECT_EQ(line, "PUBLISH: " + hexOf(random.nextId()));
  EXPECT_EQ(gateway.publisher().queued().size(), 40u);
}

TEST_F(DiagnosticConsole, DiagnosticsAreCommandsOfMasterModeOnly) {
  table.execute("master -");
  // Only the effects are checked afterwards, not what the console answers to these lines once
  // master mode is off.
  for (const char* line : {"testDrop", "collect", "delay 5", "setID+ y", "stest 3"}) {
    SCOPED_TRACE(line);
    run(line);
  }
  EXPECT_EQ(publishTester, nullptr);
  EXPECT_EQ(collectTask, nullptr);
  EXPECT_EQ(searchTester, nullptr);
  EXPECT_EQ(gateway.delay(), 0);
  EXPECT_NE(hexOf(coreOptions.ownUser().hash), md4Hex("y"));
}

}  // namespace
