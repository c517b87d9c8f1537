#include "ui/remote/UIStatusTask.h"

UIStatusTask::~UIStatusTask() { unlist(); }

void UIStatusTask::listOn(TaskThread* thread) {
  if (thread_ || !thread) return;
  thread_ = thread;
  thread_->addTask(this);
}

void UIStatusTask::unlist() {
  if (!thread_) return;
  thread_->removeTask(this);
  thread_ = nullptr;
}

bool UIStatusTask::doTask(int32_t elapsedMs) {
  if (!owner_ || !owner_->statusSubscribed()) return false;
  // Summed in 64 bits so that a long pass cannot wrap the sum negative.
  int64_t sum = static_cast<int64_t>(elapsed_) + (elapsedMs > 0 ? elapsedMs : 0);
  if (sum <= interval_) {
    elapsed_ = static_cast<int32_t>(sum);
    return false;
  }
  elapsed_ = 0;
  owner_->sendStatus();
  return false;
}
