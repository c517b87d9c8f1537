// Crumb bookkeeping: how a file's gaps become crumb ranges (files just below
// 4 GiB included, and the empty file), the preferred order, blocks handed out
// and given back, partner runs, weights with their floor and bad input,
// availability, the console dump, and random operations against a simple
// model of sources, outstanding blocks and received bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "core/meta/FileHash.h"
#include "core/util/BoolArray.h"
#include "download/DLProgress.h"
#include "download/GapList.h"
#include "tests/core/net/reporter_capture.h"

namespace {

using Ranges = std::vector<Range>;
// The value is an unsigned 32-bit 486400, so products in these tests must stay below 4294967296:
// 8830 * C is 4294912000 and fits, while 8831 * C would wrap round.
constexpr uint32_t C = CRUMB_SIZE;
constexpr uint32_t kHalf = CRUMB_SIZE / 2;
// Less than half a crumb, so a half of 243200 bytes gives one full block of 184320 and a rest of
// 58880.
constexpr uint32_t kBlock = 184320;
constexpr uint32_t kMaxSize = 4294967295u;

// Tests compare ranges as text, which makes the comparison depend on their order and lets a
// failure print both lists in full.
std::string show(const Ranges& ranges) {
  std::string text;
  for (const Range& r : ranges) text += "[" + std::to_string(r.start) + "," + std::to_string(r.end) + ")";
  return text.empty() ? "none" : text;
}

BoolArray bitsOf(uint32_t count, std::initializer_list<uint32_t> set) {
  BoolArray bits(count);
  for (uint32_t c : set) bits.set(c, true);
  return bits;
}

BoolArray allBits(uint32_t count) {
  BoolArray bits(count);
  for (uint32_t c = 0; c < count; ++c) bits.set(c, true);
  return bits;
}

// A download's gap list and its crumb bookkeeping.
struct Bookkeeping {
  // The list is declared before the bookkeeping that is given its address, so it is also destroyed
  // after it. A copy of this struct would leave its progress working with the gaps of the
  // original.
  GapList gaps;
  DLProgress progress;

  // The file as a new download: wholly missing.
  explicit Bookkeeping(uint32_t size) { start(size, size ? Ranges{Range(0, size)} : Ranges{}); }
  Bookkeeping(uint32_t size, const Ranges& missing) { start(size, missing); }

  // The gaps have to be in the list before init, which turns them into crumb ranges. Filling the
  // list afterwards changes what a release finds missing, but not the ranges already made.
  void start(uint32_t size, const Ranges& missing) {
    gaps.clear();
    for (const Range& g : missing) gaps.addLocked(new Range(g));
    progress.init(&gaps, size);
  }
  const Ranges& ranges(uint32_t c) const { return progress.crumb(c).ranges; }
  uint32_t count() const { return progress.crumbCount(); }
};

// ---------------------------------------------------------------- setting up

TEST(DLProgress, TheGapsBecomeCrumbRangesAndWhollyMissingCrumbsAreHalved) {
  struct Case {
    const char* name;
    uint32_t size;
    Ranges missing;  // none listed: the whole file
    uint32_t crumbs;
    uint32_t crumb;
    Ranges ranges;
    int32_t weight;
  };
  // The crumb count is the size divided by 486400, rounded up: 24989293 gives 51 full crumbs and a
  // 52nd that starts at 51 * 486400 = 24806400. At the largest size the last crumb starts at
  // 4294912000, and adding a full crumb to that would pass 32 bits, so its end has to come from
  // the file size.
  const Case cases[] = {
      {"first crumb of a 3-part file", 24989293, {}, 52, 0, {{0, kHalf}, {kHalf, C}}, 0},
      {"short last crumb is never split", 24989293, {}, 52, 51, {{24806400, 24989293}}, 0},
      {"one full crumb", C, {}, 1, 0, {{0, kHalf}, {kHalf, C}}, 0},
      {"a file shorter than a crumb", 23894, {}, 1, 0, {{0, 23894}}, 0},
      {"one byte past the last full crumb below 4 GiB", 4294912001u, {}, 8831, 8830, {{4294912000u, 4294912001u}}, 0},
      {"the largest file: last crumb ends at the size", kMaxSize, {}, 8831, 8830, {{4294912000u, kMaxSize}}, 0},
      {"the largest file: the crumb before is halved", kMaxSize, {}, 8831, 8829,
       {{4294425600u, 4294668800u}, {4294668800u, 4294912000u}}, 0},
      {"a crumb partly missing is not halved", 3 * C, {{C + 100, 2 * C + 50}, {10, 20}}, 3, 1, {{C + 100, 2 * C}}, 0},
      {"a gap reaching into the next crumb is clipped", 3 * C, {{C + 100, 2 * C + 50}, {10, 20}}, 3, 2,
       {{2 * C, 2 * C + 50}}, 0},
      {"a crumb without gaps is complete", 3 * C, {{C + 100, 2 * C + 50}}, 3, 0, {}, -1},
      {"ranges keep the gap list's order", C, {{300, 400}, {100, 200}}, 1, 0, {{300, 400}, {100, 200}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bookkeeping dl(c.size, c.missing.empty() ? Ranges{Range(0, c.size)} : c.missing);
    // A fatal check, because the lines after it index the crumb and would mean nothing with a
    // wrong count.
    ASSERT_EQ(dl.count(), c.crumbs);
    EXPECT_EQ(show(dl.ranges(c.crumb)), show(c.ranges));
    EXPECT_EQ(dl.progress.getWeight(c.crumb), c.weight);
  }
}

// With no crumbs the share of available ones would be 0 / 0; the rule tested here is that it
// counts as 1, or 100 percent, while there is still nothing to hand out.
TEST(DLProgress, AnEmptyFileHasNoCrumbsAndCountsAsFullyAvailable) {
  nettest::CapturedReporter reporter;
  Bookkeeping dl(0);
  EXPECT_EQ(dl.count(), 0u);
  EXPECT_TRUE(dl.progress.preferred().empty());
  EXPECT_TRUE(dl.progress.allAvailable());
  EXPECT_EQ(dl.progress.availability(), 1.0);
  EXPECT_EQ(dl.progress.availabilityPercent(), 100u);
  EXPECT_FALSE(dl.progress.needsCrumbs());
  BoolArray none;
  // Odd starting values, so that the checks below can tell that a refused request leaves both
  // outputs as they were.
  uint32_t start = 7, end = 9;
  EXPECT_FALSE(dl.progress.getNextBlock(&none, start, end, kBlock));
  EXPECT_FALSE(dl.progress.getPartnerRange(start, end));
  EXPECT_EQ(start, 7u);
  EXPECT_EQ(end, 9u);
  // None of these three calls has a crumb to act on. The release and the weight change must simply
  // return, and the checked crumb is reported with its index and the crumb count, both 0.
  dl.progress.releaseBlock(0, 100);
  dl.progress.changeWeight(&none, 1);
  dl.progress.gotCrumb(0);
  EXPECT_NE(reporter.text().find("ERROR: DLProgress::gotCrumb(0) 0\n"), std::string::npos);
}

// ---------------------------------------------------------------- the order

TEST(DLProgress, RarestCrumbsComeFirstAndCompleteOnesLast) {
  Bookkeeping dl(3 * C);
  BoolArray first = bitsOf(3, {0, 2}), zero = bitsOf(3, {0});
  dl.progress.changeWeight(&first, 1);
  dl.progress.changeWeight(&zero, 1);  // weights 2, 0, 1
  EXPECT_EQ(dl.progress.preferred(), (std::vector<uint32_t>{1, 2, 0}));
  // Crumb 1 was the rarest with weight 0 and now moves behind crumb 0 with weight 2. Its weight
  // reads -1, so a plain numeric comparison would put it first; complete crumbs need their own
  // rule in the ordering.
  dl.progress.gotCrumb(1);
  EXPECT_EQ(dl.progress.preferred(), (std::vector<uint32_t>{2, 0, 1}));
  EXPECT_GT(dl.progress.compareCrumbs(1, 0), 0);
  EXPECT_LT(dl.progress.compareCrumbs(2, 0), 0);

  // 9728030 is 20 full crumbs plus 30 bytes, hence 21 crumbs, the last of them very short.
  Bookkeeping big(9728030);
  ASSERT_EQ(big.count(), 21u);
  big.progress.gotCrumb(10);
  EXPECT_EQ(big.progress.preferred().back(), 10u);
  EXPECT_EQ(big.progress.getWeight(10), -1);
}

// The order is a snapshot: handing out a block lowers a crumb's bytes left at once, and
// compareCrumbs sees that, but preferred() changes only when a weight change sorts again.
TEST(DLProgress, EqualWeightsPutFewerBytesLeftFirstAsOfTheLastSort) {
  Bookkeeping dl(3 * C);
  std::vector<uint32_t> shuffled = dl.progress.preferred();
  BoolArray only2 = bitsOf(3, {2}), none(3);
  uint32_t s, e;
  // Takes 1000 bytes from crumb 2, leaving it 485400 against 486400 in the other two.
  ASSERT_TRUE(dl.progress.getNextBlock(&only2, s, e, 1000));
  dl.progress.changeWeight(&none, 1);  // no weight changed: no sort
  EXPECT_EQ(dl.progress.preferred(), shuffled) << "handing out does not re-sort";
  EXPECT_LT(dl.progress.compareCrumbs(2, 1), 0);
  BoolArray only0 = bitsOf(3, {0});
  dl.progress.changeWeight(&only0, 1);
  // Crumbs 2 and 1 share weight 0, so the 485400 bytes of crumb 2 put it before crumb 1; crumb 0
  // comes last with weight 1. The outcome no longer depends on the initial shuffle.
  EXPECT_EQ(dl.progress.preferred(), (std::vector<uint32_t>{2, 1, 0}));
  EXPECT_EQ(dl.progress.compareCrumbs(1, 1), 0);
}

// Equal crumbs keep their order through every sort, whether a change moves a
// few crumbs or half of them; the result is that of a stable sort.
TEST(DLProgress, SortingKeepsTheShuffledOrderOfEqualCrumbs) {
  // A fixed seed for the C library generator, set before the bookkeeping is built so that the
  // starting shuffle can be repeated.
  std::srand(7);
  Bookkeeping dl(8830 * C);  // every crumb full-size, so all start equal
  std::vector<uint32_t> shuffled = dl.progress.preferred();
  std::vector<uint32_t> sorted = shuffled;
  std::sort(sorted.begin(), sorted.end());
  // The sorted copy must be exactly 0, 1, 2 and so on, which proves that the shuffle neither lost
  // nor doubled a crumb.
  for (uint32_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);
  EXPECT_FALSE(std::is_sorted(shuffled.begin(), shuffled.end()));

  std::mt19937 random(3);
  // The shares are percentages of crumbs whose weight changes: a few, about half, and all of them,
  // where the order must not move at all.
  for (uint32_t share : {2u, 50u, 100u}) {
    SCOPED_TRACE(share);
    BoolArray bits(8830);
    for (uint32_t c = 0; c < 8830; ++c) bits.set(c, random() % 100 < share);
    // Taken from the current order and not from the first shuffle, since undoing the weights at
    // the end of a round does not bring the earlier order back.
    std::vector<uint32_t> expected = dl.progress.preferred();
    // All weights are 0 before the change and all crumbs have the same bytes left, so the bit
    // alone is the sort key: crumbs without it stay in front, in their old relative order.
    std::stable_sort(expected.begin(), expected.end(),
                     [&](uint32_t a, uint32_t b) { return (bits.get(a) ? 1 : 0) < (bits.get(b) ? 1 : 0); });
    dl.progress.changeWeight(&bits, 1);
    EXPECT_EQ(dl.progress.preferred(), expected);
    dl.progress.changeWeight(&bits, -1);
  }
}

// ---------------------------------------------------------------- blocks

TEST(DLProgress, BlocksComeFromTheFirstWantedCrumbAndNeverCrossItsEnd) {
  // An empty has list stands for every crumb only when blocks are expected. With no blocks
  // expected it means a source that has nothing.
  struct Case {
    const char* name;
    uint32_t size;
    std::vector<uint32_t> has;  // empty: every crumb
    uint32_t blockSize;
    Ranges blocks;  // in order, then nothing
  };
  // A block size of 0 asks for the whole first range. With 184320, the first half yields 0 to
  // 184320 and then only 184320 to 243200, because a block ends with its range instead of running
  // on into the second half.
  const Case cases[] = {
      {"a full crumb in blocks", C, {}, kBlock, {{0, kBlock}, {kBlock, kHalf}, {kHalf, kHalf + kBlock}, {kHalf + kBlock, C}}},
      {"whole ranges", C, {}, 0, {{0, kHalf}, {kHalf, C}}},
      {"a short file", 23894, {}, kBlock, {{0, 23894}}},
      {"only the crumbs the source has", 3 * C, {1}, 0, {{C, C + kHalf}, {C + kHalf, 2 * C}}},
      {"a source with nothing", 3 * C, {}, 0, {}},
      {"last crumb of the largest file", kMaxSize, {8830}, kBlock, {{4294912000u, kMaxSize}}},
      {"last crumb one byte long", 4294912001u, {8830}, 0, {{4294912000u, 4294912001u}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bookkeeping dl(c.size);
    BoolArray bits(dl.count());
    if (c.has.empty() && c.blocks.size()) bits = allBits(dl.count());
    for (uint32_t i : c.has) bits.set(i, true);
    // The limit of 10 on the collected blocks ends the loop even if a range were handed out
    // without being removed; the comparison then fails instead of hanging.
    Ranges got;
    uint32_t s, e;
    while (got.size() < 10 && dl.progress.getNextBlock(&bits, s, e, c.blockSize)) got.emplace_back(s, e);
    EXPECT_EQ(show(got), show(c.blocks));
  }
}

// A source's map must have exactly one bit for each crumb. A null, shorter or longer map is
// refused before anything is taken, so both the outputs and the two halves of crumb 0 stay in
// place.
TEST(DLProgress, AMapOfAnotherLengthOrACompleteCrumbGivesNoBlock) {
  Bookkeeping dl(2 * C);
  uint32_t s = 1, e = 2;
  BoolArray shorter = allBits(1), longer = allBits(3);
  EXPECT_FALSE(dl.progress.getNextBlock(nullptr, s, e, 0));
  EXPECT_FALSE(dl.progress.getNextBlock(&shorter, s, e, 0));
  EXPECT_FALSE(dl.progress.getNextBlock(&longer, s, e, 0));
  EXPECT_EQ(s, 1u);
  EXPECT_EQ(e, 2u);
  EXPECT_EQ(dl.ranges(0).size(), 2u);

  // The gap list still shows these bytes as missing, yet the crumb stops offering them: marking it
  // complete clears its ranges without regard to the gaps.
  dl.progress.gotCrumb(0);
  BoolArray zero = bitsOf(2, {0});
  EXPECT_FALSE(dl.progress.getNextBlock(&zero, s, e, 0));
  EXPECT_TRUE(dl.ranges(0).empty());
}

TEST(DLProgress, AReleasedBlockGivesBackWhatIsStillMissing) {
  struct Case {
    const char* name;
    Ranges arrived;
    Ranges after;
  };
  // Taking the block trims the first half to start at 184320. The release then appends whatever
  // the gap list still shows as missing, so returned pieces stand after the ranges that were never
  // taken. With 1000 to 2000 received, two pieces come back: 0 to 1000 and 2000 to 184320.
  const Case cases[] = {
      {"nothing arrived: back whole", {}, {{kBlock, kHalf}, {kHalf, C}, {0, kBlock}}},
      {"all arrived: nothing back", {{0, kBlock}}, {{kBlock, kHalf}, {kHalf, C}}},
      {"the middle arrived", {{1000, 2000}}, {{kBlock, kHalf}, {kHalf, C}, {0, 1000}, {2000, kBlock}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bookkeeping dl(C);
    BoolArray all = allBits(1);
    uint32_t s, e;
    ASSERT_TRUE(dl.progress.getNextBlock(&all, s, e, kBlock));
    // Arrival is recorded in the gap list alone; the crumb learns of it only through the release.
    for (const Range& r : c.arrived) dl.gaps.fill(r.start, r.end);
    dl.progress.releaseBlock(s, e);
    EXPECT_EQ(show(dl.ranges(0)), show(c.after));
    dl.progress.releaseBlock(s, e);  // a second release lists nothing twice
    EXPECT_EQ(show(dl.ranges(0)), show(c.after));
  }
}

TEST(DLProgress, AReleaseOverSeveralCrumbsOrPastTheEndStaysInsideEachCrumb) {
  Bookkeeping dl(3 * C);
  // These bytes were never handed out, so they are listed already. Each crumb first loses its
  // share of them and then gets it back at the end of its list, which is why the halves are cut
  // here but no byte appears twice.
  dl.progress.releaseBlock(C - 100, C + 100);
  EXPECT_EQ(show(dl.ranges(0)), show({{0, kHalf}, {kHalf, C - 100}, {C - 100, C}}));
  EXPECT_EQ(show(dl.ranges(1)), show({{C + 100, C + kHalf}, {C + kHalf, 2 * C}, {C, C + 100}}));
  dl.progress.releaseBlock(3 * C, 3 * C + 10);  // beyond the file
  dl.progress.releaseBlock(3 * C - 10, 4 * C);  // clipped to the last crumb
  dl.progress.releaseBlock(50, 10);             // inverted
  EXPECT_EQ(show(dl.ranges(2)), show({{2 * C, 2 * C + kHalf}, {2 * C + kHalf, 3 * C - 10}, {3 * C - 10, 3 * C}}));
  EXPECT_EQ(show(dl.ranges(0)), show({{0, kHalf}, {kHalf, C - 100}, {C - 100, C}}));

  // Only the last 10 bytes are missing, so releasing 20 gives back 10. The end is the highest
  // 32-bit value, where arithmetic on a full crumb's end would wrap.
  Bookkeeping last(kMaxSize, {{kMaxSize - 10, kMaxSize}});
  last.progress.releaseBlock(kMaxSize - 20, kMaxSize);
  EXPECT_EQ(show(last.ranges(8830)), show({{kMaxSize - 10, kMaxSize}}));
}

// Ranges are half-open, so removing 20 to 30 touches neither 10 to 20 nor 30 to 40. A cut in the
// middle keeps the left piece in its place and appends the right one, which means that a list
// sorted by start may not be sorted afterwards.
TEST(CrumbState, RemovingARangeTrimsSplitsAndDrops) {
  struct Case {
    const char* name;
    Ranges before;
    uint32_t a, b;
    Ranges after;
  };
  const Case cases[] = {
      {"untouched", {{10, 20}, {30, 40}}, 20, 30, {{10, 20}, {30, 40}}},
      {"trims a start", {{10, 20}, {30, 40}}, 25, 35, {{10, 20}, {35, 40}}},
      {"trims an end", {{10, 20}, {30, 40}}, 15, 25, {{10, 15}, {30, 40}}},
      {"drops a range inside", {{10, 20}, {30, 40}}, 5, 20, {{30, 40}}},
      {"over both", {{10, 20}, {30, 40}}, 15, 35, {{10, 15}, {35, 40}}},
      {"splits: the right piece goes last", {{10, 20}, {30, 40}}, 12, 14, {{10, 12}, {30, 40}, {14, 20}}},
      {"everything", {{10, 20}, {30, 40}}, 0, 100, {}},
      {"empty range", {{10, 20}}, 15, 15, {{10, 20}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CrumbState crumb;
    crumb.ranges = c.before;
    crumb.removeRange(c.a, c.b);
    EXPECT_EQ(show(crumb.ranges), show(c.after));
    // missingBytes has to follow the ranges: after the split case it is 2 + 10 + 6 = 18.
    uint32_t sum = 0;
    for (const Range& r : c.after) sum += r.length();
    EXPECT_EQ(crumb.missingBytes(), sum);
  }
}

// ---------------------------------------------------------------- partner runs

TEST(DLProgress, PartnerRunsCoverOnePartEach) {
  std::srand(11);
  // Two full parts of 9728000 bytes and a third of 5533293.
  Bookkeeping dl(24989293);
  Ranges runs;
  uint32_t s, e;
  while (runs.size() < 5 && dl.progress.getPartnerRange(s, e)) runs.emplace_back(s, e);
  // Which part is served first depends on the shuffled crumb order, so the runs are sorted by
  // start before they are compared.
  std::sort(runs.begin(), runs.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
  EXPECT_EQ(show(runs), show({{0, PART_SIZE}, {PART_SIZE, 2 * PART_SIZE}, {2 * PART_SIZE, 24989293}}));
  EXPECT_FALSE(dl.progress.needsCrumbs());

  // Part 441 starts at 4290048000, and a full part from there would end beyond 32 bits; the run
  // has to stop at the file size.
  Bookkeeping last(kMaxSize, {{441 * PART_SIZE, kMaxSize}});
  ASSERT_TRUE(last.progress.getPartnerRange(s, e));
  EXPECT_EQ(show({{s, e}}), show({{441 * PART_SIZE, kMaxSize}}));
}

TEST(DLProgress, APartnerRunStopsAtACrumbWithNothingLeft) {
  Bookkeeping dl(PART_SIZE);
  BoolArray five = bitsOf(20, {5});
  uint32_t s, e;
  // Two requests are needed to empty crumb 5, one for each of its halves. Its bytes are still
  // missing from the file, but with nothing left to hand out it divides the part into two runs,
  // crumbs 0 to 4 and 6 to 19.
  ASSERT_TRUE(dl.progress.getNextBlock(&five, s, e, 0));
  ASSERT_TRUE(dl.progress.getNextBlock(&five, s, e, 0));
  ASSERT_TRUE(dl.progress.getPartnerRange(s, e));
  EXPECT_EQ(show({{s, e}}), show({{0, 5 * C}}));
  ASSERT_TRUE(dl.progress.getPartnerRange(s, e));
  EXPECT_EQ(show({{s, e}}), show({{6 * C, PART_SIZE}}));
  EXPECT_FALSE(dl.progress.getPartnerRange(s, e));
}

// Ranges out of list order (a released block goes to the end) are all taken
// into the run: none is dropped from the bookkeeping while outside the run.
TEST(DLProgress, APartnerRunHoldsEveryRangeItTakes) {
  Bookkeeping dl(C + 1000);
  BoolArray all = allBits(2);
  uint32_t s, e;
  // No weight has changed yet, so this order comes from init, which must sort after its shuffle to
  // have the 1000-byte crumb in front.
  std::vector<uint32_t> order = dl.progress.preferred();
  ASSERT_EQ(order.front(), 1u) << "the short crumb has fewer bytes left";
  ASSERT_TRUE(dl.progress.getNextBlock(&all, s, e, 0));  // crumb 1 whole
  ASSERT_TRUE(dl.progress.getNextBlock(&all, s, e, kBlock));
  ASSERT_EQ(show({{s, e}}), show({{0, kBlock}}));
  // Puts the lowest range at the end of the list. A run built by joining neighbours in list order
  // would start at 184320 and miss it; the expected run reaches from the lowest start to the
  // highest end, 0 to 486400.
  dl.progress.releaseBlock(s, e);
  ASSERT_EQ(show(dl.ranges(0)), show({{kBlock, kHalf}, {kHalf, C}, {0, kBlock}}));
  ASSERT_TRUE(dl.progress.getPartnerRange(s, e));
  EXPECT_EQ(show({{s, e}}), show({{0, C}}));
  EXPECT_FALSE(dl.progress.needsCrumbs());
  EXPECT_FALSE(dl.progress.getPartnerRange(s, e));
}

TEST(DLProgress, AFileWithoutPartsHasNoPartnerRun) {
  Bookkeeping dl(0);
  uint32_t s = 3, e = 4;
  EXPECT_FALSE(dl.progress.getPartnerRange(s, e));
  DLProgress fresh;  // never initialised
  EXPECT_FALSE(fresh.getPartnerRange(s, e));
  EXPECT_EQ(s, 3u);
}

// ---------------------------------------------------------------- weights

TEST(DLProgress, WeightsStopAtZeroAndReportTheOperation) {
  nettest::CapturedReporter reporter;
  Bookkeeping dl(2 * C);
  BoolArray zero = bitsOf(2, {0}), all = allBits(2), none(2);
  // Weight 0 minus 1 would be -1, the value that marks a complete crumb, so the result is held at
  // 0 and the call is reported.
  dl.progress.changeWeight(&zero, -1);
  EXPECT_EQ(dl.progress.getWeight(0), 0);
  EXPECT_EQ(reporter.text(), "DLProgress::changeWeight\n");
  // Moves a source from holding both crumbs to holding none. Both weights would fall below 0, yet
  // the report gains just one line, so it is made once for the call and not for each crumb.
  dl.progress.changeCrumbs(&all, &none, 1);
  EXPECT_EQ(dl.progress.getWeight(1), 0);
  EXPECT_EQ(reporter.text(), "DLProgress::changeWeight\nDLProgress::changeCrumbs\n");
}

TEST(DLProgress, MapsOfAnotherLengthChangeNoWeight) {
  Bookkeeping dl(3 * C);
  BoolArray two = allBits(2), four = allBits(4), three = allBits(3), none(3);
  // Every call in this group has a null map or one whose length is not 3. For the calls with two
  // maps, one bad map is enough to leave all weights alone.
  dl.progress.changeWeight(&two, 5);
  dl.progress.changeWeight(&four, 5);
  dl.progress.changeWeight(nullptr, 5);
  dl.progress.changeCrumbs(&none, &four, 5);
  dl.progress.changeCrumbs(&two, &three, 5);
  dl.progress.changeCrumbs(nullptr, &three, 5);
  for (uint32_t c = 0; c < 3; ++c) EXPECT_EQ(dl.progress.getWeight(c), 0);

  BoolArray spare(3);
  // Three crumbs use three bits of a byte, leaving five that belong to no crumb; they must not be
  // counted as crumbs or stop the map from being accepted.
  spare.fill(true);  // the spare bits of the last byte are set too
  dl.progress.changeCrumbs(&none, &spare, 2);
  for (uint32_t c = 0; c < 3; ++c) EXPECT_EQ(dl.progress.getWeight(c), 2);
  EXPECT_TRUE(dl.progress.allAvailable());
}

TEST(DLProgress, CheckedCrumbsAndBadIndexes) {
  nettest::CapturedReporter reporter;
  Bookkeeping dl(2 * C);
  BoolArray all = allBits(2);
  dl.progress.changeWeight(&all, 1);
  dl.progress.changeWeight(&all, 10);
  uint32_t s, e;
  ASSERT_TRUE(dl.progress.getNextBlock(&all, s, e, kBlock));
  // Either crumb may come first because both are equal, so its index is worked out from the
  // block's start.
  uint32_t taken = s / C;

  dl.progress.gotCrumb(taken);
  EXPECT_EQ(dl.progress.getWeight(taken), -1);
  EXPECT_TRUE(dl.ranges(taken).empty()) << "a verified crumb has nothing to hand out";
  EXPECT_EQ(dl.progress.preferred().back(), taken);

  // A crumb that fails again is wholly missing and still held by its sources.
  dl.progress.crumbFailed(taken);
  // The sum of 1 and 10 survived while the weight read -1: being complete hides the weight of the
  // sources and does not erase it.
  EXPECT_EQ(dl.progress.getWeight(taken), 11);
  // One undivided range, unlike the two halves that init makes of a wholly missing crumb.
  EXPECT_EQ(show(dl.ranges(taken)), show({{taken * C, taken * C + C}}));

  std::vector<uint32_t> before = dl.progress.preferred();
  dl.progress.gotCrumb(2);
  dl.progress.crumbFailed(7);
  EXPECT_EQ(reporter.text(), "ERROR: DLProgress::gotCrumb(2) 2\nERROR: DLProgress::gotCrumb(7) 2\n");
  EXPECT_EQ(dl.progress.preferred(), before);
  EXPECT_EQ(dl.progress.getWeight(2), 0);
}

// ---------------------------------------------------------------- availability

TEST(DLProgress, AvailabilityReaches100OnlyWhenEveryCrumbIsCompleteOrHeld) {
  struct Case {
    const char* name;
    uint32_t size;
    uint32_t held;      // crumbs 0 .. held-1 get a source
    uint32_t complete;  // then the next ones are verified
    uint32_t percent;
    bool all;
  };
  // Percentages are cut, not rounded: 2 of 3 crumbs give 66, and 8830 of 8831 give 99 although the
  // exact value is above 99.98. So 100 is never shown while a crumb is unavailable.
  const Case cases[] = {
      {"nothing held", 3 * C, 0, 0, 0, false},
      {"one held, one complete", 3 * C, 1, 1, 66, false},
      {"all but one of 8,831", kMaxSize, 8830, 0, 99, false},
      {"all held but the last, which is complete", kMaxSize, 8830, 1, 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bookkeeping dl(c.size);
    BoolArray bits(dl.count());
    for (uint32_t i = 0; i < c.held; ++i) bits.set(i, true);
    dl.progress.changeWeight(&bits, 1);
    for (uint32_t i = c.held; i < c.held + c.complete; ++i) dl.progress.gotCrumb(i);
    EXPECT_EQ(dl.progress.availabilityPercent(), c.percent);
    EXPECT_EQ(dl.progress.allAvailable(), c.all);
    EXPECT_DOUBLE_EQ(dl.progress.availability(), double(c.held + c.complete) / dl.count());
  }
}

TEST(DLProgress, PrintListsEveryCrumbThenThePreferredOrder) {
  nettest::CapturedReporter reporter;
  Bookkeeping dl(C + 10);
  BoolArray first = bitsOf(2, {0});
  dl.progress.changeWeight(&first, 1);
  dl.progress.print();
  // The first list goes by crumb index and shows weight and ranges. The second goes by position
  // and shows crumb, weight and ranges; crumb 1 leads it because its weight is 0. The second
  // number of each range is its exclusive end.
  EXPECT_EQ(reporter.text(),
            "Progress Array:\n"
            "0) 1 (0-243200) (243200-486400)\n"
            "1) 0 (486400-486410)\n"
            "Preferred Array:\n"
            "0) 1 : 0 (486400-486410)\n"
            "1) 0 : 1 (0-243200) (243200-486400)\n");
}

// ---------------------------------------------------------------- random operations

// Sources join, change their maps and leave; blocks and partner runs are
// handed out, partly received and given back; crumbs pass and fail their
// checks. After each step the bookkeeping must agree with the model: weights
// are the sum of the sources holding each crumb, the order is sorted, ranges
// lie inside their crumbs without overlapping one another or any block held
// only by its source, and every missing byte of an unverified crumb is either
// in a range or in some outstanding block.
class RandomOperations {
 public:
  // Members are initialised in the order they are declared, so dl must stay ahead of n, which
  // reads its crumb count, and n ahead of held and done, which are sized by it.
  RandomOperations(uint32_t size, uint32_t seed) : dl(size), size(size), n(dl.count()), random(seed), held(n, 0), done(n, false) {
    std::srand(seed);
  }

  void run(int steps) {
    for (int step = 0; step < steps; ++step) {
      SCOPED_TRACE(step);
      bool sorted = apply(random() % 10);
      check(sorted);
      // The ASSERT macros leave only the function they stand in, so the loop has to look for
      // failures itself. The flags cover the whole test: after a failure in one size, later sizes
      // stop after their first step.
      if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) return;
    }
  }

 private:
  // A block handed out and not yet given back. Receiving bytes does not remove it; only giving it
  // back or the departure of its source does.
  struct Block {
    Range range;
    // No other outstanding block has overlapped it (a partner run may cover
    // bytes handed out already): no range may overlap it either.
    bool exclusive;
  };
  // The map and weight must match what the bookkeeping was last told for this source, since
  // leaving subtracts exactly these values.
  struct Source {
    BoolArray map;
    int32_t weight;
    std::vector<Block> blocks;
  };

  Bookkeeping dl;
  uint32_t size;
  uint32_t n;
  std::mt19937 random;
  std::vector<Source> sources;
  // Kept apart from the sources because partner runs belong to none of them and stay outstanding
  // when a source leaves.
  std::vector<Block> partnerBlocks;
  // The summed weights of the sources holding each crumb, kept up to date for complete crumbs too,
  // so that a failed check can be compared with the right weight.
  std::vector<int64_t> held;
  std::vector<bool> done;

  uint32_t below(uint32_t k) { return k ? random() % k : 0; }

  BoolArray randomMap() {
    BoolArray map(n);
    // The share runs from 0 to 100 inclusive, so wholly empty and completely full maps both occur.
    uint32_t share = below(101);
    for (uint32_t c = 0; c < n; ++c) map.set(c, below(100) < share);
    return map;
  }

  void count(const BoolArray& map, int64_t delta) {
    for (uint32_t c = 0; c < n; ++c)
      if (map.get(c)) held[c] += delta;
  }

  // Applies one operation; true when it changed a weight or a crumb's check,
  // which re-sorts the order.
  bool apply(uint32_t op) {
    // Two of the ten values take blocks. Operations that need a source add one when there is none,
    // so the run cannot stall at the start.
    switch (op) {
      case 0: return join();
      case 1: return sources.empty() ? join() : leave(below(uint32_t(sources.size())));
      case 2: return sources.empty() ? join() : changeMap(sources[below(uint32_t(sources.size()))]);
      case 3:
      case 4: takeBlock(); return false;
      case 5: takePartnerRun(); return false;
      case 6: receive(); return false;
      case 7: giveBack(); return false;
      case 8: return verify();
      default: return failCheck();
    }
  }

  bool join() {
    Source s{randomMap(), below(2) ? 10 : 1, {}};
    BoolArray none(n);
    dl.progress.changeCrumbs(&none, &s.map, s.weight);
    count(s.map, s.weight);
    // An empty map changes no weight and therefore causes no sort; claiming one would make check
    // demand an order that nobody established.
    bool sorts = !s.map.allEqual(false);
    sources.push_back(std::move(s));
    return sorts;
  }

  bool leave(uint32_t i) {
    Source& s = sources[i];
    // Blocks go back before the weights change. A release alters the bytes left without sorting,
    // so doing it afterwards could leave the order stale just when this method reports it as
    // sorted.
    for (const Block& b : s.blocks) dl.progress.releaseBlock(b.range.start, b.range.end);
    // Two equal ways to remove a source, by a negative weight or by a change to an empty map;
    // choosing at random tests both against the same model.
    if (below(2)) {
      dl.progress.changeWeight(&s.map, -s.weight);
    } else {
      BoolArray none(n);
      dl.progress.changeCrumbs(&s.map, &none, s.weight);
    }
    count(s.map, -s.weight);
    // Has to be read before the erase, which ends the life of the source that s refers to.
    bool sorts = !s.map.allEqual(false);
    sources.erase(sources.begin() + i);
    return sorts;
  }

  bool changeMap(Source& s) {
    BoolArray next = randomMap();
    dl.progress.changeCrumbs(&s.map, &next, s.weight);
    count(s.map, -s.weight);
    count(next, s.weight);
    bool sorts = false;
    // One differing bit is enough for a weight change. The comparison comes before the source
    // takes over the new map.
    for (uint32_t c = 0; c < n; ++c) sorts |= s.map.get(c) != next.get(c);
    s.map = next;
    return sorts;
  }

  // The first crumb in preferred order that the map has and that has a range.
  int64_t firstWanted(const BoolArray& map) const {
    for (uint32_t c : dl.progress.preferred()) {
      // Complete crumbs stand at the end of the order, so the first one met ends the search.
      if (done[c]) return -1;
      if (map.get(c) && !dl.ranges(c).empty()) return c;
    }
    return -1;
  }

  void takeBlock() {
    if (sources.empty()) return;
    Source& s = sources[below(uint32_t(sources.size()))];
    // Whole range, normal block, or an odd size from 1 to 5000 that leaves ranges with uneven
    // borders.
    const uint32_t sizes[] = {0, kBlock, 1 + below(5000)};
    uint32_t size = sizes[below(3)];
    int64_t wanted = firstWanted(s.map);
    // A copy made before the request, because getNextBlock removes those bytes from the crumb and
    // the expected result could not be worked out afterwards.
    Range first = wanted >= 0 ? dl.ranges(uint32_t(wanted)).front() : Range();
    uint32_t start = 0, end = 0;
    bool got = dl.progress.getNextBlock(&s.map, start, end, size);
    ASSERT_EQ(got, wanted >= 0);
    if (!got) return;
    ASSERT_EQ(start, first.start);
    ASSERT_EQ(end, size == 0 ? first.end : std::min(first.end, first.start + size));
    s.blocks.push_back(enter(Range(start, end)));
  }

  void takePartnerRun() {
    uint32_t start = 0, end = 0;
    if (!dl.progress.getPartnerRange(start, end)) {
      // A refusal is right only when no crumb has a range left.
      EXPECT_FALSE(dl.progress.needsCrumbs());
      return;
    }
    ASSERT_LT(start, end);
    // The end is exclusive, so the last byte decides: a run from 0 to 9728000 lies in part 0,
    // while dividing the end itself would give part 1.
    ASSERT_EQ(start / PART_SIZE, (end - 1) / PART_SIZE) << "a run stays in one part";
    partnerBlocks.push_back(enter(Range(start, end)));
  }

  // A new outstanding block: it and the blocks it overlaps are not exclusive.
  Block enter(const Range& range) {
    // Runs before the new block is stored, so it is not compared with itself. A block that has
    // lost its exclusive flag does not regain it, even if the other one is given back, because its
    // bytes may have been listed again meanwhile.
    Block block{range, true};
    auto mark = [&](std::vector<Block>& blocks) {
      for (Block& b : blocks)
        if (b.range.overlaps(range)) b.exclusive = block.exclusive = false;
    };
    for (Source& s : sources) mark(s.blocks);
    mark(partnerBlocks);
    return block;
  }

  // Picks an outstanding block: a source's or a partner's.
  std::vector<Block>* anyBlocks() {
    if (!partnerBlocks.empty() && below(4) == 0) return &partnerBlocks;
    if (sources.empty()) return nullptr;
    Source& s = sources[below(uint32_t(sources.size()))];
    // Null tells the caller to skip this step; it happens whenever the chosen source has no block,
    // even if others do.
    return s.blocks.empty() ? nullptr : &s.blocks;
  }

  void receive() {
    std::vector<Block>* blocks = anyBlocks();
    if (!blocks) return;
    const Range& r = (*blocks)[below(uint32_t(blocks->size()))].range;
    uint32_t a = r.start + below(r.length());
    // Gives a non-empty piece inside the block. For 100 to 200 with a = 150, the draw is 0 to 49
    // and b lies between 151 and 200.
    uint32_t b = a + 1 + below(r.end - a);
    dl.gaps.fill(a, b);
  }

  void giveBack() {
    std::vector<Block>* blocks = anyBlocks();
    if (!blocks) return;
    uint32_t i = below(uint32_t(blocks->size()));
    dl.progress.releaseBlock((*blocks)[i].range.start, (*blocks)[i].range.end);
    blocks->erase(blocks->begin() + i);
  }

  // A crumb with every byte received passes its check.
  bool verify() {
    uint32_t c = below(n);
    Range crumb = crumbOf(c);
    // A second pass is skipped, and so is a crumb with any gap. Outstanding blocks do not matter
    // here: their bytes may all have arrived.
    if (done[c] || dl.gaps.overlaps(crumb.start, crumb.end)) return false;
    dl.progress.gotCrumb(c);
    done[c] = true;
    return true;
  }

  // A crumb that no outstanding block touches fails its check (a verified
  // one, as when its part fails) and becomes wholly missing.
  bool failCheck() {
    uint32_t c = below(n);
    Range crumb = crumbOf(c);
    // An unverified crumb can be checked only once all its bytes are in.
    if (!done[c] && dl.gaps.overlaps(crumb.start, crumb.end)) return false;
    // A failed crumb lists all its bytes again, which would overlap a block still outstanding
    // there and break the rule tested in check.
    for (const Range& b : outstanding())
      if (b.overlaps(crumb)) return false;
    // The gap list and the crumb must both become wholly missing. Without the gap, a block taken
    // from the crumb and released later would find nothing missing and give nothing back.
    dl.gaps.addGap(crumb.start, crumb.end);
    dl.progress.crumbFailed(c);
    done[c] = false;
    return true;
  }

  Range crumbOf(uint32_t c) const {
    // Computed in 64 bits, since the end of the last crumb can pass 32 bits before it is cut to
    // the file size.
    uint64_t start = uint64_t(c) * C;
    return Range(uint32_t(start), uint32_t(std::min<uint64_t>(start + C, size)));
  }

  std::vector<Range> outstanding(bool exclusiveOnly = false) const {
    std::vector<Range> all;
    auto add = [&](const std::vector<Block>& blocks) {
      for (const Block& b : blocks)
        if (!exclusiveOnly || b.exclusive) all.push_back(b.range);
    };
    for (const Source& s : sources) add(s.blocks);
    add(partnerBlocks);
    return all;
  }

  // Whether [a, b) lies inside the union of the intervals.
  static bool covered(uint32_t a, uint32_t b, std::vector<Range> cover) {
    std::sort(cover.begin(), cover.end(), [](const Range& x, const Range& y) { return x.start < y.start; });
    // Marks the first byte not yet covered while the intervals are walked by start. For 0 to 10,
    // the pieces 0 to 4 and 3 to 10 move it to 4 and then 10; with 5 to 10 instead, the walk stops
    // at the hole and the answer is false.
    uint32_t at = a;
    for (const Range& r : cover) {
      if (r.start > at) break;
      at = std::max(at, r.end);
      if (at >= b) return true;
    }
    return at >= b;
  }

  void check(bool sorted) {
    const DLProgress& p = dl.progress;
    std::vector<uint32_t> order = p.preferred();
    std::sort(order.begin(), order.end());
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(order[i], i) << "the order is a permutation";
    const std::vector<uint32_t>& pref = p.preferred();
    // Written as i + 1 < n because n - 1 would wrap to a huge number for a file without crumbs.
    for (uint32_t i = 0; i + 1 < n; ++i) {
      int32_t w1 = p.getWeight(pref[i]), w2 = p.getWeight(pref[i + 1]);
      ASSERT_TRUE(w2 == -1 || (w1 != -1 && w1 <= w2)) << "sorted by weight, complete crumbs last";
      // The full comparison includes the bytes left, which blocks change without a sort, so it
      // holds only right after one. The order by weight is demanded after every step.
      if (sorted) {
        ASSERT_LE(p.compareCrumbs(pref[i], pref[i + 1]), 0);
      }
    }
    std::vector<Range> exclusive = outstanding(true), all = outstanding();
    bool everyAvailable = true;
    uint32_t available = 0;
    bool needs = false;
    for (uint32_t c = 0; c < n; ++c) {
      SCOPED_TRACE(c);
      ASSERT_EQ(p.getWeight(c), done[c] ? -1 : int32_t(held[c]));
      ASSERT_EQ(p.crumb(c).held, int32_t(held[c]));
      everyAvailable &= done[c] || held[c] > 0;
      available += (done[c] || held[c] > 0) ? 1 : 0;
      Range crumb = crumbOf(c);
      const Ranges& ranges = dl.ranges(c);
      if (done[c]) {
        ASSERT_TRUE(ranges.empty());
        // For a complete crumb the remaining checks do not apply: it offers nothing.
        continue;
      }
      needs |= !ranges.empty();
      for (size_t i = 0; i < ranges.size(); ++i) {
        const Range& r = ranges[i];
        ASSERT_LT(r.start, r.end);
        ASSERT_GE(r.start, crumb.start);
        ASSERT_LE(r.end, crumb.end);
        for (size_t j = i + 1; j < ranges.size(); ++j) ASSERT_FALSE(r.overlaps(ranges[j])) << show(ranges);
        for (const Range& b : exclusive) ASSERT_FALSE(r.overlaps(b)) << show(ranges) << " vs " << show({b});
      }
      // Joins the crumb's ranges with all outstanding blocks, exclusive or not. A missing byte
      // outside this union would never be requested again. The reverse is not demanded: a range or
      // block may hold bytes that have already arrived.
      std::vector<Range> cover = all;
      cover.insert(cover.end(), ranges.begin(), ranges.end());
      for (const Range& gap : dl.gaps.gapsIn(crumb.start, crumb.end))
        ASSERT_TRUE(covered(gap.start, gap.end, cover)) << "missing bytes lost: " << show({gap});
    }
    ASSERT_EQ(p.needsCrumbs(), needs);
    ASSERT_EQ(p.allAvailable(), everyAvailable);
    ASSERT_EQ(p.availabilityPercent(), n ? uint64_t(available) * 100 / n : 100);
  }
};

TEST(DLProgress, RandomOperationsKeepTheBookkeepingSound) {
  nettest::CapturedReporter reporter;  // nothing may floor
  struct Case {
    uint32_t size;
    uint32_t seed;
  };
  // The sizes give three parts with a short last crumb, five crumbs with a last one of 17 bytes,
  // exactly one part of 20 crumbs, and two parts followed by a third of 5 bytes.
  for (const Case& c : {Case{24989293, 1}, Case{4 * C + 17, 2}, Case{PART_SIZE, 3}, Case{2 * PART_SIZE + 5, 4}}) {
    SCOPED_TRACE(c.size);
    RandomOperations ops(c.size, c.seed);
    ops.run(3000);
  }
  EXPECT_EQ(reporter.text(), "");
}

}  // namespace
