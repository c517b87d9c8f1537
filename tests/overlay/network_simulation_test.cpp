// A thousand overlay nodes grown as clients grow them, with datagrams lost
// on the way: lookups end at the live node closest to their target,
// publications are held by the nodes they reached and the closest ones,
// searches find every published keyword, and every entry that a holder they
// reached holds, whoever published it, before and after churn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "overlay/ContactRefresher.h"
#include "tests/core/net/pool_fixture.h"
#include "tests/overlay/network_scenario.h"
#include "tests/support/test_support.h"

namespace overlaytest {
namespace {

constexpr size_t kNodes = 1000;
constexpr int64_t kLimitMs = 120000;
constexpr size_t kKeywords = 12;
// Each keyword is published by this many nodes: a holder holds an entry of
// each that reached it.
constexpr size_t kPublishersEach = 3;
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

std::string nodesText(const std::vector<size_t>& nodes) {
  std::string text;
  for (size_t i : nodes) text += " " + std::to_string(i);
  return text.empty() ? " none" : text;
}

void expectEntriesStored(const std::vector<PublishOutcome>& outcomes) {
  size_t closestChecked = 0;
  for (const PublishOutcome& o : outcomes) {
    SCOPED_TRACE(testing::Message() << "publication by node " << o.publisher << ", reached" << nodesText(o.reached));
    EXPECT_FALSE(o.reached.empty());
    EXPECT_TRUE(o.notHolding.empty()) << "reached but not holding the entry:" << nodesText(o.notHolding);
    // A lost datagram makes the closest node fail in the publication's
    // lookup, or makes its publication time out, or (lost with a node ranked
    // ahead of the publication's destinations) may keep the lookup from
    // hearing of it; nothing else keeps the entry from it.
    EXPECT_TRUE(o.closestMissed.empty()) << "closest but not holding the entry:" << nodesText(o.closestMissed);
    closestChecked += !o.cutOff;
  }
  std::printf("Publications whose closest nodes were checked: %zu of %zu\n", closestChecked, outcomes.size());
}

void expectKeywordsFound(const std::vector<SearchOutcome>& outcomes, const char* when) {
  size_t checked = 0;
  size_t severalChecked = 0;
  for (const SearchOutcome& o : outcomes) {
    SCOPED_TRACE(testing::Message() << "search from node " << o.searcher << ", published by" << nodesText(o.publishers)
                                    << (o.holderExchangeLost ? ", a datagram with a holder lost" : "")
                                    << (o.cutOff ? ", a datagram lost ahead of its destinations" : ""));
    // Churn may leave the closest nodes without the entry until it is
    // republished. A search that reached a holder without a loss on the way
    // finds the entry. One that did not is excused only by a lost datagram
    // that kept it from the holders: to or from a holder, which then fails
    // in the search's lookup or ends without the result, or with a node the
    // lookup ranked ahead of where it ended, which may alone have named the
    // holders.
    // A holder reached without a loss answers with every entry it holds
    // under the key, not only the first.
    EXPECT_TRUE(o.entriesMissedFrom.empty()) << "reached without a loss, entries not all back from:"
                                              << nodesText(o.entriesMissedFrom);
    severalChecked += o.entriesMissedFrom.empty() && o.entriesHeld >= 2;
    if (!o.heldByClosest || (!o.reachedHolder && (o.holderExchangeLost || o.cutOff))) continue;
    EXPECT_TRUE(o.found);
    checked++;
  }
  std::printf("Searches checked %s: %zu of %zu; all of several entries: %zu\n", when, checked, outcomes.size(),
              severalChecked);
  // Losses and churn excuse some; the rest must show the index answering.
  EXPECT_GE(checked, outcomes.size() / 2);
  EXPECT_GE(severalChecked, outcomes.size() / 3);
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
  expectEntriesStored(scenario.publish(kKeywords, kPublishersEach));
  expectKeywordsFound(scenario.searches(kLimitMs), "before churn");

  // A tenth of the nodes fall silent and as many join, over ten minutes;
  // then the newest have greeted their neighbourhoods too.
  scenario.churn(kNodes / 10, kNodes / 10, 600000);
  scenario.run(kGreetedMs);
  expectLookupsEndAtTheClosest(scenario.lookupsAgain(grown, 4, kLimitMs));
  expectKeywordsFound(scenario.searches(kLimitMs), "after churn");
}

}  // namespace
}  // namespace overlaytest
