// A worker thread object: one library thread driven by a start/stop state
// machine. Work that must block (connects, hashing, completing a download)
// runs on such workers; everything else runs on the task thread.
#pragma once

#include <atomic>
#include <cstdint>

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
  // run() until a stop is requested, then onStop (unless aborted).
  // Stop requested: the thread has not left its loop yet and simply goes on.
  // Running: nothing. Any thread may call it.
  virtual void start();
  // Runs last on the thread unless stopAndWait aborted it; a subclass may
  // delete its own object here (nothing touches it afterwards).
  virtual void onStop() {}
  // One unit of work; called at least once per start.
  virtual void run() = 0;

  // Asks a running thread to leave its loop after the current run(); on a
  // stopped thread it does nothing. Any thread, the worker itself included.
  void stop();
  // Asks the thread to stop without calling onStop and waits, polling every
  // 200 ms, until it has ended (also when a stop was already requested).
  // Answers at once when stopped. Never call it from the worker itself, nor
  // on a worker that deletes itself in onStop.
  void stopAndWait();
  // Asks for a scheduling level; it has no effect on this platform, so the
  // answer is false.
  bool setPriority(int level);
  // The current state (RUNNING, STOP_REQUESTED or STOPPED).
  uint32_t state();

  static constexpr int kStopPollMs = 200;
  static constexpr int kStackSize = 51200;

 private:
  static void threadEntry(void* self);
  void threadMain();

  i4_mutex_class stateLock_;
  std::atomic<uint32_t> state_{STOPPED};
  std::atomic<bool> abort_{false};
  i4_thread_id handle_{};
};
