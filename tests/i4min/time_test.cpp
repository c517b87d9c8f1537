// Time stamps and their millisecond arithmetic.
#include "i4min/time/time.h"

#include <gtest/gtest.h>

#include <ctime>
#include <vector>

namespace {

// The result is a minus b, rounded toward zero: 0 s and -1999 microseconds give -1, where rounding
// down would give -2. Seconds and microseconds are converted separately, so 100.000000 minus
// 99.999999 is 1000 + (-999) = 1, although the real gap is one microsecond.
TEST(TimeStamp, MilliDiffTruncatesTowardZeroIn64Bits) {
  struct Case {
    i4_time_stamp a;
    i4_time_stamp b;
    int64_t ms;
  };
  for (const Case& c : std::vector<Case>{
           {{101, 500000}, {100, 0}, 1500},
           {{100, 0}, {101, 500000}, -1500},
           {{100, 999}, {100, 0}, 0},  // below a millisecond
           {{100, 0}, {100, 1999}, -1},
           {{100, 1999}, {100, 0}, 1},
           {{100, 0}, {99, 999999}, 1},  // seconds and microseconds are taken apart
           // Seconds beyond the signed 32-bit range and a span longer than
           // 2^31 milliseconds keep their exact difference.
           {{2147483648LL, 0}, {2147483646LL, 0}, 2000},
           {{5000000, 0}, {0, 0}, 5000000000LL},
       }) {
    // The failure text prints microseconds without zero padding, so 100.999 means 999
    // microseconds, not 999 milliseconds.
    EXPECT_EQ(i4_time_stamp::milli_diff(c.a, c.b), c.ms)
        << c.a.seconds << "." << c.a.microseconds << " - " << c.b.seconds << "." << c.b.microseconds;
  }
}

TEST(TimeStamp, AddMilliCarriesAndBorrows) {
  struct Case {
    i4_time_stamp start;
    int64_t ms;
    int64_t seconds;
    int32_t microseconds;
  };
  // Microseconds must end up within 0 to 999999 even for negative steps: 100 s 500 us minus 1 ms
  // is -500 us, which borrows a second and becomes 99 s 999500 us.
  for (const Case& c : std::vector<Case>{
           {{100, 0}, -1, 99, 999000},
           {{100, 0}, 1000, 101, 0},
           {{100, 999500}, 1, 101, 500},
           {{100, 500}, -1, 99, 999500},
           {{100, 250000}, -2750, 97, 500000},
           {{100, 250000}, 12750, 113, 0},
           {{100, 0}, 0, 100, 0},
       }) {
    i4_time_stamp t = c.start;
    t.add_milli(c.ms);
    EXPECT_EQ(t.seconds, c.seconds) << c.start.seconds << "." << c.start.microseconds << " + " << c.ms;
    EXPECT_EQ(t.microseconds, c.microseconds) << c.start.seconds << "." << c.start.microseconds << " + " << c.ms;
  }
}

TEST(TimeStamp, SetMilliAndOrder) {
  i4_time_stamp t(0, 0);
  t.set_milli(12345);
  EXPECT_EQ(t.seconds, 12);
  EXPECT_EQ(t.microseconds, 345000);

  // The earlier stamp has the larger microseconds, so an order that ignored seconds would fail
  // here.
  i4_time_stamp early(10, 999999);
  i4_time_stamp late(11, 0);
  i4_time_stamp same(11, 0);
  EXPECT_TRUE(early < late);
  EXPECT_TRUE(late > early);
  EXPECT_TRUE(late <= same && late >= same);
  EXPECT_FALSE(late < same || late > same);
  EXPECT_FALSE(late <= early);
  EXPECT_TRUE(i4_time_stamp(10, 5) < i4_time_stamp(10, 6));
}

TEST(TimeStamp, ConstructionTakesTheWallClock) {
  // Whole-second readings on either side bracket the stamp, which holds only while the system
  // clock isn't set back.
  time_t before = time(nullptr);
  i4_time_stamp now;
  time_t after = time(nullptr);
  EXPECT_GE(now.seconds, before);
  EXPECT_LE(now.seconds, after);
  EXPECT_GE(now.microseconds, 0);
  EXPECT_LT(now.microseconds, 1000000);
  i4_time_stamp later;
  // Zero is allowed because both stamps can fall within the same millisecond.
  EXPECT_GE(i4_time_stamp::milli_diff(later, now), 0);
}

}  // namespace
