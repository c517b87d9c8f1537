// The client driven in a terminal as a person drives it: tmux runs it in a
// pane, the test types keys and reads the screen.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "i4min/threads/linux/linux_threads.h"
#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"
#include "tests/ui/client_support.h"
#include "ui/console/FlockCLC.h"

namespace {

using testsupport::runCommand;
// Each client gets a UDP port of its own, so clients of tests running at the
// same time never meet on one.
using ScratchDir = swarm::ClientDir;

// Far above what any screen change needs; only a hung client reaches it.
constexpr int kPatienceMs = 30000;
constexpr int kPollMs = 50;

std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A tab at the start of a line as the terminal shows it.
std::string onScreen(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\t' ? std::string(8, ' ') : std::string(1, c);
  return out;
}

// One tmux server of its own (its socket in dir) with one pane running the
// client in dir with the given arguments (each one word).
class Terminal {
 public:
  explicit Terminal(const std::string& dir, const std::vector<std::string>& args = {})
      : tmux_("TERM=xterm tmux -S " + shellQuoted(dir + "/tmux-" + std::to_string(++sessions_)) + " -f /dev/null") {
    std::string program = uitest::kClient;
    for (const std::string& a : args) program += " " + shellQuoted(a);
    program += "; echo EXIT=$?; sleep 600";
    run("new-session -d -s t -x 200 -y 50 -c " + shellQuoted(dir) + " " + shellQuoted(program));
  }
  ~Terminal() { run("kill-server"); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Types the text as it is, without Enter.
  void keys(const std::string& text) { run("send-keys -t t -l " + shellQuoted(text)); }
  void line(const std::string& text) {
    if (!text.empty()) keys(text);
    run("send-keys -t t Enter");
  }

  // The whole pane, history included, trailing blanks of lines dropped.
  std::string screen() {
    std::string s = run("capture-pane -p -t t -S - -E -");
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  // Waits until the text appears after what earlier waits consumed, and
  // consumes it. On failure the screen is shown.
  ::testing::AssertionResult shows(const std::string& text) {
    std::string s;
    for (testsupport::Deadline patience(kPatienceMs); !patience.passed();) {
      s = screen();
      size_t at = s.find(text, consumed_);
      if (at != std::string::npos) {
        consumed_ = at + text.size();
        return ::testing::AssertionSuccess();
      }
      i4_sleep_ms(kPollMs);
    }
    return ::testing::AssertionFailure() << "expected on screen:\n" << text << "\nafter offset " << consumed_
                                         << " of:\n" << s;
  }

  // Nothing but the given text follows what was consumed (checked once the
  // expected text is there).
  std::string rest() { return screen().substr(consumed_); }

 private:
  std::string run(const std::string& args) { return runCommand(tmux_ + " " + args + " 2>&1"); }

  static inline int sessions_ = 0;
  std::string tmux_;
  size_t consumed_ = 0;
};

struct Exchange {
  const char* typed;
  std::string shown;  // what the command prints before the next prompt
};

const std::string kUnknown = "Unrecognized command. type ? for help\n\n";
const std::string kQuestion = "Are you sure you want to exit?(y or n):";
const std::string kPagePrompt = "press space bar for next page, 'q' to quit";

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::haveProgram("tmux")) GTEST_SKIP() << "tmux is not installed";
  }

  // Types each line and checks what comes back before the next prompt.
  void converse(Terminal& t, const std::vector<Exchange>& exchanges) {
    for (const Exchange& e : exchanges) {
      SCOPED_TRACE(e.typed);
      t.line(e.typed);
      ASSERT_TRUE(t.shows(std::string(" ") + e.typed + "\n" + e.shown + ">"));
    }
  }

  void quit(Terminal& t) {
    t.line("q");
    ASSERT_TRUE(t.shows(" q\n" + kQuestion));
    t.line("y");
    ASSERT_TRUE(t.shows("\ny\nEXIT=0"));
  }

  ScratchDir dir;
};

TEST_F(TerminalTest, CommandsAnswerAtThePrompt) {
  Terminal t(dir.path());
  ASSERT_TRUE(t.shows("Welcome to Tessmar command line client 0.51.2\n"
                      "Enter commands at any time (type '?' for help)\n>"));
  converse(t, {
                  {"lines", "24\n"},
                  {"lines 5", "set.\n"},
                  {"lines 0", ""},
                  {"lines", "5\n"},
                  {"mcon 12x", ""},
                  {"mcon 12", "Done.\n"},
                  {"mcon", "12\n"},
                  {"echo hello there", "hello there\n"},
                  {"echo %s", "%s\n"},
                  {"dumax 10 3", "Done.\n"},
                  {"dumax", "d/u: 9.00/3.00\n"},
                  {"line 33.7", "Done.\n"},
                  {"line", "33\n"},
                  {"aport 5000", "Port will change when you restart.\n"},
                  {"aport", "5000\n"},
                  {"aport x", "5000\n"},
                  {"pass zor mivutar", ""},
                  {"master", "Master mode on.\n"},
                  {"master -", "Master mode off.\n"},
                  {"verbose", "Verbose mode on.\n"},
                  {"verbose -", "Verbose mode off.\n"},
                  {"name bob", "ok.\n"},
                  {"name", "bob\n"},
                  {"frobnicate", kUnknown},
                  {"Q", kUnknown},
              });
  // A refused or empty answer keeps the client running.
  t.line("q");
  ASSERT_TRUE(t.shows(" q\n" + kQuestion));
  t.line("n");
  ASSERT_TRUE(t.shows("\nn\n>"));
  t.line("q");
  ASSERT_TRUE(t.shows(" q\n" + kQuestion));
  t.line("");
  ASSERT_TRUE(t.shows("\n\n>"));
  t.line("q");
  ASSERT_TRUE(t.shows(" q\n" + kQuestion));
  t.line("y");
  ASSERT_TRUE(t.shows("\ny\nEXIT=0"));

  // The settings and the name survive the restart.
  Terminal again(dir.path());
  ASSERT_TRUE(again.shows("(type '?' for help)\n>"));
  converse(again, {{"name", "bob\n"}, {"lines", "5\n"}, {"aport", "5000\n"}, {"mcon", "12\n"}});
  quit(again);
}

TEST_F(TerminalTest, HelpIsShownAPageAtATime) {
  Terminal t(dir.path());
  ASSERT_TRUE(t.shows("(type '?' for help)\n>"));
  converse(t, {{"lines 5", "set.\n"}});
  // The listing as the client prints it, five lines to a page: the title,
  // then each help text in table order (each one report line).
  std::vector<std::string> pages(1, "Commands: (optional arguments)\n");
  size_t onPage = 1;
  FlockCLC table;
  for (const Command& c : table.commands()) {
    if (c.help.c_str() == nullptr || c.help.c_str()[0] == 0) continue;
    if (onPage == 5) {
      pages.emplace_back();
      onPage = 0;
    }
    pages.back() += std::string(c.help.c_str()) + "\n";
    ++onPage;
  }
  ASSERT_GE(pages.size(), 3u);
  t.line("?");
  ASSERT_TRUE(t.shows(" ?\n" + onScreen(pages[0]) + kPagePrompt));
  // Keys other than space and q do nothing.
  t.keys("x");
  t.keys(" ");
  ASSERT_TRUE(t.shows("\n" + onScreen(pages[1]) + kPagePrompt));
  t.keys("q");
  ASSERT_TRUE(t.shows("\n>"));
  EXPECT_EQ(t.rest(), "");

  // "Q" stops the show too; the lines not yet shown are dropped.
  t.line("?");
  ASSERT_TRUE(t.shows(" ?\n" + onScreen(pages[0]) + kPagePrompt));
  t.keys("Q");
  ASSERT_TRUE(t.shows("\n>"));
  EXPECT_EQ(t.screen().find("Print help"), std::string::npos);

  // A page long enough shows the help and the documentation line at once.
  converse(t, {{"lines 100", "set.\n"}});
  t.line("?");
  std::string all;
  for (const std::string& page : pages) all += page;
  ASSERT_TRUE(t.shows(" ?\n" + onScreen(all) + onScreen("(")));
  ASSERT_TRUE(t.shows(")\n>"));
  quit(t);
}

// With remote control on, a GUI's quit ends the run in order while the
// console waits at its prompt for a line that never comes.
TEST_F(TerminalTest, AGuiQuitEndsTheRunWhileTheConsoleWaitsAtItsPrompt) {
  const uint16_t adminPort = testsupport::freeTcpPort();
  Terminal t(dir.path(), {"aport." + std::to_string(adminPort), "pass.zor.mivutar", "-g"});
  ASSERT_TRUE(t.shows("(type '?' for help)\n>"));
  converse(t, {{"echo ready", "ready\n"}});
  int code = -1;
  std::string gui = runCommand(TESSMAR_PYTHON " " TESSMAR_SOURCE_DIR "/tests/ui/gui_client.py --port " +
                                   std::to_string(adminPort) +
                                   " --user zor --password mivutar --seconds 20 --send 225 --send 101 2>&1",
                               &code);
  EXPECT_EQ(code, 0) << gui;
  EXPECT_NE(gui.find("OPTIONS "), std::string::npos) << gui;
  EXPECT_NE(gui.find("CLOSED"), std::string::npos) << gui;
  ASSERT_TRUE(t.shows("EXIT=0"));
  EXPECT_NE(testsupport::readFile(dir.path() + "/log.txt").find("End Tessmar"), std::string::npos);
}

}  // namespace
