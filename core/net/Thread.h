// A worker thread object: one library thread driven by a start/stop state
// machine. Work that must block (connects, hashing, completing a download)
// runs on such workers; everything else runs on the task thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "i4min/threads/linux/linux_threads.h"

class Thread {
 public:
  enum : uint32_t {
    RUNNING = 0,         // run() is being called again and again
    STOP_REQUESTED = 1,  // the loop ends after the current run()
    STOPPED = 2,         // no library thread runs this object
  };

  Thread() = default;
  virtual ~Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Runs first on the new library thread; nothing by default.
  virtual void onStart() {}
  // Stopped: starts a new detached library thread that calls onStart, then
  // run() until a stop is requested, then onStop and afterStopped (unless
  // aborted). Stop requested: the thread has not left its loop yet and
  // simply goes on; once it has left it, start waits until it reads as
  // stopped and starts a new one. Running: nothing. Any thread but the
  // worker itself inside onStop.
  virtual void start();
  // Runs on the thread after its last run() unless stopAndWait aborted it,
  // while the object still reads as not stopped: an owner that waits for
  // STOPPED may delete the object once it sees it. Must not delete the
  // object (see afterStopped).
  virtual void onStop() {}
  // Asked on the thread right after onStop: what to do once the object reads
  // as stopped, when the thread no longer touches it. A worker that owns
  // itself deletes itself there; one whose owner is kept alive by a
  // reference releases it there. Empty by default.
  virtual std::function<void()> afterStopped() { return {}; }
  // One unit of work; called at least once per start.
  virtual void run() = 0;

  // Asks a running thread to leave its loop after the current run(); on a
  // stopped thread it does nothing. Any thread, the worker itself included.
  void stop();
  // Asks the thread to stop without calling onStop and waits, polling every
  // 200 ms, until it has ended (also when a stop was already requested).
  // Answers at once when stopped. Never call it from the worker itself, nor
  // on a worker that deletes itself after it stopped.
  void stopAndWait();
  // Asks for a scheduling level; it has no effect on this platform, so the
  // answer is false.
  bool setPriority(int level);
  // The current state (RUNNING, STOP_REQUESTED or STOPPED).
  uint32_t state();

  static constexpr int kStopPollMs = 200;
  static constexpr int kStackSize = 51200;

 private:
  void startLocked();
  static void threadEntry(void* self);
  void threadMain();

  i4_mutex_class stateLock_;
  std::atomic<uint32_t> state_{STOPPED};
  // The thread has left its loop and not yet set STOPPED.
  bool leaving_ = false;
  std::atomic<bool> abort_{false};
  i4_thread_id handle_{};
};
