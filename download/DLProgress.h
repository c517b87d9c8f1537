// The crumb bookkeeping of one download: per crumb of 486,400 bytes, how
// many of the download's sources have it (its weight) and which byte ranges
// of it are still missing and not yet handed to a source. From these it keeps
// the order in which crumbs are asked for (rarest first, random among equals)
// and hands out blocks: a chosen size or a whole range to peer sources, and
// contiguous runs inside one part to partners and link sources.
//
// Crumb i covers [i * 486,400, min((i + 1) * 486,400, file size)); crumb and
// part counts are taken up to the next whole number (both 0 for an empty
// file). Crumb ends are computed in 64 bits, so a file just below 4 GiB keeps
// its last crumb ending at the file size.
#pragma once

#include <cstdint>
#include <vector>

#include "download/GapList.h"

class BoolArray;
class PartialFile;

// One crumb: whether it is verified, the summed weight of the sources whose
// peers have it, and its missing ranges that no source holds, in list order
// (not sorted). The ranges lie inside the crumb, are non-empty and never
// overlap.
class CrumbState {
 public:
  // -1 for a verified crumb, else the summed weight of its sources (>= 0).
  int32_t weight() const { return complete ? -1 : held; }
  // Removes [a, b) from the ranges: ranges inside it go, ranges reaching into
  // it are trimmed in place, a range holding it keeps its left piece in place
  // and its right piece moves to the end of the list.
  void removeRange(uint32_t a, uint32_t b);
  // The bytes the ranges hold.
  uint32_t missingBytes() const;
  // Drops every range.
  void clear() { ranges.clear(); }

  bool complete = false;
  // Counted for verified crumbs too, so a crumb that fails its check again
  // shows the sources that still have it.
  int32_t held = 0;
  std::vector<Range> ranges;
};

// Embedded in its download and used under the download's lock (no lock of its
// own): by the sources on the task thread, by the partial file when it checks
// crumbs (task or hashing thread) and by the console's dump. Reads the gap list
// it was initialised from (not owned) and takes that list's own lock.
class DLProgress {
 public:
  DLProgress() = default;
  virtual ~DLProgress() = default;
  DLProgress(const DLProgress&) = delete;
  DLProgress& operator=(const DLProgress&) = delete;

  // One entry per crumb of the file, from its gap list: a crumb without gaps
  // is complete; a wholly missing full-size crumb is listed as its two halves.
  // Then the order is shuffled and sorted. Any previous state is dropped.
  void init(PartialFile* file);
  // The same from a gap list and a file size (the partial file is both).
  void init(const GapList* gaps, uint32_t fileSize);

  // Adds delta to the weight of every crumb whose bit is set, then re-sorts.
  // A bit field that is null or not of crumbCount() bits changes nothing. A
  // weight that would fall below 0 stays 0 and "DLProgress::changeWeight\n"
  // is reported (once per call).
  void changeWeight(const BoolArray* bits, int32_t delta);
  // A source's crumbs changed from oldBits to newBits: crumbs it gained get
  // delta, crumbs it lost lose it, then the order is re-sorted. Both fields
  // must have crumbCount() bits, else nothing changes. The floor at 0 reports
  // "DLProgress::changeCrumbs\n".
  void changeCrumbs(const BoolArray* oldBits, const BoolArray* newBits, int32_t delta);
  // The crumb passed its check: complete, nothing of it left to hand out.
  // A bad index reports "ERROR: DLProgress::gotCrumb(%u) %u\n" and changes
  // nothing.
  void gotCrumb(uint32_t index);
  // The crumb failed its check: incomplete, and its one range is the whole
  // crumb. A bad index reports as gotCrumb does.
  void crumbFailed(uint32_t index);
  // A handed-out range comes back unfinished: whatever of it the gap list
  // still shows missing can be handed out again. A range reaching over
  // several crumbs goes back to each; bytes at or beyond the file size and an
  // empty or inverted range are ignored.
  void releaseBlock(uint32_t start, uint32_t end);

  // -1 complete, else the crumb's weight; 0 for an index out of range.
  int32_t getWeight(uint32_t index) const;
  // Hands out a block of the first crumb in preferred order that bits has and
  // that has a range left: with blockSize 0 the crumb's whole first range,
  // else at most blockSize bytes from that range's start. Never crosses a
  // crumb boundary. False, with start and end unchanged, when no such crumb
  // comes before the complete ones, or when bits is null or not of
  // crumbCount() bits (a peer's map of another length is not read).
  bool getNextBlock(const BoolArray* bits, uint32_t& start, uint32_t& end, uint32_t blockSize);
  // Hands out a contiguous run of missing ranges inside one part, starting
  // at a random part and trying each part once. Every range taken from the
  // bookkeeping lies inside [start, end), which may also hold bytes already
  // present or handed out. False, unchanged, when nothing is left to hand out.
  bool getPartnerRange(uint32_t& start, uint32_t& end);

  // Whether some incomplete crumb still has a range to hand out.
  bool needsCrumbs() const;
  // Whether every crumb is complete or held by some source (true without
  // crumbs).
  bool allAvailable() const;
  // The share of crumbs that are complete or held: 1.0 without crumbs.
  double availability() const;
  // The same in whole percent, rounded down: 100 only when allAvailable().
  uint32_t availabilityPercent() const;
  uint32_t crumbCount() const { return crumbCount_; }

  // Reports "Progress Array:" with one "%d) %d%s" line per crumb (index,
  // weight, its ranges as " (%u-%u)"), then "Preferred Array:" with one
  // "%d) %d : %d%s" line per position (position, crumb, weight, ranges).
  void print() const;

  // The order of crumbs: negative when crumb a is asked for before crumb b,
  // 0 when they rank equal, positive otherwise. A complete crumb comes after
  // every other; else the lower weight first, then fewer bytes left to hand
  // out. Both indexes must be below crumbCount().
  int compareCrumbs(uint32_t a, uint32_t b) const;
  // The preferred order: every crumb once, sorted by compareCrumbs as of the
  // last change of weights or completion (handing out blocks does not re-sort).
  const std::vector<uint32_t>& preferred() const { return preferred_; }
  // Crumb i's state; i must be below crumbCount().
  const CrumbState& crumb(uint32_t i) const { return crumbs_[i]; }

 private:
  // Random order, every crumb once; drawn with i4_rand.
  void shuffle();
  // Stable sort of the preferred order by compareCrumbs.
  void sort();
  // The sort rank of crumb c: compareCrumbs as one number.
  uint64_t sortKey(uint32_t c) const;
  // Adds delta to crumb c's weight; false when it had to stop at 0.
  bool addWeight(uint32_t c, int32_t delta);
  bool validIndex(uint32_t index) const;
  // [start, end) of crumb c, clipped to the file size.
  Range crumbRange(uint32_t c) const;
  // Takes every range of crumb c; [low, high) is the hull of them.
  void takeAll(uint32_t c, uint32_t& low, uint32_t& high);
  // One part's run for getPartnerRange.
  bool partnerRangeIn(uint32_t part, uint32_t& start, uint32_t& end);

  uint32_t crumbCount_ = 0;
  const GapList* partialFile_ = nullptr;  // the download's gap list
  uint32_t fileSize_ = 0;
  std::vector<CrumbState> crumbs_;
  std::vector<uint32_t> preferred_;
};
