// How much the horde speeds up four clients fetching one file from a seed
// whose upload is limited: the five client programs of the horde's
// end-to-end test (tests/transfer/horde_swarm.h: a seed sharing the file
// with "dumax", four downloaders each given a link whose "s=" fields name
// the seed and the other three), once with the horde on and once with
// "horde -" typed on every downloader before its download starts, in the
// same run. For each: the time from the first "dllink" until all four hold
// the verified file in their incoming directories; then their ratio.
//
//   ./bench/horde_bench [-s size in bytes, default 40000000] [-u seed upload KB/s, default 4000]
//                       [-t time limit per run in s, default 300]
//
// The default is the end-to-end test's file of five parts. A run past the
// limit prints -1.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/test_support.h"
#include "tests/transfer/horde_swarm.h"

namespace {

using Clock = std::chrono::steady_clock;

// Seconds until every downloader holds the file, or -1 past the limit.
double run(uint64_t size, int upKBps, bool horde, int limitSeconds) {
  testsupport::ScratchDir dir;
  hordetest::HordeSwarm swarm(dir.path(), size);
  if (!swarm.start(upKBps, horde)) {
    fprintf(stderr, "the clients did not come up\n");
    return -1;
  }
  const Clock::time_point start = Clock::now();
  swarm.download();
  const bool done = swarm.waitAll(limitSeconds * 1000);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (size_t d = 0; d <= hordetest::HordeSwarm::kDownloaders; ++d) swarm.downloader(d).quit();
  return done ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t size = 40000000;
  int upKBps = 4000, limit = 300;
  for (int opt; (opt = getopt(argc, argv, "s:u:t:")) != -1;) {
    if (opt == 's') size = std::strtoull(optarg, nullptr, 10);
    else if (opt == 'u') upKBps = std::atoi(optarg);
    else if (opt == 't') limit = std::atoi(optarg);
  }
  printf("file %llu bytes, seed upload %d KB/s, four downloaders\n", static_cast<unsigned long long>(size), upKBps);
  const double on = run(size, upKBps, true, limit);
  printf("horde on:  %.1f s\n", on);
  const double off = run(size, upKBps, false, limit);
  printf("horde off: %.1f s\n", off);
  if (on > 0 && off > 0) printf("off / on:  %.2f\n", off / on);
  return on > 0 && off > 0 ? 0 : 1;
}
