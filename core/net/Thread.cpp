#include "core/net/Thread.h"

void Thread::start() {
  stateLock_.lock();
  // A thread past its loop cannot take up the work again; a new one may
  // start only when the old one no longer touches the object.
  while (leaving_) {
    stateLock_.unlock();
    i4_sleep_ms(1);
    stateLock_.lock();
  }
  startLocked();
  stateLock_.unlock();
}

void Thread::startLocked() {
  abort_ = false;
  if (state_ == STOPPED) {
    state_ = RUNNING;
    // A refused start leaves nothing running, so the object stays stopped
    // instead of claiming a loop that no thread executes.
    if (i4_create_thread(&Thread::threadEntry, kStackSize, this) != 0) state_ = STOPPED;
    return;
  }
  state_ = RUNNING;
}

void Thread::stop() {
  i4_lock guard(stateLock_);
  // A stopped object has no loop to leave; marking it "stop requested" would
  // make the next start() believe a thread still runs it.
  if (state_ == RUNNING) state_ = STOP_REQUESTED;
}

void Thread::stopAndWait() {
  {
    i4_lock guard(stateLock_);
    if (state_ == STOPPED) return;
    // Set under the lock before the loop can end, so the thread reads it
    // when it decides about onStop: after we return, nothing of the thread
    // touches the object any more.
    abort_ = true;
    state_ = STOP_REQUESTED;
  }
  while (state() != STOPPED) i4_sleep_ms(kStopPollMs);
}

bool Thread::setPriority(int level) {
  // The new thread records its handle under the same lock.
  i4_lock guard(stateLock_);
  return i4_set_thread_priority(handle_, level) == 0;
}

uint32_t Thread::state() {
  i4_lock guard(stateLock_);
  return state_;
}

void Thread::threadEntry(void* self) { static_cast<Thread*>(self)->threadMain(); }

void Thread::threadMain() {
  {
    i4_lock guard(stateLock_);
    handle_ = i4_current_thread_id();
  }
  onStart();
  bool aborted = false;
  for (;;) {
    run();
    i4_lock guard(stateLock_);
    if (state_ != RUNNING) {
      leaving_ = true;
      aborted = abort_;
      break;
    }
  }
  std::function<void()> after;
  if (!aborted) {
    onStop();
    after = afterStopped();
  }
  {
    // The last touch of the object: once it reads as stopped, its owner may
    // delete it.
    i4_lock guard(stateLock_);
    leaving_ = false;
    state_ = STOPPED;
  }
  if (after) after();
}
