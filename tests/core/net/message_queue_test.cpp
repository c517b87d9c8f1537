// The message queue: one message per pass in posting order (also from
// several threads), later-pass posting, unknown and out-of-range ids.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/net/MessageQ.h"
#include "i4min/error/error.h"
#include "tests/core/net/reporter_capture.h"

namespace {

class Recorder : public MessageHandler {
 public:
  std::vector<std::pair<uint32_t, uintptr_t>> seen;
  std::function<void(MessageQ::Message*)> action;
  void handleMessage(MessageQ::Message* m) override {
    seen.emplace_back(m->id, m->data);
    if (action) action(m);
  }
};

TEST(MessageQ, OneMessagePerPassInPostingOrder) {
  MessageQ q;
  Recorder r;
  q.setHandler(&r, IMSG_COMMANDLINE);
  q.setHandler(&r, IMSG_SELECTACTIVE);
  EXPECT_FALSE(q.doTask(0));  // empty
  // A word wider than 32 bits survives: the data slot holds pointers.
  const uintptr_t wide = static_cast<uintptr_t>(0x123456789ABCull);
  q.post(IMSG_COMMANDLINE, wide);
  q.post(IMSG_SELECTACTIVE, 1);
  q.post(IMSG_COMMANDLINE, &r);
  q.post(IMSG_SELECTACTIVE, nullptr, true);  // urgent: to the front
  for (uint32_t left = 4; left > 0; left--) {
    EXPECT_EQ(q.size(), left);
    EXPECT_TRUE(q.doTask(0));
  }
  EXPECT_FALSE(q.doTask(0));
  using P = std::pair<uint32_t, uintptr_t>;
  EXPECT_EQ(r.seen, (std::vector<P>{{IMSG_SELECTACTIVE, 0}, {IMSG_COMMANDLINE, wide}, {IMSG_SELECTACTIVE, 1},
                                    {IMSG_COMMANDLINE, reinterpret_cast<uintptr_t>(&r)}}));
}

TEST(MessageQ, PostsFromSeveralThreadsKeepEachThreadsOrder) {
  MessageQ q;
  Recorder r;
  q.setHandler(&r, IMSG_ADDSHAREDFILE);
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; t++) {
    posters.emplace_back([&q, t] {
      for (int i = 0; i < kEach; i++) q.post(IMSG_ADDSHAREDFILE, static_cast<uintptr_t>(t << 16 | i));
    });
  }
  // The task thread dispatches while the posters are still at work.
  size_t handled = 0;
  while (handled < kThreads * kEach) {
    if (q.doTask(0)) handled++;
  }
  for (auto& p : posters) p.join();
  std::vector<int> next(kThreads, 0);
  for (const auto& [id, data] : r.seen) {
    int t = static_cast<int>(data >> 16), i = static_cast<int>(data & 0xFFFF);
    ASSERT_EQ(i, next[t]) << "thread " << t;
    next[t]++;
  }
  EXPECT_EQ(r.seen.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(MessageQ, MessagePostedByAHandlerRunsInALaterPass) {
  MessageQ q;
  Recorder r;
  r.action = [&](MessageQ::Message* m) {
    if (m->id == IMSG_STARTUP) q.post(IMSG_SHUTDOWN, uintptr_t{7});
  };
  q.setHandler(&r, IMSG_STARTUP);
  q.setHandler(&r, IMSG_SHUTDOWN);
  q.post(IMSG_STARTUP, uintptr_t{0});
  q.post(IMSG_RETESTFIREWALL, uintptr_t{0});  // waiting before the handler posts
  q.setHandler(&r, IMSG_RETESTFIREWALL);
  EXPECT_TRUE(q.doTask(0));
  EXPECT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(q.size(), 2u);
  EXPECT_TRUE(q.doTask(0));
  EXPECT_TRUE(q.doTask(0));
  ASSERT_EQ(r.seen.size(), 3u);
  EXPECT_EQ(r.seen[1].first, IMSG_RETESTFIREWALL);
  EXPECT_EQ(r.seen[2], std::make_pair(uint32_t{IMSG_SHUTDOWN}, uintptr_t{7}));
}

TEST(MessageQ, UnhandledIdIsReportedOnTheDebugChannelAndCountsAsIdle) {
  nettest::CapturedReporter out;
  MessageQ q;
  Recorder r;
  q.setHandler(&r, IMSG_SEARCH);
  q.post(IMSG_UNHANDLED17, uintptr_t{0});
  q.post(IMSG_SEARCH, uintptr_t{0});
  EXPECT_FALSE(q.doTask(0));
  EXPECT_EQ(out.text(), "Message Handler not found: 17\n");
  EXPECT_EQ(q.size(), 1u);  // the unhandled one is gone
  EXPECT_TRUE(q.doTask(0));
  EXPECT_EQ(r.seen.size(), 1u);
}

TEST(MessageQ, IdsOutsideTheTableAreRefused) {
  MessageQ q;
  Recorder r;
  for (uint32_t id : {256u, 1000u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(q.setHandler(&r, id)) << id;
    EXPECT_FALSE(q.post(id, uintptr_t{1})) << id;
  }
  EXPECT_EQ(q.size(), 0u);
  EXPECT_TRUE(q.setHandler(&r, 255));
  EXPECT_TRUE(q.post(255, uintptr_t{1}));
  EXPECT_TRUE(q.doTask(0));
}

TEST(MessageQ, LaterRegistrationReplacesAndARaisingHandlerDoesNotRepeat) {
  MessageQ q;
  Recorder first, second;
  q.setHandler(&first, IMSG_BOOTFROM);
  q.setHandler(&second, IMSG_BOOTFROM);
  second.action = [](MessageQ::Message*) { i4_error("handler failed"); };
  q.post(IMSG_BOOTFROM, uintptr_t{0});
  EXPECT_THROW(q.doTask(0), i4_err);
  EXPECT_EQ(q.size(), 0u);
  EXPECT_TRUE(first.seen.empty());
  EXPECT_EQ(second.seen.size(), 1u);
}

// A clock that counts wake-ups; time stands still and sleeps are skipped.
class WakeCountingClock : public TaskThread::Clock {
 public:
  int wakes = 0;
  int64_t nowMs() override { return 0; }
  void sleepMs(int32_t) override {}
  void wake() override { wakes++; }
};

TEST(MessageQ, PostsAndPassesThatLeaveMessagesWakeTheQueuesThread) {
  WakeCountingClock clock;
  TaskThread thread(&clock);
  MessageQ q;
  Recorder r;
  q.setHandler(&r, IMSG_SEARCH);
  q.post(IMSG_SEARCH, uintptr_t{1});  // nobody to wake yet
  q.setTaskThread(&thread);
  struct Step {
    const char* name;
    std::function<void()> act;
    int wakes;
  } steps[] = {
      {"a post", [&] { q.post(IMSG_SEARCH, uintptr_t{2}); }, 1},
      {"a pass that leaves one waiting", [&] { q.doTask(0); }, 2},
      {"another post", [&] { q.post(IMSG_SEARCH, uintptr_t{3}); }, 3},
      {"a pass that leaves one waiting again", [&] { q.doTask(0); }, 4},
      {"a pass that leaves none", [&] { q.doTask(0); }, 4},
      {"a pass of an empty queue", [&] { q.doTask(0); }, 4},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    EXPECT_EQ(clock.wakes, step.wakes);
  }
  q.setTaskThread(nullptr);
  q.post(IMSG_SEARCH, uintptr_t{4});
  EXPECT_EQ(clock.wakes, 4);
}

// Sleeps last until a wake-up: a thread with this clock runs a pass only
// when woken.
class WakeOnlyClock : public TaskThread::Clock {
 public:
  int64_t nowMs() override { return 0; }
  void sleepMs(int32_t) override { wakeUp_.wait(); }
  void wake() override { wakeUp_.signal_once(); }

 private:
  i4_event_class wakeUp_;
};

// A task thread running a queue, stopped however the test ends.
struct QueueThread {
  WakeOnlyClock clock;
  TaskThread thread{&clock};
  MessageQ queue;

  QueueThread() {
    queue.setTaskThread(&thread);
    thread.addTask(&queue);
    thread.start();
  }
  ~QueueThread() {
    thread.stop();
    thread.wake();  // its sleep lasts until then
    thread.stopAndWait();
  }
};

TEST(MessageQ, MessagesPostedFromAnotherThreadRunWithoutWaitingForTheSleep) {
  // Declared first: the handler outlives the thread that calls it.
  Recorder r;
  i4_event_class handledOne;
  QueueThread running;
  r.action = [&](MessageQ::Message*) { handledOne.signal(); };
  running.queue.setHandler(&r, IMSG_ADDSHAREDFILE);
  // One at a time, each waited for, as the console hands over its lines.
  constexpr int kSingles = 20, kBurst = 50;
  for (int i = 0; i < kSingles; i++) {
    running.queue.post(IMSG_ADDSHAREDFILE, static_cast<uintptr_t>(i));
    ASSERT_EQ(handledOne.wait(30000), 1) << "message " << i << " was left waiting";
  }
  // A burst: one wake-up for all of them, worked off pass after pass.
  for (int i = kSingles; i < kSingles + kBurst; i++) running.queue.post(IMSG_ADDSHAREDFILE, static_cast<uintptr_t>(i));
  for (int i = kSingles; i < kSingles + kBurst; i++)
    ASSERT_EQ(handledOne.wait(30000), 1) << "message " << i << " of the burst was left waiting";
  running.thread.stop();
  running.thread.wake();
  running.thread.stopAndWait();
  ASSERT_EQ(r.seen.size(), static_cast<size_t>(kSingles + kBurst));
  for (size_t i = 0; i < r.seen.size(); i++) EXPECT_EQ(r.seen[i].second, i);
}

TEST(MessageQ, DestructorFreesWaitingEntries) {
  auto* q = new MessageQ;
  for (int i = 0; i < 3; i++) q->post(IMSG_SEARCH, uintptr_t{0});
  delete q;  // LeakSanitizer checks the entries went with it
}

// Messages left when the task thread stopped reach their handler's drop,
// never its handling; those without a handler are only taken out.
TEST(MessageQ, DropAllHandsEveryWaitingMessageToItsHandlersDrop) {
  struct Dropper : Recorder {
    std::vector<std::pair<uint32_t, uintptr_t>> dropped;
    void dropMessage(MessageQ::Message* m) override { dropped.emplace_back(m->id, m->data); }
  };
  MessageQ q;
  Dropper d;
  q.setHandler(&d, IMSG_IMPORTTEMP);
  q.post(IMSG_IMPORTTEMP, 7);
  q.post(IMSG_SEARCH, 8);  // no handler
  q.post(IMSG_IMPORTTEMP, 9);
  q.dropAll();
  EXPECT_EQ(q.size(), 0u);
  EXPECT_TRUE(d.seen.empty());
  using Seen = std::vector<std::pair<uint32_t, uintptr_t>>;
  EXPECT_EQ(d.dropped, (Seen{{IMSG_IMPORTTEMP, 7}, {IMSG_IMPORTTEMP, 9}}));
}

}  // namespace
