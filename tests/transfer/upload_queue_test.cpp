// The upload queue: turns between groups, places and ranks, and
// "uploadq.dat" read back by a reader of the test's own, from the layout.
#include "transfer/UploadQueue.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "tests/transfer/upload_fixture.h"

namespace uploadtest {
namespace {

using Bytes = std::vector<uint8_t>;

// A user record: 10.0.x.y (a high ID), port 5000 + n, hash bytes n (for n
// below 256), name "user<n>".
std::unique_ptr<UserMeta> user(int n) {
  auto u = std::make_unique<UserMeta>();
  u->id = parseIP(("10.0." + std::to_string(n / 200) + "." + std::to_string(n % 200 + 1)).c_str());
  u->port = static_cast<uint16_t>(5000 + n);
  u->hash = hashOf(static_cast<uint8_t>(n));  // distinct past 255 too:
  u->hash.data[15] = static_cast<uint8_t>((n & 0xFF) ^ (n >> 8));
  u->setName(("user" + std::to_string(n)).c_str());
  return u;
}

// "uploadq.dat" as the layout says: s64 time, u32 L, L lists of u32 n and
// n entries of hash(16) u32 id u16 port hash(16) tagList (u32 count, tags
// of type(u8) name(u16 length, bytes) value: 1 hash(16), 2 u16 length +
// text, 3 u32).
struct SavedEntry {
  UniqueID file;
  uint32_t id;
  uint16_t port;
  UniqueID user;
  std::string name;
  UniqueID wanted;   // the hash tag "w", zero when absent
  size_t endOffset;  // where the entry's last byte ends
};
struct SavedQueue {
  int64_t time = 0;
  std::vector<std::vector<SavedEntry>> lists;
};

class Reader {
 public:
  explicit Reader(const Bytes& b) : b_(b) {}
  uint64_t n(int bytes) {
    if (at_ + bytes > b_.size()) throw std::runtime_error("short");
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++) v |= uint64_t{b_[at_ + i]} << (8 * i);
    at_ += bytes;
    return v;
  }
  UniqueID id() {
    UniqueID h;
    for (uint8_t& x : h.data) x = static_cast<uint8_t>(n(1));
    return h;
  }
  std::string text(size_t length) {
    std::string s;
    for (size_t i = 0; i < length; i++) s += static_cast<char>(n(1));
    return s;
  }
  size_t at() const { return at_; }

 private:
  const Bytes& b_;
  size_t at_ = 0;
};

SavedQueue parse(const Bytes& bytes) {
  Reader r(bytes);
  SavedQueue q;
  q.time = static_cast<int64_t>(r.n(8));
  uint32_t lists = static_cast<uint32_t>(r.n(4));
  for (uint32_t l = 0; l < lists; l++) {
    q.lists.emplace_back();
    uint32_t count = static_cast<uint32_t>(r.n(4));
    for (uint32_t i = 0; i < count; i++) {
      SavedEntry e;
      e.file = r.id();
      e.id = static_cast<uint32_t>(r.n(4));
      e.port = static_cast<uint16_t>(r.n(2));
      e.user = r.id();
      uint32_t tags = static_cast<uint32_t>(r.n(4));
      for (uint32_t t = 0; t < tags; t++) {
        uint8_t type = static_cast<uint8_t>(r.n(1));
        std::string name = r.text(r.n(2));
        if (type == 1) {
          UniqueID value = r.id();
          if (name == "w") e.wanted = value;
        } else if (type == 2) {
          std::string value = r.text(r.n(2));
          if (name == "\x01") e.name = value;
        } else if (type == 3) r.n(4);
        else throw std::runtime_error("tag type");
      }
      e.endOffset = r.at();
      q.lists.back().push_back(e);
    }
  }
  return q;
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()), b.size());
}

class QueueTest : public UploadTest {
 protected:
  UploadQueue& queue() { return pool->queue(); }
  int64_t enqueue(int n, uint8_t file) { return queue().enqueue(*user(n), hashOf(file)); }
  // The users popped, by number (their port - 5000), until none is left.
  std::vector<int> drain(int32_t threshold = UploadSlot::kIdleScore) {
    std::vector<int> out;
    while (auto u = queue().popBest(threshold)) out.push_back(u->port - 5000);
    return out;
  }
  // The queue as "file:user" texts, groups in order.
  std::vector<std::string> contents() {
    std::vector<std::string> out;
    for (auto& g : queue().groups())
      for (auto& r : g->requests) out.push_back(std::to_string(g->fileHash.data[0]) + ":" + std::to_string(r->port - 5000));
    return out;
  }
  std::string path() { return scratch->file("uploadq.dat"); }
};

TEST_F(QueueTest, GroupsOfEqualScoreTakeTurnsAndHigherScoresGoFirst) {
  share(1, 10);
  share(2, 10);
  share(3, 10, 5);
  for (int i = 0; i < 3; i++) enqueue(10 + i, 1);
  for (int i = 0; i < 2; i++) enqueue(20 + i, 2);
  enqueue(30, 3);
  EXPECT_EQ(drain(), (std::vector<int>{30, 10, 20, 11, 21, 12}));
  EXPECT_EQ(queue().servedCount(), 6u);
  EXPECT_EQ(queue().requestCount(), 0u);
}

TEST_F(QueueTest, PlacesAndRanks) {
  for (uint8_t f = 1; f <= 4; f++) share(f, 10);
  enqueue(1, 1);
  enqueue(2, 2);
  enqueue(3, 3);
  enqueue(4, 4);
  enqueue(5, 1);
  EXPECT_EQ(enqueue(6, 1), 3);  // third for its file
  EXPECT_EQ(enqueue(5, 2), 2);  // asking again (for any file) keeps the place
  Peer* p = peer(7);
  p->user.copyFrom(user(6).get());
  queue().add(p, hashOf(1));
  ASSERT_EQ(pool->rankNotices().size(), 1u);
  EXPECT_EQ(pool->rankNotices()[0].rank, 12u);  // 4 groups x place 3
  pool->slots()[0]->setRequest(user(40).get());
  EXPECT_EQ(enqueue(40, 1), 0);  // a slot awaits it already
}

TEST_F(QueueTest, PopBestNeedsAStrictlyHigherScore) {
  share(1, 10, 3);
  enqueue(1, 1);
  EXPECT_TRUE(drain(3).empty());
  EXPECT_EQ(drain(2), (std::vector<int>{1}));
}

TEST_F(QueueTest, WhileHashingRunsOnlySharedFilesAreServed) {
  share(1, 10);
  fake->known.push_back(hashOf(2));
  enqueue(1, 2);  // a known file not (yet) shared
  enqueue(2, 1);
  fake->hashed = false;
  EXPECT_EQ(drain(), (std::vector<int>{2}));
  fake->hashed = true;
  EXPECT_EQ(drain(), (std::vector<int>{1}));
}

TEST_F(QueueTest, ARequestHandedBackGoesToTheHeadOfItsGroup) {
  share(1, 10);
  enqueue(1, 1);
  enqueue(2, 1);
  auto first = queue().popBest(UploadSlot::kIdleScore);
  ASSERT_NE(first, nullptr);
  auto* tag = static_cast<UniqueID*>(first->getValue(UploadQueue::kHashTag, TAGTYPE_128));
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(*tag, hashOf(1));
  queue().requeue(*first, *tag);
  queue().requeue(*first, *tag);  // once only
  EXPECT_EQ(contents(), (std::vector<std::string>{"1:1", "1:2"}));
}

TEST_F(QueueTest, SavedBytesFollowTheLayoutAndLoadBackInOrder) {
  share(1, 10);
  share(2, 10);
  enqueue(1, 1);
  enqueue(2, 2);
  enqueue(3, 1);
  pool->slots()[1]->setRequest(user(9).get());
  fake->now = 1800000000;
  ASSERT_TRUE(queue().save(path().c_str()));
  SavedQueue saved = parse(readFile(path()));
  EXPECT_EQ(saved.time, 1800000000);
  ASSERT_EQ(saved.lists.size(), 3u);  // the slots, then two groups
  ASSERT_EQ(saved.lists[0].size(), 2u);
  EXPECT_EQ(saved.lists[0][0].id, 0u);  // an idle slot: an empty record
  EXPECT_EQ(saved.lists[0][1].name, "user9");
  ASSERT_EQ(saved.lists[1].size(), 2u);
  EXPECT_EQ(saved.lists[1][0].file, hashOf(1));
  EXPECT_EQ(saved.lists[1][0].id, user(1)->id);
  EXPECT_EQ(saved.lists[1][0].port, 5001);
  EXPECT_EQ(saved.lists[1][0].user, hashOf(1));
  EXPECT_EQ(saved.lists[1][1].name, "user3");
  EXPECT_EQ(saved.lists[2][0].name, "user2");

  reset();
  share(1, 10);
  share(2, 10);
  fake->now = 1800000000;
  ASSERT_TRUE(queue().load(path().c_str()));
  // The slot's user of the last run comes first; the idle slot's empty
  // record is nobody's request.
  EXPECT_EQ(contents(), (std::vector<std::string>{"0:9", "1:1", "1:3", "2:2"}));
  EXPECT_EQ(queue().requestCount(), 4u);
}

// Slots that took X (file 1) and Y (file 2) and are still reaching them
// when the client stops: after the restart the free slots take X and Y
// again, and the queue is what it was, groups and order alike.
TEST_F(QueueTest, ARestartGivesTheSlotsTheirUsersBackAndTheQueueStaysAsItWas) {
  auto shareBoth = [this] {
    share(1, 10);
    share(2, 10);
  };
  shareBoth();
  for (auto [n, file] : {std::pair{1, 1}, {2, 2}, {3, 1}, {4, 2}, {5, 1}}) enqueue(n, static_cast<uint8_t>(file));
  run(1);
  auto slotUsers = [this] {
    std::vector<int> out;
    for (UploadSlot* slot : pool->slots()) {
      UserMeta u;
      out.push_back(slot->getUserMeta(u) ? u.port - 5000 : -1);
    }
    return out;
  };
  ASSERT_EQ(slotUsers(), (std::vector<int>{1, 2}));
  const std::vector<std::string> before = contents();
  ASSERT_EQ(before, (std::vector<std::string>{"1:3", "1:5", "2:4"}));
  ASSERT_TRUE(queue().save(path().c_str()));
  // A slot still reaching its user saves no file hash, only the user's "w".
  SavedQueue saved = parse(readFile(path()));
  ASSERT_EQ(saved.lists[0].size(), 2u);
  EXPECT_EQ(saved.lists[0][0].file, UniqueID());
  EXPECT_EQ(saved.lists[0][0].wanted, hashOf(1));
  EXPECT_EQ(saved.lists[0][1].wanted, hashOf(2));

  reset();
  shareBoth();
  ASSERT_TRUE(queue().load(path().c_str()));
  EXPECT_EQ(contents(), (std::vector<std::string>{"1:1", "1:3", "1:5", "2:2", "2:4"}));
  EXPECT_TRUE(pool->rankNotices().empty()) << "loaded entries are told no rank";
  run(1);
  EXPECT_EQ(slotUsers(), (std::vector<int>{1, 2}));
  EXPECT_EQ(contents(), before);
}

TEST_F(QueueTest, OnlyARecentQueueIsLoaded) {
  struct Case {
    const char* name;
    int64_t age;
    bool loaded;
  } cases[] = {
      {"43,199 s old", 43199, true},
      {"43,200 s old", 43200, false},
      {"saved in the future", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    share(1, 10);
    enqueue(1, 1);
    fake->now = 1800000000;
    ASSERT_TRUE(queue().save(path().c_str()));
    reset();
    fake->now = 1800000000 + c.age;
    nettest::CapturedReporter reporter;
    queue().load(path().c_str());
    EXPECT_EQ(queue().requestCount(), c.loaded ? 1u : 0u);
    EXPECT_EQ(reporter.text().find("Upload Queue old. Starting Fresh") != std::string::npos, !c.loaded);
  }
}

// The save time is read from the file as it stands: any 64-bit value, and
// the clock may stand anywhere too. Only a 32-bit time at most 12 hours
// behind the clock loads; nothing overflows on the way.
TEST_F(QueueTest, SaveTimesAtTheEdgesOfTheirRange) {
  constexpr int64_t kMin64 = INT64_MIN, kMax64 = INT64_MAX;
  struct Case {
    const char* name;
    int64_t saved, now;
    bool loaded;
  } cases[] = {
      {"the lowest 64-bit time", kMin64, 1800000000, false},
      {"the lowest 64-bit time, clock at the highest", kMin64, kMax64, false},
      {"the highest 64-bit time, clock at the lowest", kMax64, kMin64, false},
      {"just past the 32-bit range", int64_t{INT32_MAX} + 1, int64_t{INT32_MAX} + 100, false},
      {"just below the 32-bit range", int64_t{INT32_MIN} - 1, int64_t{INT32_MIN} + 100, false},
      {"the lowest 32-bit time, clock at the highest", INT32_MIN, kMax64, false},
      {"the lowest 32-bit time, just after", INT32_MIN, int64_t{INT32_MIN} + 100, true},
      {"the highest 32-bit time, just after", INT32_MAX, int64_t{INT32_MAX} + 43199, true},
      {"before 1970, just after", -100, 0, true},
      {"the clock at the lowest", 0, kMin64, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    share(1, 10);
    enqueue(1, 1);
    ASSERT_TRUE(queue().save(path().c_str()));
    Bytes bytes = readFile(path());
    for (int i = 0; i < 8; i++) bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(c.saved) >> (8 * i));
    writeFile(path(), bytes);
    reset();
    fake->now = c.now;
    nettest::CapturedReporter reporter;
    queue().load(path().c_str());
    EXPECT_EQ(queue().requestCount(), c.loaded ? 1u : 0u);
    EXPECT_EQ(reporter.text().find("Upload Queue old. Starting Fresh") != std::string::npos, !c.loaded);
  }
}

TEST_F(QueueTest, EachTruncationLoadsTheWholeEntriesBeforeTheCut) {
  share(1, 10);
  share(2, 10);
  for (int i = 0; i < 3; i++) enqueue(1 + i, 1);
  enqueue(4, 2);
  ASSERT_TRUE(queue().save(path().c_str()));
  Bytes whole = readFile(path());
  SavedQueue saved = parse(whole);
  std::vector<size_t> ends;
  for (auto& list : saved.lists)
    for (auto& e : list)
      if (e.id != 0) ends.push_back(e.endOffset);
  for (size_t cut = 0; cut < whole.size(); cut++) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    writeFile(path(), Bytes(whole.begin(), whole.begin() + cut));
    reset();
    share(1, 10);
    share(2, 10);
    nettest::CapturedReporter reporter;
    queue().load(path().c_str());
    size_t whole_entries = 0;
    for (size_t e : ends) whole_entries += e <= cut ? 1 : 0;
    EXPECT_EQ(queue().requestCount(), whole_entries);
    EXPECT_NE(reporter.text().find("Error loading: " + path()), std::string::npos);
  }
}

TEST_F(QueueTest, TheSaveKeepsAtMostTwelveHoursOfServedRequests) {
  struct Case {
    const char* name;
    uint64_t uptimeMs;
    int served;
    size_t kept;
  } cases[] = {
      {"10 minutes, 3 served: the floor of 500", 600000, 3, 500},
      {"1 hour, 100 served: 1,200", 3600000, 100, 1200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    share(1, 10);
    for (int i = 0; i < 1400; i++) enqueue(i, 1);
    for (int i = 0; i < c.served; i++) ASSERT_NE(queue().popBest(UploadSlot::kIdleScore), nullptr);
    fake->uptime = c.uptimeMs;
    ASSERT_TRUE(queue().save(path().c_str()));
    SavedQueue saved = parse(readFile(path()));
    size_t total = 0;
    for (auto& list : saved.lists) total += list.size();
    EXPECT_EQ(total, c.kept);  // the two slot records included
  }
}

TEST_F(QueueTest, LoadingStopsAtTheCap) {
  share(1, 10);
  for (int i = 0; i < 10; i++) enqueue(i, 1);
  ASSERT_TRUE(queue().save(path().c_str()));
  reset();
  queue().setMaxRequests(4);
  queue().load(path().c_str());
  EXPECT_EQ(queue().requestCount(), 4u);
}

TEST_F(QueueTest, AFailedSaveKeepsTheOldFile) {
  share(1, 10);
  enqueue(1, 1);
  ASSERT_TRUE(queue().save(path().c_str()));
  Bytes old = readFile(path());
  ASSERT_EQ(mkdir((path() + ".bak").c_str(), 0700), 0);  // the new content cannot be written
  enqueue(2, 1);
  nettest::CapturedReporter reporter;
  EXPECT_FALSE(queue().save(path().c_str()));
  EXPECT_EQ(readFile(path()), old);
}

}  // namespace
}  // namespace uploadtest

namespace uploadtest {
namespace {

// Inputs that once broke a property of the queue file, loaded, saved and
// loaded again.
TEST_F(QueueTest, FoundInputsLoadBackAlike) {
  const std::string found[] = {
      "ANJJawAAAAACAAAAAAAAAAEAAAABAQEBAQEBAQEBAQEBAQEBNBIAAIkTCQkJCQkJCQkJCQkJCQkJCQEAAAACAQABAQBs",
  };
  for (const std::string& b64 : found) {
    SCOPED_TRACE(b64);
    std::string cmd = "echo " + b64 + " | base64 -d > " + path();
    ASSERT_EQ(system(cmd.c_str()), 0);
    Bytes input = readFile(path());
    int64_t saved = 0;
    for (int i = 0; i < 8; i++) saved |= int64_t{input[i]} << (8 * i);
    reset();
    fake->now = saved + 100;
    queue().load(path().c_str());
    std::vector<std::string> first = contents();
    ASSERT_TRUE(queue().save(path().c_str()));
    reset();
    fake->now = saved + 100;
    queue().load(path().c_str());
    EXPECT_EQ(contents(), first);
  }
}

}  // namespace
}  // namespace uploadtest
