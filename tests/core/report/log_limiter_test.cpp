// Log lines held to a rate: each kind a share per minute, the first one
// left out said, the count of those left out logged before the next line of
// that kind after its minute; kinds apart, a clock set back starts afresh.
#include "core/report/LogLimiter.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// A reporter that keeps each log line and each report apart.
class LogRecorder : public UIGateway {
 public:
  void log(const char* format, ...) override {
    va_list args;
    va_start(args, format);
    keep(lines, format, args);
    va_end(args);
  }
  void report(const char* format, ...) override {
    va_list args;
    va_start(args, format);
    keep(reports, format, args);
    va_end(args);
  }
  std::vector<std::string> lines;
  std::vector<std::string> reports;

 private:
  static void keep(std::vector<std::string>& to, const char* format, va_list args) {
    char line[2048];
    vsnprintf(line, sizeof line, format, args);
    to.push_back(line);
  }
};

class LogLimiterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = mainUI;
    mainUI = &recorder;
  }
  void TearDown() override { mainUI = saved; }

  LogRecorder recorder;
  UIGateway* saved = nullptr;
  int64_t now = 0;
  LogLimiter limiter{[this] { return now; }};
};

const char* const kDirs = "Sending Shared Directory List: %s";
const char* const kFiles = "Sending Shared File List (%s): %s";

TEST_F(LogLimiterTest, EachKindHasItsShareOfAMinuteAndTheRestIsCounted) {
  const std::string tooOften = "Lines like \"Sending Shared Directory List: %s\" come too often: "
                               "left out for the rest of the minute";
  const size_t share = LogLimiter::kLinesPerWindow;
  struct Step {
    int64_t at;
    int lines;       // asked of the directory kind, one ms apart
    size_t written;  // lines that reached the log
    std::vector<std::string> last;  // the last of them
    uint64_t leftOut;
  } steps[] = {
      {0, static_cast<int>(share), share, {"Sending Shared Directory List: mallory"}, 0},
      {100, 1, 1, {tooOften}, 1},
      {200, 5, 0, {}, 6},  // said once a window
      {LogLimiter::kWindowMs - 1, 1, 0, {}, 7},
      {LogLimiter::kWindowMs,
       1,
       2,
       {"7 lines like \"Sending Shared Directory List: %s\" were left out", "Sending Shared Directory List: mallory"},
       0},
      // The wall clock set back: a new window, nothing left out meanwhile.
      {10, static_cast<int>(share), share, {"Sending Shared Directory List: mallory"}, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    recorder.lines.clear();
    for (int i = 0; i < s.lines; i++) {
      now = s.at + i;
      limiter.log(kDirs, "mallory");
    }
    ASSERT_EQ(recorder.lines.size(), s.written);
    std::vector<std::string> last(recorder.lines.end() - static_cast<long>(s.last.size()), recorder.lines.end());
    EXPECT_EQ(last, s.last);
    EXPECT_EQ(limiter.leftOut(kDirs), s.leftOut);
  }
}

TEST_F(LogLimiterTest, KindsAreCountedApartWhateverTheirArguments) {
  // Arguments a peer chooses (its name, a directory) make no new kind.
  for (uint32_t i = 0; i < 3 * LogLimiter::kLinesPerWindow; i++) {
    limiter.log(kDirs, ("user" + std::to_string(i)).c_str());
    limiter.log(kFiles, ("dir" + std::to_string(i)).c_str(), "user");
  }
  // Each kind: its share and one notice.
  EXPECT_EQ(recorder.lines.size(), 2 * (LogLimiter::kLinesPerWindow + 1));
  EXPECT_EQ(limiter.leftOut(kDirs), 2 * LogLimiter::kLinesPerWindow);
  EXPECT_EQ(limiter.leftOut(kFiles), 2 * LogLimiter::kLinesPerWindow);
  EXPECT_EQ(recorder.lines[1], "Sending Shared File List (dir0): user");
  EXPECT_EQ(limiter.leftOut("never logged %s"), 0u);
}

// A limiter of reports (refused GUI logins): kinds named apart from their
// shared "%s", each its share, the notices and counts under the kind's name,
// all of it reported and nothing logged.
TEST_F(LogLimiterTest, AReportLimiterCountsKindsByTheirNamesAndReportsAll) {
  LogLimiter reports{[this] { return now; }, LogLimiter::Channel::Report};
  const char* const kWrong = "Invalid name and pass";
  const char* const kAnother = "Another Control attempt";
  const uint32_t share = LogLimiter::kLinesPerWindow;
  for (uint32_t i = 0; i < share + 15; i++) {
    reports.logKind(kWrong, "%s", kWrong);
    if (i < share + 2) reports.logKind(kAnother, "%s", kAnother);
  }
  EXPECT_TRUE(recorder.lines.empty());
  ASSERT_EQ(recorder.reports.size(), 2 * (share + 1));
  const std::vector<std::string> notices(recorder.reports.end() - 2, recorder.reports.end());
  EXPECT_EQ(notices, (std::vector<std::string>{
                         "Lines like \"Invalid name and pass\" come too often: left out for the rest of the minute",
                         "Lines like \"Another Control attempt\" come too often: left out for the rest of the minute"}));
  EXPECT_EQ(reports.leftOut(kWrong), 15u);
  EXPECT_EQ(reports.leftOut(kAnother), 2u);
  EXPECT_EQ(reports.leftOut("%s"), 0u);

  now = LogLimiter::kWindowMs;
  recorder.reports.clear();
  reports.logKind(kWrong, "%s", kWrong);
  EXPECT_EQ(recorder.reports,
            (std::vector<std::string>{"15 lines like \"Invalid name and pass\" were left out", kWrong}));
  EXPECT_EQ(reports.leftOut(kWrong), 0u);
}

// Every limiter of the process, after resetAll, is as a new one: its
// windows and counts forgotten, and the clock it was made with back in place
// of one a test set, which is never asked again.
TEST_F(LogLimiterTest, ResetAllLeavesEveryLimiterAsMade) {
  LogLimiter reports{[this] { return now; }, LogLimiter::Channel::Report};
  int64_t setNow = 0;
  bool setClockAsked = false;
  reports.setClock([&] {
    setClockAsked = true;
    return setNow;
  });
  for (uint32_t i = 0; i < LogLimiter::kLinesPerWindow + 3; i++) {
    limiter.log(kDirs, "dir");
    reports.log(kFiles, "dir", "user");
  }
  LogLimiter::resetAll();
  recorder.lines.clear();
  recorder.reports.clear();
  setClockAsked = false;
  limiter.log(kDirs, "dir");
  reports.log(kFiles, "dir", "user");
  EXPECT_EQ(recorder.lines, (std::vector<std::string>{"Sending Shared Directory List: dir"}));
  EXPECT_EQ(recorder.reports, (std::vector<std::string>{"Sending Shared File List (dir): user"}));
  EXPECT_EQ(limiter.leftOut(kDirs), 0u);
  EXPECT_EQ(reports.leftOut(kFiles), 0u);
  EXPECT_FALSE(setClockAsked);
}

}  // namespace
