/*
 * Keeps the missing parts of a byte range as half-open gaps in an unsorted vector behind one
 * mutex. addGap() folds a range into the gaps it meets, and fill() cuts one out, splitting a gap
 * where needed. append(), fillUnlocked(), fillPass() and coalescePass() take no lock and expect
 * the caller to hold it. Work between two lists goes through snapshot(), so two list locks are not
 * held together. A list read from a file passes through replaceWith(), which drops empty gaps and
 * joins the rest.
 */
#include "download/GapList.h"

#include <algorithm>
#include <utility>

#include "core/report/UIGateway.h"
#include "core/util/LL.h"
#include "i4min/error/error.h"
#include "i4min/file/file.h"

namespace {

constexpr uint32_t kPairBytes = 8;
constexpr uint32_t kMaxStreamGaps = 0xFFFF;

// The overlap of a gap with [start, end), which the caller knows to be non-empty.
Range clipped(const Range& gap, uint32_t start, uint32_t end) {
  return Range(std::max(gap.start, start), std::min(gap.end, end));
}

}  // namespace

// Touching ranges join as well as overlapping ones: [0, 10) and [10, 20) become [0, 20). On false
// the range is unchanged.
bool Range::merge(const Range* other) {
  if (other == nullptr || other == this) return false;
  if (!overlaps(*other) && start != other->end && other->start != end) return false;
  start = std::min(start, other->start);
  end = std::max(end, other->end);
  return true;
}

// Takes ownership of gap and deletes it even when it is empty and not stored; the list keeps a
// copy of its value.
bool GapList::append(Range* gap) {
  if (gap == nullptr) return false;
  bool taken = !gap->empty();
  if (taken) gaps_.push_back(*gap);
  delete gap;
  return taken;
}

bool GapList::addLocked(Range* gap) {
  i4_lock hold(lock_);
  return append(gap);
}

void GapList::fill(uint32_t start, uint32_t end) {
  i4_lock hold(lock_);
  fillUnlocked(start, end);
}

void GapList::fillUnlocked(uint32_t start, uint32_t end) {
  // An empty range would split the gap holding its start into two touching
  // pieces, and an inverted one would append a gap overlapping another.
  if (start >= end) return;
  while (fillPass(start, end)) {
  }
}

// Answers true after erasing a gap, because the indexes have moved and the pass must start over;
// each restart has one gap less, so the loop in fillUnlocked() ends. Filling [40, 60) in [0, 100)
// shortens that gap to [0, 40) and appends [60, 100) at the end of the list.
bool GapList::fillPass(uint32_t s, uint32_t e) {
  for (size_t i = 0; i < gaps_.size(); ++i) {
    Range& g = gaps_[i];
    if (s <= g.start && e > g.start) {
      g.start = e;
      if (g.start >= g.end) {
        gaps_.erase(gaps_.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
      }
    }
    if (s > g.start && s < g.end) {
      if (g.end < e) {
        g.end = s;
        continue;
      }
      uint32_t oldEnd = g.end;
      g.end = s;
      if (oldEnd > e) gaps_.emplace_back(e, oldEnd);  // g is not used after this
      return false;
    }
  }
  return false;
}

// The first gap that meets the range is widened to take it in, and s or e moves with it. With [0,
// 10) and [20, 30), adding [5, 25) widens the first to [0, 25); the second then hands over its end
// and is removed, leaving [0, 30).
void GapList::addGap(uint32_t s, uint32_t e) {
  if (s >= e) return;
  i4_lock hold(lock_);
  // m: the gap that has taken the range in, or none (-1). Later gaps that
  // meet the range are folded into it and removed.
  std::ptrdiff_t m = -1;
  auto removeAt = [&](size_t i) {
    gaps_.erase(gaps_.begin() + static_cast<std::ptrdiff_t>(i));
    if (m > static_cast<std::ptrdiff_t>(i)) --m;
  };
  size_t i = 0;
  while (i < gaps_.size()) {
    Range& g = gaps_[i];
    if (g.start <= s && g.end >= e) {  // already missing
      // Here g holds the widened range too, so the gap that took it in earlier is redundant.
      if (m >= 0) removeAt(static_cast<size_t>(m));
      return;
    }
    if (g.start <= s && g.end >= s) {  // g holds or touches the range's start
      if (m >= 0) {
        gaps_[m].start = g.start;
        removeAt(i);
        continue;
      }
      g.end = e;
      s = g.start;
      m = static_cast<std::ptrdiff_t>(i);
    } else if (g.end >= e && g.start <= e) {  // g holds or touches the range's end
      if (m >= 0) {
        gaps_[m].end = g.end;
        removeAt(i);
        continue;
      }
      g.start = s;
      e = g.end;
      m = static_cast<std::ptrdiff_t>(i);
    } else if (g.start >= s && g.end <= e) {  // g lies inside the range
      if (m >= 0) {
        removeAt(i);
        continue;
      }
      g.set(s, e);
      m = static_cast<std::ptrdiff_t>(i);
    }
    ++i;
  }
  if (m < 0) gaps_.emplace_back(s, e);
}

bool GapList::overlaps(uint32_t start, uint32_t end) const {
  Range range(start, end);
  i4_lock hold(lock_);
  return std::any_of(gaps_.begin(), gaps_.end(), [&](const Range& g) { return range.overlaps(g); });
}

std::vector<Range> GapList::gapsIn(uint32_t start, uint32_t end) const {
  Range range(start, end);
  std::vector<Range> out;
  i4_lock hold(lock_);
  for (const Range& g : gaps_) {
    if (range.overlaps(g)) out.push_back(clipped(g, start, end));
  }
  return out;
}

uint32_t GapList::gapsIn(uint32_t start, uint32_t end, LL& out) const {
  std::vector<Range> found = gapsIn(start, end);
  for (const Range& r : found) out.add(new Range(r));
  return static_cast<uint32_t>(found.size());
}

bool GapList::isEmpty() const {
  i4_lock hold(lock_);
  return gaps_.empty();
}

uint32_t GapList::count() const {
  i4_lock hold(lock_);
  return static_cast<uint32_t>(gaps_.size());
}

std::vector<Range> GapList::snapshot() const {
  i4_lock hold(lock_);
  return gaps_;
}

void GapList::clear() {
  i4_lock hold(lock_);
  gaps_.clear();
}

void GapList::print() const {
  std::vector<Range> gaps = snapshot();
  mainUI->report("\n#   (start- end)");
  int position = 0;
  for (const Range& g : gaps) mainUI->report("(%d) (%u-%u)", ++position, g.start, g.end);
  mainUI->report("\n");
}

uint32_t GapList::missingBytes(uint32_t start, uint32_t end) const {
  uint32_t missing = 0;
  for (const Range& r : gapsIn(start, end)) missing += r.length();
  return missing;
}

// First means first in list order, which need not be the lowest offset; out is untouched on false.
bool GapList::firstOverlap(uint32_t start, uint32_t end, Range& out) const {
  Range range(start, end);
  i4_lock hold(lock_);
  for (const Range& g : gaps_) {
    if (range.overlaps(g)) {
      out = clipped(g, start, end);
      return true;
    }
  }
  return false;
}

// Locks other anew for each gap and appends without merging, so overlaps with its own gaps remain
// until coalesce().
void GapList::copyTo(GapList& other) const {
  if (&other == this) return;
  for (const Range& g : snapshot()) other.addLocked(new Range(g));
}

void GapList::copyFrom(const GapList& other) {
  if (&other == this) return;
  std::vector<Range> copy = other.snapshot();
  i4_lock hold(lock_);
  gaps_ = std::move(copy);
}

// Cuts the former gaps out of a single gap over [0, size): with size 100, [20, 30) becomes [0, 20)
// and [30, 100). With size 0 the list ends up empty, as append() drops an empty range.
void GapList::invert(uint32_t size) {
  i4_lock hold(lock_);
  std::vector<Range> former;
  former.swap(gaps_);
  append(new Range(0, size));
  for (const Range& g : former) fillUnlocked(g.start, g.end);
}

bool GapList::coalesce() {
  i4_lock hold(lock_);
  while (coalescePass()) {
  }
  return false;
}

bool GapList::coalescePass() {
  bool merged = false;
  for (size_t a = 0; a < gaps_.size(); ++a) {
    size_t b = 0;
    while (b < gaps_.size()) {
      const Range& other = gaps_[b];
      bool joins = b != a && (other.overlaps(gaps_[a]) || other.start == gaps_[a].end);
      if (!joins) {
        ++b;
        continue;
      }
      // Merge before erasing, since other refers into the vector. The grown gap may now meet one
      // already passed over, which is why a pass that merged answers true and coalesce() runs
      // another.
      gaps_[a].merge(&other);
      gaps_.erase(gaps_.begin() + static_cast<std::ptrdiff_t>(b));
      if (b < a) --a;
      merged = true;
    }
    if (merged) return true;
  }
  return false;
}

// List order does not matter, but the cuts do: [0, 10) is not equal to [0, 5) with [5, 10).
bool GapList::equals(const GapList* other) const {
  if (other == nullptr) return false;
  if (other == this) return true;
  std::vector<Range> theirs = other->snapshot();
  i4_lock hold(lock_);
  if (theirs.size() != gaps_.size()) return false;
  return std::all_of(gaps_.begin(), gaps_.end(), [&](const Range& g) {
    return std::find(theirs.begin(), theirs.end(), g) != theirs.end();
  });
}

// Each gap of other must lie inside a single gap here; [0, 5) and [5, 10) together do not cover
// [0, 10) until they are coalesced.
bool GapList::covers(const GapList* other) const {
  if (other == nullptr) return false;
  if (other == this) return true;
  std::vector<Range> theirs = other->snapshot();
  i4_lock hold(lock_);
  return std::all_of(theirs.begin(), theirs.end(), [&](const Range& t) {
    return std::any_of(gaps_.begin(), gaps_.end(),
                       [&](const Range& g) { return t.start >= g.start && t.end <= g.end; });
  });
}

// Clamping comes before the empty check because it can empty a gap. For example [50, 60), [15,
// 30), [10, 20) become [50, 60), [10, 30): the joined gap takes position 1, the smaller of its
// pieces' positions. The lock is needed only for the final exchange.
void GapList::replaceWith(std::vector<Range> gaps, uint32_t limit) {
  for (Range& g : gaps) g.end = std::min(g.end, limit);
  std::erase_if(gaps, [](const Range& g) { return g.empty(); });
  // Sweep the gaps by start; each run that overlaps or touches becomes one
  // gap, kept at the smallest list position among its pieces.
  std::vector<size_t> byStart(gaps.size());
  for (size_t i = 0; i < byStart.size(); ++i) byStart[i] = i;
  std::sort(byStart.begin(), byStart.end(), [&](size_t a, size_t b) { return gaps[a].start < gaps[b].start; });
  std::vector<std::pair<size_t, Range>> merged;  // (list position, gap)
  for (size_t i : byStart) {
    if (!merged.empty() && gaps[i].start <= merged.back().second.end) {
      merged.back().first = std::min(merged.back().first, i);
      merged.back().second.end = std::max(merged.back().second.end, gaps[i].end);
    } else {
      merged.emplace_back(i, gaps[i]);
    }
  }
  std::sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Range> sound;
  sound.reserve(merged.size());
  for (const auto& m : merged) sound.push_back(m.second);
  i4_lock hold(lock_);
  gaps_ = std::move(sound);
}

bool GapList::toFile(i4_file* file) const {
  std::vector<Range> gaps = snapshot();
  // The count is stored in 16 bits, so a longer list is refused before anything is written.
  if (gaps.size() > kMaxStreamGaps) return false;
  if (file->write_16(static_cast<uint16_t>(gaps.size())) != 2) return false;
  for (const Range& g : gaps) {
    if (file->write_32(g.start) != 4 || file->write_32(g.end) != 4) return false;
  }
  return true;
}

bool GapList::fromFile(i4_file* file) {
  std::vector<Range> gaps;
  try {
    uint16_t n = file->read_16();
    uint32_t left = file->size() - std::min(file->size(), file->tell());
    // Checks the count against the bytes left before reserving memory: 3 gaps need 24 bytes, and
    // with 20 left 20 / 8 gives 2, so the read is refused.
    if (n > left / kPairBytes) return false;
    gaps.reserve(n);
    for (uint16_t k = 0; k < n; ++k) {
      uint32_t start = file->read_32();
      uint32_t end = file->read_32();
      gaps.emplace_back(start, end);
    }
  } catch (const i4_err&) {
    return false;
  }
  // Reached only after a complete read, so a failed one leaves the former gaps in place. This
  // limit cuts nothing off.
  replaceWith(std::move(gaps), UINT32_MAX);
  return true;
}
