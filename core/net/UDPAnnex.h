// The UDP annex: the program's one datagram endpoint, a connection in the
// socket pool that owns a bound UDP socket. It receives datagrams into a
// fixed 3072-byte buffer while datagrams wait, the pass's receive budget
// lasts and the pass's reading time is not spent; drops those whose first
// byte is not its marker, and sends its queued datagrams, a bounded number
// per pass, from a bounded queue (core/net/UDPSendQueue.h).
// UDPDynamicAnnex hands each datagram to the handler registered for
// its type byte (the byte after the marker).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "core/net/Connection.h"
#include "core/net/Packet.h"
#include "core/net/UDPSendQueue.h"
#include "i4min/file/file.h"

class i4_address;
class UDPPacket;

class UDPAnnex : public ClockedConnection {
 public:
  // Datagrams are cut to this many bytes.
  static constexpr uint32_t kReceiveSize = 3072;
  // A slice reads until the socket is empty or this many milliseconds of
  // the annex's clock have gone: a flood cannot hold the task thread, and
  // between two passes the socket holds what arrived meanwhile. A slice cut
  // on this time asks for the next pass at once (workWaiting), so under a
  // flood the annex reads for all but the other tasks' share of the thread.
  static constexpr int64_t kReadSliceMs = 4;
  // The receive buffer asked of the system, room for a burst of datagrams
  // while the task thread is elsewhere; the system grants at most
  // net.core.rmem_max (doubled for its bookkeeping).
  static constexpr int kReceiveBufferBytes = 4 << 20;
  // At most this many datagrams are sent in one slice (a few milliseconds'
  // worth): answers keep up with the requests a slice's reading time takes,
  // also when passes come seldom on a busy machine.
  static constexpr int kMaxSendsPerSlice = 1024;

  // Opens a non-blocking datagram socket on the port through the installed
  // protocol (timeoutMs applies to a proxy). Raises "couldn't create
  // UDPAnnex: prot null" without a protocol and "couldn't create UDPAnnex"
  // when no socket could be made.
  // Asks for a receive buffer of kReceiveBufferBytes.
  UDPAnnex(uint16_t port, int timeoutMs, uint8_t marker = kProtocolMarker);
  // Frees the receive buffer and every queued packet.
  ~UDPAnnex() override;

  // Appends an owned datagram to the send queue; past its bounds the queue
  // drops the oldest datagrams of the destination holding most (see
  // UDPSendQueue). Any thread.
  void queuePacket(UDPPacket* packet);

  // Where a slice reads the time in ms (any fixed origin); null: the steady
  // clock. Tests hand in their own. Task thread.
  using Clock = std::function<int64_t()>;
  void setClock(Clock clock);
  // The receive buffer the system granted, in bytes as it counts them; 0
  // when unknown.
  int receiveBufferBytes() const { return receiveBufferBytes_; }

  // One slice: readable: takes the waiting datagrams for up to
  // kReadSliceMs; writable: sends queued ones, oldest first, until the queue
  // is empty, the socket takes no more or kMaxSendsPerSlice went. An error
  // flag (refusals of earlier datagrams, drained by the socket) changes
  // neither.
  bool doTask() override;
  // True when the last slice stopped reading on its time rather than on an
  // empty socket or a spent budget.
  bool workWaiting() const override { return cutOnTime_; }
  // "UDPAnnex (<receive average>,<send average>)".
  const char* describe(i4_str& out) override;

  // One datagram whose first byte was the marker; the receive file stands
  // after the marker and holds exactly the datagram. length: bytes after
  // the marker.
  virtual void handleDatagram(uint32_t length) = 0;

  // Packets waiting to be sent.
  uint32_t queuedPackets() { return sendQueue_.size(); }
  // Datagrams the queue dropped to stay within its bounds.
  uint64_t droppedPackets() { return sendQueue_.dropped(); }
  // Takes the oldest waiting packet off the queue unsent (the caller owns
  // it then), or answers null. Any thread.
  UDPPacket* takeQueued();

 protected:
  void readFromSocket();
  void writeToSocket();
  // Sends the oldest queued datagram; false when none was waiting or the
  // socket took none of it.
  bool sendOne();
  // One send of packet; answers the bytes that went.
  uint32_t send(UDPPacket* packet);

  // The sender of the datagram being handled (owned; null between them).
  i4_address* lastSender_ = nullptr;
  i4_ram_file_class receiveFile_;

 private:
  uint8_t* receiveBuffer_;
  int receiveBufferBytes_ = 0;
  Clock clock_;
  bool cutOnTime_ = false;
  UDPSendQueue sendQueue_;
  uint8_t marker_;
};

class UDPDynamicAnnex;

// What a datagram handler is given; reused for every datagram and valid
// only during the call.
struct UDPMessageInfo {
  uint32_t type = 0;              // the byte after the marker
  UDPDynamicAnnex* annex = nullptr;
  i4_file* file = nullptr;        // positioned at the first payload byte
  i4_address* sender = nullptr;   // owned by the annex
  uint32_t length = 0;            // payload bytes after the type byte
};

class UDPMessageHandler {
 public:
  virtual ~UDPMessageHandler() = default;
  // Reads the payload from info.file within info.length bytes (reading
  // beyond the datagram raises). Task thread.
  virtual void handleMessage(UDPMessageInfo& info) = 0;
};

class UDPDynamicAnnex : public UDPAnnex {
 public:
  static constexpr int kTypes = 256;

  UDPDynamicAnnex(uint16_t port, int timeoutMs, uint8_t marker = kProtocolMarker);

  // Registers the handler of a type, replacing an earlier one (null clears).
  void setHandler(UDPMessageHandler* handler, uint8_t type);
  // Drops a datagram without a type byte or without a handler for its
  // type; hands the rest to their handler.
  void handleDatagram(uint32_t length) override;

 protected:
  UDPMessageInfo info_;

 private:
  std::atomic<UDPMessageHandler*> handlers_[kTypes];
};
