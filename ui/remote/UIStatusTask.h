// The periodic status of a logged-in GUI: every interval (3,000 ms) of time
// during which the GUI is subscribed, its owner sends the upload and
// download status packets.
//
// The task is listed on the task thread from the login to the end of its
// controller (never listed and unlisted per subscription, so a request
// that unsubscribes and one that subscribes in the same pass cannot lose
// it); time counts only while the owner says it is subscribed, and a new
// subscription goes on from what was left. Task thread.
#pragma once

#include <cstdint>

#include "core/net/TaskThread.h"

// What the task asks of the controller it serves.
class UIStatusOwner {
 public:
  // Whether the GUI asked for upload or download status.
  virtual bool statusSubscribed() = 0;
  // Queues the status packets of the subscribed kinds.
  virtual void sendStatus() = 0;

 protected:
  ~UIStatusOwner() = default;
};

class UIStatusTask : public TimeSliceTask {
 public:
  static constexpr int32_t kDefaultInterval = 3000;

  // No owner (idle), interval 3,000 ms, nothing elapsed, not listed.
  UIStatusTask() = default;
  // Unlisted from the thread it was listed on; never called afterwards (the
  // task thread calls no task after its removal was queued on that thread).
  ~UIStatusTask() override;
  UIStatusTask(const UIStatusTask&) = delete;
  UIStatusTask& operator=(const UIStatusTask&) = delete;

  // The controller served (not owned); null makes the task idle. Clear it
  // before the owner goes.
  void setOwner(UIStatusOwner* owner) { owner_ = owner; }
  void setInterval(int32_t ms) { interval_ = ms; }
  // Lists the task on thread (once; a second call changes nothing). Task
  // thread.
  void listOn(TaskThread* thread);
  // Unlists it (nothing when not listed). Task thread.
  void unlist();

  // Adds elapsedMs while the owner is subscribed; once the sum passes the
  // interval it restarts at 0 and the owner sends its status. Never busy.
  bool doTask(int32_t elapsedMs) override;

  int32_t elapsed() const { return elapsed_; }
  int32_t interval() const { return interval_; }
  bool listed() const { return thread_ != nullptr; }

 private:
  UIStatusOwner* owner_ = nullptr;
  int32_t interval_ = kDefaultInterval;
  int32_t elapsed_ = 0;
  TaskThread* thread_ = nullptr;
};
