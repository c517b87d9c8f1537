/*
 * Runs the listed tasks in passes, one pass per call of run(). Adds and removals wait in queues
 * with locks of their own, so addTask() and removeTask() need not wait for a pass to end. The next
 * pass moves them into the list, adds first, so a task it finds in both queues ends up unlisted.
 * The tasks' answers then decide how long the thread sleeps.
 */
#include "core/net/TaskThread.h"

#include <limits>

#include "i4min/time/time.h"

namespace {

// A plain cast of 3,000,000,000 ms would turn negative; here it comes out as 2,147,483,647.
int32_t clampElapsed(int64_t ms) {
  if (ms < 0) return 0;  // the wall clock was set back
  if (ms > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(ms);
}

}  // namespace

int64_t TaskThread::SystemClock::nowMs() {
  i4_time_stamp now;
  return now.seconds * 1000 + now.microseconds / 1000;
}

void TaskThread::SystemClock::sleepMs(int32_t ms) {
  // The check comes before the cast: -1 would otherwise become a wait of 4,294,967,295.
  if (ms > 0) wakeUp_.wait(static_cast<uint32_t>(ms));
}

void TaskThread::SystemClock::wake() { wakeUp_.signal_once(); }

TaskThread::TaskThread(Clock* clock)
    : clock_(clock ? clock : &systemClock_), lastPassMs_(clock_->nowMs()) {}

void TaskThread::wake() { clock_->wake(); }

void TaskThread::addTask(TimeSliceTask* task) {
  i4_lock guard(addLock_);
  if (!pendingAdds_.contains(task)) pendingAdds_.add(task);
}

void TaskThread::clearTasks() {
  i4_lock adds(addLock_);
  i4_lock removes(pendingRemoveLock_);
  pendingAdds_.clear();
  pendingRemoves_.clear();
  tasks_.clear();
}

void TaskThread::removeTask(TimeSliceTask* task) {
  i4_lock guard(pendingRemoveLock_);
  if (!pendingRemoves_.contains(task)) pendingRemoves_.add(task);
}

void TaskThread::start() {
  // Without this the first pass after a restart would count the stopped time as elapsed.
  lastPassMs_ = clock_->nowMs();
  Thread::start();
}

void TaskThread::onStart() { i4_seed_random(); }

void TaskThread::run() {
  bool busy = false;
  bool waiting = false;
  applyPendingAdds();
  {
    i4_lock pass(removeLock_);
    applyPendingRemoves();
    int64_t now = clock_->nowMs();
    int32_t elapsed = clampElapsed(now - lastPassMs_);
    lastPassMs_ = now;
    LLNode* cursor = nullptr;
    while (void* item = tasks_.next(cursor)) {
      auto* task = static_cast<TimeSliceTask*>(item);
      // A task removed earlier in this pass may already be freed.
      if (removalPending(task)) continue;
      if (task->doTask(elapsed)) busy = true;
      if (task->workWaiting()) waiting = true;
    }
  }
  if (!waiting) clock_->sleepMs(busy ? kBusySleepMs : kIdleSleepMs);
}

void TaskThread::applyPendingAdds() {
  i4_lock guard(addLock_);
  LLNode* cursor = nullptr;
  while (void* task = pendingAdds_.next(cursor)) {
    if (!tasks_.contains(task)) tasks_.add(task);
  }
  // Cleared under the lock that covered the copying, so no task queued meanwhile is lost.
  pendingAdds_.clear();
}

void TaskThread::applyPendingRemoves() {
  i4_lock guard(pendingRemoveLock_);
  LLNode* cursor = nullptr;
  while (void* task = pendingRemoves_.next(cursor)) tasks_.remove(task);
  pendingRemoves_.clear();
}

bool TaskThread::removalPending(TimeSliceTask* task) {
  i4_lock guard(pendingRemoveLock_);
  return pendingRemoves_.count() != 0 && pendingRemoves_.contains(task);
}
