// The datagram side's budgets: a source's budget refills to its burst in a
// bounded table, a request's share asks its address first, and a total
// shared among its sources serves one asking within its share (and a
// newcomer) however many others spend the rest, while it still bounds them
// all together.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "overlay/SourceBudget.h"

namespace {

// A search that took more than the pool: the source that ran it repays
// from its share before it is served from it again, the pool from the
// pool's rate; a source not yet served draws the pool down to its reserve.
TEST(SearchTimeBudget, ASearchIsRepaidFromTheShareOrPoolThatPaidIt) {
  int64_t us = 0;
  SearchTimeBudget budget([&] { return us; }, 1000, 25);
  EXPECT_TRUE(budget.available(1)) << "a newcomer, from the pool";
  budget.spendSince(1, us - 1100);
  EXPECT_FALSE(budget.available(1)) << "the pool is spent and its share holds nothing yet";
  EXPECT_TRUE(budget.available(2)) << "another newcomer, from the reserve";
  budget.spendSince(2, us - 10);
  us += 1000;  // 93 us of share for each of the two, 62 for the pool
  EXPECT_FALSE(budget.available(1)) << "its last search cost more than its share holds";
  EXPECT_TRUE(budget.available(2)) << "its last search fits its share";
  budget.spendSince(2, us - 10);
  us += 1'000'000;
  EXPECT_TRUE(budget.available(1)) << "repaid";
}

TEST(BootAnswerBudget, RefillsToItsBurstAndKeepsItsTableBounded) {
  int64_t now = 0;
  BootAnswerBudget budget([&] { return now; }, 3, 100, 4);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(budget.take(1));
  EXPECT_FALSE(budget.take(1));
  now = 1'000'000;  // a long pause refills the burst, no more
  for (int i = 0; i < 3; i++) EXPECT_TRUE(budget.take(1));
  EXPECT_FALSE(budget.take(1));
  // Many sources: the table never grows beyond its bound, and the spent
  // source is not the one pushed out.
  for (uint32_t ip = 100; ip < 200; ip++) {
    EXPECT_TRUE(budget.take(ip));
    EXPECT_LE(budget.sources(), 4u);
  }
  EXPECT_FALSE(budget.take(1));
  // Several units at once: taken whole or not at all.
  now = 2'000'000;
  EXPECT_TRUE(budget.take(1, 2));
  EXPECT_FALSE(budget.take(1, 2));
  EXPECT_TRUE(budget.take(1, 1));
  EXPECT_FALSE(budget.take(7, 4)) << "more than the burst, even for a new source";
}


// A full table makes room for a new source with the fullest of the entries
// asked about least recently (the first full one among them at once): a
// spent source is never the one that goes while a fuller one is looked at,
// and one asked about again moves out of reach.
TEST(SourceBudget, RoomIsMadeByTheFullestOfTheLeastRecentlyAsked) {
  constexpr uint32_t kBurst = 10;
  constexpr uint32_t kTable = 2 * SourceBudget::kRoomLooks;
  struct Case {
    const char* what;
    std::vector<uint32_t> spent;   // units taken by sources 1, 2, ... in that order
    std::vector<uint64_t> askedAgain;
    int64_t laterMs;               // time passing before the new source comes
    uint64_t goes;
  } cases[] = {
      {"the fullest of the oldest", {10, 7, 1, 9, 10, 4, 10, 10, 10, 0, 10, 10, 10, 10, 10, 10}, {}, 0, 3},
      {"the first of equals", {10, 5, 5, 10, 10, 10, 10, 10, 0, 0, 0, 0, 0, 0, 0, 0}, {}, 0, 2},
      {"a full one at once", {10, 0, 10, 0, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10}, {}, 0, 2},
      {"beyond the looked-at, even full", {10, 10, 10, 10, 10, 10, 10, 9, 0, 0, 0, 0, 0, 0, 0, 0}, {}, 0, 8},
      {"asked again, out of reach", {10, 1, 10, 10, 10, 10, 10, 10, 9, 9, 9, 9, 9, 9, 9, 9}, {2}, 0, 9},
      {"refilled with time", {10, 10, 10, 10, 10, 10, 10, 10, 0, 0, 0, 0, 0, 0, 0, 0}, {}, 100 * kBurst, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t now = 0;
    SourceBudget budget([&] { return now; }, kBurst, 100, kTable);
    for (uint64_t source = 1; source <= c.spent.size(); source++) budget.spend(source, c.spent[source - 1]);
    for (uint64_t source : c.askedAgain) budget.spend(source, 0);
    now += c.laterMs;
    ASSERT_TRUE(budget.take(1000));
    EXPECT_EQ(budget.sources(), kTable);
    for (uint64_t source = 1; source <= kTable; source++) EXPECT_EQ(budget.tracks(source), source != c.goes) << source;
  }
}

}  // namespace

namespace {

// A flood through a total: every 1/rate s a forged request from one of its
// sources in turn, drawing up to forgedCost (less when less is offered, as
// an answer shrinks); an honest request every honestEveryMs from one source
// (or from a new source each time) from the flood's second second on,
// answered when at least honestNeed is
// offered, drawing up to honestCost. Answers the honest part answered and
// what all drew.
struct Flood {
  int64_t burst, perSecond;
  uint32_t sources, rate;
  int64_t forgedCost;
  bool honestNew;
  int64_t honestEveryMs, honestNeed, honestCost;
};

struct Outcome {
  int asked = 0, answered = 0;
  int64_t drawn = 0;
};

Outcome run(const Flood& f, int64_t seconds) {
  int64_t now = 0;
  SharedTotal total([&] { return now; }, f.burst, f.perSecond);
  Outcome out;
  const int64_t perMsTimes1000 = f.rate;  // forged requests per 1,000 ms
  int64_t forged = 0;
  for (now = 0; now < seconds * 1000; now++) {
    for (; forged * 1000 < now * perMsTimes1000; forged++) {
      const uint64_t source = 1 + forged % f.sources;
      const int64_t drawn = std::min(total.ask(source), f.forgedCost);
      if (drawn > 0) total.spend(source, drawn);
      out.drawn += drawn > 0 ? drawn : 0;
    }
    if (now < 1000 || now % f.honestEveryMs != 50) continue;
    const uint64_t honest = f.honestNew ? 1'000'000 + now : 999'999;
    out.asked++;
    const int64_t offered = std::min(total.ask(honest), f.honestCost);
    if (offered < f.honestNeed) continue;
    total.spend(honest, offered);
    out.answered++;
    out.drawn += offered;
  }
  return out;
}

// A thousand sources (forged ones, as one machine can send) spend each
// total as fast as they may: an honest source asking within its share
// (explore answers of twenty nodes, 479 bytes, two a second, answered with
// at least a node) and new ones
// (a node booting, testing its firewall, asking for a call-back, for a
// buddy, reporting a suspect) are still served, and all of them together
// draw no more than the rate, the burst and the reserve.
TEST(SharedTotal, OneAskingWithinItsShareIsServedWhileAThousandSpendTheRest) {
  struct Case {
    const char* what;
    Flood flood;
  } cases[] = {
      {"explore answers", {ExploreAnswerTotal::kBurst, ExploreAnswerTotal::kPerSecond, 1000, 5000, 3055, false, 500, 42, 479}},
      {"boot answers", {BootAnswerTotal::kBurst, BootAnswerTotal::kPerSecond, 1000, 5000, 1, true, 500, 1, 1}},
      {"firewall tests", {FirewallTestTotal::kBurst, FirewallTestTotal::kPerSecond, 1000, 5000, 1, true, 500, 1, 1}},
      {"relays", {RelayTotal::kBurst, RelayTotal::kPerSecond, 1000, 5000, 1, true, 500, 1, 1}},
      {"buddies", {BuddyAcceptTotal::kBurst, BuddyAcceptTotal::kPerSecond, 1000, 5000, 1, true, 1000, 1, 1}},
      {"suspect checks", {SuspectCheckTotal::kBurst, SuspectCheckTotal::kPerSecond, 1000, 5000, 1, true, 500, 1, 1}},
  };
  constexpr int64_t kSeconds = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome out = run(c.flood, kSeconds);
    EXPECT_GE(out.answered * 100, out.asked * 97) << out.answered << " of " << out.asked;
    const int64_t bound = c.flood.perSecond * kSeconds + c.flood.burst + c.flood.burst / SharedTotal::kReservePart;
    EXPECT_LE(out.drawn, bound + c.flood.forgedCost);
    EXPECT_GE(out.drawn, c.flood.perSecond * kSeconds / 4) << "the pool goes to those who want more";
  }
}

// Sources that ask now and then and draw nothing keep no more than a window
// of their part: drawing all they may at one moment, a minute later, they
// get the pool and a window of the share, not the minute's.
TEST(SharedTotal, ACreditHoldsNoMoreThanAWindowOfItsPart) {
  int64_t now = 0;
  SharedTotal total([&] { return now; }, 100, 100);
  constexpr uint64_t kSources = 10;
  for (; now < 60'000; now += 500)
    for (uint64_t source = 1; source <= kSources; source++) total.ask(source);
  int64_t drawn = 0;
  for (uint64_t source = 1; source <= kSources; source++)
    while (total.take(source)) drawn++;
  const int64_t window = 100 * SharedTotal::kSharePercent / 100 * SharedTotal::kWindowMs / 1000;
  EXPECT_GE(drawn, 100 + window - kSources) << "the pool and each source's part";
  EXPECT_LE(drawn, 100 + window + kSources);
}

}  // namespace

namespace {

// The task thread under costly searches (3 ms each, 500 a second) from
// forged sources, and an honest node's cheap ones (50 us, four a second),
// which the thread takes in the order they come, each when it is free: the
// honest searches answered within a second.
double honestSearchesAnswered(uint32_t forgedSources) {
  int64_t us = 0;
  SearchTimeBudget budget([&] { return us; });
  constexpr int64_t kSeconds = 20, kForgedEveryUs = 2000, kHonestEveryUs = 250'000;
  int asked = 0, answered = 0;
  int64_t forged = 0, honest = 0;
  while (std::min(forged * kForgedEveryUs, honest * kHonestEveryUs + 1000) < kSeconds * 1'000'000) {
    const bool isHonest = honest * kHonestEveryUs + 1000 <= forged * kForgedEveryUs;
    const int64_t arrived = isHonest ? honest++ * kHonestEveryUs + 1000 : forged * kForgedEveryUs;
    const uint64_t source = isHonest ? 0xABCD : 1 + forged++ % forgedSources;
    us = std::max(us, arrived);
    asked += isHonest;
    if (!budget.available(source)) continue;
    const int64_t began = budget.now();
    us += isHonest ? 50 : 3000;
    budget.spendSince(source, began);
    answered += isHonest && us - arrived <= 1'000'000;
  }
  return double(answered) / asked;
}

// The honest node's searches are answered while fifty forged sources spend
// the rest of the search time; a thousand leave it most of them.
TEST(SearchTimeBudget, CheapSearchesWithinTheirShareAreAnsweredUnderACostlyFlood) {
  EXPECT_GE(honestSearchesAnswered(50), 0.97);
  EXPECT_GE(honestSearchesAnswered(1000), 0.6);
}

}  // namespace

namespace {

// Searches forged from many sources, 5,000 a second in turn, which the task
// thread takes in the order they come, each when it is free: a source's
// first search costs firstUs and every later one 3 ms, some hundred times a
// source's part of the share. Answers the time they took and the time
// they took it in.
struct Taken {
  int64_t searchesUs = 0, spanUs = 0;
};

Taken searchesFromManySources(uint32_t sources, int64_t firstUs, int64_t seconds) {
  constexpr int64_t kEveryUs = 200, kDearUs = 3000;
  int64_t us = 0;
  SearchTimeBudget budget([&] { return us; });
  std::vector<bool> served(sources + 1);
  Taken taken;
  for (int64_t k = 0; k * kEveryUs < seconds * 1'000'000; k++) {
    us = std::max(us, k * kEveryUs);
    const uint64_t source = 1 + k % sources;
    if (!budget.available(source)) continue;
    const int64_t began = budget.now();
    const int64_t cost = served[source] ? kDearUs : firstUs;
    us += cost;
    taken.searchesUs += cost;
    served[source] = true;
    budget.spendSince(source, began);
  }
  taken.spanUs = std::max(us, seconds * 1'000'000);
  return taken;
}

// Each new source's first dear search overruns its part of the share many
// times over, and so does one that comes after a cheap first search: what
// they overrun together comes out of the pool, so however many sources
// there are, the searches take no more than the share, the burst and two
// reserves, and one search.
TEST(SearchTimeBudget, ManyNewSourcesWithDearSearchesStayWithinTheTotal) {
  struct Case {
    const char* what;
    uint32_t sources;
    int64_t firstUs;
  } cases[] = {
      {"a thousand sources", 1000, 3000},
      {"four thousand sources", 4000, 3000},
      {"four thousand sources, cheap first", 4000, 50},
  };
  constexpr int64_t kReserveUs = SearchTimeBudget::kBurstUs / SharedTotal::kReservePart;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Taken taken = searchesFromManySources(c.sources, c.firstUs, 30);
    const int64_t bound =
        taken.spanUs * SearchTimeBudget::kSharePercent / 100 + SearchTimeBudget::kBurstUs + 2 * kReserveUs + 3000;
    EXPECT_LE(taken.searchesUs, bound) << "over " << taken.spanUs << " us";
    EXPECT_GE(taken.searchesUs * 100, taken.spanUs * SearchTimeBudget::kSharePercent / 8)
        << "the pool still goes to those who want more";
  }
}

// A source whose work alternates cheap and dear, each dear one begun on the
// credit that covered the cheap one before it, owes the dear one to its
// own part and takes no more of the pool than its overrun: however fast it
// asks, it cannot hold the pool below the reserve, and a newcomer every
// second is still served.
TEST(SharedTotal, DearWorkBegunWithinTheShareIsTheSourcesOwnDebt) {
  int64_t now = 0;
  SharedTotal total([&] { return now; }, 10'000, 1000);
  constexpr uint64_t kAlternating = 1;
  int64_t next = 1;
  int newcomers = 0, served = 0;
  for (; now < 30'000; now++) {
    if (total.mayBegin(kAlternating)) {
      total.spend(kAlternating, next);
      next = next == 1 ? 1000 : 1;
    }
    if (now % 1000 != 0) continue;
    newcomers++;
    const uint64_t newcomer = 1'000'000 + now;
    if (!total.mayBegin(newcomer)) continue;
    total.spend(newcomer, 1);
    served++;
  }
  EXPECT_EQ(served, newcomers);
}

// A source in debt that asks again a little more than a window later, and
// every such time after, is still the debtor it was, while sources past
// their share keep the pool empty: not a newcomer served from the reserve.
TEST(SharedTotal, ADebtorThatComesBackAfterTheWindowStillOwes) {
  int64_t now = 0;
  SharedTotal total([&] { return now; }, 400, 1000);
  constexpr uint64_t kDebtor = 1, kEater = 2, kIdle = 1000;
  int64_t debtorCost = 1;
  int debtorServed = 0;
  for (; now < 30'000; now++) {
    if (now % 500 == 0)
      for (uint64_t idle = 3; idle < 3 + kIdle; idle++) total.ask(idle);
    if (total.mayBegin(kEater)) total.spend(kEater, 5);
    // A cheap first search, then dear ones: every 100 ms for three seconds,
    // then every 1,010 ms.
    const bool asks = now < 3000 ? now % 100 == 0 : (now - 3000) % 1010 == 0;
    if (!asks || !total.mayBegin(kDebtor)) continue;
    total.spend(kDebtor, debtorCost);
    debtorServed++;
    debtorCost = 50;
  }
  // Its part, a thousandth of the share, repays the dear one in about a
  // minute.
  EXPECT_EQ(debtorServed, 2) << "the cheap one and one dear one";
}

// A new source at a full table takes the place of one not in debt, never of
// a debtor, whose debt would be forgotten; when all are in debt it is not
// tracked, and draws nothing, until one has repaid.
TEST(SharedTotal, AFullTableKeepsItsDebtors) {
  struct Case {
    const char* what;
    uint32_t debtors;       // of sources 1 to 4, the first ones
    uint64_t gives;         // the source that gives way; 0: none
  } cases[] = {
      {"all in debt", 4, 0},
      {"two in debt", 2, 3},
      {"none in debt", 0, 1},
  };
  constexpr uint32_t kTable = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t now = 0;
    SharedTotal total([&] { return now; }, 1000, 100, kTable);
    for (uint64_t source = 1; source <= kTable; source++) total.ask(source);
    now += SharedTotal::kWindowMs;
    for (uint64_t source = 1; source <= kTable; source++) total.ask(source);
    for (uint64_t source = 1; source <= c.debtors; source++) {
      ASSERT_TRUE(total.mayBegin(source));
      total.spend(source, 100);
    }
    now += 1;
    const bool room = c.gives != 0;
    EXPECT_EQ(total.mayBegin(100), room);
    EXPECT_EQ(total.tracks(100), room);
    for (uint64_t source = 1; source <= kTable; source++) EXPECT_EQ(total.tracks(source), source != c.gives) << source;
    if (room) continue;
    EXPECT_EQ(total.ask(100), 0);
    // Each debtor's part, a quarter of the share, repays its debt within
    // seven seconds; then the table has room again.
    now += 7000;
    EXPECT_TRUE(total.mayBegin(100));
    EXPECT_TRUE(total.tracks(100));
  }
}

}  // namespace

namespace {

// Once an address has spent its share, a flood from fresh ports of it is
// turned away by the address alone: the socket table gains no entry, so
// the address's other sockets keep theirs.
TEST(RequestShare, AnAddressPastItsShareNeverReachesTheSocketTable) {
  int64_t now = 0;
  RequestShare share{RequestBudget([&] { return now; }), AddressBudget([&] { return now; })};
  constexpr uint32_t kIp = 0x0100007F;
  for (uint16_t port = 1; port <= AddressBudget::kBurst / 100; port++) ASSERT_TRUE(share.take(kIp, port, 100));
  const uint32_t sockets = share.socket.sources();
  for (uint16_t port = 1000; port < 3000; port++) EXPECT_FALSE(share.take(kIp, port, 1));
  EXPECT_EQ(share.socket.sources(), sockets);
}

// While the total has nothing for a source, its requests spend nothing of
// its own budget: once the total comes back, it has all of it.
TEST(SourceBudget, TakeWithinSparesTheSourceWhileTheTotalIsSpent) {
  int64_t now = 0;
  BootAnswerBudget own([&] { return now; });
  BootAnswerTotal total([&] { return now; }, 10, 1);
  for (uint64_t newcomer = 100; newcomer < 200; newcomer++) total.take(newcomer);
  for (int i = 0; i < 50; i++) EXPECT_FALSE(own.takeWithin(7, total));
  EXPECT_EQ(own.left(7), BootAnswerBudget::kBurst);
}

}  // namespace
