// What a request from a new source costs a full per-source budget table
// (every such request makes room), against a request from a source the
// table holds (the reference, run in this process on the same table).
//
// For tables of 256, 4,096 (the request budgets' size) and 65,536 entries:
// the table is filled with sources that spent part of their budget, then
// sources never seen before ask one after another, as a flood from
// thousands of ports of one address would; each figure is the median of
// several runs in ns per request, and the ratio to the reference.
//
//   ./bench/source_budget_bench [-r runs, default 7] [-n requests, default 200000]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "overlay/SourceBudget.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// ns per take of sources first, first + 1, ... (or of first alone) on a
// table of size entries that spent part of their budget.
double nsPerTake(uint32_t size, uint64_t requests, bool newSources, int runs) {
  std::vector<double> times;
  for (int run = 0; run < runs; run++) {
    int64_t now = 0;
    RequestBudget budget([&now] { return now; }, RequestBudget::kBurst, RequestBudget::kRefillMs, size);
    for (uint64_t s = 0; s < size; s++) budget.spend(s, static_cast<uint32_t>(s % RequestBudget::kBurst));
    uint64_t first = newSources ? size : size / 2;
    auto start = Clock::now();
    for (uint64_t i = 0; i < requests; i++) {
      budget.take(newSources ? first + i : first);
      now += (i & 15) == 0;  // a request every 62.5 us, 16,000 a second
    }
    times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / double(requests));
  }
  return median(times);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  uint64_t requests = 200000;
  for (int i = 1; i + 1 < argc; i++) {
    if (strcmp(argv[i], "-r") == 0) runs = atoi(argv[++i]);
    if (strcmp(argv[i], "-n") == 0) requests = strtoull(argv[++i], nullptr, 10);
  }
  printf("%-8s %14s %14s %8s\n", "entries", "known (ns)", "new (ns)", "ratio");
  for (uint32_t size : {256u, 4096u, 65536u}) {
    double known = nsPerTake(size, requests, false, runs);
    double fresh = nsPerTake(size, requests, true, runs);
    printf("%-8u %14.1f %14.1f %8.2f\n", size, known, fresh, fresh / known);
  }
  return 0;
}
