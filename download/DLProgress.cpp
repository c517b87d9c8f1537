#include "download/DLProgress.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

#include "core/meta/FileHash.h"
#include "core/report/UIGateway.h"
#include "core/util/BoolArray.h"
#include "download/PartialFile.h"
#include "i4min/threads/linux/linux_threads.h"

namespace {

constexpr uint32_t kHalfCrumb = CRUMB_SIZE / 2;
constexpr uint32_t kCrumbsPerPart = PART_SIZE / CRUMB_SIZE;

bool fits(const BoolArray* bits, uint32_t count) { return bits && bits->size() == count; }

}  // namespace

// ---------------------------------------------------------------- CrumbState

void CrumbState::removeRange(uint32_t a, uint32_t b) {
  if (a >= b) return;
  // The ranges never overlap, so at most one holds [a, b) strictly inside
  // and one pass over them is enough.
  std::vector<Range> kept;
  kept.reserve(ranges.size() + 1);
  Range rightPiece;
  for (Range r : ranges) {
    if (r.start >= a && r.start < b) r.start = b;
    if (r.start < a && a < r.end) {
      if (r.end > b) rightPiece.set(b, r.end);
      r.end = a;
    }
    if (!r.empty()) kept.push_back(r);
  }
  if (!rightPiece.empty()) kept.push_back(rightPiece);
  ranges.swap(kept);
}

uint32_t CrumbState::missingBytes() const {
  uint32_t sum = 0;
  for (const Range& r : ranges) sum += r.length();
  return sum;
}

// ---------------------------------------------------------------- setting up

void DLProgress::init(PartialFile* file) { init(file, file->fileSize()); }

void DLProgress::init(const GapList* gaps, uint32_t fileSize) {
  partialFile_ = gaps;
  fileSize_ = fileSize;
  crumbCount_ = crumbCountFor(fileSize);
  crumbs_.assign(crumbCount_, CrumbState());
  preferred_.assign(crumbCount_, 0);
  // Each gap goes to the crumbs it overlaps, in the gap list's order.
  for (const Range& gap : gaps->snapshot()) {
    uint32_t end = std::min(gap.end, fileSize);
    if (gap.start >= end) continue;
    for (uint32_t c = gap.start / CRUMB_SIZE; c <= (end - 1) / CRUMB_SIZE; ++c) {
      Range crumb = crumbRange(c);
      crumbs_[c].ranges.emplace_back(std::max(gap.start, crumb.start), std::min(end, crumb.end));
    }
  }
  for (uint32_t c = 0; c < crumbCount_; ++c) {
    CrumbState& state = crumbs_[c];
    state.complete = state.ranges.empty();
    Range whole = crumbRange(c);
    // A full-size crumb missing entirely is handed out as two halves.
    if (!state.complete && whole.length() == CRUMB_SIZE && state.ranges.front() == whole) {
      state.ranges.front().end = whole.start + kHalfCrumb;
      state.ranges.emplace_back(whole.start + kHalfCrumb, whole.end);
    }
  }
  shuffle();
  sort();
}

Range DLProgress::crumbRange(uint32_t c) const {
  uint64_t start = uint64_t(c) * CRUMB_SIZE;
  uint64_t end = std::min<uint64_t>(start + CRUMB_SIZE, fileSize_);
  return Range(uint32_t(std::min<uint64_t>(start, fileSize_)), uint32_t(end));
}

// ---------------------------------------------------------------- the order

void DLProgress::shuffle() {
  const uint32_t n = crumbCount_;
  if (n == 0) return;
  std::fill(preferred_.begin(), preferred_.end(), 0);
  // Each crumb but 0 goes to a random free position (the next free one from
  // a random start); the position left over holds crumb 0.
  for (uint32_t v = 1; v < n; ++v) {
    uint32_t k = i4_rand(n);
    while (preferred_[k] != 0) k = (k + 1) % n;
    preferred_[k] = v;
  }
}

uint64_t DLProgress::sortKey(uint32_t c) const {
  const CrumbState& state = crumbs_[c];
  if (state.complete) return std::numeric_limits<uint64_t>::max();
  return (uint64_t(uint32_t(state.held)) << 32) | state.missingBytes();
}

int DLProgress::compareCrumbs(uint32_t a, uint32_t b) const {
  uint64_t ka = sortKey(a), kb = sortKey(b);
  return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

void DLProgress::sort() {
  const uint32_t n = crumbCount_;
  std::vector<uint64_t> key(n);
  for (uint32_t c = 0; c < n; ++c) key[c] = sortKey(c);
  auto before = [&key](uint32_t a, uint32_t b) { return key[a] < key[b]; };
  // Insertion sort: a change of a few crumbs moves only those. An entry
  // moves left only past greater ones, so equal crumbs keep their relative
  // order; when a change has moved many entries, a stable sort of the rest
  // therefore ends in the same order, without the quadratic tail.
  uint64_t budget = 4 * uint64_t(n);
  for (uint32_t i = 1; i < n; ++i) {
    uint32_t v = preferred_[i];
    uint32_t j = i;
    for (; j > 0 && before(v, preferred_[j - 1]); --j) preferred_[j] = preferred_[j - 1];
    preferred_[j] = v;
    if (i - j > budget) {
      std::stable_sort(preferred_.begin(), preferred_.end(), before);
      return;
    }
    budget -= i - j;
  }
}

// ---------------------------------------------------------------- weights

bool DLProgress::addWeight(uint32_t c, int32_t delta) {
  int64_t sum = int64_t(crumbs_[c].held) + delta;
  bool floored = sum < 0;
  crumbs_[c].held = int32_t(std::clamp<int64_t>(sum, 0, std::numeric_limits<int32_t>::max()));
  return !floored;
}

void DLProgress::changeWeight(const BoolArray* bits, int32_t delta) {
  if (!fits(bits, crumbCount_) || delta == 0) return;
  bool floored = false;
  bool changed = false;
  for (uint32_t c = 0; c < crumbCount_; ++c) {
    if (!bits->get(c)) continue;
    floored |= !addWeight(c, delta);
    changed = true;
  }
  if (floored) mainUI->reportError("DLProgress::changeWeight\n");
  if (changed) sort();
}

void DLProgress::changeCrumbs(const BoolArray* oldBits, const BoolArray* newBits, int32_t delta) {
  if (!fits(oldBits, crumbCount_) || !fits(newBits, crumbCount_) || delta == 0) return;
  bool floored = false;
  bool changed = false;
  const uint8_t* before = oldBits->bytes();
  const uint8_t* after = newBits->bytes();
  for (uint32_t byte = 0; byte * 8 < crumbCount_; ++byte) {
    if (before[byte] == after[byte]) continue;
    for (uint32_t c = byte * 8; c < crumbCount_ && c < byte * 8 + 8; ++c) {
      bool had = oldBits->get(c), has = newBits->get(c);
      if (had == has) continue;
      floored |= !addWeight(c, has ? delta : -delta);
      changed = true;
    }
  }
  if (floored) mainUI->reportError("DLProgress::changeCrumbs\n");
  if (changed) sort();
}

int32_t DLProgress::getWeight(uint32_t index) const { return index < crumbCount_ ? crumbs_[index].weight() : 0; }

// ---------------------------------------------------------------- checks

bool DLProgress::validIndex(uint32_t index) const {
  if (index < crumbCount_) return true;
  mainUI->reportError("ERROR: DLProgress::gotCrumb(%u) %u\n", index, crumbCount_);
  return false;
}

void DLProgress::gotCrumb(uint32_t index) {
  if (!validIndex(index)) return;
  // Nothing of a verified crumb is missing: ranges left here (bytes that
  // arrived through another source's block) would keep asking for it.
  crumbs_[index].complete = true;
  crumbs_[index].clear();
  sort();
}

void DLProgress::crumbFailed(uint32_t index) {
  if (!validIndex(index)) return;
  crumbs_[index].complete = false;
  crumbs_[index].ranges.assign(1, crumbRange(index));
  sort();
}

// ---------------------------------------------------------------- blocks

void DLProgress::releaseBlock(uint32_t start, uint32_t end) {
  end = std::min(end, fileSize_);
  if (start >= end || !partialFile_) return;
  for (uint32_t c = start / CRUMB_SIZE; c <= (end - 1) / CRUMB_SIZE; ++c) {
    Range crumb = crumbRange(c);
    Range piece(std::max(start, crumb.start), std::min(end, crumb.end));
    CrumbState& state = crumbs_[c];
    // First out, so that no byte is listed twice; then back whatever is still
    // missing, so bytes received meanwhile are not handed out again.
    state.removeRange(piece.start, piece.end);
    for (const Range& gap : partialFile_->gapsIn(piece.start, piece.end)) state.ranges.push_back(gap);
  }
}

bool DLProgress::getNextBlock(const BoolArray* bits, uint32_t& start, uint32_t& end, uint32_t blockSize) {
  if (!fits(bits, crumbCount_)) return false;
  for (uint32_t c : preferred_) {
    CrumbState& state = crumbs_[c];
    if (state.complete) return false;  // the complete crumbs are all at the end
    if (state.ranges.empty() || !bits->get(c)) continue;
    Range& first = state.ranges.front();
    start = first.start;
    if (blockSize == 0 || first.length() <= blockSize) {
      end = first.end;
      state.ranges.erase(state.ranges.begin());
    } else {
      end = start + blockSize;
      first.start = end;
    }
    return true;
  }
  return false;
}

void DLProgress::takeAll(uint32_t c, uint32_t& low, uint32_t& high) {
  std::vector<Range>& ranges = crumbs_[c].ranges;
  low = ranges.front().start;
  high = ranges.front().end;
  for (const Range& r : ranges) {
    low = std::min(low, r.start);
    high = std::max(high, r.end);
  }
  ranges.clear();
}

bool DLProgress::partnerRangeIn(uint32_t part, uint32_t& start, uint32_t& end) {
  uint32_t first = part * kCrumbsPerPart;
  uint32_t last = std::min(first + kCrumbsPerPart, crumbCount_);
  bool found = false;
  uint32_t s = 0, e = 0;
  for (uint32_t c = first; c < last; ++c) {
    const std::vector<Range>& ranges = crumbs_[c].ranges;
    if (ranges.empty()) {
      if (found) break;
      continue;
    }
    // The run grows by whole crumbs whose lowest range starts where it ends;
    // the lowest start and highest end are taken, not the first and last
    // ranges in list order, so no range taken lies outside the run.
    uint32_t low = std::min_element(ranges.begin(), ranges.end(), [](const Range& x, const Range& y) {
                     return x.start < y.start;
                   })->start;
    if (!found) s = e = low;
    found = true;
    if (low != e) continue;
    uint32_t high;
    takeAll(c, low, high);
    e = high;
  }
  if (e <= s) return false;
  start = s;
  end = e;
  return true;
}

bool DLProgress::getPartnerRange(uint32_t& start, uint32_t& end) {
  uint32_t parts = partCountFor(fileSize_);
  if (parts == 0 || crumbCount_ == 0) return false;
  uint32_t p0 = i4_rand(parts);
  for (uint32_t i = 0; i < parts; ++i)
    if (partnerRangeIn((p0 + i) % parts, start, end)) return true;
  return false;
}

// ---------------------------------------------------------------- summaries

bool DLProgress::needsCrumbs() const {
  return std::any_of(crumbs_.begin(), crumbs_.end(),
                     [](const CrumbState& s) { return !s.complete && !s.ranges.empty(); });
}

bool DLProgress::allAvailable() const {
  return std::none_of(crumbs_.begin(), crumbs_.end(), [](const CrumbState& s) { return s.weight() == 0; });
}

namespace {

uint32_t availableOf(const std::vector<CrumbState>& crumbs) {
  return uint32_t(std::count_if(crumbs.begin(), crumbs.end(), [](const CrumbState& s) { return s.weight() != 0; }));
}

std::string rangesText(const CrumbState& state) {
  std::string text;
  char item[32];
  for (const Range& r : state.ranges) {
    std::snprintf(item, sizeof item, " (%u-%u)", r.start, r.end);
    text += item;
  }
  return text;
}

}  // namespace

double DLProgress::availability() const {
  if (crumbCount_ == 0) return 1.0;
  return double(availableOf(crumbs_)) / double(crumbCount_);
}

uint32_t DLProgress::availabilityPercent() const {
  if (crumbCount_ == 0) return 100;
  // In integers: a double product could round 99.99... up to 100.
  return uint32_t(uint64_t(availableOf(crumbs_)) * 100 / crumbCount_);
}

void DLProgress::print() const {
  mainUI->report("Progress Array:");
  for (uint32_t c = 0; c < crumbCount_; ++c)
    mainUI->report("%d) %d%s", int32_t(c), crumbs_[c].weight(), rangesText(crumbs_[c]).c_str());
  mainUI->report("Preferred Array:");
  for (uint32_t i = 0; i < crumbCount_; ++i) {
    uint32_t c = preferred_[i];
    mainUI->report("%d) %d : %d%s", int32_t(i), int32_t(c), crumbs_[c].weight(), rangesText(crumbs_[c]).c_str());
  }
}
