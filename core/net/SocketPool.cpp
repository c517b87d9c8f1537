/*
 * Serves the connections in time slices: a pass polls one socket set, runs the live connections
 * when something is ready, then applies the queued changes. Adding and removing only queue a
 * connection under a lock, so the live list keeps its members while a slice walks it. The derived
 * pool turns the transfer limits into two byte budgets that all connections share, so those served
 * early can leave nothing for later ones, and it rebuilds rates and totals on active passes.
 */
#include "core/net/SocketPool.h"

#include <algorithm>

#include "core/net/ProtocolHolder.h"
#include "core/settings/CoreOptions.h"
#include "core/report/UIGateway.h"
#include "core/settings/XMLStringTable.h"
#include "i4min/error/error.h"
#include "i4min/net/socket.h"

SocketPool::SocketPool() {
  std::shared_ptr<i4_protocol> protocol = protocolHolder.get();
  if (!protocol) i4_error("SocketPool :prot null");
  socketSet_ = protocol->create_socket_set();
}

SocketPool::~SocketPool() {
  // In a destructor the virtual calls reach SocketPool's own versions, so connections removed here
  // no longer add to the derived pool's totals. Pending adds turn live first and are then detached
  // by the loop below.
  applyPending();
  while (void* c = live_.removeAt(0)) static_cast<ClockedConnection*>(c)->detach();
  delete socketSet_;
}

void SocketPool::addConnection(ClockedConnection* connection) {
  if (!connection) return;
  i4_lock guard(addLock_);
  // Looks only at the queue, so a repeat of a live connection is queued and counted a second time
  // until applyPendingAdds takes that count back.
  if (pendingAdds_.contains(connection)) return;
  pendingAdds_.add(connection);
  connectionCount_++;
}

void SocketPool::removeConnection(ClockedConnection* connection) {
  if (!connection) return;
  i4_lock guard(removeLock_);
  if (!pendingRemoves_.contains(connection)) pendingRemoves_.add(connection);
}

void SocketPool::applyPending() {
  // Adds go first: a new connection queued in both lists becomes live, then is taken off and
  // deleted in the same call, its count going up once and down once.
  applyPendingAdds();
  applyPendingRemoves();
}

void SocketPool::applyPendingAdds() {
  i4_lock guard(addLock_);
  LLNode* cursor = nullptr;
  while (void* item = pendingAdds_.next(cursor)) {
    auto* c = static_cast<ClockedConnection*>(item);
    if (live_.contains(c)) {
      connectionCount_--;  // counted once already
    } else {
      live_.add(c);
      c->attach(this);
    }
  }
  pendingAdds_.clear();
}

void SocketPool::applyPendingRemoves() {
  i4_lock guard(removeLock_);
  LLNode* cursor = nullptr;
  while (void* item = pendingRemoves_.next(cursor)) {
    auto* c = static_cast<ClockedConnection*>(item);
    if (live_.remove(c)) {
      connectionCount_--;
      // Must come before detach, which deletes the connection: the derived pool still reads its
      // byte totals here.
      connectionRemoved(c);
    }
    {
      // An add queued after this slice took the adds (a first one, or a
      // repeat of a live connection's) must not attach it once it is deleted.
      i4_lock adds(addLock_);
      if (pendingAdds_.remove(c)) connectionCount_--;
    }
    c->detach();
  }
  pendingRemoves_.clear();
}

int SocketPool::poll() { return socketSet_->poll(kPollTimeoutMs); }

void SocketPool::wake() { socketSet_->wake(); }

bool SocketPool::doTask(int32_t elapsedMs) {
  bool busy = false;
  workWaiting_ = false;
  int ready = poll();
  if (ready > 0) {
    receiveBudget = sendBudget = kUnlimitedBudget;
    LLNode* cursor = nullptr;
    while (void* item = live_.next(cursor))
      if (runOne(static_cast<ClockedConnection*>(item), elapsedMs)) busy = true;
  }
  applyPending();
  return busy;
}

bool SocketPool::runOne(ClockedConnection* connection, int32_t elapsedMs) {
  connection->clock(elapsedMs);
  bool busy = connection->doTask();
  if (connection->workWaiting()) workWaiting_ = true;
  return busy;
}

void SocketPool::forEachLive(const std::function<void(ClockedConnection*)>& visit) {
  LLNode* cursor = nullptr;
  while (void* item = live_.next(cursor)) visit(static_cast<ClockedConnection*>(item));
}

void SocketPool::dump() {
  int n = 0;
  i4_str text;
  forEachLive([&](ClockedConnection* c) { mainUI->report("(%d) %s", ++n, c->describe(text)); });
}

// ---------------------------------------------------------------------------

STSocketPool::STSocketPool() {
  // The blend averages all eight slots from its first call on, so slots left at 0 would pull the
  // estimate down sharply.
  std::fill(std::begin(upRing_), std::end(upRing_), coreOptions.maxUpSpeed);
  std::fill(std::begin(downRing_), std::end(downRing_), coreOptions.maxDownSpeed);
}

int32_t STSocketPool::budgetFor(double limit, int64_t elapsedMs) {
  // Not above 0 covers 0 (no limit), a negative limit that slipped through
  // the settings and NaN: none of them may stop all traffic.
  if (!(limit > 0.0) || limit >= kUnlimitedBudget) return kUnlimitedBudget;
  int64_t perMs = static_cast<int64_t>(limit);
  // Both factors stay below 2^28, so the 64-bit product cannot overflow before it is cut. A limit
  // of 50.7 over 20 ms gives 50 * 20 = 1000 bytes.
  int64_t ms = std::clamp<int64_t>(elapsedMs, 0, kUnlimitedBudget);
  return static_cast<int32_t>(std::min<int64_t>(perMs * ms, kUnlimitedBudget));
}

bool STSocketPool::doTask(int32_t elapsedMs) {
  bool busy = false;
  workWaiting_ = false;
  // Quiet passes add up here and an active one spends the sum: two quiet passes of 100 ms and an
  // active one of 20 ms give a budget for 220 ms.
  accumulatedMs_ = std::min<int64_t>(accumulatedMs_ + std::max(elapsedMs, 0), kUnlimitedBudget);
  try {
    int ready = poll();
    if (ready > 0) {
      receiveBudget = budgetFor(coreOptions.downloadLimit(), accumulatedMs_);
      sendBudget = budgetFor(coreOptions.uploadLimit(), accumulatedMs_);
      lineSpeedTimerMs_ += accumulatedMs_;
      if (lineSpeedTimerMs_ > kLineSpeedIntervalMs) {
        updateLineSpeeds();
        lineSpeedTimerMs_ = 0;
      }
      // Takes this slice's time and not the sum, because quiet passes have already clocked the
      // connections for theirs.
      runConnections(elapsedMs, busy);
      accumulatedMs_ = 0;
    } else if (ready == 0) {
      LLNode* cursor = nullptr;
      while (void* item = live_.next(cursor)) static_cast<ClockedConnection*>(item)->clock(elapsedMs);
    } else {
      reportPollError();
    }
    applyPending();
  } catch (i4_err&) {
    mainUI->debug("*** Exception in stsocketpool::run()\n");
  }
  return busy;
}

void STSocketPool::runConnections(int32_t elapsedMs, bool& busy) {
  double sendSum = 0.0, receiveSum = 0.0;
  uint64_t sent = removedSent_, received = removedReceived_;
  LLNode* cursor = nullptr;
  while (void* item = live_.next(cursor)) {
    auto* c = static_cast<ClockedConnection*>(item);
    if (runOne(c, elapsedMs)) busy = true;
    sendSum += c->sendAverage();
    receiveSum += c->receiveAverage();
    sent += c->totalSent();
    received += c->totalReceived();
  }
  sendRate_ = sendSum;
  receiveRate_ = receiveSum;
  totalSent_ = sent;
  totalReceived_ = received;
  // The front of the list would otherwise take the budget on every pass.
  if (void* first = live_.removeAt(0)) live_.add(first);
}

void STSocketPool::reportPollError() {
  int code = i4_socket_last_error();
  if (code == 10022) return;
  i4_str text = xmlStringTable.lookupString("socketSetProb");
  if (isEmptyString(text)) {
    mainUI->report("ERROR(%d) problem with socket set. Try reducing max connections", code);
  } else {
    mainUI->report("ERROR(%d) %s", code, text.c_str());
  }
}

namespace {

// One blend step of a line-speed estimate; skipped while nothing moves.
void blend(double current, double& estimate, double* ring, uint32_t& index) {
  if (current == 0.0) return;
  // A fall is softened, a rise taken whole. With estimate and ring at 100, a current speed of 60
  // enters as (300 + 60) / 4 = 90 and the mean becomes 98.75; a speed of 180 enters as 180, the
  // mean is 110, and the last step lifts the estimate to 180.
  double entry = estimate > current ? (3.0 * estimate + current) / 4.0 : current;
  ring[index] = static_cast<float>(entry);
  index = (index + 1) % STSocketPool::kRing;
  double sum = 0.0;
  for (int i = 0; i < STSocketPool::kRing; i++) sum += ring[i];
  estimate = static_cast<float>(sum / 8.0);
  if (current > estimate) estimate = current;
}

}  // namespace

void STSocketPool::updateLineSpeeds() {
  blend(coreOptions.currentDownSpeed, coreOptions.maxDownSpeed, downRing_, downIndex_);
  blend(coreOptions.currentUpSpeed, coreOptions.maxUpSpeed, upRing_, upIndex_);
}

// Keeps the leaving connection's bytes as part of the starting point for runConnections; without
// them the totals would drop on the next active pass.
void STSocketPool::connectionRemoved(ClockedConnection* connection) {
  removedSent_ += connection->totalSent();
  removedReceived_ += connection->totalReceived();
}
