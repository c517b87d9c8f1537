// The initialiser registry: levels, order within a level, the initialised
// flag and the main thread's thread initialisers.
#include "i4min/init/init.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The calls made on the recorders, in order ("init a", "init_thread t" ...).
std::vector<std::string> calls;

class Recorder : public i4_init_class {
 public:
  Recorder(const char* name, int level) : name_(name), level_(level) {}
  int priority() override { return level_; }
  void init() override {
    calls.push_back("init " + name_ + (i4_is_initialised() ? " flagged" : ""));
  }
  void uninit() override { calls.push_back("uninit " + name_); }

 private:
  std::string name_;
  int level_;
};

// A thread initialiser left at its default level.
class ThreadRecorder : public i4_thread_init_class {
 public:
  explicit ThreadRecorder(const char* name) : name_(name) {}
  void init() override { calls.push_back("init " + name_); }
  void uninit() override { calls.push_back("uninit " + name_); }
  void init_thread() override { calls.push_back("init_thread " + name_); }
  void uninit_thread() override { calls.push_back("uninit_thread " + name_); }

 private:
  std::string name_;
};

// Only the recorders' calls matter; other registered modules (if any were
// linked in) run too but do not record.
class InitOrder : public ::testing::Test {
 protected:
  void SetUp() override { calls.clear(); }
};

TEST_F(InitOrder, LevelsAscendAtStartAndDescendAtStop) {
  Recorder late("late", 9);
  Recorder first("first", 0);
  Recorder outOfRange("ten", 10);
  Recorder negative("negative", -1);
  Recorder middleOld("mid-old", 4);
  Recorder middleNew("mid-new", 4);  // built last, so first within level 4
  ThreadRecorder threads("t");
  Recorder one("one", 1);

  EXPECT_FALSE(i4_is_initialised());
  i4_init();
  EXPECT_TRUE(i4_is_initialised());
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "init first",  // the flag is set only after level 0
                       "init one flagged", "init t", "init mid-new flagged", "init mid-old flagged",
                       "init late flagged", "init_thread t"}));

  calls.clear();
  i4_uninit();
  EXPECT_FALSE(i4_is_initialised());
  EXPECT_EQ(calls, (std::vector<std::string>{"uninit_thread t", "uninit late", "uninit mid-new",
                                             "uninit mid-old", "uninit one", "uninit t",
                                             "uninit first"}));
}

TEST_F(InitOrder, ThreadInitialisersRunNewestFirstRegardlessOfLevel) {
  ThreadRecorder a("a");
  ThreadRecorder b("b");
  i4_init_threads();
  i4_uninit_threads();
  EXPECT_EQ(calls, (std::vector<std::string>{"init_thread b", "init_thread a", "uninit_thread b",
                                             "uninit_thread a"}));
}

TEST_F(InitOrder, DestroyedObjectsLeaveTheRegistry) {
  // Destroy the head, a middle and the tail of the list in turn.
  auto first = std::make_unique<ThreadRecorder>("first");
  auto middle = std::make_unique<ThreadRecorder>("middle");
  auto last = std::make_unique<ThreadRecorder>("last");
  middle.reset();
  i4_init();
  i4_uninit();
  EXPECT_EQ(calls, (std::vector<std::string>{"init last", "init first", "init_thread last",
                                             "init_thread first", "uninit_thread last",
                                             "uninit_thread first", "uninit last", "uninit first"}));
  calls.clear();
  last.reset();
  i4_init();
  first.reset();
  i4_uninit();
  EXPECT_EQ(calls, (std::vector<std::string>{"init first", "init_thread first"}));
}

}  // namespace
