/*
 * Tallies requests by kind in one global object and logs the tallies with a socket's traffic
 * figures. CollectTask drives it by adding up elapsed time; once a period is over it dumps first
 * and resets after, so the counts reach the log before they are cleared. While the collector is
 * not collecting, the task's timer still runs but nothing is logged.
 */
#include "overlay/DataCollector.h"

#include "core/net/Connection.h"
#include "core/report/UIGateway.h"

DataCollector dataCollector;

void DataCollector::count(Kind kind) {
  if (!collecting) return;
  switch (kind) {
    case kHello: hello++; break;
    case kSearch: search++; break;
    case kPublish: publish++; break;
    case kRoute: route++; break;
  }
}

void DataCollector::reset() {
  hello = search = publish = route = 0;
  start.get_current();
}

void DataCollector::dump(const ClockedConnection* socket) {
  i4_time_stamp now;
  // Totals of a long run pass 32 bits; they are printed whole.
  long long sinceMs = static_cast<long long>(i4_time_stamp::milli_diff(now, start));
  mainUI->log("Data Collector:");
  mainUI->log("Time(%lld), Hello(%u), Publish(%u), Search(%u), Route(%u)", sinceMs, hello, publish, search, route);
  double down = socket ? socket->receiveAverage() : 0.0;
  double up = socket ? socket->sendAverage() : 0.0;
  unsigned long long totalDown = socket ? static_cast<unsigned long long>(socket->totalReceived()) : 0;
  unsigned long long totalUp = socket ? static_cast<unsigned long long>(socket->totalSent()) : 0;
  mainUI->log("OHDown(%.4f), OHUp(%.4f), OHTD(%llu), OHTU(%llu)", down, up, totalDown, totalUp);
}

CollectTask::CollectTask(DataCollector& collector, Socket socket) : collector_(collector), socket_(std::move(socket)) {
  if (collector_.collecting) collector_.reset();
}

bool CollectTask::doTask(int32_t elapsedMs) {
  // A negative elapsed time is skipped, since the cast would turn it into a huge unsigned one and
  // end the period at once.
  if (elapsedMs > 0) timer_ += static_cast<uint32_t>(elapsedMs);
  if (timer_ <= static_cast<uint32_t>(kPeriodMs)) return false;
  timer_ = 0;
  if (collector_.collecting) {
    collector_.dump(socket_ ? socket_() : nullptr);
    collector_.reset();
  }
  return false;
}
