// Shared pieces of the socket-pool tests: the installed protocol, limits
// reset, the reporter captured, and passes of a real pool driven by hand
// with the elapsed time the test chooses.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "core/net/Packet.h"
#include "core/net/ProtocolHolder.h"
#include "core/net/SocketPool.h"
#include "core/settings/CoreOptions.h"
#include "tests/core/net/reporter_capture.h"

namespace nettest {

// Generous for a loaded two-core machine under a sanitizer; a wait that
// holds returns as soon as it does.
inline constexpr std::chrono::milliseconds kWaitLimit{20000};

// Runs passes of the pool until done() holds or `limit` of real time went
// by; false when it never held. Each pass is handed the time that really
// passed since the one before: a fast machine runs many passes while a
// connect thread, another thread or a socket catches up, and made-up time
// would bring the connections' idle limits within reach of a wait that
// only the test made long.
inline bool runPool(SocketPool& pool, const std::function<bool()>& done,
                    std::chrono::milliseconds limit = kWaitLimit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + limit;
  Clock::time_point last = Clock::now();
  while (!done()) {
    const Clock::time_point now = Clock::now();
    if (now >= end) return done();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
    last += elapsed;
    pool.doTask(static_cast<int32_t>(elapsed.count()));
  }
  return true;
}

// A pool test: a direct protocol installed, no transfer limits, unlimited
// budgets, a captured reporter.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!protocolHolder.get()) protocolHolder.install(nullptr);
    setLimits(0, 0);
    receiveBudget = sendBudget = kUnlimitedBudget;
  }
  void TearDown() override {
    setLimits(0, 0);
    receiveBudget = sendBudget = kUnlimitedBudget;
  }
  static void setLimits(double down, double up) {
    coreOptions.setUploadLimit(up);
    coreOptions.setDownloadLimit(down);
  }
  // Passes of the pool until done() holds or the limit ran out (runPool).
  static bool runUntil(SocketPool& pool, const std::function<bool()>& done,
                       std::chrono::milliseconds limit = kWaitLimit) {
    return runPool(pool, done, limit);
  }
  // Runs at most `slices` slices of elapsedMs each until done() holds: for
  // tests whose point is what happens within so many slices.
  static bool runSlices(SocketPool& pool, const std::function<bool()>& done, int slices, int32_t elapsedMs = 10) {
    for (int i = 0; i < slices; i++) {
      if (done()) return true;
      pool.doTask(elapsedMs);
    }
    return done();
  }

  CapturedReporter out;
};

}  // namespace nettest
