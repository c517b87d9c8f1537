// Gap lists: random operations against a bitmap of missing bytes (gaps stay
// disjoint, non-empty and apart), the list order that fill and reopening
// produce, empty and inverted ranges, offsets near 4 GiB, the stream form
// with short and lying input, the console dump, and two threads on one list.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/util/LL.h"
#include "download/GapList.h"
#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"
#include "tests/core/net/reporter_capture.h"
#include "tests/support/test_support.h"

namespace {

using Gaps = std::vector<Range>;

// Keeps list order, so two equal strings mean the same gaps in the same order. An empty list reads
// "none".
std::string show(const Gaps& gaps) {
  std::string text;
  for (const Range& g : gaps) text += "[" + std::to_string(g.start) + "," + std::to_string(g.end) + ")";
  return text.empty() ? "none" : text;
}

// A list holding exactly these gaps, in this order.
void seed(GapList& list, const Gaps& gaps) {
  list.clear();
  // The list takes the new Range, and the test does not delete it. A refused gap, such as an empty
  // one, ends seed at once, but the calling test runs on with the gaps added so far.
  for (const Range& g : gaps) ASSERT_TRUE(list.addLocked(new Range(g)));
}

// The simple twin: one flag per byte of [0, kSpan), true while missing.
constexpr uint32_t kSpan = 160;
using Model = std::vector<bool>;

// The range is half-open and cut at the model's size. An empty or inverted range changes nothing,
// because the loop does not start.
void setModel(Model& m, uint32_t s, uint32_t e, bool missing) {
  for (uint32_t i = s; i < e && i < m.size(); ++i) m[i] = missing;
}

// Walks the bytes upwards, so the gaps come out sorted and apart, whatever order the list under
// test uses. Missing bytes 3, 4 and 7 give [3,5) and [7,8).
Gaps modelGapsIn(const Model& m, uint32_t s, uint32_t e) {
  Gaps out;
  for (uint32_t i = s; i < e && i < m.size(); ++i) {
    if (!m[i]) continue;
    // The last gap grows while its end is the current byte. After byte 3 it ends at 4, so byte 4
    // extends it to 5, and byte 7 then opens a new one.
    if (!out.empty() && out.back().end == i) {
      ++out.back().end;
    } else {
      out.emplace_back(i, i + 1);
    }
  }
  return out;
}

// Gaps are non-empty, pairwise apart (neither overlapping nor touching) and
// together hold exactly the model's missing bytes.
void expectMatches(const GapList& list, const Model& m) {
  Gaps gaps = list.snapshot();
  Model seen(kSpan, false);
  for (size_t i = 0; i < gaps.size(); ++i) {
    ASSERT_LT(gaps[i].start, gaps[i].end) << show(gaps);
    // Needed because setModel cuts silently at the model's size: a gap running past it would
    // otherwise look correct in the bitmap.
    ASSERT_LE(gaps[i].end, kSpan) << show(gaps);
    // The list is not sorted, so comparing neighbours is not enough. Each pair is checked, and
    // touching is checked in both directions.
    for (size_t j = i + 1; j < gaps.size(); ++j) {
      ASSERT_FALSE(gaps[i].overlaps(gaps[j])) << show(gaps);
      // Touching gaps such as [0,10) and [10,20) share no byte, so overlaps does not catch them.
      ASSERT_NE(gaps[i].end, gaps[j].start) << show(gaps);
      ASSERT_NE(gaps[j].end, gaps[i].start) << show(gaps);
    }
    setModel(seen, gaps[i].start, gaps[i].end, true);
  }
  ASSERT_EQ(seen, m) << show(gaps);
  ASSERT_EQ(list.isEmpty(), gaps.empty());
}

// gapsIn clips the gaps to the range and hands them back in list order: as
// a set of bytes it must be the model's, and each piece must be a gap's.
void expectQueriesMatch(const GapList& list, const Model& m, uint32_t s, uint32_t e) {
  Gaps in = list.gapsIn(s, e);
  Model fromList(kSpan, false), fromModel(kSpan, false);
  // A sum of lengths counts a byte twice if two pieces share it, which the bitmap alone would
  // hide.
  uint32_t total = 0;
  for (const Range& r : in) {
    ASSERT_LT(r.start, r.end);
    ASSERT_GE(r.start, s);
    ASSERT_LE(r.end, e);
    setModel(fromList, r.start, r.end, true);
    total += r.length();
  }
  Gaps expected = modelGapsIn(m, s, e);
  for (const Range& r : expected) setModel(fromModel, r.start, r.end, true);
  // The pieces come in list order and the model's in ascending order, so they are compared as
  // bitmaps. The equal count below then shows that no piece was split or joined.
  ASSERT_EQ(fromList, fromModel) << "gapsIn(" << s << "," << e << ")";
  ASSERT_EQ(in.size(), expected.size()) << "gapsIn(" << s << "," << e << ")";
  ASSERT_EQ(list.missingBytes(s, e), total);
  ASSERT_EQ(list.overlaps(s, e), !expected.empty());
  // An arbitrary starting value. When nothing overlaps, just the answer is checked, not what is
  // left in first.
  Range first(7, 7);
  ASSERT_EQ(list.firstOverlap(s, e, first), !in.empty());
  if (!in.empty()) {
    // The expected value comes from gapsIn, so firstOverlap must give the piece clipped to the
    // query, and the first in list order rather than the lowest.
    ASSERT_EQ(first, in.front());
  }
}

// The generator's seed is fixed, so a failure's round and step lead back to the same operations.
// Each step applies one operation to list and model, then compares the two in full.
TEST(GapList, RandomOperationsAgreeWithAByteModel) {
  std::mt19937 random(20261212);
  // The modulus is kSpan + 1 so that 160 itself can come up, as the exclusive end of a range
  // reaching the last byte.
  auto offset = [&] { return static_cast<uint32_t>(random() % (kSpan + 1)); };
  for (int round = 0; round < 200; ++round) {
    GapList list;
    Model model(kSpan, false);
    uint32_t size = offset();
    // When size is 0 the list refuses the empty gap and setModel changes nothing, so both sides
    // start empty.
    list.addLocked(new Range(0, size));
    setModel(model, 0, size, true);
    for (int step = 0; step < 150; ++step) {
      uint32_t s = offset(), e = offset();
      if (random() % 4 != 0 && s > e) std::swap(s, e);  // inverted ranges now and then
      std::string what;
      switch (random() % 10) {
        case 0:
        case 1:
        case 2:
        case 3:
          list.fill(s, e);
          if (s < e) setModel(model, s, e, false);
          what = "fill";
          break;
        case 4:
        case 5:
        case 6:
          list.addGap(s, e);
          if (s < e) setModel(model, s, e, true);
          what = "addGap";
          break;
        case 7:
          list.invert(size);
          // Bytes at or past size count as present afterwards, even where addGap had opened them.
          // With size 100 and the single gap [90,120), the result is [0,90).
          for (uint32_t i = 0; i < kSpan; ++i) model[i] = i < size && !model[i];
          what = "invert";
          break;
        case 8:
          // The other operations already keep gaps apart, so there must be nothing left to merge
          // and the answer is false.
          EXPECT_FALSE(list.coalesce());
          what = "coalesce";
          break;
        default:
          what = "query";
          break;
      }
      SCOPED_TRACE(what + "(" + std::to_string(s) + "," + std::to_string(e) + ") round " +
                   std::to_string(round) + " step " + std::to_string(step));
      // An ASSERT inside a helper returns from that helper alone. This wrapper stops the test at
      // the first mismatch, before later steps pile further differences on it.
      ASSERT_NO_FATAL_FAILURE(expectMatches(list, model));
      ASSERT_NO_FATAL_FAILURE(expectQueriesMatch(list, model, s, e));
    }
  }
}

// The order of the list is what the state file stores.
TEST(GapList, OperationsKeepTheirListOrder) {
  enum Op { Fill, Add, Invert, Coalesce };
  struct Case {
    const char* name;
    Gaps before;
    Op op;
    // Invert takes the file size from s and ignores e. Coalesce uses neither.
    uint32_t s, e;
    Gaps after;
  };
  // The order after inverting follows from filling the old gaps out of the whole file. For size
  // 50, filling [10,20) leaves [0,10) and [20,50); filling [30,40) then trims the second to
  // [20,30) in place and puts [40,50) last.
  const std::vector<Case> cases = {
      {"filling a whole gap empties the list", {{0, 100}}, Fill, 0, 100, {}},
      {"a fill inside a gap keeps the left piece in place, the right goes last",
       {{0, 100}, {200, 300}}, Fill, 40, 60, {{0, 40}, {200, 300}, {60, 100}}},
      {"a fill over a gap's head deletes it", {{0, 40}, {60, 100}}, Fill, 0, 40, {{60, 100}}},
      {"a fill over several gaps and the space between deletes them all",
       {{0, 10}, {20, 30}, {40, 50}, {60, 70}}, Fill, 5, 65, {{0, 5}, {65, 70}}},
      {"a fill over a head and a tail trims both in place",
       {{40, 50}, {0, 10}}, Fill, 5, 45, {{45, 50}, {0, 5}}},
      {"a fill that ends at a gap's end cuts its tail", {{0, 100}}, Fill, 60, 100, {{0, 60}}},
      {"a fill between gaps changes nothing", {{0, 10}, {20, 30}}, Fill, 10, 20, {{0, 10}, {20, 30}}},
      {"reopening into an empty list appends it", {}, Add, 10, 20, {{10, 20}}},
      {"reopening a range inside a gap changes nothing", {{0, 100}}, Add, 10, 20, {{0, 100}}},
      {"reopening a range apart from every gap appends it",
       {{50, 60}, {0, 10}}, Add, 20, 30, {{50, 60}, {0, 10}, {20, 30}}},
      {"reopening over three gaps makes one, at the first gap that took it",
       {{100, 200}, {0, 10}, {20, 30}, {40, 50}}, Add, 5, 45, {{100, 200}, {0, 50}}},
      {"the gap that takes it in may come after one it swallows",
       {{20, 30}, {40, 50}, {0, 10}}, Add, 5, 45, {{0, 50}}},
      {"touching on both sides joins all three", {{0, 10}, {20, 30}}, Add, 10, 20, {{0, 30}}},
      {"touching the end only grows that gap's head", {{20, 30}, {0, 5}}, Add, 10, 20, {{10, 30}, {0, 5}}},
      {"inverting keeps the pieces in fill order",
       {{10, 20}, {30, 40}}, Invert, 50, 0, {{0, 10}, {20, 30}, {40, 50}}},
      {"inverting an empty list gives the whole file", {}, Invert, 50, 0, {{0, 50}}},
      {"inverting a full list empties it", {{0, 50}}, Invert, 50, 0, {}},
      {"inverting to size 0 leaves no gap", {{0, 50}}, Invert, 0, 0, {}},
      {"coalescing merges overlapping and touching raw gaps",
       {{0, 10}, {10, 20}, {5, 8}, {30, 40}, {25, 30}}, Coalesce, 0, 0, {{0, 20}, {25, 40}}},
      {"coalescing keeps gaps that are apart", {{20, 30}, {0, 10}}, Coalesce, 0, 0, {{20, 30}, {0, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GapList list;
    seed(list, c.before);
    switch (c.op) {
      case Fill: list.fill(c.s, c.e); break;
      case Add: list.addGap(c.s, c.e); break;
      case Invert: list.invert(c.s); break;
      case Coalesce: list.coalesce(); break;
    }
    // Compared as text, so a right set of gaps in the wrong order fails, which the random test
    // would not notice.
    EXPECT_EQ(show(list.snapshot()), show(c.after));
  }
}

TEST(GapList, GapsInClipsOverlapsInListOrder) {
  struct Case {
    uint32_t s, e;
    Gaps expected;
  };
  const std::vector<Case> cases = {
      {0, 70, {{0, 10}, {20, 30}, {40, 50}, {60, 70}}},
      {10, 19, {}},
      {25, 35, {{25, 30}}},
      {35, 45, {{40, 45}}},
      {15, 35, {{20, 30}}},
      {22, 28, {{22, 28}}},
      {5, 65, {{5, 10}, {20, 30}, {40, 50}, {60, 65}}},
      {10, 20, {}},  // touches two gaps, overlaps none
      {30, 30, {}},
      {28, 22, {}},
  };
  GapList list;
  // One list serves all rows, since queries do not change it. For [5,65) the outer gaps are cut to
  // [5,10) and [60,65) while the inner two come back whole.
  seed(list, {{0, 10}, {20, 30}, {40, 50}, {60, 70}});
  for (const Case& c : cases) {
    SCOPED_TRACE("gapsIn(" + std::to_string(c.s) + "," + std::to_string(c.e) + ")");
    EXPECT_EQ(show(list.gapsIn(c.s, c.e)), show(c.expected));
    LL out;
    // The second form fills a linked list and answers the number of pieces.
    EXPECT_EQ(list.gapsIn(c.s, c.e, out), c.expected.size());
    Gaps owned;
    // A null cursor starts the walk at the first entry, and next answers null after the last.
    LLNode* cursor = nullptr;
    while (auto* r = static_cast<Range*>(out.next(cursor))) {
      owned.push_back(*r);
      // The Range objects put into out belong to the caller, so each is copied and then deleted
      // here.
      delete r;
    }
    EXPECT_EQ(show(owned), show(c.expected));
    EXPECT_EQ(list.overlaps(c.s, c.e), !c.expected.empty());
  }
}

TEST(GapList, EmptyAndInvertedRangesNeverEnter) {
  GapList list;
  EXPECT_FALSE(list.addLocked(new Range(5, 5)));
  EXPECT_FALSE(list.addLocked(new Range(9, 2)));
  EXPECT_FALSE(list.addLocked(nullptr));
  EXPECT_TRUE(list.isEmpty());
  // A file of size 0: its gap [0, 0) is empty and never stored, so nothing
  // is ever missing and nothing fills.
  EXPECT_FALSE(list.addLocked(new Range(0, 0)));
  list.fill(0, 0);
  EXPECT_TRUE(list.isEmpty());
  EXPECT_FALSE(list.overlaps(0, 0));

  seed(list, {{0, 100}});
  list.fill(50, 50);  // would otherwise split [0, 100) into two touching gaps
  list.fill(80, 20);  // would otherwise append [20, 100) over [0, 80)
  // Both ranges lie outside [0,100), so if they were not refused they would show up as additional
  // gaps.
  list.addGap(120, 120);
  list.addGap(150, 110);
  EXPECT_EQ(show(list.snapshot()), "[0,100)");
  Range r(1, 1);
  // merge must answer false both for no range and for the range itself.
  EXPECT_FALSE(r.merge(nullptr));
  EXPECT_FALSE(r.merge(&r));
}

// Ends here sit at the top of 32 bits, where adding even 1 to kTop wraps to 0. Any such sum in the
// list's arithmetic would show up as a wrong gap.
TEST(GapList, OffsetsNearFourGiB) {
  constexpr uint32_t kTop = 0xFFFFFFFFu;  // the largest file size a format can hold
  GapList list;
  list.addLocked(new Range(0, kTop));
  list.fill(kTop - 100, kTop);
  // The first fill leaves [0, kTop - 100) and this one splits it. What remains is 10 bytes at the
  // front and 100 near the top, the 110 expected below.
  list.fill(10, kTop - 200);
  EXPECT_EQ(show(list.snapshot()), show({{0, 10}, {kTop - 200, kTop - 100}}));
  EXPECT_EQ(list.missingBytes(0, kTop), 110u);
  // The reopened range touches the upper gap, which grows to [kTop - 200, kTop). With [0,10) also
  // missing, inverting leaves the single gap between them.
  list.addGap(kTop - 100, kTop);
  list.invert(kTop);
  EXPECT_EQ(show(list.snapshot()), show({{10, kTop - 200}}));
  // The last missing byte is kTop - 201. A query starting there overlaps the gap, while one
  // starting at its end, kTop - 200, just touches it.
  EXPECT_TRUE(list.overlaps(kTop - 201, kTop));
  EXPECT_FALSE(list.overlaps(kTop - 200, kTop));
}

TEST(GapList, CopiesComparesAndCovers) {
  GapList a, b;
  seed(a, {{20, 30}, {0, 10}});
  a.copyTo(b);
  EXPECT_EQ(show(b.snapshot()), "[20,30)[0,10)");
  a.copyTo(a);  // nothing: the list would otherwise hold every gap twice
  EXPECT_EQ(a.count(), 2u);
  GapList c;
  seed(c, {{0, 10}, {20, 30}});
  struct Case {
    const char* name;
    // got is computed while the table is built, so the lists must hold their compared gaps by
    // then. narrow is overwritten only after the loop.
    bool got, expected;
  };
  GapList wide, narrow;
  seed(wide, {{0, 40}});
  seed(narrow, {{2, 8}, {25, 30}});
  // equals ignores order, as a and c hold the same two gaps reversed. covers needs the other
  // list's gaps to lie inside its own: [2,8) is within [0,10) and [25,30) within [20,30), but not
  // the other way round.
  const std::vector<Case> cases = {
      {"equal in another order", a.equals(&c), true},
      {"a list equals itself", a.equals(&a), true},
      {"no list", a.equals(nullptr), false},
      {"another count", a.equals(&wide), false},
      {"wide covers narrow", wide.covers(&narrow), true},
      {"a covers narrow", a.covers(&narrow), true},
      {"narrow does not cover a", narrow.covers(&a), false},
      {"covers no list", a.covers(nullptr), false},
      {"covers itself", a.covers(&a), true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.got, k.expected);
  }
  // The copy replaces what narrow held and keeps the order of a. Copying from itself must not lose
  // or double the gaps.
  narrow.copyFrom(a);
  EXPECT_EQ(show(narrow.snapshot()), "[20,30)[0,10)");
  narrow.copyFrom(narrow);
  EXPECT_EQ(show(narrow.snapshot()), "[20,30)[0,10)");
}

std::string streamOf(const GapList& list) {
  i4_ram_file_class out(nullptr, 0, 64);
  EXPECT_TRUE(list.toFile(&out));
  std::string text = out.size() ? testsupport::hex(out.buffer(), out.size()) : "";
  // The buffer is released by hand, after its bytes have been turned into text.
  i4_free(out.buffer());
  return text;
}

bool readStream(GapList& list, const std::string& hexText) {
  std::vector<uint8_t> bytes = testsupport::unhex(hexText);
  // The file reads straight from the vector's storage, so bytes is declared first and outlives it.
  i4_ram_file_class in(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  return list.fromFile(&in);
}

TEST(GapList, StreamFormRoundTripsInOrder) {
  GapList list;
  seed(list, {{60, 100}, {0, 40}, {0x10000, 0xFFFFFFFFu}});
  std::string form = streamOf(list);
  // A 2-byte count, then 4 bytes each for start and end, all little-endian: 03 00 is three gaps
  // and 3C 00 00 00 64 00 00 00 is [60,100). The gaps stand in list order, not sorted, and take 2
  // + 3 * 8 = 26 bytes.
  EXPECT_EQ(form, "03 00 3C 00 00 00 64 00 00 00 00 00 00 00 28 00 00 00 00 00 01 00 FF FF FF FF");
  GapList again;
  ASSERT_TRUE(readStream(again, form));
  EXPECT_EQ(show(again.snapshot()), show(list.snapshot()));
  GapList empty;
  EXPECT_EQ(streamOf(empty), "00 00");
}

TEST(GapList, StreamReadsRefuseShortInputAndMendLooseGaps) {
  struct Case {
    const char* name;
    const char* form;
    bool reads;
    const char* gaps;  // afterwards; the list held [1,2) before
  };
  // In the row with count 02 00 the form promises 16 bytes of pairs but holds 8, so nothing is
  // taken from it. In the last row [0,10) and [10,20) touch and [5,8) lies inside, which gives
  // [0,20).
  const std::vector<Case> cases = {
      {"empty input", "", false, "[1,2)"},
      {"count cut", "01", false, "[1,2)"},
      {"count above the pairs held", "02 00 00 00 00 00 0A 00 00 00", false, "[1,2)"},
      {"a lying count costs no allocation", "FF FF 00 00 00 00 0A 00 00 00", false, "[1,2)"},
      {"pair cut in its end", "01 00 00 00 00 00 0A 00", false, "[1,2)"},
      {"no gaps", "00 00", true, "none"},
      {"bytes after the pairs stay unread", "01 00 00 00 00 00 0A 00 00 00 EE", true, "[0,10)"},
      {"empty and inverted pairs are dropped",
       "03 00 05 00 00 00 05 00 00 00 09 00 00 00 02 00 00 00 14 00 00 00 1E 00 00 00", true, "[20,30)"},
      {"overlapping and touching pairs are merged",
       "03 00 00 00 00 00 0A 00 00 00 0A 00 00 00 14 00 00 00 05 00 00 00 08 00 00 00", true, "[0,20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GapList list;
    // The gap held beforehand tells a refused read, which must leave it alone, from an accepted
    // one, which replaces it even when the stream holds no gaps.
    seed(list, {{1, 2}});
    EXPECT_EQ(readStream(list, c.form), c.reads);
    EXPECT_EQ(show(list.snapshot()), c.gaps);
  }
}

TEST(GapList, StreamWriteRefusesMoreGapsThanItsCountHolds) {
  GapList list;
  std::vector<Range> gaps;
  // Makes 65536 gaps, one more than a 2-byte count can express. They are one byte long with one
  // present byte between them, so replaceWith has nothing to merge.
  for (uint32_t i = 0; i <= 0xFFFF; ++i) gaps.emplace_back(2 * i, 2 * i + 1);
  list.replaceWith(gaps, 0xFFFFFFFFu);
  ASSERT_EQ(list.count(), 0x10000u);
  i4_ram_file_class out(nullptr, 0, 1 << 20);
  EXPECT_FALSE(list.toFile(&out));
  // Removes the first gap, [0,1), whole, which brings the count down to 65535.
  list.fill(0, 1);
  // Back to the start, so that tell below measures this write alone: 2 + 65535 * 8 = 524282 bytes.
  out.seek(0);
  EXPECT_TRUE(list.toFile(&out));  // 65535 gaps still fit
  EXPECT_EQ(out.tell(), 2u + 0xFFFFu * 8);
  EXPECT_EQ(testsupport::hex(out.buffer(), 2), "FF FF");
  i4_free(out.buffer());
}

TEST(GapList, ReplacingClipsToTheFileAndKeepsOrder) {
  GapList list;
  // With a file size of 100, [90,120) is cut to [90,100) and [130,140) disappears. [5,12) overlaps
  // [0,10) and joins it at that gap's place, giving [0,12) second.
  list.replaceWith({{50, 80}, {0, 10}, {90, 120}, {130, 140}, {5, 12}}, 100);
  EXPECT_EQ(show(list.snapshot()), "[50,80)[0,12)[90,100)");
}

TEST(GapList, PrintListsGapsFromOne) {
  nettest::CapturedReporter capture;
  GapList list;
  list.print();
  EXPECT_EQ(capture.text(), "\n#   (start- end)\n\n\n");
  // 3000000000 is above INT32_MAX, so printing the offset as a signed number would show it
  // negative.
  seed(list, {{60, 100}, {0, 3000000000u}});
  list.print();
  // The captured text still holds the first print, so the expected text begins with the empty
  // list's output.
  EXPECT_EQ(capture.text(), "\n#   (start- end)\n\n\n\n#   (start- end)\n(1) (60-100)\n(2) (0-3000000000)\n\n\n");
}

// Two threads fill and reopen disjoint crumbs of one list while two others
// compare it with a second list in both directions.
TEST(GapList, SeveralThreadsShareOneList) {
  constexpr uint32_t kCrumb = 100, kCrumbs = 64;
  GapList list, other;
  list.addLocked(new Range(0, kCrumb * kCrumbs));
  other.addLocked(new Range(0, 10));
  // One worker takes the even crumbs and the other the odd ones, so no crumb is changed by both.
  // Neighbouring crumbs touch, though, so the gaps they reopen still join and split across the two
  // threads.
  auto worker = [&](uint32_t parity) {
    for (int pass = 0; pass < 50; ++pass) {
      for (uint32_t c = parity; c < kCrumbs; c += 2) list.fill(c * kCrumb, (c + 1) * kCrumb);
      for (uint32_t c = parity; c < kCrumbs; c += 2) list.addGap(c * kCrumb, (c + 1) * kCrumb);
    }
    // Each worker ends by filling its own crumbs, so the list must finish empty however the
    // threads interleave.
    for (uint32_t c = parity; c < kCrumbs; c += 2) list.fill(c * kCrumb, (c + 1) * kCrumb);
  };
  auto comparer = [&](bool forward) {
    // The answers depend on timing and are dropped; what counts is that the calls return. One
    // thread starts from list and the other from other, so locking one's own list first and then
    // the argument could leave both waiting for each other.
    for (int i = 0; i < 2000; ++i) forward ? (void)list.equals(&other) : (void)other.covers(&list);
  };
  std::thread a(worker, 0), b(worker, 1), c(comparer, true), d(comparer, false);
  // All threads are joined before the last check, so it sees the final state. A deadlock would
  // show as the test hanging here.
  a.join();
  b.join();
  c.join();
  d.join();
  EXPECT_TRUE(list.isEmpty()) << show(list.snapshot());
}

}  // namespace
