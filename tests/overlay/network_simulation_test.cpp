// A thousand overlay nodes grown as clients grow them, with datagrams lost
// on the way: lookups end at the live node closest to their target,
// searches find every published keyword, before and after churn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "overlay/ContactRefresher.h"
#include "tests/core/net/pool_fixture.h"
#include "tests/overlay/network_scenario.h"
#include "tests/support/test_support.h"

namespace overlaytest {
namespace {

constexpr size_t kNodes = 1000;
constexpr int64_t kLimitMs = 120000;
// Every node has greeted its neighbourhood once (a node's first greeting
// comes this long after its start) and the greetings have settled.
constexpr int64_t kGreetedMs = ContactRefresher::kGreetingMs - ContactRefresher::kFirstGreetingTimerMs + 60000;

uint32_t medianRequests(const std::vector<LookupOutcome>& outcomes) {
  std::vector<uint32_t> requests;
  for (const LookupOutcome& o : outcomes) requests.push_back(o.requests);
  std::nth_element(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(requests.size() / 2),
                   requests.end());
  return requests[requests.size() / 2];
}

void expectLookupsEndAtTheClosest(const std::vector<LookupOutcome>& outcomes) {
  for (const LookupOutcome& o : outcomes) {
    SCOPED_TRACE(testing::Message() << "lookup from node " << o.asker);
    EXPECT_TRUE(o.ended);
    // A lost request or answer makes the closest node fail in this lookup,
    // which then ends at the next one.
    EXPECT_TRUE(o.closest || o.closestExchangeLost);
  }
  EXPECT_LE(medianRequests(outcomes), std::log2(static_cast<double>(kNodes)));
}

void expectKeywordsFound(const std::vector<SearchOutcome>& outcomes) {
  for (const SearchOutcome& o : outcomes) {
    SCOPED_TRACE(testing::Message() << "search from node " << o.searcher << ", published by " << o.publisher
                                    << (o.exchangeLost ? ", a datagram lost" : ""));
    // A publication that lost its way to the closest nodes stored the entry
    // farther out; a lost datagram of the search makes a node fail in its
    // lookup, or makes it end without the result. Otherwise it is found.
    if (o.heldByClosest && !o.exchangeLost) EXPECT_TRUE(o.found);
  }
}

class NetworkSimulation : public nettest::PoolTest {};

TEST_F(NetworkSimulation, LookupsEndAtTheClosestLiveNodeAndSearchesFindEveryKeywordBeforeAndAfterChurn) {
  testsupport::ScratchDir directory;
  NetworkScenario::Settings settings;
  settings.nodes = kNodes;
  settings.joinMs = 60000;
  settings.loss = 0.05;
  settings.seed = 39;
  settings.directory = directory.path();
  NetworkScenario scenario(settings);

  // Grown from four seeds through contact files alone.
  ASSERT_GE(scenario.bootstrap(2 * kGreetedMs), 0) << "every tree holds a leaf's worth of contacts";
  scenario.run(std::max<int64_t>(0, settings.joinMs + kGreetedMs - scenario.nowMs()));
  std::vector<LookupOutcome> grown = scenario.lookups(16, 4, kLimitMs);
  expectLookupsEndAtTheClosest(grown);
  scenario.publish(12);
  expectKeywordsFound(scenario.searches(kLimitMs));

  // A tenth of the nodes fall silent and as many join, over ten minutes;
  // then the newest have greeted their neighbourhoods too.
  scenario.churn(kNodes / 10, kNodes / 10, 600000);
  scenario.run(kGreetedMs);
  expectLookupsEndAtTheClosest(scenario.lookupsAgain(grown, 4, kLimitMs));
  expectKeywordsFound(scenario.searches(kLimitMs));
}

}  // namespace
}  // namespace overlaytest
