// The gap list: which byte ranges of a file being downloaded are still
// missing. Every partial file is one; it starts with the single gap
// [0, size), each block written is filled out of it, a range whose hash check
// fails is reopened, and the download is complete when no gap is left.
//
// The list is kept in insertion order, not sorted: a tail split off by fill()
// and a reopened range that touches no gap go to the end. The state file
// stores the gaps in this order, so the order is part of the behaviour.
//
// Stream form (toFile / fromFile), little-endian:
//   GapList := u16 count, Pair[count]
//   Pair    := u32 start, u32 end          -- 8 bytes, the half-open [start, end)
#pragma once

#include <cstdint>
#include <vector>

#include "i4min/threads/linux/linux_threads.h"

class LL;
class i4_file;

// A half-open byte range [start, end) of a file. A gap of a GapList, and the
// record that carries missing ranges to the crumb bookkeeping.
struct Range {
  uint32_t start = 0;
  uint32_t end = 0;

  Range() = default;
  Range(uint32_t s, uint32_t e) : start(s), end(e) {}

  void set(uint32_t s, uint32_t e) {
    start = s;
    end = e;
  }
  bool empty() const { return end <= start; }
  uint32_t length() const { return empty() ? 0 : end - start; }
  // True when the two share a byte; ranges that only touch do not overlap,
  // and an empty or inverted range overlaps nothing.
  bool overlaps(const Range& other) const {
    return !empty() && !other.empty() && end > other.start && start < other.end;
  }
  bool operator==(const Range& other) const { return start == other.start && end == other.end; }
  // Grows this range to the hull of both when other is another range that
  // overlaps or touches it; answers whether it did. Null changes nothing.
  bool merge(const Range* other);
};

// The same record under the name the self-tests use.
using Gap = Range;

// Every operation takes the list's own, non-recursive mutex for its whole
// run unless it says otherwise, so any thread may call it. No operation holds
// two lists' locks at once. Offsets and lengths are u32. An empty or inverted
// range never enters the list, whichever operation is asked to add it.
class GapList {
 public:
  GapList() = default;
  // Frees every gap.
  virtual ~GapList() = default;
  GapList(const GapList&) = delete;
  GapList& operator=(const GapList&) = delete;

  // Appends the record as it is (no merging); the list owns it afterwards.
  // Used to seed the list with [0, size) and to add stored gaps. A null,
  // empty or inverted record is freed and refused (false).
  bool addLocked(Range* gap);
  // Removes [start, end) from the gaps: gaps inside it go, gaps reaching
  // into it are trimmed, a gap holding it is split in two (the right piece
  // moves to the end of the list). An empty or inverted range changes nothing.
  void fill(uint32_t start, uint32_t end);
  // Reopens [start, end): gaps it overlaps or touches merge with it into
  // one record, kept at the position of the first gap that took it in;
  // otherwise it is appended. An empty or inverted range changes nothing.
  void addGap(uint32_t start, uint32_t end);
  // True when some gap shares a byte with [start, end) (false for an empty
  // or inverted range, and on an empty list).
  bool overlaps(uint32_t start, uint32_t end) const;
  // For every gap overlapping [start, end), in list order, adds a new Range
  // holding the overlap to out (through out's add); answers how many. The
  // caller owns the new records.
  uint32_t gapsIn(uint32_t start, uint32_t end, LL& out) const;
  // The same overlaps as values.
  std::vector<Range> gapsIn(uint32_t start, uint32_t end) const;
  bool isEmpty() const;
  // The number of gaps.
  uint32_t count() const;
  // A copy of every gap in list order, taken under the lock.
  std::vector<Range> snapshot() const;
  // Frees every gap.
  void clear();
  // Reports "\n#   (start- end)", one "(position) (start-end)" line per gap
  // counted from 1, and "\n".
  void print() const;
  // The number of missing bytes inside [start, end).
  uint32_t missingBytes(uint32_t start, uint32_t end) const;
  // The first gap in list order that overlaps [start, end), clipped to it,
  // into out; false with out unchanged when no gap does.
  bool firstOverlap(uint32_t start, uint32_t end, Range& out) const;
  // Adds a copy of every gap, in order, to other through its addLocked. The
  // copies are taken first, so the two locks are never held together;
  // copying a list to itself changes nothing.
  void copyTo(GapList& other) const;
  // This list becomes a copy of other, in other's order.
  void copyFrom(const GapList& other);
  // The list becomes the complement of its gaps within [0, size); with size
  // 0 it becomes empty.
  void invert(uint32_t size);
  // Merges every pair of gaps that overlap or touch. Answers false (the
  // result carries no meaning).
  bool coalesce();
  // True when other is this list, or holds as many gaps and every gap of
  // this list has an equal one in other; false for null.
  bool equals(const GapList* other) const;
  // True when other is this list, or every gap of other lies inside some gap
  // of this list; false for null.
  bool covers(const GapList* other) const;
  // Replaces every gap with the given ones, made sound: each is clipped to
  // [0, limit), empty ones are dropped, and overlapping or touching ones are
  // merged into one gap in the place of the first of them in list order.
  // For gaps read from a file; n log n, however many gaps overlap.
  void replaceWith(std::vector<Range> gaps, uint32_t limit);
  // Writes the stream form. False, with part of it possibly written, when a
  // write falls short or the list holds more gaps than the u16 count can name.
  bool toFile(i4_file* file) const;
  // Reads the stream form and makes it the list, as replaceWith does with no
  // limit. Raises nothing: false, with the list unchanged, when the stream
  // ends before the last pair (the count is checked against the bytes left
  // before anything is allocated).
  bool fromFile(i4_file* file);

 protected:
  // The same as addLocked and fill for callers that hold the lock.
  bool append(Range* gap);
  void fillUnlocked(uint32_t start, uint32_t end);

  mutable i4_mutex_class lock_;  // guards gaps_; always taken after a partial file's lock

 private:
  // One walk of fill(); true when a gap was deleted and the walk must restart.
  bool fillPass(uint32_t start, uint32_t end);
  // One walk of coalesce(); true when something merged.
  bool coalescePass();

  std::vector<Range> gaps_;  // in list order; each non-empty
};
