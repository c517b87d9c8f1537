// The master-mode diagnostics: the self-tests, the overlay testers (each
// started by its command and dumped by the same command later), the
// statistics collector, test publishing from a seed, the contacts nearest a
// text, the own user hash, and ending the process at once.
#include "ui/console/DiagnosticCommands.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/report/UIGateway.h"
#include "core/settings/CoreOptions.h"
#include "core/util/Digest.h"
#include "core/util/SeededRandom.h"
#include "core/util/TextUtil.h"
#include "overlay/CloserTester.h"
#include "overlay/ContactList.h"
#include "overlay/DataCollector.h"
#include "overlay/FlockGateway.h"
#include "overlay/FlockUI.h"
#include "overlay/PublishTester.h"
#include "overlay/RouterTester.h"
#include "overlay/SearchTester.h"
#include "overlay/Service.h"
#include "overlay/TesterParts.h"
#include "ui/TestMaster.h"
#include "ui/UIText.h"
#include "ui/console/CommandWords.h"
#include "ui/console/FlockCLC.h"

PublishTester* publishTester = nullptr;
CloserTester* closerTester = nullptr;
RouterTester* routerTester = nullptr;
CollectTask* collectTask = nullptr;
SearchTester* searchTester = nullptr;

namespace {

constexpr int32_t kNearestDefault = 10;
constexpr int kPublishTestEntries = 40;
constexpr uint32_t kSearchTestDestinations = 2;

// The words after the command word, up to count of them (missing ones null).
std::vector<const char*> argumentsOf(CommandWords& words, size_t count) {
  words.next();
  // The entries point into the text of words, so the caller must keep the splitter alive while it
  // uses them. Entries past the last word keep this null fill.
  std::vector<const char*> args(count, nullptr);
  for (size_t i = 0; i < count; i++) {
    args[i] = words.next();
    if (args[i] == nullptr) break;
  }
  return args;
}

// Hands task to the core's task thread (started on its next pass); without
// one (a test) it is only held.
void schedule(TimeSliceTask* task) {
  if (flockGateway && flockGateway->host().taskThread) flockGateway->host().taskThread->addTask(task);
}

}  // namespace

void FlockCLC::cmdSelfTest(char*) {
  TestMaster suite;
  suite.addAllTests();
  suite.runAll();
}

void FlockCLC::cmdExit(char*) {
  // At once: nothing is saved and no shut-down step runs.
  std::_Exit(1);
}

void FlockCLC::cmdSetID(char* line) {
  CommandWords words(line);
  const char* text = argumentsOf(words, 1)[0];
  // Only the hash in memory is replaced here; without a word it stays as it was.
  if (text) md4OfString(&coreOptions.ownUser().hash, text);
}

void FlockCLC::cmdSetIDFlip(char* line) {
  CommandWords words(line);
  const char* text = argumentsOf(words, 1)[0];
  if (text == nullptr) return;
  UniqueID& hash = coreOptions.ownUser().hash;
  md4OfString(&hash, text);
  // The result differs from what cmdSetID sets for the same text in exactly one bit, number 127.
  hash.setBit(127, !hash.getBit(127));
}

void FlockCLC::cmdTestDrop(char*) {
  if (publishTester) {
    // The step is kept in milliseconds and shown in whole seconds.
    mainUI->report("Dumping publish test (%d trackers at %d sec intervals)...\n",
                   static_cast<int>(PublishTester::kTrackers), PublishTrackData::kStepMs / 1000);
    publishTester->dump();
    mainUI->report("done.");
    return;
  }
  if (flockGateway == nullptr) return;
  // The pointer is set here and not cleared again, so each later call takes the dump branch above
  // instead of starting a second tester.
  publishTester = new PublishTester(TesterParts::of(*flockGateway));
  // Started before it is scheduled, because the task thread may run it from the hand-over on.
  publishTester->start();
  schedule(publishTester);
  mainUI->report("start publish test\n");
}

void FlockCLC::cmdTestCloser(char*) {
  if (closerTester) {
    mainUI->report("Dumping closer test\n");
    closerTester->dump();
    return;
  }
  if (flockGateway == nullptr) return;
  closerTester = new CloserTester(TesterParts::of(*flockGateway));
  schedule(closerTester);
  mainUI->report("start closer test\n");
}

void FlockCLC::cmdTestRouter(char* line) {
  // Once a tester exists the words of the line are ignored; they matter only for the call that
  // starts it.
  if (routerTester) {
    mainUI->report("dumping router test\n");
    routerTester->dump();
    return;
  }
  CommandWords words(line);
  std::vector<const char*> args = argumentsOf(words, 3);
  int32_t a = args[1] ? i4atoi(args[1]) : 0;
  int32_t b = args[2] ? i4atoi(args[2]) : 0;
  // Zero marks a number that is missing or has no leading digits, so the arguments "abc 5" give a
  // = 5, b = 0 and start nothing.
  if (args[0] == nullptr || a == 0 || b == 0 || flockGateway == nullptr) return;
  routerTester = new RouterTester(TesterParts::of(*flockGateway), args[0], static_cast<uint32_t>(a),
                                  static_cast<uint32_t>(b));
  schedule(routerTester);
  mainUI->report("started router test.");
}

void FlockCLC::cmdCollect(char*) {
  // Set before the check below, so repeating the command switches collecting on again even when
  // the task already exists.
  dataCollector.collecting = 1;
  if (collectTask) return;
  // The callback reads flockGateway each time it is called, not once here, so it gives null
  // whenever no gateway is set.
  collectTask = new CollectTask(dataCollector, [] {
    return flockGateway ? static_cast<const ClockedConnection*>(flockGateway->socket()) : nullptr;
  });
  schedule(collectTask);
  mainUI->report("start collecting stats\n");
}

void FlockCLC::cmdNearest(char* line) {
  CommandWords words(line);
  std::vector<const char*> args = argumentsOf(words, 2);
  if (args[0] == nullptr || flockGateway == nullptr || flockGateway->contacts() == nullptr) return;
  UniqueID target;
  // Distance is measured from the MD4 digest of the word, not from the word itself, so similar
  // words give unrelated targets.
  md4OfString(&target, args[0]);
  // With no second word 10 contacts are asked for; a second word of "3" asks for 3.
  int32_t n = args[1] ? i4atoi(args[1]) : kNearestDefault;
  for (Node* node : flockGateway->contacts()->closestByDistance(target, n)) {
    char* hex = node->id.toHex();
    mainUI->report("%s, %d:%d", hex, static_cast<int32_t>(node->ip), static_cast<int>(node->port));
    // toHex hands over a heap buffer for each node, which has to be released with free.
    free(hex);
  }
}

void FlockCLC::cmdSee(char*) {
  if (flockUI) flockUI->show = 1;
}

void FlockCLC::cmdDelay(char* line) {
  CommandWords words(line);
  const char* value = argumentsOf(words, 1)[0];
  if (value == nullptr) {
    mainUI->report("%s", messageText(MSG_INVALID_ARGUMENTS));
    return;
  }
  // Without a gateway the value is dropped and nothing is reported.
  if (flockGateway) flockGateway->setDelay(i4atoi(value));
}

void FlockCLC::cmdPublishTest(char* line) {
  CommandWords words(line);
  const char* seed = argumentsOf(words, 1)[0];
  if (seed == nullptr || flockGateway == nullptr) return;
  // One generator, seeded once before the loop, supplies the IDs of all 40 entries; seeding inside
  // the loop would repeat the same ID.
  SeededRandom random(static_cast<uint32_t>(i4atoi(seed)));
  for (int i = 0; i < kPublishTestEntries; i++) {
    Service entry;
    entry.serviceId = random.nextId();
    flockGateway->publishService(entry, false, 1.0f, nullptr);
    char* hex = entry.serviceId.toHex();
    mainUI->log("PUBLISH: %s", hex);
    free(hex);
  }
}

void FlockCLC::cmdSearchTest(char* line) {
  CommandWords words(line);
  std::vector<const char*> args = argumentsOf(words, 2);
  if (args[0] == nullptr || flockGateway == nullptr) return;
  uint32_t destinations = args[1] ? static_cast<uint32_t>(i4atoi(args[1])) : kSearchTestDestinations;
  // Unlike the other testers, each call starts a new one. The earlier object is not deleted, as
  // the task thread may still be running it; only the pointer moves on.
  searchTester = new SearchTester(TesterParts::of(*flockGateway), static_cast<uint32_t>(i4atoi(args[0])),
                                  destinations);
  schedule(searchTester);
}

void FlockCLC::cmdPrintTest(char*) {
  // Shows the most recently started search tester, and nothing before the first one.
  if (searchTester) searchTester->dump();
}
