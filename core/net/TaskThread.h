// The task thread: the one scheduler thread that runs every periodic task of
// the program once per pass, in the order the tasks were added, and then
// sleeps briefly (5 ms after a pass in which any task worked, 50 ms after an
// idle one) unless it was woken because work was handed to it, or not at all
// when a task stopped its slice on time with work still waiting (a flood of
// datagrams would otherwise wait out a pause after every slice of reading).
// Tasks never run concurrently with each other.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/net/Thread.h"
#include "core/util/LL.h"
#include "i4min/threads/linux/linux_threads.h"

// Periodic work run by the task thread. A task is always destroyed through
// its own class, never through this interface (the destructor is protected;
// it is virtual only so that derived classes may be deleted safely).
class TimeSliceTask {
 public:
  // One bounded slice of work; elapsedMs is the time since the previous
  // pass. Answers true when the task did work. Must not block.
  virtual bool doTask(int32_t elapsedMs) = 0;
  // Asked after doTask: true when the slice stopped on its time with work
  // still waiting, so the next pass comes without the pause. False by
  // default.
  virtual bool workWaiting() { return false; }

 protected:
  virtual ~TimeSliceTask() = default;
};

class TaskThread : public Thread {
 public:
  // Where a pass reads the time and how it sleeps; tests hand in their own
  // so that passes run without real waiting.
  class Clock {
   public:
    virtual ~Clock() = default;
    virtual int64_t nowMs() = 0;
    // Sleeps ms, or less once wake() is called.
    virtual void sleepMs(int32_t ms) = 0;
    // Ends the sleep in progress, or the next one when none is in progress;
    // wake-ups given before a sleep collapse into one. Any thread. Nothing
    // by default.
    virtual void wake() {}
  };

  // The wall clock; its sleep is a wait that wake() ends.
  class SystemClock : public Clock {
   public:
    int64_t nowMs() override;
    void sleepMs(int32_t ms) override;
    void wake() override;

   private:
    i4_event_class wakeUp_;
  };

  static constexpr int32_t kBusySleepMs = 5;
  static constexpr int32_t kIdleSleepMs = 50;

  // clock null: the wall clock and real sleeping. The clock is not owned.
  explicit TaskThread(Clock* clock = nullptr);
  ~TaskThread() override = default;

  // Queues the task to join the list at the start of the next pass (unless
  // it is listed already). Any thread. The thread never deletes a task.
  void addTask(TimeSliceTask* task);
  // Queues the task's removal for the start of the next pass; for the rest
  // of the current pass it is no longer called. Called on the task thread
  // (from tasks, handlers, connection code), the owner may delete the task
  // right after this call. Another thread may queue a removal too, but the
  // task may be running at that moment: its owner frees it only after the
  // next pass has applied the removal.
  void removeTask(TimeSliceTask* task);

  // Forgets every task, listed or queued to join or leave, so that a later
  // start begins with none (the owner may delete them now). Only while the
  // thread is stopped.
  void clearTasks();

  // Ends the sleep after the current pass (or the next sleep) at once, so
  // that work handed to the thread from elsewhere runs without waiting for
  // it. Wake-ups given during a pass collapse into one. Any thread.
  virtual void wake();

  // Takes the current time as the last pass, then starts the thread.
  void start() override;
  // Seeds the random generator on the new thread.
  void onStart() override;
  // One pass: pending adds, pending removals, every task with the elapsed
  // time, then the sleep (none when a task has work waiting). Called by the thread's loop (tests may call it).
  void run() override;

  // Number of tasks in the running list (task thread, or while stopped).
  uint32_t taskCount() { return tasks_.count(); }

 private:
  void applyPendingAdds();
  void applyPendingRemoves();
  bool removalPending(TimeSliceTask* task);

  SystemClock systemClock_;
  Clock* clock_;
  i4_mutex_class addLock_;            // guards pendingAdds_
  i4_mutex_class removeLock_;         // held by the thread for the whole of a pass
  i4_mutex_class pendingRemoveLock_;  // guards pendingRemoves_
  LL tasks_;
  LL pendingAdds_;
  LL pendingRemoves_;
  std::atomic<int64_t> lastPassMs_;
};
