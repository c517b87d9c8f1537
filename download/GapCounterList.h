// The counted gap list: a count for every stretch of the byte range
// [0, limit). The range is cut into records, each with an integer count;
// adjusting a sub-range splits records at its ends, changes their counts and
// joins neighbours whose counts become equal. Besides steps of 1 it knows
// two marked levels: HIGH_LEVEL (1000), which does not stack, and TOP_LEVEL
// (2000), which holds against every delta but its own removal.
//
// Records stay in the order in which they were appended or split off. A
// range whose start lies in no record is appended whole, even where later
// records overlap it; a stretch that no record covers counts 0.
#pragma once

#include <cstdint>
#include <vector>

#include "download/GapList.h"
#include "i4min/threads/linux/linux_threads.h"

// The count of the half-open range [start, end).
struct GapCounter {
  // Reports "Bad GapCounter" when start > end, and builds the record all the same.
  GapCounter(uint32_t start, uint32_t end, int32_t count);

  uint32_t start;
  uint32_t end;
  int32_t count;
};

// Every operation takes the list's own mutex; any thread may call it.
class GapCounterList {
 public:
  static constexpr int32_t HIGH_LEVEL = 1000;
  static constexpr int32_t TOP_LEVEL = 2000;

  // An empty list counting over [0, limit).
  explicit GapCounterList(uint32_t limit) : limit_(limit) {}
  virtual ~GapCounterList() = default;
  GapCounterList(const GapCounterList&) = delete;
  GapCounterList& operator=(const GapCounterList&) = delete;

  // Adds delta to the counts over [start, min(end, limit)); nothing for an
  // empty or inverted range. A positive delta over a start that no record
  // holds appends a record; a negative one stops there.
  void adjust(uint32_t start, uint32_t end, int32_t delta);
  void increment(const Range& range) { adjust(range.start, range.end, 1); }
  void decrement(const Range& range) { adjust(range.start, range.end, -1); }
  void addHigh(uint32_t start, uint32_t end) { adjust(start, end, HIGH_LEVEL); }
  void removeHigh(uint32_t start, uint32_t end) { adjust(start, end, -HIGH_LEVEL); }
  void addTop(uint32_t start, uint32_t end) { adjust(start, end, TOP_LEVEL); }
  void removeTop(uint32_t start, uint32_t end) { adjust(start, end, -TOP_LEVEL); }
  // Frees every record.
  void clear();
  // Appends a copy of each record, in order, to other (nothing for itself).
  void copyTo(GapCounterList& other) const;
  // Reports "#   (start- end)   count" and one "(position) (start-end) count"
  // line per record, counted from 1.
  void print() const;
  // A copy of every record in list order.
  std::vector<GapCounter> records() const;
  uint32_t limit() const { return limit_; }

  // The count a record holds after delta is applied to count: the 1000
  // level is not stacked, a count landing on 999 becomes 1000, and the 2000
  // level is left only by -2000 (to 0). Saturates at the i32 range.
  static int32_t applied(int32_t count, int32_t delta);

 private:
  // One step of adjust() from s; answers false when the range is used up.
  bool adjustStep(uint32_t& s, uint32_t e, int32_t delta);
  void joinNeighbours();

  mutable i4_mutex_class lock_;
  std::vector<GapCounter> records_;
  uint32_t limit_;
};
