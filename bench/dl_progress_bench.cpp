// The crumb bookkeeping of the largest file (4,294,967,295 bytes, 8,831
// crumbs): sources join with random crumb maps (changeCrumbs, which re-sorts
// the preferred order), each takes three blocks of 184,320 bytes, then all
// leave again (blocks released, map withdrawn). Prints ms per join, µs per
// block and ms per leave. Beside each join, in the same run, the order before
// the join is sorted again with std::stable_sort by compareCrumbs (the run
// checks that both orders agree) and the ratio is printed; for the first few
// joins also a plain insertion sort by compareCrumbs, the simplest form of
// the same stable order.
//
//   ./bench/dl_progress_bench [sources, default 200] [seed, default 1]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/util/BoolArray.h"
#include "download/DLProgress.h"
#include "download/GapList.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kFileSize = 4294967295u;
constexpr uint32_t kBlock = 184320;
constexpr int kBlocksPerSource = 3;
constexpr int kInsertionJoins = 10;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Source {
  BoolArray map;
  std::vector<std::pair<uint32_t, uint32_t>> blocks;
};

BoolArray randomMap(uint32_t count, std::mt19937& random) {
  BoolArray map(count);
  uint32_t share = 10 + random() % 91;  // 10 to 100 percent of the crumbs
  for (uint32_t c = 0; c < count; ++c) map.set(c, random() % 100 < share);
  return map;
}

// The plain insertion sort: an entry moves left past greater entries only.
void insertionSort(std::vector<uint32_t>& order, const DLProgress& progress) {
  for (size_t i = 1; i < order.size(); ++i) {
    uint32_t v = order[i];
    size_t j = i;
    for (; j > 0 && progress.compareCrumbs(v, order[j - 1]) < 0; --j) order[j] = order[j - 1];
    order[j] = v;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int sourceCount = argc > 1 ? std::atoi(argv[1]) : 200;
  uint32_t seed = argc > 2 ? uint32_t(std::strtoul(argv[2], nullptr, 10)) : 1;
  if (sourceCount <= 0 || sourceCount > 100000) sourceCount = 200;
  std::srand(seed);
  std::mt19937 random(seed);

  GapList gaps;
  gaps.addLocked(new Range(0, kFileSize));
  DLProgress progress;
  Clock::time_point start = Clock::now();
  progress.init(&gaps, kFileSize);
  double initMs = msSince(start);
  const uint32_t n = progress.crumbCount();
  std::printf("file %u bytes, %u crumbs, %d sources, seed %u; init %.2f ms\n", kFileSize, n, sourceCount, seed, initMs);

  std::vector<Source> sources(sourceCount);
  const BoolArray none(n);
  double joinMs = 0, stableMs = 0, insertionMs = 0, insertionJoinMs = 0, blockMs = 0, leaveMs = 0;
  int blocks = 0;
  bool agree = true;
  for (int i = 0; i < sourceCount; ++i) {
    Source& s = sources[i];
    s.map = randomMap(n, random);
    std::vector<uint32_t> before = progress.preferred();
    start = Clock::now();
    progress.changeCrumbs(&none, &s.map, 1);
    double ms = msSince(start);
    joinMs += ms;

    auto ahead = [&progress](uint32_t a, uint32_t b) { return progress.compareCrumbs(a, b) < 0; };
    std::vector<uint32_t> stable = before;
    start = Clock::now();
    std::stable_sort(stable.begin(), stable.end(), ahead);
    stableMs += msSince(start);
    agree &= stable == progress.preferred();
    if (i < kInsertionJoins) {
      std::vector<uint32_t> plain = before;
      start = Clock::now();
      insertionSort(plain, progress);
      insertionMs += msSince(start);
      insertionJoinMs += ms;
      agree &= plain == progress.preferred();
    }

    for (int b = 0; b < kBlocksPerSource; ++b) {
      uint32_t bs = 0, be = 0;
      start = Clock::now();
      bool got = progress.getNextBlock(&s.map, bs, be, kBlock);
      blockMs += msSince(start);
      if (!got) break;
      ++blocks;
      s.blocks.emplace_back(bs, be);
    }
  }
  for (Source& s : sources) {
    start = Clock::now();
    for (auto& b : s.blocks) progress.releaseBlock(b.first, b.second);
    progress.changeCrumbs(&s.map, &none, 1);
    leaveMs += msSince(start);
  }
  bool settled = true;
  for (uint32_t c = 0; c < n; ++c) settled &= progress.getWeight(c) == 0;

  std::printf("join  (changeCrumbs and sort): %8.3f ms   std::stable_sort by compareCrumbs: %8.3f ms   ratio %.2f\n",
              joinMs / sourceCount, stableMs / sourceCount, joinMs / stableMs);
  std::printf("first %d joins: %8.3f ms   plain insertion sort by compareCrumbs: %8.3f ms   ratio %.3f\n",
              std::min(kInsertionJoins, sourceCount), insertionJoinMs / std::min(kInsertionJoins, sourceCount),
              insertionMs / std::min(kInsertionJoins, sourceCount), insertionJoinMs / insertionMs);
  std::printf("block (getNextBlock, %u bytes): %8.3f us over %d blocks\n", kBlock, 1000.0 * blockMs / std::max(blocks, 1),
              blocks);
  std::printf("leave (3 releases and changeCrumbs): %8.3f ms\n", leaveMs / sourceCount);
  std::printf("%s; %s\n", agree ? "orders agree" : "ORDERS DIFFER", settled ? "weights back at 0" : "WEIGHTS LEFT OVER");
  return agree && settled ? 0 : 1;
}
