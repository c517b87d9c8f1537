// Counts the requests this node serves, for the master-mode "collect"
// diagnostic: the request server counts hellos, searches, publishes and
// route (explore) requests while collecting is on, and CollectTask writes
// the counts to the log every kPeriodMs and starts the next period.
//
// Task thread only (the request server and the task run there); no lock.
#pragma once

#include <cstdint>
#include <functional>

#include "core/net/TaskThread.h"
#include "i4min/time/time.h"

class ClockedConnection;

class DataCollector {
 public:
  enum Kind { kHello, kSearch, kPublish, kRoute };

  // Adds one request of the kind, only while collecting.
  void count(Kind kind);
  // Counters to 0 and the period starts now.
  void reset();
  // "Data Collector:", the period's length in ms and the four counts, and
  // the rates of socket (null: all 0), to the log.
  void dump(const ClockedConnection* socket);

  uint32_t hello = 0;
  uint32_t search = 0;
  uint32_t publish = 0;
  uint32_t route = 0;
  i4_time_stamp start;
  // Once set by "collect" it stays set.
  uint8_t collecting = 0;
};

// The one collector the running overlay's request server counts into.
extern DataCollector dataCollector;

class CollectTask : public TimeSliceTask {
 public:
  static constexpr int32_t kPeriodMs = 300000;
  // The overlay socket whose rates the dump shows; null or empty: none.
  using Socket = std::function<const ClockedConnection*()>;

  // Starts a new period when the collector is collecting already. The
  // collector is not owned and must outlive the task.
  CollectTask(DataCollector& collector, Socket socket);
  ~CollectTask() override = default;

  // Every kPeriodMs: while collecting, dumps and resets the collector.
  // Always answers false.
  bool doTask(int32_t elapsedMs) override;

 private:
  DataCollector& collector_;
  Socket socket_;
  uint32_t timer_ = 0;
};
