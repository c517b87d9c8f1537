/*
 * Keeps a count for stretches of a byte range by splitting and joining records in a vector.
 * adjust() walks its range one record at a time through adjustStep(), which gets each changed
 * count from applied(), and joinNeighbours() then merges what became equal. Both helpers rely on
 * the lock that adjust() holds. Copying and printing work on a snapshot from records(), so one
 * list's mutex is released before another's is taken.
 */
#include "download/GapCounterList.h"

#include <algorithm>
#include <limits>

#include "core/report/UIGateway.h"

GapCounter::GapCounter(uint32_t s, uint32_t e, int32_t c) : start(s), end(e), count(c) {
  if (s > e) mainUI->reportError("Bad GapCounter");
}

int32_t GapCounterList::applied(int32_t count, int32_t delta) {
  if (delta == HIGH_LEVEL && count >= HIGH_LEVEL) return count;
  if (count == TOP_LEVEL || delta == TOP_LEVEL) return delta == -TOP_LEVEL ? 0 : TOP_LEVEL;
  int64_t sum = int64_t(count) + delta;
  sum = std::clamp<int64_t>(sum, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  // One step down from 1000 gives 999 and is put back to 1000, so steps of 1 do not wear the high
  // mark away; 1003 less 1000 leaves the 3 ordinary steps.
  return sum == HIGH_LEVEL - 1 ? HIGH_LEVEL : static_cast<int32_t>(sum);
}

void GapCounterList::adjust(uint32_t start, uint32_t end, int32_t delta) {
  end = std::min(end, limit_);
  if (start >= end) return;  // an empty record would never go away
  i4_lock hold(lock_);
  while (adjustStep(start, end, delta)) {
  }
  joinNeighbours();
}

bool GapCounterList::adjustStep(uint32_t& s, uint32_t e, int32_t delta) {
  auto at = std::find_if(records_.begin(), records_.end(),
                         [&](const GapCounter& r) { return r.start <= s && s < r.end; });
  if (at == records_.end()) {
    if (delta > 0) records_.emplace_back(s, e, delta);
    return false;
  }
  size_t i = static_cast<size_t>(at - records_.begin());
  GapCounter r = *at;
  auto after = records_.begin() + static_cast<std::ptrdiff_t>(i) + 1;
  if (r.start == s) {
    if (e < r.end) {
      records_.insert(after, GapCounter(e, r.end, r.count));
      records_[i].end = e;
    }
    records_[i].count = applied(r.count, delta);
    if (e <= r.end) return false;
    s = r.end;
    return true;
  }
  // r starts before s: r keeps [r.start, s); the changed stretch follows it,
  // then, when the range ends inside r, r's unchanged tail.
  uint32_t changedEnd = std::min(e, r.end);
  // The tail goes in first, then the changed stretch at the same place, before it. Raising [40,
  // 60) by 1 in [0, 100) with count 1 gives [0, 40) 1, [40, 60) 2, [60, 100) 1. An insert
  // invalidates iterators, hence the refreshed position and the index i.
  if (e < r.end) after = records_.insert(after, GapCounter(e, r.end, r.count));
  records_.insert(after, GapCounter(s, changedEnd, applied(r.count, delta)));
  records_[i].end = s;
  if (e <= r.end) return false;
  s = r.end;
  return true;
}

void GapCounterList::joinNeighbours() {
  size_t a = 0;
  while (a + 1 < records_.size()) {
    GapCounter& first = records_[a];
    const GapCounter& second = records_[a + 1];
    // Position a stays put after a join, so a run of equal records collapses in one sweep.
    if (first.count == second.count && first.end == second.start) {
      first.end = second.end;
      records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(a) + 1);
    } else {
      ++a;
    }
  }
}

void GapCounterList::clear() {
  i4_lock hold(lock_);
  records_.clear();
}

void GapCounterList::copyTo(GapCounterList& other) const {
  if (&other == this) return;
  std::vector<GapCounter> copy = records();
  i4_lock hold(other.lock_);
  other.records_.insert(other.records_.end(), copy.begin(), copy.end());
}

void GapCounterList::print() const {
  std::vector<GapCounter> copy = records();
  mainUI->report("#   (start- end)   count");
  int position = 0;
  for (const GapCounter& r : copy) mainUI->report("(%d) (%u-%u) %d", ++position, r.start, r.end, r.count);
}

std::vector<GapCounter> GapCounterList::records() const {
  i4_lock hold(lock_);
  return records_;
}
