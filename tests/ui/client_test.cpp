// The client program run as a user runs it: from a shell, with its input
// piped or empty, with command-line arguments, and stopped by signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/settings/CoreOptions.h"
#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"
#include "tests/ui/client_support.h"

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

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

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

}  // namespace
