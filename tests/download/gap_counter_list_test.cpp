// Counted gap lists: the count rule with its 1000 and 2000 levels, and
// adjustments that split, append, stop and join records (records may
// overlap; a negative delta stops at a start no record holds).
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "download/GapCounterList.h"
#include "tests/core/net/reporter_capture.h"

namespace {

// Writes the records in list order as "[start,end)count" with a space between them, so one string
// comparison checks bounds, counts and order together. An empty list reads "none".
std::string show(const GapCounterList& list) {
  std::string text;
  for (const GapCounter& r : list.records()) {
    text += "[" + std::to_string(r.start) + "," + std::to_string(r.end) + ")" + std::to_string(r.count) + " ";
  }
  // The loop leaves a space after the last record, which is cut off here. The empty case is
  // answered first, so size() - 1 is not computed on an empty text.
  return text.empty() ? "none" : text.substr(0, text.size() - 1);
}

// Calls the rule directly, with no list involved. Two rows land on 999 from either side, 998 + 1
// and 1000 - 1, and both expect 1000, while 1005 - 1000 = 5 leaves that level.
TEST(GapCounterList, CountRule) {
  struct Case {
    const char* name;
    int32_t count, delta, expected;
  };
  const std::vector<Case> cases = {
      {"a step up", 0, 1, 1},
      {"a step down", 3, -1, 2},
      {"landing on 999 becomes 1000", 998, 1, 1000},
      {"1000 lowered by 1 is 1000 again", 1000, -1, 1000},
      {"1000 raised by 1000 stays", 1000, 1000, 1000},
      {"the 1000 level does not stack on higher counts", 1500, 1000, 1500},
      {"1000 added below the level", 5, 1000, 1005},
      {"1000 removed", 1005, -1000, 5},
      {"2000 lowered by 1000 stays", 2000, -1000, 2000},
      {"2000 lowered by 1 stays", 2000, -1, 2000},
      {"2000 lowered by 2000 is 0", 2000, -2000, 0},
      {"2000 added over any count", 7, 2000, 2000},
      {"2000 removed from a count below it subtracts", 0, -2000, -2000},
      {"the sum saturates instead of wrapping", INT32_MAX, 1, INT32_MAX},
      {"and below", INT32_MIN, -1, INT32_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GapCounterList::applied(c.count, c.delta), c.expected);
  }
}

// The steps of a case build on one another and only the final list is compared. In the top level
// case the middle goes 1, 2000, then stays 2000 while its neighbours reach 2. Removing 2000
// therefore leaves 0 there, not 2: the step taken under the top level is not remembered.
TEST(GapCounterList, Adjustments) {
  struct Step {
    uint32_t start, end;
    int32_t delta;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* records;
  };
  const std::vector<Case> cases = {
      {"an increment on an empty list makes one record", {{10, 20, 1}}, "[10,20)1"},
      {"a second increment splits, and appends where no record holds the start",
       {{10, 20, 1}, {15, 30, 1}}, "[10,15)1 [15,20)2 [20,30)1"},
      {"a decrement over an uncovered stretch makes nothing", {{10, 20, -1}}, "none"},
      {"a negative delta stops at an uncovered start, even over records",
       {{10, 20, 1}, {5, 15, -1}}, "[10,20)1"},
      {"a range inside a record cuts it in three, in place",
       {{0, 100, 1}, {40, 60, 1}}, "[0,40)1 [40,60)2 [60,100)1"},
      {"a range over a record's tail and beyond",
       {{0, 50, 1}, {50, 100, 3}, {40, 70, 1}}, "[0,40)1 [40,50)2 [50,70)4 [70,100)3"},
      {"a range over a record's head", {{0, 100, 1}, {0, 30, 2}}, "[0,30)3 [30,100)1"},
      {"a range ending exactly at a record's end", {{0, 100, 1}, {60, 100, 1}}, "[0,60)1 [60,100)2"},
      {"neighbours reaching one count are joined",
       {{10, 20, 1}, {15, 30, 1}, {10, 15, 1}}, "[10,20)2 [20,30)1"},
      {"a record whose start lies in no record is appended whole over later records",
       {{20, 30, 1}, {10, 40, 1}}, "[20,30)1 [10,40)1"},
      {"adjustments are clipped to the limit", {{90, 150, 1}}, "[90,100)1"},
      {"a range beyond the limit changes nothing", {{100, 150, 1}, {120, 130, 1}}, "none"},
      {"an empty or inverted range changes nothing", {{10, 10, 1}, {30, 20, 1}}, "none"},
      {"the top level holds against steps and leaves with its removal",
       {{0, 100, 1}, {40, 60, 2000}, {0, 100, 1}, {40, 60, -2000}}, "[0,40)2 [40,60)0 [60,100)2"},
      {"the high level is not stacked", {{0, 10, 1000}, {0, 10, 1000}, {0, 10, -1}}, "[0,10)1000"},
      {"a record counted back to 0 stays", {{0, 10, 1}, {0, 10, -1}}, "[0,10)0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit of 100 is what cuts [90,150) to [90,100) and leaves nothing of [100,150).
    GapCounterList list(100);
    for (const Step& s : c.steps) list.adjust(s.start, s.end, s.delta);
    EXPECT_EQ(show(list), c.records);
  }
}

TEST(GapCounterList, NamedStepsCopyClearAndPrint) {
  // Must exist before the first print. Its text accumulates, so the exact comparison below has to
  // come before the bad record adds its message.
  nettest::CapturedReporter capture;
  GapCounterList list(100);
  list.increment(Range(0, 50));
  list.addHigh(10, 20);
  list.addTop(30, 40);
  // Before this step the counts are 1, 1001, 1, 2000 and 1. Lowering by 1 gives 0, 1000, 0, 2000
  // and 0, as the top level ignores single steps.
  list.decrement(Range(0, 50));
  EXPECT_EQ(show(list), "[0,10)0 [10,20)1000 [20,30)0 [30,40)2000 [40,50)0");
  // The middle count drops from 1000 to 0 and now equals both neighbours, so three records join
  // into [0,30).
  list.removeHigh(10, 20);
  EXPECT_EQ(show(list), "[0,30)0 [30,40)2000 [40,50)0");
  list.removeTop(30, 40);
  EXPECT_EQ(show(list), "[0,50)0");

  GapCounterList copy(100);
  list.copyTo(copy);
  // Copying a list to itself must leave it as it was, which the comparison of list below checks.
  list.copyTo(list);
  EXPECT_EQ(show(copy), "[0,50)0");
  EXPECT_EQ(show(list), "[0,50)0");
  copy.print();
  EXPECT_EQ(capture.text(), "#   (start- end)   count\n(1) (0-50) 0\n");
  list.clear();
  EXPECT_EQ(show(list), "none");

  // The inverted bounds are reported but not corrected: start is still 20 afterwards.
  GapCounter bad(20, 10, 1);
  EXPECT_EQ(bad.start, 20u);
  EXPECT_NE(capture.text().find("Bad GapCounter"), std::string::npos);
}

}  // namespace
