// The loaders of kept files at growing sizes: a shared-directory list
// ("share.dat") of distinct three-letter entries, and the gap tags of a
// download's state file in reverse order (the order a look-up by name per
// pair pays most for). Each load is timed beside a reference in the same run,
// a plain linear pass over what was loaded (the paths copied out, the record
// copied), at n and at 8n entries. Printed are the load's cost over the
// reference's at both sizes and its growth, which stays near 1 for a loader
// linear in its file (a quadratic one grows about 8 times). Each figure is
// the fastest of five.
//
//   ./bench/kept_file_bench [n, default 2000]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/meta/FileMeta.h"
#include "core/meta/MetaTag.h"
#include "core/report/UIGateway.h"
#include "download/PartialFile.h"
#include "transfer/ShareList.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Entry i of the list: three lowercase letters and digits, distinct up to
// 46,656 entries.
std::string entryName(int i) {
  const char* digits = "abcdefghijklmnopqrstuvwxyz0123456789";
  return {digits[i % 36], digits[i / 36 % 36], digits[i / 1296 % 36]};
}

// One load: its ms, and the ms of a plain linear pass over what it loaded
// (the reference, which meets the same memory).
struct Timing {
  double loadMs;
  double referenceMs;
};

// A "share.dat" of n entries loaded; the reference copies out every path.
Timing shareList(int n) {
  std::string bytes;
  for (int i = 0; i < n; ++i) {
    std::string name = entryName(i);
    bytes += char(name.size());
    bytes += '\0';
    bytes += name;
  }
  const char* path = "kept_file_bench_share.dat";
  FILE* f = std::fopen(path, "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::exit(2);
  std::fclose(f);
  ShareList list;
  Clock::time_point start = Clock::now();
  list.load(path);
  Timing t{msSince(start), 0};
  std::remove(path);
  LL copies;
  start = Clock::now();
  list.forEachDirectory(&copies);
  t.referenceMs = msSince(start);
  LLNode* cursor = nullptr;
  while (auto* copy = static_cast<i4_str*>(copies.next(cursor))) delete copy;
  return t;
}

// n gap pairs, held in reverse order, taken out of a record; the reference
// copies the record.
Timing gapTags(int n) {
  FileMeta record;
  for (int k = n - 1; k >= 0; --k) {
    for (int id : {TAG_GAPSTART, TAG_GAPEND}) {
      uint32_t value = uint32_t(k) * 20 + (id == TAG_GAPEND ? 10 : 0);
      std::string name = std::string(1, char(id)) + std::to_string(k);
      record.addTag(MetaTag::makeTag(TAGTYPE_INT, name.c_str(), &value));
    }
  }
  Clock::time_point start = Clock::now();
  FileMeta copy(record);
  Timing t{0, msSince(start)};
  start = Clock::now();
  StoredGaps gaps = PartialFile::readGaps(record);
  t.loadMs = msSince(start);
  if (gaps.gaps.size() != size_t(n) || gaps.suspect) std::exit(3);
  return t;
}

// The load's cost over the reference's at n entries, each the fastest of
// five (the machine's other work only ever adds).
double relativeCost(int n, Timing (*run)(int)) {
  Timing best = run(n);
  for (int i = 0; i < 4; ++i) {
    Timing t = run(n);
    best.loadMs = std::min(best.loadMs, t.loadMs);
    best.referenceMs = std::min(best.referenceMs, t.referenceMs);
  }
  return best.loadMs / best.referenceMs;
}

// Prints the load's cost over the reference's at n and at 8n, and its growth.
void report(const char* what, int n, Timing (*run)(int)) {
  const double small = relativeCost(n, run), large = relativeCost(8 * n, run);
  std::printf("%-34s load/reference at %5d entries: %6.2f   at %5d entries: %6.2f   growth %.2f\n", what, n, small,
              8 * n, large, large / small);
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (n <= 0 || n > 5000) n = 2000;
  static UIGateway sink(std::fopen("/dev/null", "w"));
  mainUI = &sink;
  WellKnownTagTable::fill();
  report("share.dat load", n, shareList);
  report("state file gap tags, reverse order", n, gapTags);
  return 0;
}
