/*
 * Feeds numbered lines to a PageViewer and compares the text that reaches a CapturedReporter with
 * the exact output expected. A capture runs from reset() through addLine() to show(), which prints
 * page by page, takes its keys from a ScriptedInput and ends the capture; outside a capture a line
 * is printed at once. Further tests cover the attached pager, which takes report lines and follows
 * the shared page length setting, and lines added from several threads.
 */
#include "ui/console/PageViewer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/ui/console_support.h"

namespace {

using uitest::CapturedReporter;
using uitest::ScriptedInput;

// The captured output holds the prompt as a line of its own, with a line end that the constant
// lacks.
const std::string kPrompt = std::string(PageViewer::kPrompt) + "\n";

std::string lineText(int i) { return "line " + std::to_string(i); }

// Lines from..to (inclusive) as the show prints them.
std::string shown(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += lineText(i) + "\n";
  return out;
}

// keysRead counts attempts to read, so meeting the end of input counts too: the row without keys
// that stops at a prompt expects 1.
struct PagingCase {
  const char* what;
  int lines;
  uint32_t pageLength;
  bool terminal;
  const char* keys;
  std::string expected;
  int keysRead;
};

TEST(PageViewer, PagesAsTheUserAsks) {
  const std::vector<PagingCase> cases = {
      {"space shows the rest", 30, 24, true, " ", shown(1, 24) + kPrompt + shown(25, 30), 1},
      {"exactly one page needs no key", 24, 24, true, "", shown(1, 24), 0},
      {"q drops the rest, other keys are ignored", 30, 24, true, "xzq", shown(1, 24) + kPrompt, 3},
      {"Q quits like q", 30, 24, true, "Q", shown(1, 24) + kPrompt, 1},
      {"several pages", 30, 10, true, "  ", shown(1, 10) + kPrompt + shown(11, 20) + kPrompt + shown(21, 30), 2},
      {"end of input ends the show", 30, 24, true, "", shown(1, 24) + kPrompt, 1},
      {"without a terminal every page at once", 30, 10, false, "", shown(1, 30), 0},
      {"a page longer than the listing", 30, 4294967291u, true, "", shown(1, 30), 0},
      {"nothing captured prints nothing", 0, 24, true, "", "", 0},
  };
  for (const PagingCase& c : cases) {
    SCOPED_TRACE(c.what);
    CapturedReporter out;
    ScriptedInput input(c.terminal);
    input.typeKeys(c.keys);
    PageViewer pager;
    pager.setPageLength(c.pageLength);
    pager.reset();
    for (int i = 1; i <= c.lines; ++i) pager.addLine(lineText(i).c_str());
    pager.show(input);
    EXPECT_EQ(out.text(), c.expected);
    EXPECT_EQ(input.keysRead(), c.keysRead);
    // The capture is over even when the user quit early or the input ended.
    EXPECT_FALSE(pager.capturing());
  }
}

TEST(PageViewer, ShowWithoutCaptureDoesNothing) {
  CapturedReporter out;
  ScriptedInput input;
  PageViewer pager;
  pager.addLine("not captured");  // printed at once, nothing kept
  out.clear();
  pager.show(input);
  EXPECT_EQ(out.text(), "");
}

TEST(PageViewer, KeepsAThousandLinesAndSaysItIsFull) {
  CapturedReporter out;
  ScriptedInput input(false);
  PageViewer pager;
  pager.reset();
  for (int i = 1; i <= 1005; ++i) pager.addLine(lineText(i).c_str());
  pager.addLine(nullptr);
  pager.show(input);
  EXPECT_EQ(out.text(), shown(1, 1000) + PageViewer::kFullNotice + "\n");

  // The next capture starts empty and without the notice.
  out.clear();
  pager.reset();
  pager.addLine("again");
  pager.show(input);
  EXPECT_EQ(out.text(), "again\n");
}

TEST(PageViewer, ResetDropsAnUnshownCapture) {
  CapturedReporter out;
  ScriptedInput input;
  PageViewer pager;
  pager.reset();
  pager.addLine("old");
  pager.reset();
  pager.addLine("new");
  pager.show(input);
  EXPECT_EQ(out.text(), "new\n");
}

TEST(PageViewer, PageLengthZeroIsRefused) {
  PageViewer pager;
  EXPECT_EQ(pager.pageLength(), 24u);
  pager.setPageLength(5);
  pager.setPageLength(0);
  EXPECT_EQ(pager.pageLength(), 5u);
}

TEST(PageViewer, AttachedItTakesReportLinesAndThePageLengthSetting) {
  CapturedReporter out;
  ScriptedInput input(false);
  const uint32_t kept = coreOptions.pageLength();
  coreOptions.setPageLength(7);
  {
    // The pager is destroyed at the end of this block without a detach(), so the checks after it
    // cover what its destructor undoes.
    PageViewer pager;
    pager.attach();
    EXPECT_EQ(pager.pageLength(), 7u);
    coreOptions.setPageLength(9);
    EXPECT_EQ(pager.pageLength(), 9u);

    pager.reset();
    mainUI->report("captured %d", 1);
    mainUI->report("%s", "captured 2");
    EXPECT_EQ(out.text(), "");
    pager.show(input);
    EXPECT_EQ(out.text(), "captured 1\ncaptured 2\n");
    mainUI->report("after");
    EXPECT_EQ(out.text(), "captured 1\ncaptured 2\nafter\n");
  }
  // Gone: the settings keep its length and nothing is captured any more.
  EXPECT_EQ(coreOptions.pageLength(), 9u);
  EXPECT_EQ(UIGateway::lineCapture(), nullptr);
  coreOptions.setPageLength(kept);
}

TEST(PageViewer, LinesFromSeveralThreadsAreAllKeptInTheirOrder) {
  CapturedReporter out;
  ScriptedInput input(false);
  PageViewer pager;
  pager.reset();
  // 4 threads with 200 lines each make 800, below the 1000 a capture keeps, so the limit cannot
  // explain a missing line.
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&pager, t] {
      for (int i = 0; i < kEach; ++i) pager.addLine(("t" + std::to_string(t) + " " + std::to_string(i)).c_str());
    });
  for (auto& th : threads) th.join();
  pager.show(input);

  std::string text = out.text();
  // next[t] is the number expected in thread t's next line: threads may interleave freely, but the
  // lines of each must count up from 0.
  std::vector<int> next(kThreads, 0);
  size_t lines = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(pos, end - pos);
    int t = line[1] - '0';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(line, "t" + std::to_string(t) + " " + std::to_string(next[t]));
    ++next[t];
    ++lines;
    pos = end + 1;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kEach));
}

TEST(PageViewer, ALineArrivingWhileTheShowEndsIsPrintedNotLost) {
  CapturedReporter out;
  ScriptedInput input;
  PageViewer pager;
  pager.reset();
  pager.addLine("kept");
  pager.show(input);
  // The reporter asked capturing() before the show and hands the line over
  // after it.
  pager.addLine("late");
  EXPECT_EQ(out.text(), "kept\nlate\n");
}

}  // namespace
