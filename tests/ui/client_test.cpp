// The client program run as a user runs it: from a shell, with its input
// piped or empty, with command-line arguments, and stopped by signals.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "core/settings/CoreOptions.h"
#include "i4min/threads/linux/linux_threads.h"
#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"
#include "tests/ui/client_support.h"
#include "ui/AppMain.h"

namespace {

// Each client gets a UDP port of its own, so clients of tests running at the
// same time never meet on one.
using ScratchDir = swarm::ClientDir;
using uitest::BackgroundClient;
using uitest::logMessages;
using uitest::runClient;
using uitest::RunResult;

const std::string kWelcome =
    "Welcome to Tessmar command line client 0.51.2\nEnter commands at any time (type '?' for help)\n";
const std::string kUnknown = "Unrecognized command. type ? for help\n\n";

using testsupport::contains;

bool hasMessage(const std::vector<std::string>& messages, const std::string& m) {
  return std::find(messages.begin(), messages.end(), m) != messages.end();
}

// A run ended in order: started, saved and logged its end.
void expectOrderlyRun(const RunResult& r) {
  EXPECT_EQ(r.exitCode, 0);
  std::vector<std::string> messages = logMessages(r.log);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "Start Tessmar v0.51.2");
  EXPECT_EQ(messages.back(), "End Tessmar");
  EXPECT_TRUE(std::filesystem::exists("pref.met"));
}

// A client in the background ends and its run ended in order.
void expectOrderlyEnd(BackgroundClient& client) {
  RunResult r;
  r.exitCode = client.wait();
  r.log = testsupport::readFile("log.txt");
  expectOrderlyRun(r);
}

// The settings file the run left, read as the client reads it.
struct SavedSettings {
  CoreOptions options;
  bool loaded = options.loadFile("pref.met");
  std::string hash() { return testsupport::hex(options.ownUser().hash.data, 16); }
  std::string text(const char* key) { return options.getText(key); }
};

// ---- two clients in one working directory ----

const std::string kWork = "work";
const std::string kInUse = "ERROR: another Tessmar client is running in ";

// The user hash that "pref.met" in the directory holds ("" when unreadable).
std::string storedHash(const std::string& dir) {
  CoreOptions options;
  if (!options.loadFile((dir + "/pref.met").c_str())) return "";
  return testsupport::hex(options.ownUser().hash.data, 16);
}

// Every file of a directory with its bytes and its modification time.
using Snapshot = std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>>;
Snapshot snapshot(const std::string& dir) {
  Snapshot files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    files[entry.path().filename().string()] = {testsupport::readFile(entry.path().string()),
                                               std::filesystem::last_write_time(entry.path())};
  return files;
}

// Gives the clients of a directory a peer door and an overlay port of their
// own, so that those of several directories (or of other tests running at the
// same time) never meet on one port. A first run draws its overlay port at
// random from a few thousand, which two of many directories may share.
void giveOwnPorts(const std::string& dir) {
  CoreOptions options;
  std::string path = dir + "/pref.met";
  ASSERT_TRUE(options.loadFile(path.c_str()));
  options.setInt("doorPort", testsupport::freeTcpPort());
  options.setInt("annexPort", testsupport::freeUdpPort());
  ASSERT_TRUE(options.saveFile(path.c_str()));
}

// A first run in a working directory: it makes the identity the later runs
// must keep. Answers its user hash.
std::string firstRun(const std::string& work = kWork) {
  std::filesystem::create_directory(work);
  EXPECT_EQ(uitest::waitForClient(uitest::startClientIn(work, work + "-first", {"-q"})), 0);
  std::string hash = storedHash(work);
  EXPECT_NE(hash, "");
  giveOwnPorts(work);
  return hash;
}

// A client that holds the working directory until it is stopped; it has
// started once its log is there again, and settled once its first pass over
// the shared directories has saved what it saves.
pid_t startHolder() {
  std::filesystem::remove(kWork + "/log.txt");
  const std::string known = kWork + "/known.met";
  std::error_code none;
  const auto saved = std::filesystem::last_write_time(known, none);
  pid_t pid = uitest::startClientIn(kWork, "holder", {"-l"});
  EXPECT_TRUE(uitest::waitForFileText(kWork + "/log.txt", "Start Tessmar"));
  // The pass saves "share.dat", then "known.met" through the safe writer,
  // which removes the ".bak" it kept last.
  for (testsupport::Deadline patience(60000); !patience.passed();) {
    if (std::filesystem::last_write_time(known, none) != saved && !std::filesystem::exists(known + ".bak")) break;
    i4_sleep_ms(20);
  }
  return pid;
}

TEST(Client, ASecondClientInTheSameDirectoryRefusesAndTouchesNothing) {
  ScratchDir dir;
  const std::string identity = firstRun();
  pid_t holder = startHolder();
  const Snapshot before = snapshot(kWork);
  const std::vector<std::vector<std::string>> secondRuns = {
      {"-q"}, {"name.intruder", "-q"}, {}, {"-l"}, {"-w5"},
  };
  for (const auto& args : secondRuns) {
    SCOPED_TRACE(args.empty() ? "no arguments" : args.front());
    EXPECT_EQ(uitest::waitForClient(uitest::startClientIn(kWork, "second", args)), kExitDirectoryInUse);
    std::string out = testsupport::readFile("second.out");
    EXPECT_EQ(out.rfind(kInUse, 0), 0u) << out;
    EXPECT_NE(out.find(std::filesystem::canonical(kWork).string()), std::string::npos) << out;
    EXPECT_EQ(testsupport::readFile("second.err"), "") << "not even the welcome";
    EXPECT_TRUE(snapshot(kWork) == before) << "the second client changed the directory";
  }
  // The holder runs on and ends in order, with the identity it started with.
  kill(holder, SIGTERM);
  EXPECT_EQ(uitest::waitForClient(holder), 0);
  EXPECT_EQ(logMessages(testsupport::readFile(kWork + "/log.txt")).back(), "End Tessmar");
  EXPECT_EQ(storedHash(kWork), identity);
}

TEST(Client, AClientKilledWhileHoldingTheDirectoryDoesNotBlockTheNextStart) {
  ScratchDir dir;
  const std::string identity = firstRun();
  pid_t holder = startHolder();
  kill(holder, SIGKILL);
  EXPECT_EQ(uitest::waitForClient(holder), -1);
  EXPECT_EQ(uitest::waitForClient(uitest::startClientIn(kWork, "next", {"name", "-q"})), 0);
  EXPECT_EQ(testsupport::readFile("next.out").find(kInUse), std::string::npos);
  EXPECT_EQ(logMessages(testsupport::readFile(kWork + "/log.txt")).back(), "End Tessmar");
  EXPECT_EQ(storedHash(kWork), identity);
}

// One round: two clients started together in one working directory, each
// running a command and quitting.
struct Round {
  std::string work;
  pid_t a = -1;
  pid_t b = -1;

  void start() {
    a = uitest::startClientIn(work, work + "-a", {"echo.a", "-q"});
    b = uitest::startClientIn(work, work + "-b", {"echo.b", "-q"});
  }
  // Checks how both ended; answers how many refused to start.
  int check() {
    const int codes[] = {uitest::waitForClient(a), uitest::waitForClient(b)};
    const std::string outs[] = {testsupport::readFile(work + "-a.out"), testsupport::readFile(work + "-b.out")};
    int refused = 0;
    for (int i = 0; i < 2; ++i) {
      if (codes[i] == kExitDirectoryInUse) {
        ++refused;
        EXPECT_EQ(outs[i].rfind(kInUse, 0), 0u) << outs[i];
      } else {
        EXPECT_EQ(codes[i], 0);
        EXPECT_EQ(outs[i], i == 0 ? "a\n" : "b\n");
      }
    }
    EXPECT_LT(refused, 2) << "one of the two runs";
    EXPECT_FALSE(std::filesystem::exists(work + "/pref.met.bak"));
    return refused;
  }
};

TEST(Client, TwoClientsStartedAndStoppedTogetherKeepTheIdentity) {
  ScratchDir dir;
  // 100 rounds, in ten directories at a time. Instrumented, a client's start
  // and stop costs ten times its plain one: 30 rounds there look for memory
  // faults, and the plain build runs the race its hundred times.
  constexpr int kDirectories = 10;
  const int kRoundsEach = testsupport::underSanitizer() ? 3 : 10;
  std::vector<Round> rounds;
  std::vector<std::string> identities;
  for (int d = 0; d < kDirectories; ++d) {
    rounds.push_back(Round{"work" + std::to_string(d)});
    identities.push_back(firstRun(rounds.back().work));
  }
  int refusals = 0;
  for (int r = 0; r < kRoundsEach; ++r) {
    for (Round& round : rounds) round.start();
    for (int d = 0; d < kDirectories; ++d) {
      SCOPED_TRACE(rounds[d].work + " round " + std::to_string(r));
      refusals += rounds[d].check();
      // What the next start reads.
      ASSERT_EQ(storedHash(rounds[d].work), identities[d]);
    }
  }
  // How often the two met depends on the machine; shown, not checked.
  std::cout << "rounds in which one client refused to start: " << refusals << "\n";
}

TEST(Client, ASaveInAReadOnlyDirectoryIsReportedAndTheSettingsAreKept) {
  ScratchDir dir;
  const std::string identity = firstRun();
  const std::vector<uint8_t> settings = testsupport::readBytes(kWork + "/pref.met");
  testsupport::ReadOnlyDirectory ro("ro", [&] { testsupport::writeBytes("ro/pref.met", settings); });
  if (!ro.usable()) GTEST_SKIP() << "no read-only directory can be made here";
  EXPECT_EQ(uitest::waitForClient(uitest::startClientIn("ro", "ro", {"name.changed", "-q"})), 0);
  const std::string out = testsupport::readFile("ro.out");
  EXPECT_NE(out.find("ERROR: " + std::filesystem::canonical("ro").string() +
                     "/pref.met not saved, the previous file is kept\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(testsupport::readBytes("ro/pref.met"), settings);
  EXPECT_EQ(storedHash("ro"), identity);
}

TEST(Client, QuitOptionStartsAndStopsInOrder) {
  ScratchDir dir;
  RunResult r = runClient({"-q"});
  expectOrderlyRun(r);
  // The welcome goes to the debug output: standard error without a terminal.
  EXPECT_EQ(r.err, kWelcome);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(logMessages(r.log).size(), 2u);
}

TEST(Client, ARestartKeepsTheIdentityAndStartsANewLog) {
  ScratchDir dir;
  RunResult first = runClient({"-q"}, "");
  SavedSettings before;
  ASSERT_TRUE(before.loaded);

  RunResult second = runClient({"name", "-q"});
  expectOrderlyRun(second);
  SavedSettings after;
  ASSERT_TRUE(after.loaded);
  EXPECT_EQ(after.hash(), before.hash());
  EXPECT_EQ(std::string(after.options.ownName()), std::string(before.options.ownName()));
  EXPECT_EQ(second.out, std::string(before.options.ownName()) + "\n");
  // Only the first start finds no upload queue to load.
  EXPECT_TRUE(first.queueNotLoaded);
  EXPECT_FALSE(second.queueNotLoaded);
  // The log of the first run is gone.
  EXPECT_EQ(logMessages(second.log).front(), "Start Tessmar v0.51.2");
  EXPECT_EQ(std::count(second.log.begin(), second.log.end(), '\n'), 3);
}

TEST(Client, PipedInputRunsEachLineAndEndsWithTheInput) {
  ScratchDir dir;
  RunResult r = runClient({}, "echo hi\n");
  expectOrderlyRun(r);
  EXPECT_EQ(r.out, "> hi\n> \n");
  EXPECT_EQ(r.err, kWelcome);
}

TEST(Client, AnOverlongLineRunsItsFirstPartAndTheRestIsTheNextLine) {
  ScratchDir dir;
  const std::string first(249, 'a');
  RunResult r = runClient({}, "echo " + first + std::string(46, 'z') + "\necho next\n");
  expectOrderlyRun(r);
  EXPECT_EQ(r.out, "> " + first + "\n> " + kUnknown + "> next\n> \n");
}

// Each command's answer comes before the next prompt, in input order, and a
// long paste is worked off piece by piece; a client that waited between
// commands would take minutes here.
TEST(Client, PipedInputIsAnsweredLineByLineInOrder) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  std::vector<Case> cases(2);
  cases[0].name = "a thousand commands";
  for (int i = 1; i <= 1000; i++) {
    cases[0].input += "echo line " + std::to_string(i) + "\n";
    cases[0].expected += "> line " + std::to_string(i) + "\n";
  }
  cases[0].expected += "> \n";
  // A pasted line of 1 MiB: its first 254 characters are a command, and the
  // rest follows 254 characters at a time, each an unknown command.
  cases[1].name = "a line of 1 MiB";
  const std::string first(249, 'a');
  const size_t rest = (size_t{1} << 20) - 254;
  cases[1].input = "echo " + first + std::string(rest, 'z') + "\necho next\n";
  cases[1].expected = "> " + first + "\n";
  for (size_t piece = 0; piece < (rest + 253) / 254; piece++) cases[1].expected += "> " + kUnknown;
  cases[1].expected += "> next\n> \n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    RunResult r = runClient({}, c.input);
    expectOrderlyRun(r);
    EXPECT_TRUE(r.out == c.expected) << "output of " << r.out.size() << " bytes, " << c.expected.size()
                                     << " expected; first difference at "
                                     << std::mismatch(r.out.begin(), r.out.end(), c.expected.begin(),
                                                      c.expected.end()).first - r.out.begin();
  }
}

TEST(Client, PipedInputPrintsPagesWithoutWaiting) {
  ScratchDir dir;
  RunResult r = runClient({}, "lines 2\n?\necho after\n");
  expectOrderlyRun(r);
  EXPECT_TRUE(contains(r.out, "Commands: (optional arguments)\n"));
  EXPECT_TRUE(contains(r.out, "?\n\tPrint help\n"));
  EXPECT_FALSE(contains(r.out, "press space bar"));
  EXPECT_TRUE(contains(r.out, "> after\n"));
}

TEST(Client, AConfirmedQuitEndsTheRunAndARefusedOneDoesNot) {
  ScratchDir dir;
  RunResult r = runClient({}, "q\nn\necho still\nQ\nq\ny\necho never\n");
  expectOrderlyRun(r);
  const std::string question = "Are you sure you want to exit?(y or n): \n";
  EXPECT_EQ(r.out, "> " + question + "> still\n> " + kUnknown + "> " + question);
}

TEST(Client, SettingsChangedAtTheConsoleSurviveARestart) {
  ScratchDir dir;
  expectOrderlyRun(runClient({}, "name bob\naport 5000\nlines 7\nmcon 33\ndumax 10 3\nline 50\npass zor mivutar\n"));
  RunResult r = runClient({}, "name\naport\nlines\nmcon\ndumax\nline\n");
  expectOrderlyRun(r);
  EXPECT_EQ(r.out, "> bob\n> 5000\n> 7\n> 33\n> d/u: 9.00/3.00\n> 50\n> \n");
  SavedSettings saved;
  EXPECT_EQ(saved.text("adminName"), "zor");
  EXPECT_EQ(saved.text("adminPass"), "mivutar");
}

TEST(Client, CommandLineArguments) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string out;                    // the whole standard output
    std::vector<std::string> logged;    // messages the log must hold
    std::vector<std::string> notLogged; // texts the log must not hold
  };
  const std::vector<Case> cases = {
      {"a dot stands for a blank", {"echo.hi", "-q"}, "hi\n", {"CommandLine: echo hi"}, {}},
      {"wait with the number written after it", {"-w2", "-q"}, "", {"Waiting 2"}, {}},
      {"a number given apart is a command", {"-w", "5", "-q"}, kUnknown, {"Waiting 0", "CommandLine: 5"}, {}},
      {"a negative wait waits nothing", {"-w-3", "-q"}, "", {"Waiting 0"}, {}},
      {"other options are ignored", {"-x", "-g", "-", "-q"}, "", {}, {"CommandLine"}},
      {"the password stays out of the log", {"pass.zor.mivutar", "-q"}, "", {"CommandLine: pass ***"}, {"mivutar"}},
      {"arguments run in order", {"echo.one", "echo.two", "-q", "echo.three"}, "one\ntwo\nthree\n", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    RunResult r = runClient(c.args);
    expectOrderlyRun(r);
    EXPECT_EQ(r.out, c.out);
    std::vector<std::string> messages = logMessages(r.log);
    for (const std::string& m : c.logged) EXPECT_TRUE(hasMessage(messages, m)) << m << "\n" << r.log;
    for (const std::string& t : c.notLogged) EXPECT_FALSE(contains(r.log, t)) << t << "\n" << r.log;
  }
}

TEST(Client, AnArgumentThatCapturesHasItsPagesShown) {
  ScratchDir dir;
  RunResult r = runClient({"?", "-q"});
  expectOrderlyRun(r);
  EXPECT_EQ(r.out.rfind("Commands: (optional arguments)\n", 0), 0u) << r.out;
  EXPECT_TRUE(contains(r.out, "?\n\tPrint help\n("));
}

TEST(Client, RemoteControlSettingsGivenAsArgumentSurviveStartUp) {
  ScratchDir dir;
  expectOrderlyRun(runClient({"pass.zor.mivutar", "aport.5000", "-q"}));
  SavedSettings saved;
  ASSERT_TRUE(saved.loaded);
  EXPECT_EQ(saved.text("adminName"), "zor");
  EXPECT_EQ(saved.text("adminPass"), "mivutar");
  int32_t port = 0;
  EXPECT_TRUE(saved.options.getInt("adminDoorPort", port));
  EXPECT_EQ(port, 5000);
}

TEST(Client, TheUserInterfaceDescriptionRelabelsHelp) {
  struct Case {
    const char* what;
    std::string description;
    std::string printedFirst;  // what standard output starts with
    const char* echoHelp;
  };
  const std::vector<Case> cases = {
      {"a description relabels", "<ui><STRINGS><helpEcho label=\"echo: says it again\"/></STRINGS></ui>",
       "Commands: (optional arguments)\n", "echo: says it again\n"},
      {"a malformed description keeps the built-in texts",
       "<ui><STRINGS><helpEcho label='single quotes'/></STRINGS></ui>", "XML Error ",
       "echo\n\tEcho a string to the console\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    std::filesystem::create_directories("skins/default");
    testsupport::writeFile("skins/default/ui.xml", c.description);
    RunResult r = runClient({"?", "-q"});
    expectOrderlyRun(r);
    EXPECT_EQ(r.out.rfind(c.printedFirst, 0), 0u) << r.out;
    EXPECT_TRUE(contains(r.out, c.echoHelp)) << r.out;
  }
}

TEST(Client, StopSignalsEndTheRunInOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string readyText;  // in out.txt or log.txt once the client waits
    const char* readyFile;
    int sig;
  };
  const std::vector<Case> cases = {
      {"-l waits until SIGTERM", {"-l"}, "Start Tessmar", "log.txt", SIGTERM},
      {"-lq acts as -l", {"-lq"}, "Start Tessmar", "log.txt", SIGINT},
      {"SIGINT at the prompt", {}, "> ", "out.txt", SIGINT},
      {"SIGTERM at the prompt", {}, "> ", "out.txt", SIGTERM},
      {"SIGHUP (the terminal closed) at the prompt", {}, "> ", "out.txt", SIGHUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    BackgroundClient client(c.args);
    ASSERT_TRUE(uitest::waitForFileText(c.readyFile, c.readyText));
    client.signal(c.sig);
    expectOrderlyEnd(client);
  }
}

TEST(Client, AHangUpLeftIgnoredByTheParentDoesNotStopTheRun) {
  ScratchDir dir;
  BackgroundClient client({}, {SIGHUP});
  ASSERT_TRUE(uitest::waitForFileText("out.txt", "> "));
  client.signal(SIGHUP);
  client.type("echo still here\n");
  ASSERT_TRUE(uitest::waitForFileText("out.txt", "still here\n"));
  client.closeInput();
  expectOrderlyEnd(client);
}

TEST(Client, OutputIntoAPipeWithoutReaderEndsTheRunInOrder) {
  ScratchDir dir;
  RunResult r = uitest::runClientIntoClosedPipe({"echo.hi", "?", "-q"});
  expectOrderlyRun(r);
}

// Voluntary context switches of all of a process's threads: its wake-ups.
long wakeupsOf(pid_t pid) {
  long sum = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sum += std::stol(line.substr(24));
  }
  return sum;
}

// A lone client with no contacts, downloads or GUI lets its task thread
// sleep between passes. A busy pass every 5 ms wakes it about 200 times a
// second; the bound here is generous, bench/idle_bench measures the figures.
TEST(Client, AnIdleClientSleepsBetweenPasses) {
  ScratchDir dir;
  swarm::SwarmClient client(dir.path(), {});
  client.start();
  ASSERT_TRUE(client.waitForPrompt());
  i4_sleep(2);  // past the start-up
  long before = wakeupsOf(client.pid());
  auto t0 = std::chrono::steady_clock::now();
  i4_sleep(5);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double perSecond = (wakeupsOf(client.pid()) - before) / seconds;
  EXPECT_LT(perSecond, 100) << "wake-ups a second";
  EXPECT_EQ(client.quit(), 0);
}

}  // namespace
