// The reporter: console output of each operation, the log file and the
// page viewer's capture of report lines.
#include "core/report/UIGateway.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using testsupport::readFile;

// A reporter writing into a temporary file instead of standard output.
class Console {
 public:
  Console() : out_(tmpfile()), ui(out_) {}
  ~Console() { fclose(out_); }
  // Everything the reporter wrote so far.
  std::string output() {
    fflush(out_);
    std::string text;
    rewind(out_);
    for (int c; (c = fgetc(out_)) != EOF;) text += static_cast<char>(c);
    return text;
  }

 private:
  FILE* out_;

 public:
  UIGateway ui;
};

class ConsoleFixture : public ::testing::Test {
 protected:
  void TearDown() override { UIGateway::setLineCapture(nullptr); }
  std::string output() { return console_.output(); }

  Console console_;
  UIGateway* ui_ = &console_.ui;
};

struct OutputCase {
  const char* what;
  bool verbose;
  std::function<void(UIGateway&)> call;
  const char* expected;
};

TEST(Reporter, EachOperationAddsOnlyWhatItShould) {
  const std::vector<OutputCase> cases = {
      {"report adds one line end", false, [](UIGateway& u) { u.report("Got %d results.", 3); }, "Got 3 results.\n"},
      {"report of a text ending in a line end", false, [](UIGateway& u) { u.report("a\n"); }, "a\n\n"},
      {"reportError adds nothing", false, [](UIGateway& u) { u.reportError("ERROR: %s", "x"); }, "ERROR: x"},
      {"debug is silent outside verbose mode", false, [](UIGateway& u) { u.debug("trace %d", 1); }, ""},
      {"debug in verbose mode adds nothing", true, [](UIGateway& u) { u.debug("trace %d", 1); }, "trace 1"},
      {"print adds nothing", false, [](UIGateway& u) { u.print("> "); }, "> "},
      {"standard conversions", false, [](UIGateway& u) { u.reportError("%5.2f|%-3s|%lu", 1.5, "a", 7UL); }, " 1.50|a  |7"},
  };
  for (const auto& c : cases) {
    Console console;
    console.ui.setVerbose(c.verbose);
    EXPECT_EQ(console.ui.verbose(), c.verbose);
    c.call(console.ui);
    EXPECT_EQ(console.output(), c.expected) << c.what;
  }
}

TEST(Reporter, PrintFlushesAtOnce) {
  testsupport::ScratchDir dir;
  FILE* f = fopen("console.txt", "w");
  ASSERT_NE(f, nullptr);
  static char buffer[1 << 16];
  setvbuf(f, buffer, _IOFBF, sizeof buffer);
  UIGateway ui(f);
  ui.reportError("held ");
  EXPECT_EQ(readFile("console.txt"), "") << "the stream must buffer for this test to mean anything";
  ui.print("prompt> ");
  EXPECT_EQ(readFile("console.txt"), "held prompt> ");
  fclose(f);
}

// Lines reported by the task thread while the console waits at its prompt
// must reach a pipe or file at once, not with the next prompt.
TEST(Reporter, AFinishedLineLeavesAtOnceAPartialOneWaits) {
  struct Case {
    const char* what;
    void (*call)(UIGateway&);
    const char* expected;
  };
  const Case cases[] = {
      {"report", [](UIGateway& ui) { ui.report("event %d", 1); }, "event 1\n"},
      {"error line", [](UIGateway& ui) { ui.reportError("ERROR: %s\n", "gone"); }, "ERROR: gone\n"},
      {"error without line end", [](UIGateway& ui) { ui.reportError("held "); }, ""},
      {"debug line", [](UIGateway& ui) { ui.debug("dbg\n"); }, "dbg\n"},
      {"debug without line end", [](UIGateway& ui) { ui.debug("dbg"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::ScratchDir dir;
    FILE* f = fopen("console.txt", "w");
    ASSERT_NE(f, nullptr);
    static char buffer[1 << 16];
    setvbuf(f, buffer, _IOFBF, sizeof buffer);
    UIGateway ui(f);
    ui.setVerbose(true);
    c.call(ui);
    EXPECT_EQ(readFile("console.txt"), c.expected);
    fclose(f);
  }
}

// The local time as the C library's ctime prints it, without the line end.
std::string dateNow() {
  std::string t = testsupport::runCommand("LC_ALL=C date '+%a %b %e %H:%M:%S %Y'");
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

struct LogLine {
  std::string stamp;
  std::string message;
};

// Splits a log text into its lines of the form "[ <stamp> ]: <message>\n";
// a text of any other form gives a line with the stamp "?".
std::vector<LogLine> logLines(const std::string& text) {
  std::vector<LogLine> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    size_t close = line.find(" ]: ");
    if (end == std::string::npos || line.rfind("[ ", 0) != 0 || close == std::string::npos) {
      lines.push_back({"?", line});
      break;
    }
    lines.push_back({line.substr(2, close - 2), line.substr(close + 4)});
    at = end + 1;
  }
  return lines;
}

TEST_F(ConsoleFixture, LogLinesCarryTheLocalTime) {
  testsupport::ScratchDir dir;
  ui_->setLogFile("log.txt");
  std::string before = dateNow();
  ui_->log("Start %s v%s", "Tessmar", "0.51.2");
  std::string after = dateNow();

  std::vector<LogLine> lines = logLines(readFile("log.txt"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Start Tessmar v0.51.2");
  EXPECT_TRUE(lines[0].stamp == before || lines[0].stamp == after) << lines[0].stamp << " vs " << before;
  EXPECT_EQ(output(), "") << "the log is not the console";
}

TEST_F(ConsoleFixture, EveryLogCallOpensAndClosesTheFile) {
  testsupport::ScratchDir dir;
  ui_->setLogFile("log.txt");
  ui_->log("one");
  ui_->log("two %d", 2);
  std::vector<LogLine> lines = logLines(readFile("log.txt"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "one");
  EXPECT_EQ(lines[1].message, "two 2");
  EXPECT_NE(lines[1].stamp, "?");

  // A file removed between calls is made afresh by the next one.
  std::filesystem::remove("log.txt");
  ui_->log("three");
  lines = logLines(readFile("log.txt"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "three");
}

// Lines longer than the formatter's stack buffer: the console's is cut at
// its longest line, the log's is kept whole.
TEST_F(ConsoleFixture, LongLinesAreFormattedWholeForTheLogAndCutForTheConsole) {
  testsupport::ScratchDir dir;
  ui_->setLogFile("log.txt");
  struct Case {
    size_t length;
    size_t onConsole;
  } cases[] = {{1023, 1023}, {1024, 1024}, {5000, 5000}, {16384, 16384}, {20000, 16384}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::filesystem::remove("log.txt");
    const std::string text(c.length, 'x');
    const std::string before = output();
    ui_->report("%s", text.c_str());
    EXPECT_EQ(output().substr(before.size()), text.substr(0, c.onConsole) + "\n");
    ui_->log("%s", text.c_str());
    std::vector<LogLine> lines = logLines(readFile("log.txt"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, text);
  }
}

TEST_F(ConsoleFixture, LogDataAppendsTheBytesAsTheyAre) {
  testsupport::ScratchDir dir;
  testsupport::writeFile("log.txt", "old line\n");
  ui_->setLogFile("log.txt");
  const char raw[] = {'a', 0, '\n', 'b'};
  ui_->logData(raw, sizeof raw);
  ui_->logData(raw, 0);
  EXPECT_EQ(readFile("log.txt"), std::string("old line\na\0\nb", 13));
}

TEST(Reporter, WithoutALogFileNameNothingIsWritten) {
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    testsupport::ScratchDir dir;
    Console console;
    if (name) console.ui.setLogFile(name);
    console.ui.log("nothing");
    console.ui.logData("xyz", 3);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << (name ? "empty name" : "never set");
  }
}

// The lines of a log text, each without its stamp when it has one.
std::vector<std::string> messages(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = text.substr(at, end - at);
    size_t close = line.find(" ]: ");
    out.push_back(line.rfind("[ ", 0) == 0 && close != std::string::npos ? line.substr(close + 4) : line);
  }
  return out;
}

// Takes every descriptor from the lowest free one up (the limit is the
// lowest number an open may not return), so opening the log fails as it
// does when none is left; gives them back when it goes.
class NoDescriptorLeft {
 public:
  NoDescriptorLeft() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest = dup(0);
    close(lowest);
    const rlimit tight{rlim_t(lowest), saved_.rlim_max};
    setrlimit(RLIMIT_NOFILE, &tight);
  }
  ~NoDescriptorLeft() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// A log that cannot be opened loses nothing: the console says so once, the
// lines wait with the stamps of when they came, and the next call that
// opens the log (or retryLog) writes them first, in order; past the cap
// only their number is written.
TEST_F(ConsoleFixture, LinesTheLogCannotTakeWaitUntilItCanBeOpened) {
  struct Case {
    const char* name;
    bool noDescriptor;  // else the log's directory is missing
    int longLines;      // lines of 1,000 characters besides the short ones
    bool retry;         // retryLog writes them, else the next line
    const char* reason;
  } cases[] = {
      {"its directory is missing", false, 0, false, "No such file or directory"},
      {"no descriptor is left", true, 0, true, "Too many open files"},
      {"more than the log keeps", false, 100, false, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScratchDir dir;
    Console console;
    console.ui.setLogFile("logs/log.txt");
    if (c.noDescriptor) std::filesystem::create_directory("logs");
    const std::string longLine(1000, 'x');
    {
      std::unique_ptr<NoDescriptorLeft> none(c.noDescriptor ? new NoDescriptorLeft : nullptr);
      console.ui.log("one");
      console.ui.logData("raw\n", 4);
      for (int i = 0; i < c.longLines; i++) console.ui.log("%s", longLine.c_str());
      console.ui.log("two %d", 2);
    }
    const std::string told = console.output();
    EXPECT_EQ(told, std::string("The log file logs/log.txt cannot be opened (") + c.reason +
                        "): its lines are kept until it can be\n")
        << "told once";
    EXPECT_FALSE(std::filesystem::exists("logs/log.txt"));
    std::filesystem::create_directories("logs");
    if (c.retry) console.ui.retryLog();
    else console.ui.log("three");
    const std::string text = readFile("logs/log.txt");
    std::vector<std::string> lines = messages(text);
    if (c.longLines == 0) {
      std::vector<std::string> expected{"one", "raw", "two 2", "three"};
      if (c.retry) expected.pop_back();
      EXPECT_EQ(lines, expected) << text;
      EXPECT_EQ(logLines(text)[0].stamp.size(), dateNow().size()) << "stamped when it came: " << text;
    } else {
      const size_t kept = UIGateway::kMaxHeldLogBytes / (longLine.size() + 30);
      EXPECT_GE(lines.size(), kept) << "what fits the cap is kept";
      EXPECT_LE(text.size(), UIGateway::kMaxHeldLogBytes + 200);
      EXPECT_NE(text.find(" log lines were lost while the log could not be opened\n"), std::string::npos);
      EXPECT_EQ(lines.back(), "three");
    }
    EXPECT_EQ(console.output(), told) << "nothing more on the console";
    console.ui.log("four");
    lines = messages(readFile("logs/log.txt"));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "one"), 1) << "written once";
    EXPECT_EQ(lines.back(), "four");
  }
}

// Stands in for the console's page viewer.
class FakePageViewer : public LineCapture {
 public:
  bool capturing() override { return on; }
  void addLine(const char* line) override { lines.emplace_back(line); }
  bool on = true;
  std::vector<std::string> lines;
};

TEST_F(ConsoleFixture, WhileThePageViewerCapturesReportLinesGoToIt) {
  FakePageViewer viewer;
  UIGateway::setLineCapture(&viewer);
  ui_->setVerbose(true);
  ui_->report("(%d) %s", 1, "first");
  std::string longLine(700, 'x');
  ui_->report("%s", longLine.c_str());
  ui_->reportError("e;");
  ui_->debug("d;");
  ui_->print("p;");
  EXPECT_EQ(viewer.lines, (std::vector<std::string>{"(1) first", longLine.substr(0, 523)}))
      << "a captured line is cut to the reporter's 523-character line buffer";
  EXPECT_EQ(output(), "e;d;p;") << "only report lines are captured";

  viewer.on = false;
  ui_->report("shown");
  EXPECT_EQ(viewer.lines.size(), 2u);
  EXPECT_EQ(output(), "e;d;p;shown\n");

  UIGateway::setLineCapture(nullptr);
  ui_->report("no console");
  EXPECT_EQ(output(), "e;d;p;shown\nno console\n");
}

TEST(MainReporter, ExistsBeforeAnyFrontEnd) {
  ASSERT_NE(mainUI, nullptr);
  EXPECT_FALSE(mainUI->verbose());
}

}  // namespace
