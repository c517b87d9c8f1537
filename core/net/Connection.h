// Connections: everything the socket pool services (TCP connections, doors,
// the UDP annex) is a Connection; ClockedConnection adds rate measurement.
#pragma once

#include <cstdint>

#include "core/net/Packet.h"
#include "i4min/string/string.h"

class i4_address;
class i4_socket;
class SocketPool;

class Connection {
 public:
  // socket: owned from now on; null for an outgoing connection not yet made.
  explicit Connection(i4_socket* socket = nullptr);
  // Aborts (closes) and deletes the socket.
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Told the elapsed milliseconds on every pass of the pool; nothing by default.
  virtual void clock(int32_t elapsedMs);
  // One slice of I/O on an active pass; answers whether it worked.
  virtual bool doTask() = 0;
  // Asked after doTask: true when the slice stopped on its time with input
  // still waiting (the pool's next pass then comes at once). False by default.
  virtual bool workWaiting() const { return false; }
  // Only once, and only with a socket: adds the socket to the pool's socket
  // set watching read, write, error and hang-up, and remembers the pool. Answers
  // whether it attached.
  virtual bool attach(SocketPool* pool);
  // Takes the socket out of the pool's set (when attached), then deletes
  // this connection. Called by the pool only.
  virtual void detach();
  // A one-line description into out; answers its text ("???" by default).
  virtual const char* describe(i4_str& out);

  i4_socket* socket() { return socket_; }
  SocketPool* pool() { return pool_; }
  bool attached() const { return !notAttached_; }

  // Bytes moved since the last rate sample. 64 bits wide: only a clocked
  // connection in a pool starts them again, and one outside a pool (or one
  // that is never clocked) counts for as long as it lives.
  int64_t bytesSent = 0;
  int64_t bytesReceived = 0;

 protected:
  // Takes ownership of a socket made later (an outgoing connect).
  void setSocket(i4_socket* socket) { socket_ = socket; }

 private:
  bool notAttached_ = true;
  SocketPool* pool_ = nullptr;
  i4_socket* socket_;
};

// A connection that measures its rates: one sample per second or so, the
// mean of the last eight, in bytes per millisecond.
class ClockedConnection : public Connection {
 public:
  static constexpr int kSamples = 8;
  static constexpr int32_t kSampleMs = 1000;

  explicit ClockedConnection(i4_socket* socket = nullptr) : Connection(socket) {}

  // Adds the elapsed time; once more than kSampleMs have gathered, stores a
  // sample of each rate, recomputes the averages, moves the counters into
  // the totals and starts the next sample. An implausible receive average
  // is written to the log.
  void clock(int32_t elapsedMs) override;

  double sendAverage() const { return sendAverage_; }
  double receiveAverage() const { return receiveAverage_; }
  uint64_t totalSent() const { return totalSent_; }
  uint64_t totalReceived() const { return totalReceived_; }
  double receiveSample(int i) const { return receiveSamples_[i]; }
  double sendSample(int i) const { return sendSamples_[i]; }

 private:
  int64_t accumulatedMs_ = 0;
  double sendSamples_[kSamples] = {};
  double receiveSamples_[kSamples] = {};
  uint32_t sampleIndex_ = 0;
  double sendAverage_ = 0.0;
  double receiveAverage_ = 0.0;
  uint64_t totalSent_ = 0;
  uint64_t totalReceived_ = 0;
};

// The four IPv4 bytes of an address as a word, first octet in the lowest
// byte (0 for null), and its dotted text into out (answered).
uint32_t getPeerIP(i4_address* address);
const char* peerIPToString(i4_address* address, i4_str& out);
// The same for the remote end of a connected socket (0 when unknown).
uint32_t getPeerIP(i4_socket* socket);
const char* peerIPToString(i4_socket* socket, i4_str& out);
