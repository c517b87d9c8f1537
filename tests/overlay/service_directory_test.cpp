// The index: merging by DescID, the Availability average, pages, expiry on a
// clock the test moves, the cleaner's interval, the stored counter and the
// caps that keep forged publications from growing it without bound.
#include "overlay/ServiceDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/meta/MetaTag.h"
#include "core/util/LL.h"
#include "overlay/Service.h"
#include "tests/core/net/reporter_capture.h"

// Found by the printer next to the type, outside the test's own namespace.
void PrintTo(const ServiceDirectory::Stored& stored, std::ostream* out) {
  *out << (stored.kept ? "kept, " : "refused, ") << stored.count << " under the key";
}

namespace {

// Time stands still unless a test moves it.
class TestClock : public ServiceDirectory::Clock {
 public:
  uint32_t nowSeconds() override { return now; }
  uint32_t now = 1000000;
};

UniqueID idOf(uint8_t first, uint8_t second = 0) {
  UniqueID id;
  id.data[0] = first;
  id.data[1] = second;
  return id;
}

// An entry under key k with DescID d; "n" holds d so pages can be checked.
Service* entry(uint8_t k, uint16_t d, std::optional<uint32_t> availability = std::nullopt) {
  auto* s = new Service();
  s->serviceId = idOf(k);
  s->descId = idOf(static_cast<uint8_t>(d), static_cast<uint8_t>(d >> 8));
  uint32_t n = d;
  s->set("n", &n, TAGTYPE_INT);
  s->set("kind", d % 2 == 0 ? "even" : "odd", TAGTYPE_STRING);
  if (availability) s->setById(TAG_AVAILABILITY, &*availability);
  return s;
}

uint32_t numberOf(void* item) { return static_cast<Service*>(item)->getInt("n"); }

using Stored = ServiceDirectory::Stored;
const bool kKept = true, kRefused = false;

// What entry(k, d) is charged for, and its network size.
uint32_t chargeOf(uint16_t d) {
  std::unique_ptr<Service> s(entry(1, d));
  return ServiceDirectory::chargeOf(s.get());
}
uint32_t sizeOf(uint16_t d) {
  std::unique_ptr<Service> s(entry(1, d));
  return s->byteSize();
}

// A search of key k; released when the holder goes.
struct SearchOf {
  explicit SearchOf(uint8_t k, uint32_t start = 0, uint32_t max = 100) : search(new ServiceSearch(idOf(k))) {
    search->addRef();
    search->start = start;
    search->max = max;
  }
  ~SearchOf() { search->release(); }
  ServiceSearch* search;
};

struct Page {
  std::vector<uint32_t> numbers;
  uint32_t next = 12345;
  uint32_t total = 0;
  uint64_t budgetLeft = 0;
};

class Directory : public ::testing::Test {
 protected:
  Directory() { reset(ServiceDirectory::kMaxEntriesPerKey, ServiceDirectory::kMaxEntries); }

  void reset(uint32_t perKey, uint32_t total) { reset(ServiceDirectory::Limits{perKey, total}); }
  void reset(const ServiceDirectory::Limits& limits) {
    told.clear();
    directory = std::make_unique<ServiceDirectory>(&clock, limits);
    directory->setCountListener([this](uint32_t n) { told.push_back(n); });
  }

  Page page(ServiceSearch* search, uint64_t budget = ServiceDirectory::kSearchBudget) {
    Page p;
    LL sink;
    p.total = directory->search(search, p.next, &sink, budget);
    p.budgetLeft = budget;
    LLNode* cursor = nullptr;
    while (void* item = sink.next(cursor)) p.numbers.push_back(numberOf(item));
    return p;
  }
  Page page(uint8_t k, uint32_t start = 0, uint32_t max = 100) {
    SearchOf s(k, start, max);
    return page(s.search);
  }
  void fill(uint8_t k, uint16_t n) {
    for (uint16_t d = 0; d < n; ++d) directory->add(entry(k, d));
  }
  uint32_t availabilityOf(uint8_t k) {
    SearchOf s(k);
    LL sink;
    uint32_t next;
    directory->search(s.search, next, &sink);
    auto* found = static_cast<Service*>(sink.firstItem());
    MetaTag* tag = found ? found->findTagById(TAG_AVAILABILITY) : nullptr;
    return tag ? *static_cast<uint32_t*>(tag->getValue()) : 0xDEADBEEF;
  }

  TestClock clock;
  std::unique_ptr<ServiceDirectory> directory;
  std::vector<uint32_t> told;
};

TEST_F(Directory, SameDescIdReplacesInPlaceAndStillCountsAsAStore) {
  EXPECT_EQ(directory->add(entry(1, 7)), 1u);
  EXPECT_EQ(directory->add(entry(1, 8)), 2u);
  clock.now += 50;
  Service* again = entry(1, 7);
  again->set("fresh", "yes", TAGTYPE_STRING);
  EXPECT_EQ(directory->add(again), 2u) << "a republished entry replaces, not adds";

  EXPECT_EQ(directory->count(), 2u);
  EXPECT_EQ(directory->storedCount(), 3u) << "stores, not entries";
  EXPECT_EQ(told, (std::vector<uint32_t>{1, 2, 3}));

  SearchOf s(1);
  LL sink;
  uint32_t next;
  directory->search(s.search, next, &sink);
  auto* first = static_cast<Service*>(sink.firstItem());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->getInt("n"), 7u) << "the merged entry keeps its place";
  EXPECT_NE(first->getValue("fresh"), nullptr) << "and takes the new tags";
  EXPECT_EQ(first->time, clock.now) << "and the new time";
}

TEST_F(Directory, AvailabilityIsAveragedOnMerge) {
  struct Case {
    const char* what;
    std::optional<uint32_t> held, arriving;
    uint32_t kept;  // 0xDEADBEEF: no tag
  };
  const Case cases[] = {
      {"20 and 10", 20, 10, 15},
      {"10 onto none", std::nullopt, 10, 5},
      {"none onto 20", 20, std::nullopt, 20},
      {"none onto none", std::nullopt, std::nullopt, 0xDEADBEEF},
      {"7 and 0 truncate", 7, 0, 3},
      {"signed: -3 and 0 truncate toward zero", 0xFFFFFFFD, 0, 0xFFFFFFFF},
      {"no overflow at the top", 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},
  };
  uint8_t k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++k;
    directory->add(entry(k, 1, c.held));
    directory->add(entry(k, 1, c.arriving));
    EXPECT_EQ(availabilityOf(k), c.kept);
  }
}

TEST_F(Directory, PagesOfAtMostAHundred) {
  fill(1, 250);
  struct Case {
    uint32_t start, max;
    uint32_t first, delivered, next, total;
  };
  const Case cases[] = {
      {0, 100, 0, 100, 100, 250},
      {200, 100, 200, 50, 250, 250},
      {150, 100, 150, 100, 250, 250},  // fills on the last entry: next equals total
      {300, 100, 0, 0, 300, 300},      // beyond the end
      {0, 0, 0, 1, 1, 250},            // max 0 still delivers the first
      {0, 500, 0, 100, 100, 250},      // served as 100
      {249, 1, 249, 1, 250, 250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.start << " max " << c.max);
    Page p = page(1, c.start, c.max);
    ASSERT_EQ(p.numbers.size(), c.delivered);
    for (uint32_t i = 0; i < c.delivered; ++i) EXPECT_EQ(p.numbers[i], c.first + i);
    EXPECT_EQ(p.next, c.next);
    EXPECT_EQ(p.total, c.total);
  }
  Page none = page(2, 5);
  EXPECT_TRUE(none.numbers.empty());
  EXPECT_EQ(none.next, 0u);
  EXPECT_EQ(none.total, 0u);
}

TEST_F(Directory, ExpressionSkipsButPositionCountsEveryEntry) {
  fill(1, 250);
  SearchOf s(1, 0, 10);
  s.search->addNode(new SN_StrTagCompare("kind", "even"), SN_AND);
  Page p = page(s.search);
  EXPECT_EQ(p.numbers, (std::vector<uint32_t>{0, 2, 4, 6, 8, 10, 12, 14, 16, 18}));
  EXPECT_EQ(p.next, 19u) << "one past the entry that filled the page";
  EXPECT_EQ(p.total, 250u);

  s.search->start = 245;
  p = page(s.search);
  EXPECT_EQ(p.numbers, (std::vector<uint32_t>{246, 248}));
  EXPECT_EQ(p.next, 250u);
}

TEST_F(Directory, EntryExactlySixHoursOldSurvivesOneSecondOlderGoes) {
  const uint32_t t0 = clock.now;
  directory->add(entry(1, 1));
  clock.now = t0 + 1;
  directory->add(entry(1, 2));
  directory->add(entry(2, 1));

  clock.now = t0 + 21600;
  directory->expire(21600);
  EXPECT_EQ(directory->count(), 3u);

  clock.now = t0 + 21601;
  directory->expire(21600);
  EXPECT_EQ(directory->count(), 2u);
  EXPECT_EQ(page(1).numbers, (std::vector<uint32_t>{2}));
  EXPECT_EQ(directory->storedCount(), 2u) << "the cleaner lowers the counter";
  EXPECT_EQ(told.back(), 2u) << "and tells it after the pass";

  clock.now = t0 + 21602;
  directory->expire(21600);
  EXPECT_EQ(directory->count(), 0u);
  EXPECT_EQ(directory->storedCount(), 0u);
  // Had the emptied key stayed, a search from 5 would answer 5 and 5.
  Page p = page(1, 5);
  EXPECT_EQ(p.next, 0u);
  EXPECT_EQ(p.total, 0u);
  EXPECT_EQ(directory->add(entry(1, 9)), 1u) << "the key starts afresh";
}

TEST_F(Directory, CleanerRunsOnceMoreThanTwentyMinutesHavePassed) {
  ServiceCleaner cleaner(directory.get());
  directory->add(entry(1, 1));
  clock.now += 21601;
  EXPECT_FALSE(cleaner.doTask(1199999));
  EXPECT_FALSE(cleaner.doTask(1));
  EXPECT_EQ(directory->count(), 1u) << "1,200,000 ms is not yet more than the interval";
  EXPECT_FALSE(cleaner.doTask(1));
  EXPECT_EQ(directory->count(), 0u);

  directory->add(entry(1, 2));
  clock.now += 21601;
  EXPECT_FALSE(cleaner.doTask(1200000));
  EXPECT_EQ(directory->count(), 1u) << "the timer starts again after a pass";
  EXPECT_FALSE(cleaner.doTask(1));
  EXPECT_EQ(directory->count(), 0u);
}

TEST_F(Directory, FullKeyLetsItsOldestEntryGo) {
  reset(3, 100);
  for (uint16_t d = 0; d < 3; ++d) {
    directory->add(entry(1, d));
    clock.now += 10;
  }
  directory->add(entry(1, 0));  // refreshed by its own source: keeps its place
  clock.now += 10;
  EXPECT_EQ(directory->store(entry(1, 3)), (Stored{kKept, 3})) << "acknowledged as usual";
  EXPECT_EQ(page(1).numbers, (std::vector<uint32_t>{1, 2, 3})) << "entry 0 came first";
  EXPECT_EQ(directory->count(), 3u);
  EXPECT_EQ(directory->store(entry(1, 2)), (Stored{kKept, 3})) << "a refresh at the cap pushes nothing out";
  EXPECT_EQ(page(1).numbers, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(directory->bytes(), chargeOf(1) + chargeOf(2) + chargeOf(3)) << "the entry pushed out gave its charge back";
}

// At a full key what is held has seniority: a source pushes out entries only
// of itself and of those that came after it, and one new to the key none,
// unless the source holding the most holds more than its share (the cap
// divided among those in line up to it and one more). Ties go against the
// one that came last.
TEST_F(Directory, FullKeyGivesSeniorityToWhatItHolds) {
  reset(6, 100);
  const uint32_t a = 0x0A000001, b = 0x0A000002, c = 0x0A000003, d = 0x0A000004, e = 0x0A000005;
  // A holds 0 to 3, B 4, C 5; stored a second apart.
  for (auto [number, source] : std::vector<std::pair<uint16_t, uint32_t>>{{0, a}, {1, a}, {2, a}, {3, a}, {4, b}, {5, c}}) {
    directory->add(entry(1, number), source);
    clock.now += 1;
  }
  struct Step {
    uint16_t number;
    uint32_t source;
    bool kept;
    std::vector<uint32_t> left;
    const char* why;
  };
  const Step steps[] = {
      {6, d, kKept, {1, 2, 3, 4, 5, 6}, "A, first in line, holds 4, more than its share of 6 / 2: a newcomer takes its oldest"},
      {7, e, kRefused, {1, 2, 3, 4, 5, 6}, "A holds its share, nobody more than theirs: a newcomer is refused"},
      {8, c, kKept, {1, 2, 3, 4, 5, 8}, "C and D hold one each: D came later and gives way"},
      {9, d, kRefused, {1, 2, 3, 4, 5, 8}, "D, new to the key again, is refused"},
      {4, b, kKept, {1, 2, 3, 4, 5, 8}, "a refresh pushes nothing out"},
      {10, a, kKept, {2, 3, 4, 5, 8, 10}, "A pushes out its own oldest, not those who came after and hold less"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.why);
    EXPECT_EQ(directory->store(entry(1, step.number), step.source), (Stored{step.kept, 6})) << "with the key's count";
    clock.now += 1;
    EXPECT_EQ(page(1).numbers, step.left);
  }
  EXPECT_EQ(directory->bytesOf(e), 0u) << "a refused entry is not charged";
  EXPECT_EQ(directory->count(), 6u);
}

// Two sources holding as many, both over their share: the one that came
// last gives way, whichever address is the higher.
TEST_F(Directory, FullKeyTieGoesAgainstTheLastToComeNotTheAddress) {
  struct Case {
    const char* what;
    uint32_t first, second;
  } cases[] = {{"the later address lower", 0x0B000000, 0x0A000000}, {"the later address higher", 0x0A000000, 0x0B000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset(4, 100);
    for (uint16_t n = 0; n < 4; ++n) directory->add(entry(1, n), n < 2 ? c.first : c.second);
    directory->add(entry(1, 4), 0x0C000000);
    EXPECT_EQ(page(1).numbers, (std::vector<uint32_t>{0, 1, 3, 4}));
  }
}

// The floods of the report, at the real caps: 100 entries from 10 addresses,
// then many sources publish fresh ones within their budgets. The honest
// entries all stay, and so they do after their sources publish them again.
TEST_F(Directory, FloodOfSourcesLeavesTheEntriesAKeyHeldFirst) {
  struct Case {
    const char* what;
    uint32_t firstSource;
    uint32_t sources;
    uint32_t entriesEach;
  } cases[] = {
      {"5,000 forged sources above the honest ones, one entry each", 0xF0000000, 5000, 1},
      {"5,000 forged sources below the honest ones, one entry each", 0x10000000, 5000, 1},
      {"1,000 addresses, 40 entries each in turn (2,000 a second for 20 s)", 0x20000000, 1000, 40},
  };
  const uint32_t honest = 0x80000000;
  auto honestHeld = [this] {
    uint32_t held = 0;
    for (uint32_t start = 0; start < ServiceDirectory::kMaxEntriesPerKey; start += 100)
      for (uint32_t n : page(1, static_cast<uint16_t>(start)).numbers) held += n < 100;
    return held;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset(ServiceDirectory::kMaxEntriesPerKey, ServiceDirectory::kMaxEntries);
    for (uint16_t n = 0; n < 100; ++n) directory->add(entry(1, n), honest + n % 10);
    uint16_t number = 100;
    for (uint32_t round = 0; round < c.entriesEach; ++round)
      for (uint32_t s = 0; s < c.sources; ++s, ++number) {
        directory->add(entry(1, number), c.firstSource + s);
        if (number % 2000 == 0) clock.now += 1;
      }
    EXPECT_EQ(directory->count(), ServiceDirectory::kMaxEntriesPerKey) << "the flood filled what was free";
    EXPECT_EQ(honestHeld(), 100u);
    clock.now += 60;
    for (uint16_t n = 0; n < 100; ++n) directory->add(entry(1, n), honest + n % 10);
    EXPECT_EQ(honestHeld(), 100u) << "after the honest refresh";
  }
}

// The other way round: 500 sources fill a key with ten entries each, then
// ten more publish ten each, in turn. Those who came first keep the key: only
// the last of the 500 holds more than its share, so the first of the ten
// takes one place and keeps its first entry there (far below its share, it
// pushes out none of its own: each was acknowledged as held), and every
// other store of the ten is refused, in both rounds.
TEST_F(Directory, KeyFilledFirstKeepsItsSourcesAgainstLaterOnes) {
  const uint32_t flood = 0x20000000, honest = 0x80000000;
  for (uint32_t n = 0; n < ServiceDirectory::kMaxEntriesPerKey; ++n)
    ASSERT_TRUE(directory->store(entry(1, static_cast<uint16_t>(1000 + n)), flood + n % 500).kept) << n;
  for (const char* round : {"first", "after their refresh"}) {
    SCOPED_TRACE(round);
    clock.now += 60;
    uint32_t refused = 0;
    for (uint16_t n = 0; n < 100; ++n) refused += !directory->store(entry(1, n), honest + n % 10).kept;
    std::vector<uint32_t> held;
    for (uint32_t start = 0; start < ServiceDirectory::kMaxEntriesPerKey; start += 100)
      for (uint32_t n : page(1, start).numbers)
        if (n < 100) held.push_back(n);
    EXPECT_EQ(refused, 99u);
    EXPECT_EQ(held, (std::vector<uint32_t>{0})) << "the first one's first, stored and then refreshed";
    EXPECT_EQ(directory->count(), ServiceDirectory::kMaxEntriesPerKey);
  }
}

// One source publishing fresh entries without end under a key that others
// share ends up pushing out only its own: those who hold less than it keep
// every entry.
TEST_F(Directory, OnePublisherCannotEmptyAKeyOthersShare) {
  reset(100, 100000);
  for (uint16_t n = 0; n < 20; ++n) directory->add(entry(1, n), 0x0A000000u + n % 10);
  for (uint16_t n = 100; n < 180; ++n) directory->add(entry(1, n), 0x0B000000u + n % 10);
  const uint32_t flooder = 0x0C000001;
  for (uint16_t n = 1000; n < 3000; ++n) {
    directory->add(entry(1, n), flooder);
    clock.now += 1;
  }
  std::vector<uint32_t> left = page(1).numbers;
  ASSERT_EQ(left.size(), 100u);
  for (uint32_t n = 0; n < 20; ++n) EXPECT_EQ(std::count(left.begin(), left.end(), n), 1) << n;
  EXPECT_LE(directory->bytesOf(flooder), 9 * uint64_t{chargeOf(1000)}) << "no more than the others' share";
}

// Forged publications from one address, or from many, fill no more than
// their share of memory; what went is given back.
TEST_F(Directory, MemoryIsCappedInAllAndPerSource) {
  const uint32_t even = chargeOf(0), odd = chargeOf(1);
  ASSERT_LT(odd, even);
  // Room for three entries per source, five in all, and little more.
  reset(ServiceDirectory::Limits{100, 100, 5 * uint64_t{even} + even / 8, 3 * uint64_t{even} + even / 8});
  const uint32_t a = 0x0A000001, b = 0x0A000002, c = 0x0A000003;
  for (uint16_t d = 0; d < 4; ++d) directory->add(entry(1, d), a);
  EXPECT_EQ(directory->count(), 3u) << "the fourth from one source is refused";
  EXPECT_EQ(directory->bytesOf(a), uint64_t{even} + odd + even);

  Service* grown = entry(1, 1);
  grown->set("extra", std::string(80, 'x').c_str(), TAGTYPE_STRING);
  EXPECT_EQ(directory->store(grown, a), (Stored{kRefused, 3}));
  EXPECT_EQ(page(1).numbers, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(directory->bytesOf(a), uint64_t{even} + odd + even) << "a refresh past the cap keeps the held entry";

  for (uint16_t d = 10; d < 13; ++d) directory->add(entry(2, d), b);
  EXPECT_EQ(directory->count(), 5u) << "the sixth in all is refused, whatever its source";
  EXPECT_EQ(directory->store(entry(3, 0), c), (Stored{kRefused, 0}));
  EXPECT_EQ(directory->bytes(), directory->bytesOf(a) + directory->bytesOf(b));

  directory->add(entry(1, 1), b);
  EXPECT_EQ(directory->bytesOf(a), 2 * uint64_t{even}) << "a refresh moves the charge to its source";
  EXPECT_EQ(directory->bytesOf(b), uint64_t{even} + 2 * odd);

  clock.now += 21601;
  directory->expire(21600);
  EXPECT_EQ(directory->count(), 0u);
  EXPECT_EQ(directory->bytes(), 0u) << "expired entries give their charge back";
  EXPECT_EQ(directory->bytesOf(a) + directory->bytesOf(b), 0u);
  directory->add(entry(3, 0), c);
  EXPECT_EQ(directory->count(), 1u);
}

// Matching is paid from a budget: where it runs out the page ends, as if the
// key's list ended there, so the asker is never told of entries it was not
// sent. A page that fills stops paying.
TEST_F(Directory, SearchMatchesWithinItsBudget) {
  fill(1, 250);
  SearchOf s(1, 0, 100);
  s.search->addNode(new SN_StrTagCompare("kind", "even"), SN_AND);
  const uint64_t perByte = s.search->Search::byteSize();
  uint64_t forty = 0;
  for (uint16_t d = 0; d < 40; ++d) forty += perByte * sizeOf(d);
  struct Case {
    const char* what;
    uint32_t start;
    uint64_t budget;
    uint32_t delivered, next, total;
    bool spent;
  } cases[] = {
      {"forty entries' worth", 0, forty, 20, 40, 40, true},
      {"one byte short of forty", 0, forty - 1, 20, 39, 39, false},
      {"the next page from there", 40, forty, 20, 80, 80, true},
      {"nothing at all", 7, 0, 0, 7, 7, true},
      {"enough for the whole key", 0, 250 * perByte * sizeOf(0), 100, 199, 250, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    s.search->start = c.start;
    Page p = page(s.search, c.budget);
    EXPECT_EQ(p.numbers.size(), c.delivered);
    EXPECT_EQ(p.next, c.next);
    EXPECT_EQ(p.total, c.total);
    if (c.spent) EXPECT_EQ(p.budgetLeft, 0u);
    else EXPECT_GT(p.budgetLeft, 0u);
  }
}

// The costly search of the report: a key full of wide entries and an or-tree
// of 120 words that match nothing. The default budget bounds the entries it
// examines; a one-word search of a full key of small entries is served whole.
TEST_F(Directory, DefaultBudgetBoundsACostlySearchAndServesATypicalOne) {
  std::vector<std::string> values;
  for (int t = 0; t < 40; ++t) values.push_back(std::string(60, static_cast<char>('a' + t % 16)));
  for (uint16_t d = 0; d < ServiceDirectory::kMaxEntriesPerKey; ++d) {
    Service* wide = entry(1, d);
    for (int t = 0; t < 40; ++t) wide->set(("t" + std::to_string(t)).c_str(), values[t].c_str(), TAGTYPE_STRING);
    directory->add(wide, 0x0A000000u + d / 500);
  }
  ASSERT_EQ(directory->count(), ServiceDirectory::kMaxEntriesPerKey);
  SearchOf costly(1);
  for (int w = 0; w < 120; ++w) costly.search->addNode(new SN_FindStr(("zq" + std::to_string(1000000 + w)).c_str()), SN_OR);
  Page p = page(costly.search);
  EXPECT_TRUE(p.numbers.empty());
  EXPECT_EQ(p.next, p.total);
  EXPECT_LT(p.total, 10u) << "a handful of entries' worth";

  fill(2, ServiceDirectory::kMaxEntriesPerKey);
  SearchOf typical(2);
  typical.search->addNode(new SN_FindStr("nothing"), SN_AND);
  p = page(typical.search);
  EXPECT_TRUE(p.numbers.empty());
  EXPECT_EQ(p.total, ServiceDirectory::kMaxEntriesPerKey) << "examined to the end";
}

TEST_F(Directory, FullIndexStoresNothingNewButRefreshes) {
  reset(100, 4);
  fill(1, 3);
  directory->add(entry(2, 0));
  const uint32_t storesBefore = directory->storedCount();
  EXPECT_EQ(directory->store(entry(1, 3)), (Stored{kRefused, 3}));
  EXPECT_EQ(directory->store(entry(3, 0)), (Stored{kRefused, 0})) << "a new key is not made";
  EXPECT_EQ(directory->count(), 4u);
  EXPECT_EQ(directory->storedCount(), storesBefore) << "a refused store is no store";
  EXPECT_EQ(page(3).total, 0u);

  clock.now += 5;
  EXPECT_EQ(directory->store(entry(1, 1, 8)), (Stored{kKept, 3})) << "a refresh";
  EXPECT_EQ(directory->storedCount(), storesBefore + 1);
  EXPECT_EQ(page(1).numbers, (std::vector<uint32_t>{0, 1, 2}));
}

TEST_F(Directory, DefaultKeyCapKeepsPageFiguresWithinSixteenBits) {
  fill(1, ServiceDirectory::kMaxEntriesPerKey + 20);
  EXPECT_EQ(directory->count(), ServiceDirectory::kMaxEntriesPerKey);
  Page p = page(1, 65000);
  EXPECT_LE(p.total, 65535u);
  p = page(1);
  EXPECT_EQ(p.total, ServiceDirectory::kMaxEntriesPerKey);
  EXPECT_EQ(p.numbers.front(), 20u) << "the first twenty went";
}

TEST_F(Directory, ListingShowsEveryEntryAndKeepsThem) {
  nettest::CapturedReporter reporter;
  directory->add(entry(0xAB, 1));
  directory->dump();
  const std::string text = reporter.text();
  EXPECT_NE(text.find("\nService Directory:"), std::string::npos);
  EXPECT_NE(text.find("ServiceID: ab000000000000000000000000000000"), std::string::npos);
  EXPECT_NE(text.find("DescID: 01000000000000000000000000000000"), std::string::npos);
  EXPECT_NE(text.find("kind: odd"), std::string::npos);
  EXPECT_EQ(directory->count(), 1u);
}

}  // namespace
