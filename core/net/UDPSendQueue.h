// The UDP annex's send queue: the datagrams waiting to go out, oldest first,
// bounded in number and in bytes. Past a bound the queue makes room by
// dropping the oldest datagrams of the destination (ip and port) that holds
// the most bytes in it, so one address that draws thousands of answers
// loses its own answers and never another destination's.
//
// Every operation takes the queue's own lock: any thread may push.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <unordered_map>

#include "i4min/threads/linux/linux_threads.h"

class UDPPacket;

class UDPSendQueue {
 public:
  // Datagrams waiting at most.
  static constexpr uint32_t kMaxDatagrams = 4096;
  // Bytes waiting at most, each datagram counted with kDatagramCost.
  static constexpr uint32_t kMaxBytes = 2u << 20;
  // What a waiting datagram holds beyond its bytes (the packet object, its
  // file and its address).
  static constexpr uint32_t kDatagramCost = 256;

  explicit UDPSendQueue(uint32_t maxDatagrams = kMaxDatagrams, uint32_t maxBytes = kMaxBytes);
  // Deletes every waiting datagram.
  ~UDPSendQueue();
  UDPSendQueue(const UDPSendQueue&) = delete;
  UDPSendQueue& operator=(const UDPSendQueue&) = delete;

  // Takes an owned datagram (null: nothing) and, when the queue is then past
  // a bound, drops (deletes) the oldest datagrams of the destination holding
  // the most bytes until it is within both. Answers how many it dropped.
  uint32_t push(UDPPacket* packet);
  // The oldest waiting datagram, taken off the queue (the caller owns it),
  // or null.
  UDPPacket* pop();
  // Whether a datagram waits.
  bool empty();
  uint32_t size();
  // The bytes counted against kMaxBytes.
  uint64_t bytes();
  // Datagrams dropped to make room since the queue was made.
  uint64_t dropped();

  // The destination key of a datagram: ip (first octet lowest) above the
  // port; 0 without a destination.
  static uint64_t destinationOf(UDPPacket* packet);

 private:
  struct Waiting {
    UDPPacket* packet;
    uint64_t destination;
    uint32_t cost;
  };
  using Order = std::list<Waiting>;
  struct Destination {
    std::deque<Order::iterator> waiting;  // oldest first
    uint64_t bytes = 0;
  };

  bool pastBound() const;
  // Takes the entry off both lists; the caller owns its packet.
  UDPPacket* unlink(Order::iterator at);
  // The oldest datagram of the destination with the most bytes.
  Order::iterator heaviestOldest();

  i4_mutex_class lock_;
  uint32_t maxDatagrams_;
  uint32_t maxBytes_;
  Order order_;
  std::unordered_map<uint64_t, Destination> destinations_;
  uint64_t bytes_ = 0;
  uint64_t dropped_ = 0;
};
