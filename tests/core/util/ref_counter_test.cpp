// Reference counts: release at zero deletes, and the count holds under
// several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/util/RefCounter.h"

namespace {

class Tracked : public RefCounter {
 public:
  explicit Tracked(std::atomic<int>* deletions) : deletions_(deletions) {}
  ~Tracked() override { ++*deletions_; }

 private:
  std::atomic<int>* deletions_;
};

TEST(RefCounter, ReleaseTable) {
  struct Case {
    int refs;
    std::vector<bool> releases;  // the answer of each release in turn
  };
  const std::vector<Case> cases = {
      {0, {true}},               // nobody ever took it
      {1, {true}},
      {2, {false, true}},
      {3, {false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refs);
    std::atomic<int> deletions{0};
    Tracked* object = new Tracked(&deletions);
    for (int i = 0; i < c.refs; ++i) EXPECT_EQ(object->addRef(), object);
    for (size_t i = 0; i < c.releases.size(); ++i) {
      EXPECT_EQ(deletions.load(), 0);
      EXPECT_EQ(object->release(), c.releases[i]);
    }
    EXPECT_EQ(deletions.load(), 1);
  }
}

TEST(RefCounter, CopyStartsUntaken) {
  std::atomic<int> deletions{0};
  Tracked original(&deletions);
  original.addRef();
  original.addRef();
  Tracked* copy = new Tracked(original);
  EXPECT_EQ(copy->refCount(), 0);
  EXPECT_TRUE(copy->release());
  EXPECT_EQ(original.refCount(), 2);
}

// Several owners on several threads take and drop references; the object is
// deleted exactly once, by the last release.
TEST(RefCounter, SharedAcrossThreads) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> deletions{0};
    Tracked* object = new Tracked(&deletions);
    constexpr int kThreads = 8;
    for (int i = 0; i < kThreads; ++i) object->addRef();
    std::atomic<int> lastReleases{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) {
          object->addRef();
          EXPECT_FALSE(object->release());
        }
        if (object->release()) ++lastReleases;
      });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(lastReleases.load(), 1);
    EXPECT_EQ(deletions.load(), 1);
  }
}

}  // namespace
