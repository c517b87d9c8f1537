// Shared pieces of the socket-pool tests: the installed protocol, limits
// reset, the reporter captured, and passes of a real pool driven by hand
// with the elapsed time the test chooses.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "core/net/Packet.h"
#include "core/net/ProtocolHolder.h"
#include "core/net/SocketPool.h"
#include "core/settings/CoreOptions.h"
#include "tests/core/net/reporter_capture.h"

namespace nettest {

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
  // Runs slices of the pool, elapsedMs each, until done() holds; false when
  // it did not within maxSlices.
  static bool runUntil(SocketPool& pool, const std::function<bool()>& done, int maxSlices = 200,
                       int32_t elapsedMs = 10) {
    for (int i = 0; i < maxSlices; i++) {
      if (done()) return true;
      pool.doTask(elapsedMs);
    }
    return done();
  }

  CapturedReporter out;
};

}  // namespace nettest
