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

// A reporter that keeps each log line.
class LogRecorder : public UIGateway {
 public:
  void log(const char* format, ...) override {
    char line[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    lines.push_back(line);
  }
  std::vector<std::string> lines;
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

}  // namespace
