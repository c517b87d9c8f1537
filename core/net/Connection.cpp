/*
 * Ties a socket's lifetime to its connection, measures transfer rates and turns peer addresses
 * into words and text. A connection attaches to a pool's socket set once, is clocked on the pool's
 * passes and ends in detach, which deletes it. The byte counters gather between samples and are
 * moved into the totals when a sample is taken.
 */
#include "core/net/Connection.h"

#include "core/net/SocketPool.h"
#include "core/report/UIGateway.h"
#include "core/util/TextUtil.h"
#include "i4min/net/socket.h"

Connection::Connection(i4_socket* socket) : socket_(socket) {}

Connection::~Connection() {
  if (socket_) {
    socket_->abort();
    delete socket_;
  }
}

void Connection::clock(int32_t) {}

bool Connection::attach(SocketPool* pool) {
  if (!socket_ || !notAttached_) return false;
  // This flag is not set back, so a connection cannot join a second pool.
  notAttached_ = false;
  socket_->add_to_set(pool->socketSet(),
                      I4_SOCKET_READABLE | I4_SOCKET_WRITABLE | I4_SOCKET_ERROR | I4_SOCKET_HANGUP);
  pool_ = pool;
  return true;
}

void Connection::detach() {
  // The socket must leave the set first, because deleting the connection also deletes the socket.
  if (pool_ && socket_) socket_->remove_from_set(pool_->socketSet());
  delete this;
}

const char* Connection::describe(i4_str& out) {
  out = "???";
  return out.c_str();
}

// ---------------------------------------------------------------------------

void ClockedConnection::clock(int32_t elapsedMs) {
  accumulatedMs_ += elapsedMs;
  // Exactly 1000 ms is not enough yet. The rate uses the time really gathered: 50000 bytes in 1250
  // ms make a sample of 40 bytes per millisecond.
  if (accumulatedMs_ <= kSampleMs) return;
  double ms = static_cast<double>(accumulatedMs_);
  sendSamples_[sampleIndex_] = bytesSent / ms;
  receiveSamples_[sampleIndex_] = bytesReceived / ms;
  sampleIndex_ = (sampleIndex_ + 1) % kSamples;
  double sendSum = 0.0, receiveSum = 0.0;
  for (int i = 0; i < kSamples; i++) {
    sendSum += sendSamples_[i];
    receiveSum += receiveSamples_[i];
  }
  // Slots not yet filled count as zero, so a first sample of 40 gives an average of 5 and the
  // figure climbs over eight samples.
  sendAverage_ = sendSum / 8.0;
  receiveAverage_ = receiveSum / 8.0;
  if (receiveAverage_ > 100.0 || receiveAverage_ < -100.0) {
    const double* r = receiveSamples_;
    mainUI->log("Large Download Speed in ClockedConnection! (last 8 values / 8.0)");
    mainUI->log("Bytes Sent: %lld, Bytes Got: %lld, Timepassed: %lld",
                static_cast<long long>(bytesSent), static_cast<long long>(bytesReceived),
                static_cast<long long>(accumulatedMs_));
    mainUI->log("Array: 0:%.2f, 1:%.2f, 2:%.2f, 3:%.2f, 4:%.2f, 5:%.2f, 6:%.2f, 7:%.2f, ", r[0], r[1], r[2],
                r[3], r[4], r[5], r[6], r[7]);
  }
  accumulatedMs_ = 0;
  totalSent_ += static_cast<uint64_t>(bytesSent > 0 ? bytesSent : 0);
  totalReceived_ += static_cast<uint64_t>(bytesReceived > 0 ? bytesReceived : 0);
  bytesSent = 0;
  bytesReceived = 0;
}

// ---------------------------------------------------------------------------

uint32_t getPeerIP(i4_address* address) {
  if (!address) return 0;
  uint8_t bytes[4] = {};
  i4_ram_file_class file(bytes, sizeof bytes, 0);
  address->write_ip(&file);
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

const char* peerIPToString(i4_address* address, i4_str& out) { return ipToString(getPeerIP(address), out); }

uint32_t getPeerIP(i4_socket* socket) {
  if (!socket) return 0;
  i4_address* remote = socket->remote_address();
  uint32_t ip = getPeerIP(remote);
  // The address object belongs to the caller; a null one has given 0 and deleting it does nothing.
  delete remote;
  return ip;
}

const char* peerIPToString(i4_socket* socket, i4_str& out) { return ipToString(getPeerIP(socket), out); }
