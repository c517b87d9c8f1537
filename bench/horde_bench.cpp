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
//                       [-n N: only the horde-off run, N times, each time printed]
//                       [-k dir: the clients' folders of a run past the limit are copied there, their
//                        views of downloads, queue, uploads and connections ending their out.txt]
//                       [-v: the clients print their debugging lines into out.txt]
//
// The default is the end-to-end test's file of five parts. A run past the
// limit prints -1. With -n the count of completed runs ends the output, for
// hunting a stall that shows in few runs.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/test_support.h"
#include "tests/transfer/horde_swarm.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  uint64_t size = 40000000;
  int upKBps = 4000;
  int limit = 300;
  int offRuns = 0;
  std::string keep;
  bool verbose = false;
};

// Seconds until every downloader holds the file, or -1 past the limit.
double run(const Options& o, bool horde) {
  testsupport::ScratchDir dir;
  hordetest::HordeSwarm swarm(dir.path(), o.size);
  if (!swarm.start(o.upKBps, horde, o.verbose)) {
    fprintf(stderr, "the clients did not come up\n");
    return -1;
  }
  const Clock::time_point start = Clock::now();
  swarm.download();
  const bool done = swarm.waitAll(o.limit * 1000);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const bool keep = !done && !o.keep.empty();
  for (size_t d = 0; d <= hordetest::HordeSwarm::kDownloaders; ++d) {
    // What each client shows of its transfers goes into its out.txt.
    if (keep)
      for (const char* view : {"vd", "vq", "vu", "vp"}) swarm.downloader(d).settle(view);
    swarm.downloader(d).quit();
  }
  if (keep) {
    testsupport::runCommand("mkdir -p '" + o.keep + "' && cp -r '" + dir.path() + "' '" + o.keep + "/'");
    fprintf(stderr, "kept %s in %s\n", dir.path().c_str(), o.keep.c_str());
  }
  return done ? seconds : -1;
}

int offOnly(const Options& o) {
  int completed = 0;
  for (int i = 1; i <= o.offRuns; ++i) {
    const double off = run(o, false);
    completed += off > 0;
    printf("horde off run %d: %.1f s\n", i, off);
    fflush(stdout);
  }
  printf("completed %d of %d\n", completed, o.offRuns);
  return completed == o.offRuns ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int opt; (opt = getopt(argc, argv, "s:u:t:n:k:v")) != -1;) {
    if (opt == 's') o.size = std::strtoull(optarg, nullptr, 10);
    else if (opt == 'u') o.upKBps = std::atoi(optarg);
    else if (opt == 't') o.limit = std::atoi(optarg);
    else if (opt == 'n') o.offRuns = std::atoi(optarg);
    else if (opt == 'k') o.keep = optarg;
    else if (opt == 'v') o.verbose = true;
  }
  printf("file %llu bytes, seed upload %d KB/s, four downloaders\n", static_cast<unsigned long long>(o.size), o.upKBps);
  if (o.offRuns > 0) return offOnly(o);
  const double on = run(o, true);
  printf("horde on:  %.1f s\n", on);
  const double off = run(o, false);
  printf("horde off: %.1f s\n", off);
  if (on > 0 && off > 0) printf("off / on:  %.2f\n", off / on);
  return on > 0 && off > 0 ? 0 : 1;
}
