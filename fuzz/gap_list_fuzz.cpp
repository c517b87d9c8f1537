// Gap lists from arbitrary bytes. The first input byte picks the mode:
//   0: the rest is the list's stream form (u16 count, count × (u32 start,
//      u32 end)). It reads exactly when the count's pairs are all there; a
//      refused stream leaves the list as it was; what was read holds only
//      non-empty gaps that neither overlap nor touch, and writes a form that
//      reads back to a list writing the very same bytes.
//   1: the rest is a script of operations on a list over a small span, three
//      bytes each (operation, start, end: fill, reopen, invert, coalesce,
//      raw append, query); after every step the gaps hold exactly the bytes
//      a byte map holds, and queries agree with the map.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "download/GapList.h"
#include "fuzz/fuzz_support.h"

namespace fuzz {

// The stream form under the names roundTrip uses (both forms are the same).
struct StoredGaps {
  GapList list;
  bool toDisk(i4_file* f) { return list.toFile(f); }
  bool fromDisk(i4_file* f) { return list.fromFile(f); }
  bool toNetwork(i4_file* f) { return list.toFile(f); }
  bool fromNetwork(i4_file* f) { return list.fromFile(f); }
};
inline void dispose(StoredGaps&) {}

}  // namespace fuzz

namespace {

using Bytes = std::vector<uint8_t>;

// Non-empty, pairwise apart, and inside [0, limit).
void checkSound(const std::vector<Range>& gaps, uint64_t limit) {
  for (size_t i = 0; i < gaps.size(); ++i) {
    fuzz::check(gaps[i].start < gaps[i].end, "gaps are not empty");
    fuzz::check(gaps[i].end <= limit, "gaps stay inside the span");
    for (size_t j = i + 1; j < gaps.size(); ++j) {
      fuzz::check(!gaps[i].overlaps(gaps[j]), "gaps do not overlap");
      fuzz::check(gaps[i].end != gaps[j].start && gaps[j].end != gaps[i].start, "gaps do not touch");
    }
  }
}

void stream(const Bytes& b) {
  fuzz::StoredGaps stored;
  stored.list.addLocked(new Range(1, 2));
  bool whole = b.size() >= 2 && static_cast<size_t>(b[0] | b[1] << 8) <= (b.size() - 2) / 8;
  bool read = fuzz::roundTrip(stored, b, false);
  fuzz::check(read == whole, "a stream reads exactly when its pairs are all there");
  std::vector<Range> gaps = stored.list.snapshot();
  if (!read) {
    fuzz::check(gaps.size() == 1 && gaps[0] == Range(1, 2), "a refused stream changes nothing");
    return;
  }
  checkSound(gaps, UINT32_MAX);
}

constexpr uint32_t kSpan = 64;

void setMap(std::vector<bool>& map, uint32_t s, uint32_t e, bool missing) {
  for (uint32_t i = s; i < e && i < kSpan; ++i) map[i] = missing;
}

void checkAgainst(const GapList& list, const std::vector<bool>& map, uint32_t s, uint32_t e) {
  std::vector<Range> gaps = list.snapshot();
  checkSound(gaps, kSpan);
  std::vector<bool> seen(kSpan, false);
  for (const Range& g : gaps) setMap(seen, g.start, g.end, true);
  fuzz::check(seen == map, "gaps hold the map's missing bytes");
  uint32_t missing = 0;
  for (uint32_t i = s; i < e && i < kSpan; ++i) missing += map[i] ? 1 : 0;
  fuzz::check(list.missingBytes(s, e) == missing, "missing bytes agree with the map");
  fuzz::check(list.overlaps(s, e) == (missing != 0), "overlaps agrees with the map");
  uint32_t clipped = 0;
  for (const Range& r : list.gapsIn(s, e)) {
    fuzz::check(r.start >= s && r.end <= e && r.start < r.end, "gapsIn clips to the range");
    clipped += r.length();
  }
  fuzz::check(clipped == missing, "gapsIn covers the missing bytes once");
}

void script(const Bytes& b) {
  GapList list;
  std::vector<bool> map(kSpan, false);
  uint32_t size = b.empty() ? kSpan : b[0] % (kSpan + 1);
  list.addLocked(new Range(0, size));
  setMap(map, 0, size, true);
  for (size_t at = 1; at + 3 <= b.size(); at += 3) {
    uint32_t s = b[at + 1] % (kSpan + 1), e = b[at + 2] % (kSpan + 1);
    switch (b[at] % 6) {
      case 0: list.fill(s, e); if (s < e) setMap(map, s, e, false); break;
      case 1: list.addGap(s, e); if (s < e) setMap(map, s, e, true); break;
      case 2:
        list.invert(size);
        for (uint32_t i = 0; i < kSpan; ++i) map[i] = i < size && !map[i];
        break;
      case 3: list.coalesce(); break;
      case 4:
        // Only a gap apart from every other keeps the list sound.
        if (s < e && !list.overlaps(s > 0 ? s - 1 : 0, e + 1)) {
          list.addLocked(new Range(s, e));
          setMap(map, s, e, true);
        } else {
          fuzz::check(!list.addLocked(new Range(e, e)), "an empty gap is refused");
        }
        break;
      default: break;
    }
    checkAgainst(list, map, s < e ? s : e, s < e ? e : s);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static void (*const modes[])(const Bytes&) = {stream, script};
  return fuzz::runMode(modes, data, size);
}
