/*
 * Sums the elapsed time handed to each call and logs two lines of figures when the sum passes the
 * interval.
 */
#include "overlay/StatLogger.h"

#include "core/report/UIGateway.h"
#include "core/settings/CoreOptions.h"
#include "overlay/FlockGateway.h"

bool StatLogger::doTask(int32_t elapsedMs) {
  elapsedMs_ += elapsedMs;
  if (elapsedMs_ <= kIntervalMs) return false;
  // Any excess is dropped, not carried over: reaching 3,600,500 ms loses the extra 500.
  elapsedMs_ = 0;
  mainUI->log("Users: %u, Indexing: %u", FlockGateway::saturate(gateway_.estimateUsers()),
              gateway_.directory().count());
  mainUI->log("Down: %f, Up: %f", coreOptions.currentDownSpeed, coreOptions.currentUpSpeed);
  return false;
}
