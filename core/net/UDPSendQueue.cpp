/*
 * Keeps each waiting datagram in one list by arrival and also, as an iterator into that list, in a
 * queue for its destination with a byte total. push() adds to both and then evicts while a bound
 * is passed; pop() takes the front of the arrival list. Both remove through unlink(), which keeps
 * lists and totals in step and expects lock_ to be held.
 */
#include "core/net/UDPSendQueue.h"

#include "core/net/Packet.h"
#include "i4min/file/file.h"
#include "i4min/net/address.h"

UDPSendQueue::UDPSendQueue(uint32_t maxDatagrams, uint32_t maxBytes)
    : maxDatagrams_(maxDatagrams > 0 ? maxDatagrams : 1), maxBytes_(maxBytes) {}

UDPSendQueue::~UDPSendQueue() {
  for (Waiting& w : order_) delete w.packet;
}

uint64_t UDPSendQueue::destinationOf(UDPPacket* packet) {
  i4_address* to = packet->destination();
  if (to == nullptr) return 0;
  uint8_t bytes[4] = {};
  i4_ram_file_class file(bytes, sizeof bytes, 0);
  if (to->write_ip(&file) != 4) return 0;
  uint64_t ip = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint64_t>(bytes[3]) << 24);
  return (ip << 16) | to->get_port();
}

bool UDPSendQueue::pastBound() const { return order_.size() > maxDatagrams_ || bytes_ > maxBytes_; }

uint32_t UDPSendQueue::push(UDPPacket* packet) {
  if (packet == nullptr) return 0;
  Waiting entry{packet, destinationOf(packet), packet->length() + kDatagramCost};
  i4_lock guard(lock_);
  order_.push_back(entry);
  Destination& to = destinations_[entry.destination];
  to.waiting.push_back(std::prev(order_.end()));
  to.bytes += entry.cost;
  bytes_ += entry.cost;
  uint32_t dropped = 0;
  // The datagram just queued may be the one to go, when its destination is
  // the heaviest and it is the only one of it: the queue never grows past
  // its bounds.
  while (pastBound() && !order_.empty()) {
    delete unlink(heaviestOldest());
    dropped++;
  }
  dropped_ += dropped;
  return dropped;
}

UDPPacket* UDPSendQueue::pop() {
  i4_lock guard(lock_);
  if (order_.empty()) return nullptr;
  return unlink(order_.begin());
}

bool UDPSendQueue::empty() {
  i4_lock guard(lock_);
  return order_.empty();
}

uint32_t UDPSendQueue::size() {
  i4_lock guard(lock_);
  return static_cast<uint32_t>(order_.size());
}

uint64_t UDPSendQueue::bytes() {
  i4_lock guard(lock_);
  return bytes_;
}

uint64_t UDPSendQueue::dropped() {
  i4_lock guard(lock_);
  return dropped_;
}

// The entry must be the oldest of its destination, because pop_front() removes that one whatever
// the iterator points to.
UDPPacket* UDPSendQueue::unlink(Order::iterator at) {
  auto found = destinations_.find(at->destination);
  Destination& to = found->second;
  // Entries leave a destination oldest first, from either end of the order.
  to.waiting.pop_front();
  to.bytes -= at->cost;
  if (to.waiting.empty()) destinations_.erase(found);
  bytes_ -= at->cost;
  // Copied out before erase() frees the entry.
  UDPPacket* packet = at->packet;
  order_.erase(at);
  return packet;
}

// Needs a non-empty queue. Bytes decide, not the count: one datagram of 1000 bytes (cost 1256)
// outweighs three of 100 (3 * 356 = 1068).
UDPSendQueue::Order::iterator UDPSendQueue::heaviestOldest() {
  auto heaviest = destinations_.begin();
  for (auto it = destinations_.begin(); it != destinations_.end(); ++it)
    if (it->second.bytes > heaviest->second.bytes) heaviest = it;
  return heaviest->second.waiting.front();
}
