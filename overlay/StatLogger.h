// The hourly statistics line of the log: once more than an hour of elapsed
// time has gathered, "Users: %u, Indexing: %u" (the users estimate and the
// entries of the own index) and "Down: %f, Up: %f" (the current transfer
// rates of the settings). Task thread.
#pragma once

#include <cstdint>

#include "core/net/TaskThread.h"

class FlockGateway;

class StatLogger : public TimeSliceTask {
 public:
  static constexpr int64_t kIntervalMs = 3600000;

  // The gateway is not owned and outlives the task.
  explicit StatLogger(FlockGateway& gateway) : gateway_(gateway) {}
  ~StatLogger() override = default;

  // Logs once the time since the last log exceeds the interval; never busy.
  bool doTask(int32_t elapsedMs) override;

 private:
  FlockGateway& gateway_;
  int64_t elapsedMs_ = 0;
};
