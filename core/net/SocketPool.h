// The socket pool: the task that does all network I/O of the program. Once
// per pass it polls every connection's socket through one socket set
// (waiting at most 100 ms, less when woken) and, when anything is ready,
// lets each connection do one slice of I/O within the pass's byte budgets.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "core/net/Connection.h"
#include "core/net/TaskThread.h"
#include "core/util/LL.h"
#include "i4min/threads/linux/linux_threads.h"

class i4_socket_set;

class SocketPool : public TimeSliceTask {
 public:
  static constexpr int kPollTimeoutMs = 100;

  // Asks the installed protocol for the socket set; raises
  // "SocketPool :prot null" when no protocol is installed.
  SocketPool();
  // Applies the pending lists, then detaches (deletes) every connection.
  ~SocketPool() override;

  // One slice: poll; on an active pass the budgets are unlimited and every
  // connection is clocked and runs; pending changes are applied at the end.
  bool doTask(int32_t elapsedMs) override;
  // Whether a connection of the last slice stopped on its time with input
  // still waiting. Task thread.
  bool workWaiting() override { return workWaiting_; }
  // Joins queued connections to the live list (attaching them) and detaches
  // and deletes the ones queued for removal. Task thread.
  virtual void applyPending();

  // Queues a connection to join at the end of the current slice (null and
  // repeats ignored); the pool owns it from now on. Any thread.
  void addConnection(ClockedConnection* connection);
  // Queues a connection to be detached and deleted at the end of the slice
  // (null and repeats ignored). Any thread.
  void removeConnection(ClockedConnection* connection);
  // Reports "(%d) %s" for every live connection, numbered from 1.
  void dump();
  // Ends the slice's wait for socket readiness in progress (or the next
  // one) at once; that slice then runs as a quiet one. Any thread.
  void wake();

  // Connections added and not yet removed. Any thread.
  int32_t connectionCount() const { return connectionCount_; }
  // Connections in the live list. Task thread.
  uint32_t liveCount() { return live_.count(); }
  // Calls visit with every connection of the live list, in service order.
  // Task thread (a connection's slice may call it).
  void forEachLive(const std::function<void(ClockedConnection*)>& visit);
  i4_socket_set* socketSet() { return socketSet_; }

 protected:
  // Polls the set; answers the count of ready sockets, 0 or -1.
  int poll();
  // Called for each connection taken off the live list, before it is deleted.
  virtual void connectionRemoved(ClockedConnection*) {}
  // Clocks the connection and runs its slice; answers whether it worked and
  // notes whether it left input waiting.
  bool runOne(ClockedConnection* connection, int32_t elapsedMs);

  LL live_;
  bool workWaiting_ = false;

 private:
  void applyPendingAdds();
  void applyPendingRemoves();

  i4_mutex_class addLock_;     // taken alone, or inside removeLock_
  i4_mutex_class removeLock_;
  LL pendingAdds_;
  LL pendingRemoves_;
  i4_socket_set* socketSet_ = nullptr;
  // Read by the peer door's admission from the task thread while connect
  // threads add; kept atomic.
  std::atomic<int32_t> connectionCount_{0};
};

// The program's pool: budgets from the transfer limits, rate sums and
// totals, a service order that rotates on every active pass, and the
// smoothed line-speed estimates of the settings.
class STSocketPool : public SocketPool {
 public:
  static constexpr int64_t kLineSpeedIntervalMs = 4000;
  static constexpr int kRing = 8;

  // Fills the estimate rings with the settings' current estimates.
  STSocketPool();

  // One slice (see the pool): poll; on an active pass refill both budgets
  // for the whole time since the previous active pass, update the line
  // speeds every 4000 ms and run the connections; on a quiet pass only clock
  // them; a failed poll is reported. An error raised in the slice ends it.
  bool doTask(int32_t elapsedMs) override;

  // The budget of a pass: the limit (KB/s, taken as bytes per ms, truncated)
  // times the milliseconds, in 0..268435455. A limit of 0, a negative one
  // or none at all means no limit.
  static int32_t budgetFor(double limit, int64_t elapsedMs);
  // Blends the settings' current speeds into the line-speed estimates.
  void updateLineSpeeds();

  double sendRate() const { return sendRate_; }
  double receiveRate() const { return receiveRate_; }
  uint64_t totalSent() const { return totalSent_; }
  uint64_t totalReceived() const { return totalReceived_; }

 protected:
  void connectionRemoved(ClockedConnection* connection) override;

 private:
  // Clocks and runs every live connection, sums rates and totals, rotates
  // the order; sets busy as it goes (so an error keeps what was reached).
  void runConnections(int32_t elapsedMs, bool& busy);
  void reportPollError();

  int64_t accumulatedMs_ = 0;
  int64_t lineSpeedTimerMs_ = 0;
  uint64_t removedSent_ = 0;
  uint64_t removedReceived_ = 0;
  double upRing_[kRing];
  uint32_t upIndex_ = 0;
  double downRing_[kRing];
  uint32_t downIndex_ = 0;
  double sendRate_ = 0.0;
  double receiveRate_ = 0.0;
  uint64_t totalSent_ = 0;
  uint64_t totalReceived_ = 0;
};
