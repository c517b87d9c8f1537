// The task thread's passes (with a test clock, so no pass really sleeps) and
// the worker thread state machine (with real threads).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "core/net/TaskThread.h"
#include "core/net/Thread.h"
#include "i4min/threads/linux/linux_threads.h"

namespace {

// Time stands still unless a test moves it; sleeps are recorded, not slept.
class TestClock : public TaskThread::Clock {
 public:
  int64_t now = 1000000;
  std::vector<int32_t> sleeps;
  int64_t nowMs() override { return now; }
  void sleepMs(int32_t ms) override { sleeps.push_back(ms); }
};

// A task that records every call and answers a fixed busy value; an action
// may run inside the call.
class RecordingTask : public TimeSliceTask {
 public:
  explicit RecordingTask(bool busy = false) : busy_(busy) {}
  ~RecordingTask() = default;
  bool doTask(int32_t elapsedMs) override {
    elapsed.push_back(elapsedMs);
    if (action) action();
    return busy_;
  }
  std::vector<int32_t> elapsed;
  std::function<void()> action;

 private:
  bool busy_;
};

TEST(TaskThread, PassSleepsAfterBusyOrIdlePasses) {
  struct Case {
    std::vector<bool> busy;
    int32_t sleep;
  } cases[] = {
      {{}, 50},
      {{false}, 50},
      {{false, false, false}, 50},
      {{true}, 5},
      {{false, true, false}, 5},
  };
  for (const auto& c : cases) {
    TestClock clock;
    TaskThread thread(&clock);
    std::vector<RecordingTask*> tasks;
    for (bool b : c.busy) {
      tasks.push_back(new RecordingTask(b));
      thread.addTask(tasks.back());
    }
    thread.run();
    ASSERT_EQ(clock.sleeps.size(), 1u);
    EXPECT_EQ(clock.sleeps[0], c.sleep) << "tasks " << c.busy.size();
    for (auto* t : tasks) {
      EXPECT_EQ(t->elapsed.size(), 1u);
      delete t;
    }
  }
}

// A task that stopped its slice on time with work waiting: the next pass
// comes at once, busy or not, and the pause returns once nothing waits.
class CutTask : public TimeSliceTask {
 public:
  bool doTask(int32_t) override { return busy; }
  bool workWaiting() override { return waiting; }
  bool busy = true;
  bool waiting = false;
};

TEST(TaskThread, NoPauseAfterAPassInWhichATaskLeftWorkWaiting) {
  struct Case {
    std::vector<std::pair<bool, bool>> tasks;  // busy, work waiting
    std::vector<int32_t> sleeps;
  } cases[] = {
      {{{true, true}}, {}},
      {{{false, false}, {true, true}, {false, false}}, {}},
      {{{false, true}}, {}},
      {{{true, false}, {false, false}}, {5}},
      {{{false, false}}, {50}},
  };
  for (const auto& c : cases) {
    TestClock clock;
    TaskThread thread(&clock);
    std::vector<CutTask> tasks(c.tasks.size());
    for (size_t i = 0; i < tasks.size(); i++) {
      tasks[i].busy = c.tasks[i].first;
      tasks[i].waiting = c.tasks[i].second;
      thread.addTask(&tasks[i]);
    }
    thread.run();
    EXPECT_EQ(clock.sleeps, c.sleeps) << "tasks " << c.tasks.size();
  }
  // A flood read in slices cut on time, then the socket empty.
  TestClock clock;
  TaskThread thread(&clock);
  CutTask reader;
  thread.addTask(&reader);
  reader.waiting = true;
  for (int i = 0; i < 3; i++) thread.run();
  EXPECT_TRUE(clock.sleeps.empty());
  reader.waiting = false;
  thread.run();
  EXPECT_EQ(clock.sleeps, std::vector<int32_t>{TaskThread::kBusySleepMs});
}

TEST(TaskThread, EveryTaskGetsTheTimeSinceThePreviousPass) {
  TestClock clock;
  TaskThread thread(&clock);
  RecordingTask a, b;
  thread.addTask(&a);
  thread.addTask(&b);
  clock.now += 70;  // since construction
  thread.run();
  clock.now += 12;
  thread.run();
  clock.now -= 500;  // the wall clock set back
  thread.run();
  EXPECT_EQ(a.elapsed, (std::vector<int32_t>{70, 12, 0}));
  EXPECT_EQ(b.elapsed, a.elapsed);
}

TEST(TaskThread, AddAndRemoveAreAppliedAtTheStartOfThePass) {
  TestClock clock;
  TaskThread thread(&clock);
  RecordingTask twice, addedAndRemoved, late, removedLater;
  thread.addTask(&twice);
  thread.addTask(&twice);
  thread.addTask(&addedAndRemoved);
  thread.removeTask(&addedAndRemoved);
  thread.addTask(&removedLater);
  // Added during a pass: first runs in the next pass.
  twice.action = [&] {
    if (twice.elapsed.size() == 1) thread.addTask(&late);
  };
  thread.run();
  thread.run();
  thread.addTask(&twice);  // already listed: still once per pass
  thread.removeTask(&removedLater);
  thread.run();
  EXPECT_EQ(twice.elapsed.size(), 3u);
  EXPECT_TRUE(addedAndRemoved.elapsed.empty());
  EXPECT_EQ(late.elapsed.size(), 2u);
  EXPECT_EQ(removedLater.elapsed.size(), 2u);
  EXPECT_EQ(thread.taskCount(), 2u);
}

// A stopped thread forgets its tasks, listed and queued alike: one started
// again never calls a task its owner deleted meanwhile.
TEST(TaskThread, ClearedTasksAreNeverCalledAgain) {
  TestClock clock;
  TaskThread thread(&clock);
  RecordingTask listed, queued, leaving, next;
  for (RecordingTask* task : {&listed, &leaving}) thread.addTask(task);
  thread.run();
  thread.addTask(&queued);
  thread.removeTask(&leaving);
  thread.clearTasks();
  EXPECT_EQ(thread.taskCount(), 0u);
  thread.addTask(&next);
  thread.run();
  EXPECT_EQ(listed.elapsed.size(), 1u);
  EXPECT_TRUE(queued.elapsed.empty());
  EXPECT_EQ(next.elapsed.size(), 1u);
  EXPECT_EQ(thread.taskCount(), 1u);
}

TEST(TaskThread, TaskRemovedAndFreedDuringAPassIsNotCalledAgain) {
  TestClock clock;
  TaskThread thread(&clock);
  RecordingTask first, last;
  auto* victim = new RecordingTask(true);
  thread.addTask(&first);
  thread.addTask(victim);
  thread.addTask(&last);
  thread.run();
  ASSERT_EQ(victim->elapsed.size(), 1u);
  // The owner removes the task and frees it at once, inside the pass.
  first.action = [&] {
    thread.removeTask(victim);
    delete victim;
    victim = nullptr;
  };
  thread.run();  // under AddressSanitizer a call of the freed task would fail here
  first.action = nullptr;
  thread.run();
  EXPECT_EQ(first.elapsed.size(), 3u);
  EXPECT_EQ(last.elapsed.size(), 3u);
  EXPECT_EQ(thread.taskCount(), 2u);
  EXPECT_EQ(clock.sleeps, (std::vector<int32_t>{5, 50, 50}));
}

TEST(TaskThread, TheWallClocksSleepEndsAtAWake) {
  TaskThread::SystemClock clock;
  // Only a wake-up ends sleeps this long: one given before the sleep...
  clock.wake();
  clock.wake();
  clock.sleepMs(std::numeric_limits<int32_t>::max());
  // ...or one given during it, from another thread.
  std::thread waker([&clock] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    clock.wake();
  });
  clock.sleepMs(std::numeric_limits<int32_t>::max());
  waker.join();
}

// ---------------------------------------------------------------------------
// Worker threads.

class Worker : public Thread {
 public:
  // An owner may delete a worker only once it reads as stopped: its stop
  // hook may have signalled while the thread still finishes.
  ~Worker() override {
    while (state() != Thread::STOPPED) std::this_thread::yield();
  }
  std::atomic<int> runs{0};
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::function<void(Worker&)> body;
  i4_event_class stopped;
  void onStart() override { starts++; }
  void run() override {
    runs++;
    if (body) body(*this);
  }
  void onStop() override {
    stops++;
    stopped.signal();
  }
};

TEST(Thread, WorkerStoppingItselfRunsOnceThenOnStop) {
  Worker w;
  w.body = [](Worker& self) { self.stop(); };
  w.start();
  ASSERT_EQ(w.stopped.wait(5000), 1);
  EXPECT_EQ(w.runs, 1);
  EXPECT_EQ(w.starts, 1);
  EXPECT_EQ(w.stops, 1);
  // It reads as stopped right after its stop hook.
  while (w.state() != Thread::STOPPED) std::this_thread::yield();
  // Started again later, it runs once more.
  w.start();
  ASSERT_EQ(w.stopped.wait(5000), 1);
  EXPECT_EQ(w.runs, 2);
  EXPECT_EQ(w.starts, 2);
}

TEST(Thread, StartWhileStopRequestedKeepsTheSameThread) {
  Worker w;
  i4_event_class inRun, release;
  std::atomic<int> distinctThreads{0};
  std::atomic<pthread_t> first{};
  w.body = [&](Worker& self) {
    pthread_t me = pthread_self();
    if (self.runs == 1) {
      first = me;
      distinctThreads++;
    } else if (!pthread_equal(me, first.load())) {
      distinctThreads++;
    }
    self.stop();
    if (self.runs == 1) {
      inRun.signal();
      release.wait(5000);
    }
  };
  w.start();
  ASSERT_EQ(inRun.wait(5000), 1);
  EXPECT_EQ(w.state(), Thread::STOP_REQUESTED);
  w.start();  // the loop has not been left: it simply goes on
  EXPECT_EQ(w.state(), Thread::RUNNING);
  release.signal();
  ASSERT_EQ(w.stopped.wait(5000), 1);
  EXPECT_EQ(w.runs, 2);
  EXPECT_EQ(w.starts, 1);
  EXPECT_EQ(distinctThreads, 1);
}

TEST(Thread, StopAndWaitEndsTheLoopWithoutOnStop) {
  TaskThread thread;  // the real clock: passes really sleep here
  std::atomic<int> passes{0};
  std::atomic<bool> inPass{false};
  RecordingTask counter;
  counter.action = [&] {
    inPass = true;
    passes++;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    inPass = false;
  };
  thread.addTask(&counter);
  thread.start();
  while (passes < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  thread.stopAndWait();
  EXPECT_EQ(thread.state(), Thread::STOPPED);
  EXPECT_FALSE(inPass);
  int after = passes;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(passes, after);
  // Stopped already: at once.
  auto t0 = std::chrono::steady_clock::now();
  thread.stopAndWait();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
}

TEST(Thread, StopAndWaitSuppressesOnStopAndWaitsAfterAStopRequest) {
  struct Case {
    bool stopRequestedFirst;
  } cases[] = {{false}, {true}};
  for (const auto& c : cases) {
    Worker w;
    i4_event_class inRun, release;
    w.body = [&](Worker& self) {
      if (c.stopRequestedFirst) self.stop();
      inRun.signal();
      release.wait(5000);
    };
    w.start();
    ASSERT_EQ(inRun.wait(5000), 1);
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
      w.stopAndWait();
      returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The worker is still inside run(): the wait must not be over.
    EXPECT_FALSE(returned) << "stop requested first: " << c.stopRequestedFirst;
    release.signal();
    waiter.join();
    EXPECT_EQ(w.state(), Thread::STOPPED);
    EXPECT_EQ(w.stops, 0);
    EXPECT_EQ(w.runs, 1);
  }
}

TEST(Thread, StopOnAStoppedWorkerLeavesItStartable) {
  Worker w;
  w.stop();
  EXPECT_EQ(w.state(), Thread::STOPPED);
  w.body = [](Worker& self) { self.stop(); };
  w.start();
  ASSERT_EQ(w.stopped.wait(5000), 1);
  EXPECT_EQ(w.runs, 1);
}

// A worker that ends by itself reads as stopped only after its stop hook
// has run: an owner that deletes it the moment it reads STOPPED meets no
// hook still running (ASan and ThreadSanitizer see any touch after that).
TEST(Thread, AWorkerReadsAsStoppedOnlyAfterItsStopHook) {
  struct SlowHook : Thread {
    std::atomic<int>* hooks;
    int touched = 0;
    explicit SlowHook(std::atomic<int>* counter) : hooks(counter) {}
    void run() override { stop(); }
    void onStop() override {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      touched++;
      (*hooks)++;
    }
  };
  for (int round = 0; round < 3; round++) {
    std::atomic<int> hooks{0};
    auto* worker = new SlowHook(&hooks);
    worker->start();
    while (worker->state() != Thread::STOPPED) std::this_thread::yield();
    EXPECT_EQ(hooks, 1) << "round " << round;
    delete worker;
  }
}

// What a worker does after it stopped runs once it reads as stopped and may
// end the object (a worker that owns itself); a start during the stop hook
// waits for the old thread and runs the work again on a new one.
TEST(Thread, AfterStoppedRunsOnceTheWorkerReadsAsStopped) {
  struct SelfOwned : Thread {
    std::atomic<uint32_t>* seen;
    i4_event_class* gone;
    SelfOwned(std::atomic<uint32_t>* s, i4_event_class* g) : seen(s), gone(g) {}
    ~SelfOwned() override { gone->signal(); }
    void run() override { stop(); }
    std::function<void()> afterStopped() override {
      return [this] {
        *seen = state();
        delete this;
      };
    }
  };
  std::atomic<uint32_t> seen{Thread::RUNNING};
  i4_event_class gone;
  (new SelfOwned(&seen, &gone))->start();
  ASSERT_EQ(gone.wait(5000), 1);
  EXPECT_EQ(seen, Thread::STOPPED);

  i4_event_class inHook, release;
  std::atomic<bool> hookRunning{false};
  std::atomic<int> overlaps{0};
  struct Hooked : Worker {
    std::function<void()> hook;
    void onStop() override {
      if (hook) hook();
      Worker::onStop();
    }
  } hooked;
  hooked.body = [](Worker& self) { self.stop(); };
  hooked.hook = [&] {
    if (hookRunning.exchange(true)) overlaps++;
    if (hooked.stops == 0) {
      inHook.signal();
      release.wait(5000);
    }
    hookRunning = false;
  };
  hooked.start();
  ASSERT_EQ(inHook.wait(5000), 1);
  EXPECT_EQ(hooked.state(), Thread::STOP_REQUESTED);
  std::thread starter([&] { hooked.start(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(hooked.runs, 1);  // the start waits for the leaving thread
  release.signal();
  starter.join();
  ASSERT_EQ(hooked.stopped.wait(5000), 1);
  ASSERT_EQ(hooked.stopped.wait(5000), 1);
  EXPECT_EQ(hooked.runs, 2);
  EXPECT_EQ(hooked.starts, 2);
  EXPECT_EQ(overlaps, 0);
  while (hooked.state() != Thread::STOPPED) std::this_thread::yield();
}

TEST(Thread, SetPriorityHasNoEffectAndSaysSo) {
  Worker w;
  EXPECT_FALSE(w.setPriority(3));
}

}  // namespace
