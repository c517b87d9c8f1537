// The client program against independent nodes written from the datagram
// layouts: a flood of hellos from one socket, or of hellos or costly
// publishes from fifty, leaves every other node answered and memory
// bounded; so do costly index searches, from one address or many, a flood
// of publications that meets the index's caps and one under a full key;
// one address cannot push the other publishers out of a key; "boot <ip>
// <port>" asks the named node at once,
// however many silent contacts the contact file holds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "i4min/threads/linux/linux_threads.h"
#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using swarm::ScriptedPeer;
using swarm::SwarmClient;
using testsupport::ScratchDir;

const std::string kFlood = TESSMAR_SOURCE_DIR "/tests/overlay/hello_flood.py";
const std::string kAnswerer = TESSMAR_SOURCE_DIR "/tests/overlay/boot_answerer.py";
const std::string kIndexFlood = TESSMAR_SOURCE_DIR "/tests/overlay/index_flood.py";

// The flood of the report: 20,000 hellos from one socket in 2.3 s.
constexpr int kFloodHellos = 20000;
// Instrumented, the client reads several times slower: the same flood comes
// at a pace it can still take from its socket.
const double kFloodSeconds = testsupport::underSanitizer() ? 2.3 * 4 : 2.3;
// Every other node's request is answered within this, flood or not.
constexpr double kAnswerMs = 1000;
// Resident memory the client may gain during the flood (its send queue is
// bounded at 2 MiB; the rest is room for the allocator).
constexpr int64_t kRssGrowthKb = 16 * 1024;
constexpr int kPatienceMs = 120000;

std::vector<std::string> linesStarting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

// The flood script's output once it has printed its "FLOOD" line (or after
// kPatienceMs); meanwhile runs every 20 ms until then.
std::string floodOutput(ScriptedPeer& flood, const std::function<void()>& meanwhile = {}) {
  auto start = Clock::now();
  while (linesStarting(flood.out(), "FLOOD").empty() && Clock::now() - start < std::chrono::milliseconds(kPatienceMs)) {
    if (meanwhile) meanwhile();
    i4_sleep_ms(20);
  }
  return flood.out();
}

swarm::ClientSettings settingsWithPort() {
  swarm::ClientSettings settings;
  settings.annexPort = testsupport::freeUdpPort();
  return settings;
}

TEST(OverlayProcess, AFloodFromOneSocketLeavesOtherNodesAnsweredAndMemoryBounded) {
  if (!testsupport::haveProgram(TESSMAR_PYTHON)) GTEST_SKIP() << TESSMAR_PYTHON " missing";
  ScratchDir dir;
  SwarmClient client(dir.file("client"), settingsWithPort());
  client.start();
  ASSERT_TRUE(client.waitForPrompt());
  int64_t before = testsupport::residentKiB(client.pid());
  ASSERT_GT(before, 0);

  ScriptedPeer flood(dir.path(), "flood", kFlood,
                     {std::to_string(client.port()), std::to_string(kFloodHellos), std::to_string(kFloodSeconds)});
  int64_t most = before;
  std::string out = floodOutput(flood, [&] { most = std::max(most, testsupport::residentKiB(client.pid())); });
  ASSERT_EQ(linesStarting(out, "FLOOD").size(), 1u) << out;
  std::vector<std::string> probes = linesStarting(out, "PROBE");
  EXPECT_TRUE(linesStarting(out, "LOST").empty()) << out;
  // Hello, explore and boot each asked at least once during the flood.
  for (const char* kind : {"PROBE 12 ", "PROBE 14 ", "PROBE 10 "})
    EXPECT_FALSE(linesStarting(out, kind).empty()) << kind << "\n" << out;
  for (const std::string& probe : probes) {
    double ms = std::stod(probe.substr(probe.rfind(' ') + 1));
    EXPECT_LT(ms, kAnswerMs) << probe;
  }
  EXPECT_LT(most - before, kRssGrowthKb) << "resident " << before << " kB before, " << most << " kB at most";
  // The flood itself got no more than its budget of answers, and the client
  // still takes commands.
  int sent = 0, answers = 0;
  double seconds = 0;
  ASSERT_EQ(sscanf(linesStarting(out, "FLOOD")[0].c_str(), "FLOOD %d %lf %d", &sent, &seconds, &answers), 3);
  EXPECT_EQ(sent, kFloodHellos);
  EXPECT_LT(answers, kFloodHellos / 2) << out;
  EXPECT_TRUE(client.command("vc", "Contact List:"));
  EXPECT_EQ(client.quit(), 0);
}

// Fifty sockets flood the client with 40,000 hellos a second in all, while a
// node asks for a hello or an explore every 50 ms: more than a slice bounded
// by a count of datagrams could take between two passes, a fraction of what
// one bounded by time takes. Instrumented, the client reads several times
// slower: the flood comes at 5,000 a second.
const int kFiftyHellos = testsupport::underSanitizer() ? 20000 : 160000;
const int kFiftyPublishes = testsupport::underSanitizer() ? 10000 : 40000;
const int kFiftyMixed = testsupport::underSanitizer() ? 10000 : 40000;
constexpr double kFiftySeconds = 4;
// The paced node's requests, read from the script's "PACED" lines.
struct PacedFigures {
  int asked = 0;
  int within = 0;  // answered within 1 s
  int answered = 0;
};

PacedFigures pacedFigures(const std::string& out) {
  PacedFigures f;
  for (const std::string& line : linesStarting(out, "PACED")) {
    int type = 0, a = 0, w = 0, answered = 0;
    EXPECT_EQ(sscanf(line.c_str(), "PACED %d %d %d %d", &type, &a, &w, &answered), 4) << line;
    EXPECT_GT(a, 0) << line;
    f.asked += a;
    f.within += w;
    f.answered += answered;
  }
  return f;
}

// How the client's busiest thread (the task thread, which reads the
// datagrams) spent a stretch of time, from the scheduler's counters
// (/proc/<pid>/task/<tid>/schedstat: ns on a processor, ns runnable but
// waiting for one).
struct ThreadTimes {
  std::vector<std::pair<uint64_t, uint64_t>> byThread;  // (ran, waited) per tid
  std::vector<std::string> tids;
  Clock::time_point at = Clock::now();
};

ThreadTimes threadTimes(pid_t pid) {
  ThreadTimes t;
  std::error_code error;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream in(task.path() / "schedstat");
    uint64_t ran = 0, waited = 0;
    if (!(in >> ran >> waited)) continue;
    t.tids.push_back(task.path().filename().string());
    t.byThread.push_back({ran, waited});
  }
  return t;
}

// The share of a stretch that the busiest thread ran and waited for a
// processor.
struct Busy {
  double ran = 0;
  double waited = 0;
  // The share of the time it was not kept waiting that it slept: what it had
  // to spare whenever it had a processor.
  double idle() const { return waited < 1 ? std::max(0.0, 1 - ran / (1 - waited)) : 0; }
};

Busy busyBetween(const ThreadTimes& from, const ThreadTimes& to) {
  Busy most;
  const double wallNs = std::chrono::duration<double, std::nano>(to.at - from.at).count();
  if (wallNs <= 0) return most;
  for (size_t i = 0; i < to.tids.size(); i++) {
    auto was = std::find(from.tids.begin(), from.tids.end(), to.tids[i]);
    if (was == from.tids.end()) continue;
    const auto& before = from.byThread[was - from.tids.begin()];
    const double ran = double(to.byThread[i].first - before.first) / wallNs;
    if (ran > most.ran) most = {ran, double(to.byThread[i].second - before.second) / wallNs};
  }
  return most;
}

// What a flood may do to the paced node. A request the client reads is
// answered within 1 s: one that is late shows the client spending too long on
// the flood's requests. A request the client never reads was dropped by the
// kernel while the socket was full: on a busy machine (tests side by side, a
// build beside them) because the client was kept off the processor, whatever
// it does; or because the client spent its time on the flood's requests and
// fell behind. The scheduler tells them apart: the task thread's wait for a
// processor is the machine's doing, and a client that keeps up sleeps for
// most of the rest, while one that falls behind hardly ever sleeps. So the
// share lost may exceed a small floor by the share of the flood the thread
// waited, weighed by how much it slept (in full from kIdleForAllLosses of the
// time it was not kept waiting; a client that keeps up sleeps more than that
// on a loaded machine, one whose publications cost 1 ms each about a fifth),
// and counted twice for what was never read: the socket fills while the
// thread waits, and fills again while the thread works through the backlog
// with the flood still coming (on two busy cores: 29.7% lost while the
// thread waited 16% and slept 65% of the rest).
constexpr double kPacedInTimeShare = 0.97;
constexpr double kLostFloor = 0.02;
constexpr double kIdleForAllLosses = 0.5;
constexpr double kLostPerWait = 2;

// Instrumented, the client reads several times slower, so the floods come at
// a fraction of the rate, and only that the paced node is served at all is
// checked there: a share of answers within 1 s measures the build's speed,
// not the bounds, and a loaded machine starved it past any excuse the
// scheduler's counters give (answers within 1 s: 14 of 31 while the thread
// waited half the flood for a processor).
const bool kTimed = !testsupport::underSanitizer();

// The same excuse holds for answers that came late: a thread kept off the
// processor answers late what it reads, however little the flood costs.
void expectPacedAnswered(const PacedFigures& f, const Busy& busy, const std::string& out) {
  ASSERT_GT(f.asked, 0) << out;
  if (!kTimed) {
    EXPECT_GT(f.answered, 0) << out;
    return;
  }
  const double machine = busy.waited * std::min(1.0, busy.idle() / kIdleForAllLosses);
  const double excused = kLostFloor + kLostPerWait * machine;
  std::printf("PACED-CHECK asked %d answered %d within %d; task thread ran %.0f%% waited %.1f%% idle %.0f%%: %.1f%% lost, %.1f%% excused\n",
              f.asked, f.answered, f.within, 100 * busy.ran, 100 * busy.waited, 100 * busy.idle(), 100.0 * (f.asked - f.answered) / f.asked,
              100 * excused);
  EXPECT_GE(f.within, (kPacedInTimeShare - machine) * f.answered)
      << "the task thread waited " << busy.waited * 100 << "% for a processor and slept " << busy.idle() * 100
      << "% of the rest\n"
      << out;
  EXPECT_GE(f.answered, (1 - excused) * f.asked)
      << "the task thread ran " << busy.ran * 100 << "% of the flood, waited " << busy.waited * 100
      << "% for a processor and slept " << busy.idle() * 100 << "% of the rest\n"
      << out;
}

// Runs the flood script against a fresh client with the arguments after the
// client's port (fifty sockets, a node paced every 50 ms): that node's
// requests are answered within 1 s, and the client still takes commands.
void expectPacedNodeAnswered(const std::vector<std::string>& flood) {
  ScratchDir dir;
  SwarmClient client(dir.file("client"), settingsWithPort());
  client.start();
  ASSERT_TRUE(client.waitForPrompt());
  std::vector<std::string> args = {std::to_string(client.port())};
  args.insert(args.end(), flood.begin(), flood.end());
  for (const char* more : {"--sockets", "50", "--paced", "50"}) args.push_back(more);
  ScriptedPeer script(dir.path(), "fifty", kFlood, args);
  ThreadTimes from = threadTimes(client.pid());
  std::string out = floodOutput(script);
  Busy busy = busyBetween(from, threadTimes(client.pid()));
  std::printf("%s", out.c_str());
  ASSERT_EQ(linesStarting(out, "FLOOD").size(), 1u) << out;
  expectPacedAnswered(pacedFigures(out), busy, out);
  EXPECT_TRUE(client.command("vc", "Contact List:"));
  EXPECT_EQ(client.quit(), 0);
}

// The index floods: seconds of the costly part (TESSMAR_INDEX_FLOOD_SECONDS
// for a longer manual run).
double indexFloodSeconds() {
  const char* set = getenv("TESSMAR_INDEX_FLOOD_SECONDS");
  return set ? std::stod(set) : 15;
}

// What one index flood showed: the paced node's requests, the console's
// slowest answer and the most resident memory.
struct IndexFloodFigures {
  std::string out;
  PacedFigures paced;
  // The task thread during the costly part.
  Busy busy;
  double slowestCommandMs = 0;
  int64_t mostKiB = 0;
};

// Runs index_flood.py in mode against a fresh client; during the costly part
// asks the console "vc" every half second and samples its memory.
IndexFloodFigures runIndexFlood(const std::string& mode, const std::vector<std::string>& extra = {}) {
  IndexFloodFigures figures;
  ScratchDir dir;
  SwarmClient client(dir.file("client"), settingsWithPort());
  client.start();
  EXPECT_TRUE(client.waitForPrompt());
  std::vector<std::string> args = {std::to_string(client.port()), mode, std::to_string(indexFloodSeconds())};
  args.insert(args.end(), extra.begin(), extra.end());
  ScriptedPeer flood(dir.path(), mode, kIndexFlood, args);
  auto lastAsked = Clock::now();
  std::optional<ThreadTimes> from;
  figures.out = floodOutput(flood, [&] {
    figures.mostKiB = std::max<int64_t>(figures.mostKiB, testsupport::residentKiB(client.pid()));
    if (linesStarting(flood.out(), "STARTED").empty()) return;
    if (!from) from = threadTimes(client.pid());
    if (Clock::now() - lastAsked < std::chrono::milliseconds(500)) return;
    auto typed = Clock::now();
    EXPECT_TRUE(client.command("vc", "Contact List:"));
    lastAsked = Clock::now();
    figures.slowestCommandMs =
        std::max(figures.slowestCommandMs, std::chrono::duration<double, std::milli>(lastAsked - typed).count());
  });
  if (from) figures.busy = busyBetween(*from, threadTimes(client.pid()));
  figures.paced = pacedFigures(figures.out);
  EXPECT_EQ(client.quit(), 0);
  return figures;
}

// Instrumented, the client takes the filling several times slower: spread
// over more time, it never queues more than its receive buffer holds.
const std::string kFillSeconds = testsupport::underSanitizer() ? "20" : "5";

// Five thousand wide entries under one key, then searches of that key whose
// expressions match nothing, five a second: each is matched within a
// bounded budget, so the paced node and the console are answered in time.
TEST(OverlayProcess, CostlySearchesLeaveAPacedNodeAndTheConsoleAnswered) {
  if (!testsupport::haveProgram(TESSMAR_PYTHON)) GTEST_SKIP() << TESSMAR_PYTHON " missing";
  IndexFloodFigures f = runIndexFlood("search", {"--fill-seconds", kFillSeconds});
  ASSERT_EQ(linesStarting(f.out, "FLOOD").size(), 1u) << f.out;
  // Every entry stored first, or the searches cost less than they should.
  ASSERT_EQ(linesStarting(f.out, "FILLED 5000 ").size(), 1u) << f.out;
  expectPacedAnswered(f.paced, f.busy, f.out);
  EXPECT_LT(f.slowestCommandMs, kAnswerMs);
  std::printf("FIGURES search: paced %d of %d within 1 s (%d answered), slowest console answer %.0f ms\n",
              f.paced.within, f.paced.asked, f.paced.answered, f.slowestCommandMs);
}

// Instrumented, the floods come at a fraction of the rate (kTimed).
const std::string kPublishRate = kTimed ? "10000" : "1000", kPublishUnderKeyRate = kTimed ? "4000" : "800";

// Searches whose matching costs the most per unit of the search budget,
// each address within its own budgets: many addresses together get no more
// than the searches' share of the task thread, so the paced node is
// answered in time. Far searches start at the last position a request can
// name, which the client reaches without walking the key.
struct SearchFlood {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const SearchFlood& flood, std::ostream* out) { *out << flood.name; }

class SearchFloods : public ::testing::TestWithParam<SearchFlood> {};

TEST_P(SearchFloods, LeaveAPacedNodeAnswered) {
  if (!testsupport::haveProgram(TESSMAR_PYTHON)) GTEST_SKIP() << TESSMAR_PYTHON " missing";
  std::vector<std::string> args = {"--fill-seconds", kFillSeconds};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  IndexFloodFigures f = runIndexFlood("search", args);
  ASSERT_EQ(linesStarting(f.out, "FLOOD").size(), 1u) << f.out;
  ASSERT_EQ(linesStarting(f.out, "FILLED 5000 ").size(), 1u) << f.out;
  expectPacedAnswered(f.paced, f.busy, f.out);
  std::printf("%s\n", linesStarting(f.out, "FLOOD")[0].c_str());
  std::printf("FIGURES %s: paced %d of %d within 1 s (%d answered), task thread ran %.0f%%\n", GetParam().name,
              f.paced.within, f.paced.asked, f.paced.answered, 100 * f.busy.ran);
}

// A search flood run by hand: TESSMAR_INDEX_FLOOD_ARGS holds the script's
// arguments after "search" (for instance "--quadratic --forged 50 --rate
// 500 --honest-search"); without it the test is skipped. Prints what the
// paced node got and how the task thread ran; checks nothing more.
TEST(OverlayProcess, SearchFloodByHand) {
  const char* set = getenv("TESSMAR_INDEX_FLOOD_ARGS");
  if (set == nullptr || !testsupport::haveProgram(TESSMAR_PYTHON)) GTEST_SKIP() << "TESSMAR_INDEX_FLOOD_ARGS unset";
  std::vector<std::string> args = {"--fill-seconds", kFillSeconds};
  std::istringstream words(set);
  for (std::string word; words >> word;) args.push_back(word);
  IndexFloodFigures f = runIndexFlood("search", args);
  std::printf("%s", f.out.c_str());
  std::printf("FIGURES by hand: paced %d of %d within 1 s (%d answered), task thread ran %.0f%% waited %.0f%%\n",
              f.paced.within, f.paced.asked, f.paced.answered, 100 * f.busy.ran, 100 * f.busy.waited);
}

// Instrumented, a fifth of the rate (only the run itself is checked there).
const std::string kQuadraticRate = testsupport::underSanitizer() ? "100" : "500", kFarRate = testsupport::underSanitizer() ? "2000" : "10000";

INSTANTIATE_TEST_SUITE_P(
    OverlayProcess, SearchFloods,
    ::testing::Values(SearchFlood{"QuadraticFromFiftyAddresses", {"--quadratic", "--addresses", "50", "--rate", kQuadraticRate}},
                      SearchFlood{"FarFromTwentyAddresses", {"--far", "--addresses", "20", "--rate", kFarRate}}),
    [](const ::testing::TestParamInfo<SearchFlood>& info) { return std::string(info.param.name); });

// A key as full as a popular keyword's (5,000 entries of 40 tags from a
// hundred addresses), then fresh small entries published under it from four
// addresses of two sockets each, within their budgets: each finds its place
// without walking the key, so the paced node is answered in time.
TEST(OverlayProcess, PublicationsUnderAFullKeyLeaveAPacedNodeAnswered) {
  if (!testsupport::haveProgram(TESSMAR_PYTHON)) GTEST_SKIP() << TESSMAR_PYTHON " missing";
  IndexFloodFigures f = runIndexFlood("publish-full", {"--fill-seconds", kFillSeconds, "--rate", kPublishUnderKeyRate});
  ASSERT_EQ(linesStarting(f.out, "FLOOD").size(), 1u) << f.out;
  ASSERT_EQ(linesStarting(f.out, "FILLED 5000 ").size(), 1u) << f.out;
  expectPacedAnswered(f.paced, f.busy, f.out);
  std::printf("FIGURES publish-full: paced %d of %d within 1 s (%d answered), task thread ran %.0f%%\n",
              f.paced.within, f.paced.asked, f.paced.answered, 100 * f.busy.ran);
}

// A hundred entries from ten addresses under a key that a hundred others
// fill: one address publishing fresh entries under it, a thousand a second,
// pushes out only its own, so a search of the key still pages all hundred.
TEST(OverlayProcess, OneAddressCannotPushTheOtherPublishersOutOfAKey) {
  if (!testsupport::haveProgram(TESSMAR_PYTHON)) GTEST_SKIP() << TESSMAR_PYTHON " missing";
  IndexFloodFigures f = runIndexFlood("share", {"--fill-seconds", kFillSeconds});
  ASSERT_EQ(linesStarting(f.out, "FLOOD").size(), 1u) << f.out;
  ASSERT_EQ(linesStarting(f.out, "FILLED 100 ").size(), 1u) << f.out;
  ASSERT_EQ(linesStarting(f.out, "FILLED 4900 ").size(), 1u) << f.out;
  EXPECT_EQ(linesStarting(f.out, "KEPT 100 of 100").size(), 1u) << f.out;
}

// Ten thousand publications a second from fifty addresses, each under a
// fresh key and a few KiB wide: the index stops at its byte caps, so the
// client stays far below 512 MiB and the paced node is answered in time.
// Instrumented, the client reads several times slower: the flood comes at a
// tenth of the rate, and only the memory bound is checked there (a share of
// answers within 1 s measures the build's speed, not the bounds).
constexpr int64_t kPublishFloodMostKiB = 512 * 1024;

TEST(OverlayProcess, APublicationFloodStaysWithinTheIndexCaps) {
  if (!testsupport::haveProgram(TESSMAR_PYTHON)) GTEST_SKIP() << TESSMAR_PYTHON " missing";
  IndexFloodFigures f = runIndexFlood("publish", {"--rate", kPublishRate});
  ASSERT_EQ(linesStarting(f.out, "FLOOD").size(), 1u) << f.out;
  ASSERT_GT(f.paced.asked, 0) << f.out;
  expectPacedAnswered(f.paced, f.busy, f.out);
  EXPECT_LT(f.mostKiB, kPublishFloodMostKiB);
  std::printf(
      "FIGURES publish: paced %d of %d within 1 s (%d answered), most resident %lld KiB, slowest console answer %.0f "
      "ms\n",
      f.paced.within, f.paced.asked, f.paced.answered, static_cast<long long>(f.mostKiB), f.slowestCommandMs);
}

TEST(OverlayProcess, FiftySocketsFloodingLeaveAPacedNodeAnswered) {
  if (!testsupport::haveProgram(TESSMAR_PYTHON)) GTEST_SKIP() << TESSMAR_PYTHON " missing";
  expectPacedNodeAnswered({std::to_string(kFiftyHellos), std::to_string(kFiftySeconds)});
}

// The same sockets send publishes of eight tags under fresh keys, 10,000 a
// second in all: each costs the client far more than a hello, and the
// flood is read without a pause between slices while its sockets' budgets
// keep the work it makes bounded.
TEST(OverlayProcess, CostlyPublishesFromFiftySocketsLeaveAPacedNodeAnswered) {
  if (!testsupport::haveProgram(TESSMAR_PYTHON)) GTEST_SKIP() << TESSMAR_PYTHON " missing";
  expectPacedNodeAnswered({std::to_string(kFiftyPublishes), std::to_string(kFiftySeconds), "--publish", "8"});
}

// Fifty addresses send boots, hellos, explores for 20 nodes and searches in
// turn, 10,000 a second in all, each within its own budgets: together they
// spend the totals of boot and explore answers, and the paced node (an
// address of its own) is still answered within its shares.
TEST(OverlayProcess, AMixedFloodFromFiftyAddressesLeavesAPacedNodeAnswered) {
  if (!testsupport::haveProgram(TESSMAR_PYTHON)) GTEST_SKIP() << TESSMAR_PYTHON " missing";
  expectPacedNodeAnswered({std::to_string(kFiftyMixed), std::to_string(kFiftySeconds), "--mixed"});
}

TEST(OverlayProcess, BootAsksTheNamedNodeAtOnceBesideThirtySilentContacts) {
  if (!testsupport::haveProgram(TESSMAR_PYTHON)) GTEST_SKIP() << TESSMAR_PYTHON " missing";
  ScratchDir dir;
  SwarmClient client(dir.file("client"), settingsWithPort());
  // Thirty contacts at ports where nothing answers (claimed by this test,
  // so no other test's client sits there).
  std::vector<swarm::ContactRecord> silent;
  for (int i = 0; i < 30; i++) {
    swarm::ContactRecord r;
    r.id.fill(static_cast<uint8_t>(0x10 + i));
    r.port = testsupport::freeUdpPort();
    silent.push_back(r);
  }
  swarm::writeContactFile(client.file("contact.dat"), silent);
  uint16_t livePort = testsupport::freeUdpPort();
  ScriptedPeer live(dir.path(), "live", kAnswerer, {std::to_string(livePort)});
  ASSERT_EQ(live.waitForLine("LISTEN"), "ING") << live.out();
  client.start();
  ASSERT_TRUE(client.waitForPrompt());

  auto typed = Clock::now();
  client.type("boot 127.0.0.1 " + std::to_string(livePort));
  ASSERT_FALSE(live.waitForLine("BOOT").empty()) << live.out();
  double askedMs = std::chrono::duration<double, std::milli>(Clock::now() - typed).count();
  EXPECT_LT(askedMs, 2000) << "the named node was asked only after " << askedMs << " ms";
  // The answer's nodes fill the contact list: the boot succeeded.
  std::string listing = client.waitForContacts({}, 5);
  EXPECT_NE(listing.find("127.0.0.1:" + std::to_string(livePort)), std::string::npos) << listing;
  EXPECT_EQ(client.quit(), 0);
}

}  // namespace

// A forged flood run by hand: TESSMAR_REFLECT_ARGS holds reflect_flood.py's
// arguments after the client's port (for instance "explore 5000 20 --fill
// 3000 --addresses 1000 --honest"); without it the test is skipped. Prints
// the script's lines; checks nothing more.
TEST(OverlayProcess, ForgedFloodByHand) {
  const char* set = getenv("TESSMAR_REFLECT_ARGS");
  if (set == nullptr || !testsupport::haveProgram(TESSMAR_PYTHON)) GTEST_SKIP() << "TESSMAR_REFLECT_ARGS unset";
  ScratchDir dir;
  SwarmClient client(dir.file("client"), settingsWithPort());
  client.start();
  ASSERT_TRUE(client.waitForPrompt());
  std::vector<std::string> args = {std::to_string(client.port())};
  std::istringstream words(set);
  for (std::string word; words >> word;) args.push_back(word);
  ScriptedPeer script(dir.path(), "byhand", TESSMAR_SOURCE_DIR "/tests/overlay/reflect_flood.py", args);
  ASSERT_FALSE(script.waitForLine("GOT").empty()) << script.out();
  if (std::string(set).find("--honest") != std::string::npos) EXPECT_FALSE(script.waitForLine("HONEST").empty());
  std::printf("%s", script.out().c_str());
  EXPECT_EQ(client.quit(), 0);
}

// Explores forged from an address that never asked anything, asking for 255
// nodes of a tree that 3,000 hellos filled (each answer up to 161 times the
// request), 5,000 a second for 10 s: the address receives no more than its
// explore answer budget, 128 KiB a second on average, from one port or
// spread over 64. Forging a source needs a raw socket (root).
TEST(OverlayProcess, ForgedExploresDrawAtMostTheAnswerBudgetTowardTheirAddress) {
  if (!testsupport::haveProgram(TESSMAR_PYTHON)) GTEST_SKIP() << TESSMAR_PYTHON " missing";
  if (geteuid() != 0) GTEST_SKIP() << "forging a source needs a raw socket (root; CI runs as root)";
  const std::string reflect = TESSMAR_SOURCE_DIR "/tests/overlay/reflect_flood.py";
  constexpr double kSeconds = 10;
  constexpr int64_t kMostPerSecond = 128 * 1024;
  ScratchDir dir;
  SwarmClient client(dir.file("client"), settingsWithPort());
  client.start();
  ASSERT_TRUE(client.waitForPrompt());
  struct Case {
    const char* ports;
    const char* fill;
  } cases[] = {{"1", "3000"}, {"64", "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("ports ") + c.ports);
    ScriptedPeer script(dir.path(), std::string("reflect") + c.ports, reflect,
                        {std::to_string(client.port()), "explore", "5000", std::to_string(kSeconds), "--fill", c.fill,
                         "--ports", c.ports});
    ASSERT_FALSE(script.waitForLine("GOT").empty()) << script.out();
    const std::string out = script.out();
    std::printf("%s", out.c_str());
    if (std::string(c.fill) != "0") {
      int nodes = 0;
      ASSERT_EQ(sscanf(linesStarting(out, "FILLED")[0].c_str(), "FILLED %d", &nodes), 1);
      EXPECT_GE(nodes, 100) << "an honest asker gets wide answers";
    }
    long long bytes = 0, busiest = 0, datagrams = 0, connects = 0;
    ASSERT_EQ(sscanf(linesStarting(out, "GOT")[0].c_str(), "GOT %lld %lld %lld %lld", &bytes, &busiest, &datagrams,
                     &connects),
              4);
    EXPECT_GT(busiest, 0) << "the forged requests were answered at all";
    EXPECT_LE(busiest, kMostPerSecond * kSeconds) << out;
  }
  EXPECT_TRUE(client.command("vc", "Contact List:"));
  EXPECT_EQ(client.quit(), 0);
}
