// The overlay at network scale, in virtual time: thousands of nodes in one
// process, each the real routing tree, request and reply servers,
// refresher, lookups, index, publisher and booter, with datagrams handed
// over in memory (tests/overlay/network_scenario.h).
//
// Per network size N, one table:
//   trees full:        virtual time from the first start until every live
//                      node's routing tree holds at least a leaf's worth (20)
//                      of contacts; a few seeds start first, the other nodes
//                      boot from a contact file of the seeds at a steady
//                      rate over the join time.
//   lookups closest:   of 1,000 lookups of random IDs (each from a random
//                      live node, wanting 4 destinations as a publication
//                      does), the share whose first destination is the live
//                      node closest to the ID by brute-force XOR.
//   lookup requests:   INODE_EXPLORE each of them sent, median and 99th
//                      percentile, beside log2(N).
//   missed, closest not yet greeting: the lookups that missed it because it
//                      started less than 10 minutes before (it greets its
//                      neighbourhood first then; until then only the nodes
//                      it booted from know it).
//   keywords found:    of 1,000 keywords, each published by one random node,
//                      the share found by a search (two destinations) from
//                      another random live node, and its requests (explores
//                      and searches).
//   keywords held by the 2 closest: the share for which one of the two live
//                      nodes closest to the key held an entry under it when
//                      the search began (entries are published again only
//                      after 5 hours, so nodes that joined since hold none).
// The second column repeats them after churn: over a virtual hour, 10% of
// the nodes fall silent and as many new ones join (each from the contact
// file a random live node saves), at a steady rate. Last: the process's
// resident memory per simulated node, and the wall time per virtual minute
// of the whole run.
//
//   ./bench/overlay_scale_bench [-n N]... [-l loss] [-s seed] [-j join seconds]
//   (default: -n 1000 -n 3000 -n 10000)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/net/ProtocolHolder.h"
#include "tests/overlay/network_scenario.h"
#include "tests/support/test_support.h"

namespace {

using overlaytest::LookupOutcome;
using overlaytest::NetworkScenario;
using overlaytest::SearchOutcome;
using WallClock = std::chrono::steady_clock;

constexpr size_t kLookups = 1000;
constexpr size_t kKeywords = 1000;
constexpr int32_t kLookupWanted = 4;
constexpr int64_t kBootLimitMs = 3600000;
constexpr int64_t kRunLimitMs = 300000;
constexpr int64_t kChurnMs = 3600000;
// After the trees are full, every node's first greeting of its own
// neighbourhood (20 minutes after its start, then every 20) has to be done.
constexpr int64_t kFirstGreetingMs = 600000;

double percentile(std::vector<uint32_t> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

template <typename Outcome, typename Test>
double shareOf(const std::vector<Outcome>& outcomes, Test test) {
  if (outcomes.empty()) return 0;
  size_t n = std::count_if(outcomes.begin(), outcomes.end(), test);
  return 100.0 * static_cast<double>(n) / static_cast<double>(outcomes.size());
}

template <typename Outcome>
std::vector<uint32_t> requestsOf(const std::vector<Outcome>& outcomes) {
  std::vector<uint32_t> out;
  for (const Outcome& o : outcomes) out.push_back(o.requests);
  return out;
}

struct Phase {
  std::vector<LookupOutcome> lookups;
  std::vector<SearchOutcome> searches;
  size_t liveNodes = 0;
  double kibPerNode = 0;
};

double kibPerNode(NetworkScenario& scenario) {
  return static_cast<double>(testsupport::residentKiB(getpid())) / static_cast<double>(scenario.sim().size());
}

void runSize(size_t nodes, double loss, uint32_t seed, int64_t joinMs, const std::string& directory) {
  const auto wallStart = WallClock::now();
  NetworkScenario::Settings settings;
  settings.nodes = nodes;
  settings.loss = loss;
  settings.seed = seed;
  settings.joinMs = joinMs;
  settings.directory = directory;
  NetworkScenario scenario(settings);
  const double kibBuilt = kibPerNode(scenario);

  const int64_t full = scenario.bootstrap(kBootLimitMs);
  const int64_t settled = joinMs + kFirstGreetingMs + 60000;
  if (scenario.nowMs() < settled) scenario.run(settled - scenario.nowMs());
  Phase before;
  before.lookups = scenario.lookups(kLookups, kLookupWanted, kRunLimitMs);
  scenario.publish(kKeywords, 1);
  before.searches = scenario.searches(kRunLimitMs);
  before.liveNodes = scenario.sim().liveCount();
  before.kibPerNode = kibPerNode(scenario);

  scenario.churn(nodes / 10, nodes / 10, kChurnMs);
  Phase after;
  after.lookups = scenario.lookupsAgain(before.lookups, kLookupWanted, kRunLimitMs);
  after.searches = scenario.searches(kRunLimitMs);
  after.liveNodes = scenario.sim().liveCount();
  after.kibPerNode = kibPerNode(scenario);

  const double wallS = std::chrono::duration<double>(WallClock::now() - wallStart).count();
  const double virtualMin = static_cast<double>(scenario.nowMs()) / 60000.0;

  std::printf("\nN = %zu: %zu seeds, the rest joining over %lld s, loss %.0f%%, steps of %d ms, seed %u\n", nodes,
              settings.seeds, static_cast<long long>(joinMs / 1000), loss * 100, settings.stepMs, seed);
  std::printf("  %-34s %16s %16s\n", "", "before churn", "after churn");
  std::printf("  %-34s %16zu %16zu\n", "live nodes", before.liveNodes, after.liveNodes);
  if (full >= 0) {
    std::printf("  %-34s %15.1fs %16s\n", "trees hold >= 20 contacts after", static_cast<double>(full) / 1000.0, "");
  } else {
    std::printf("  %-34s %16s %16s\n", "trees hold >= 20 contacts after", "not within 1 h", "");
  }
  auto closest = [](const LookupOutcome& o) { return o.closest; };
  auto ended = [](const LookupOutcome& o) { return o.ended; };
  auto found = [](const SearchOutcome& o) { return o.found; };
  std::printf("  %-34s %15.1f%% %15.1f%%\n", "lookups ended", shareOf(before.lookups, ended),
              shareOf(after.lookups, ended));
  std::printf("  %-34s %15.1f%% %15.1f%%\n", "lookups ending at the closest", shareOf(before.lookups, closest),
              shareOf(after.lookups, closest));
  auto missNew = [](const LookupOutcome& o) { return !o.closest && o.closestIsNew; };
  std::printf("  %-34s %15.1f%% %15.1f%%\n", "missed, closest not yet greeting", shareOf(before.lookups, missNew),
              shareOf(after.lookups, missNew));
  std::printf("  %-34s %9.0f / %-4.0f %9.0f / %-4.0f   (log2 N = %.1f)\n", "lookup requests median / p99",
              percentile(requestsOf(before.lookups), 0.5), percentile(requestsOf(before.lookups), 0.99),
              percentile(requestsOf(after.lookups), 0.5), percentile(requestsOf(after.lookups), 0.99),
              std::log2(static_cast<double>(nodes)));
  std::printf("  %-34s %15.1f%% %15.1f%%\n", "keywords found", shareOf(before.searches, found),
              shareOf(after.searches, found));
  auto held = [](const SearchOutcome& o) { return o.heldByClosest; };
  std::printf("  %-34s %15.1f%% %15.1f%%\n", "keywords held by the 2 closest", shareOf(before.searches, held),
              shareOf(after.searches, held));
  std::printf("  %-34s %9.0f / %-4.0f %9.0f / %-4.0f\n", "search requests median / p99",
              percentile(requestsOf(before.searches), 0.5), percentile(requestsOf(before.searches), 0.99),
              percentile(requestsOf(after.searches), 0.5), percentile(requestsOf(after.searches), 0.99));
  std::printf("  %-34s %15.1f %16.1f   (%.1f when built)\n", "resident KiB per node", before.kibPerNode,
              after.kibPerNode, kibBuilt);
  std::printf("  %-34s %15.2fs   (%.0f virtual minutes in %.0f s)\n", "wall time per virtual minute",
              wallS / virtualMin, virtualMin, wallS);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  double loss = 0;
  uint32_t seed = 1;
  int64_t joinMs = 300000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "-n") sizes.push_back(std::strtoul(argv[i + 1], nullptr, 10));
    else if (flag == "-l") loss = std::strtod(argv[i + 1], nullptr);
    else if (flag == "-s") seed = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    else if (flag == "-j") joinMs = std::strtoll(argv[i + 1], nullptr, 10) * 1000;
  }
  if (sizes.empty()) sizes = {1000, 3000, 10000};
  protocolHolder.install(nullptr);
  testsupport::ScratchDir directory;
  for (size_t n : sizes) runSize(n, loss, seed, joinMs, directory.path());
  return 0;
}
