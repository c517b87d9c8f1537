// The built-in self-tests: the console's "test" prints every heading in
// order and ends with "go."; a failing test stops the run at once; an error
// raised inside a test is reported by the console, which goes on; and the
// list-iterator check refuses a list of another length.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/report/UIGateway.h"
#include "core/util/BoolArray.h"
#include "download/GapList.h"
#include "i4min/string/string.h"
#include "tests/ui/console_support.h"
#include "ui/TestMaster.h"
#include "ui/console/FlockCLC.h"

namespace {

using uitest::CapturedReporter;
using uitest::ScriptedInput;

// A final newline adds no empty last line: "a\nb\n" gives two lines. Blank lines in between are
// kept.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The letters are in ascending order, so sorting any shuffle of them gives this text back.
const std::string kLetters = "aaabbbbcdeeeeeefg";

TEST(SelfTests, TheMasterCommandPrintsEveryHeadingInOrderAndEndsWithGo) {
  CapturedReporter out;
  ScriptedInput input(false);
  FlockCLC table(&input);
  table.execute("test");
  // The command table knows "test" only after "master", so the heading must not appear yet.
  EXPECT_EQ(out.text().find("HashTable32"), std::string::npos) << "not a command outside master mode";
  table.execute("master");
  out.clear();
  table.execute("test");
  std::vector<std::string> lines = linesOf(out.text());
  const std::vector<std::string> before = {" HashTable32 test:", " i4_strtok test:", " stristr test:",
                                           " BoolArray test:", " LL test:", kLetters};
  const std::vector<std::string> after = {kLetters, " ListIterator test:", " UniqueID test:",
                                          "GapListTest: starting", "GapListTest: passed", "go."};
  // 6 lines before, 2 shuffled and 6 after make 14. The run stops here on any other count, because
  // the ranges below index into lines directly.
  ASSERT_EQ(lines.size(), before.size() + 2 + after.size()) << out.text();
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6), before);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 8, lines.end()), after);
  // The two lines between are the letters shuffled.
  for (size_t i : {6u, 7u}) {
    // Sorts a copy, so that a failure can still show the line as printed.
    std::string shuffled = lines[i];
    std::sort(shuffled.begin(), shuffled.end());
    EXPECT_EQ(shuffled, kLetters) << lines[i];
  }
}

TEST(SelfTests, AGapListThatAnswersWronglyStopsTheRunAtItsTest) {
  CapturedReporter out;
  TestMaster suite;
  // Stands in for the real query: it calls gapsIn and then moves the end of each range found by
  // one. The count stays right, so the self-test has to notice the wrong bounds.
  suite.addAllTests([](const GapList& gaps, uint32_t start, uint32_t end, LL& result) {
    // Off by one at the end of each overlap.
    uint32_t n = gaps.gapsIn(start, end, result);
    LLNode* cursor = nullptr;
    while (void* item = result.next(cursor)) static_cast<Range*>(item)->end++;
    return n;
  });
  EXPECT_FALSE(suite.runAll());
  std::string text = out.text();
  // The error line follows the heading directly, which shows that the run stopped inside this test
  // and not at an earlier one.
  EXPECT_NE(text.find("GapListTest: starting\nERRORS ::::--- FIX NOW\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("GapListTest: passed"), std::string::npos);
  EXPECT_EQ(text.find("go."), std::string::npos);
}

// A test that reports its name and answers as told.
class Scripted : public Test {
 public:
  // Keeps the pointer and not a copy, so the name has to outlive the object; the tests pass
  // literals.
  Scripted(const char* name, bool passes) : name_(name), passes_(passes) {}
  bool run() override {
    mainUI->report("%s", name_);
    return passes_;
  }

 private:
  const char* name_;
  bool passes_;
};

TEST(SelfTests, AFailingTestStopsTheRunAndTheLaterOnesPrintNothing) {
  CapturedReporter out;
  TestMaster suite;
  suite.addTest(std::make_unique<Scripted>("first", true));
  suite.addTest(std::make_unique<Scripted>("second", false));
  suite.addTest(std::make_unique<Scripted>("third", true));
  EXPECT_FALSE(suite.runAll());
  // The whole output is compared, so a line from "third" would fail the test.
  EXPECT_EQ(out.text(), "first\nsecond\nERRORS ::::--- FIX NOW\n");
}

// A console with one more command: a suite whose test reads past a bit
// array's end.
class ConsoleWithFaultyTest : public FlockCLC {
 public:
  explicit ConsoleWithFaultyTest(ConsoleInput* input) : FlockCLC(input) {
    addCommand("faulty", [](char*) {
      class OutOfBounds : public Test {
       public:
        // Ten bits have the indexes 0 to 9, so 10 is the first one past the end. The call raises
        // an error, and run() returns no answer.
        bool run() override { return BoolArray(10).get(10); }
      };
      TestMaster suite;
      suite.addTest(std::make_unique<OutOfBounds>());
      suite.runAll();
    }, nullptr, true);
  }
};

TEST(SelfTests, AnErrorInsideATestIsReportedAndTheConsoleGoesOn) {
  CapturedReporter out;
  ScriptedInput input(false);
  ConsoleWithFaultyTest table(&input);
  // Has to come first: "faulty" is meant to be run in master mode.
  table.execute("master");
  table.execute("faulty");
  EXPECT_NE(out.text().find("boolarray out of bounds"), std::string::npos) << out.text();
  EXPECT_TRUE(table.running());
  EXPECT_TRUE(table.done());
  out.clear();
  table.execute("echo still here");
  // An exact match, so nothing of the failed command is left over in the output of the next one.
  EXPECT_EQ(out.text(), "still here\n");
}

TEST(SelfTests, TheIteratorCheckWantsEveryItemAndNoMore) {
  struct Case {
    const char* expected;
    const char* items;
    bool passes;
  };
  // Covers equal texts, two empty ones, a list too short ("abcd" against "abc"), an empty list,
  // one too long ("ab" against "abc"), and equal lengths with a different last letter.
  for (const Case& c : {Case{"abc", "abc", true}, Case{"", "", true}, Case{"abcd", "abc", false},
                        Case{"abc", "", false}, Case{"ab", "abc", false}, Case{"abd", "abc", false}}) {
    SCOPED_TRACE(std::string(c.expected) + " / " + c.items);
    CapturedReporter out;
    // Owns the strings, while the list holds plain pointers to them; declared first, so the
    // strings outlive the list.
    std::vector<std::unique_ptr<i4_str>> items;
    LL list;
    for (const char* p = c.items; *p; p++) {
      items.push_back(std::make_unique<i4_str>(std::string(1, *p).c_str()));
      list.add(items.back().get());
    }
    EXPECT_EQ(checkIterList(c.expected, list), c.passes);
    // Success prints nothing. A failure shows the expected text and then all the items, even those
    // past the mismatch: "Failed at: ab (abc)".
    EXPECT_EQ(out.text(), c.passes ? "" : std::string("Failed at: ") + c.expected + " (" + c.items + ")\n");
  }
}

}  // namespace
