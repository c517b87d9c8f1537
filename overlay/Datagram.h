// The overlay's datagrams: the 26 types 10 to 35 and their payloads. Every
// reader measures the payload against its layout (and a count against the
// records that follow) before it takes a field, so a short or lying datagram
// is refused whole; a longer one is taken and its extra bytes ignored.
// Every writer writes the type byte and the payload: the packet adds the
// marker (datagramTo builds the whole outgoing packet).
//
// Datagram := u8 0xE3, u8 type, payload                 (integers little-endian)
//   node      := NodeRecord (overlay/Node.h)            -- 23 bytes
//   id        := 16 raw bytes
//   10 INODE_BOOT, 12 INODE_HELLO, 21 INODE_BUDDY,
//   33 INODE_SUSPECT_NODE                        := node
//   11 INODE_BOOT_NODES                          := u16 n, node[n]
//   13 INODE_HELLO_ACK, 23 INODE_BUDDY_NACK, 29 INODE_FIREWALL_OPEN,
//   30 INODE_FIREWALL_CLOSED, 34 INODE_GETNUMBUDDIES := (nothing)
//   14 INODE_EXPLORE                             := u8 wanted, target id
//   15 INODE_EXPLORE_NODES                       := target id, u8 n, node[n]
//   16 INODE_SEARCH                              := ServiceSearchRecord (overlay/Service.h)
//   17 INODE_SEARCH_RESULT, 19 INODE_PUBLISH     := ServiceRecord (overlay/Service.h)
//   18 INODE_SEARCH_END                          := search hash id, u16 next, u16 total
//   20 INODE_PUBLISH_ACK                         := service id, u8 count
//        (the count is taken only from a payload of exactly 17 bytes; any
//        longer one counts 0)
//   22 INODE_BUDDY_ACK, 27 INODE_FIREWALL_TEST   := u16 TCP port
//   24 INODE_CALLBACK                            := id, u16 TCP port
//   25 INODE_CALLBACK_ACK, 26 INODE_CALLBACK_NACK := id
//   28 INODE_FIREWALL_IP, 35 INODE_NUMBUDDIES    := u32
//   31 INODE_STAMPED_PING, 32 INODE_STAMPED_PONG := StampedBody
//   StampedBody := u32 1, node, u32 random[4], stamp (4 bytes)
//     stamp: PeerStamp over the whole 49-byte datagram, marker included,
//     with the seed 15
//
// Readers take the stream positioned at the first payload byte and the
// payload's length (UDPMessageInfo::file and ::length); on false the
// payload struct is left as it was and nothing of the datagram may be used.
// Task thread; every struct is a plain value owned by its user.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/net/Packet.h"
#include "core/util/UniqueID.h"
#include "overlay/Node.h"

class i4_file;
struct UDPMessageInfo;
class Service;
class ServiceSearch;

enum : uint8_t {
  INODE_BOOT = 10,
  INODE_BOOT_NODES = 11,
  INODE_HELLO = 12,
  INODE_HELLO_ACK = 13,
  INODE_EXPLORE = 14,
  INODE_EXPLORE_NODES = 15,
  INODE_SEARCH = 16,
  INODE_SEARCH_RESULT = 17,
  INODE_SEARCH_END = 18,
  INODE_PUBLISH = 19,
  INODE_PUBLISH_ACK = 20,
  INODE_BUDDY = 21,
  INODE_BUDDY_ACK = 22,
  INODE_BUDDY_NACK = 23,
  INODE_CALLBACK = 24,
  INODE_CALLBACK_ACK = 25,
  INODE_CALLBACK_NACK = 26,
  INODE_FIREWALL_TEST = 27,
  INODE_FIREWALL_IP = 28,
  INODE_FIREWALL_OPEN = 29,
  INODE_FIREWALL_CLOSED = 30,
  INODE_STAMPED_PING = 31,
  INODE_STAMPED_PONG = 32,
  INODE_SUSPECT_NODE = 33,
  INODE_GETNUMBUDDIES = 34,
  INODE_NUMBUDDIES = 35,
};

// The smallest payload a datagram of the type may have; 0 for types outside
// 10 to 35 too (they have no layout, and no handler takes them).
uint32_t minPayloadOf(uint8_t type);

// Types 10, 12, 21, 33: one node record.
struct NodePayload {
  static constexpr uint32_t kMinPayload = NodeRecord::kSize;
  explicit NodePayload(uint8_t t) : type(t) {}
  NodePayload(uint8_t t, const NodeRecord& n) : type(t), node(n) {}
  bool read(i4_file* in, uint32_t length);
  bool write(i4_file* out) const;
  uint32_t packetLength() const { return 1 + kMinPayload; }

  uint8_t type;
  NodeRecord node;
};

// Types 13, 23, 29, 30, 34: the type byte alone.
struct EmptyPayload {
  static constexpr uint32_t kMinPayload = 0;
  explicit EmptyPayload(uint8_t t) : type(t) {}
  bool read(i4_file* in, uint32_t length);
  bool write(i4_file* out) const;
  uint32_t packetLength() const { return 1; }

  uint8_t type;
};

// Type 11: the nodes a booting node may start from.
struct BootNodesPayload {
  static constexpr uint8_t type = INODE_BOOT_NODES;
  static constexpr uint32_t kMinPayload = 2;
  // As many as one received datagram holds; the writer sends the first ones.
  static constexpr uint32_t kMaxNodes = 133;
  bool read(i4_file* in, uint32_t length);
  bool write(i4_file* out) const;
  uint32_t packetLength() const;

  std::vector<NodeRecord> nodes;
};

// Type 14: how many nodes the asker wants, closest to the target.
struct ExplorePayload {
  static constexpr uint8_t type = INODE_EXPLORE;
  static constexpr uint32_t kMinPayload = 17;
  bool read(i4_file* in, uint32_t length);
  bool write(i4_file* out) const;
  uint32_t packetLength() const { return 1 + kMinPayload; }

  uint8_t wanted = 0;
  UniqueID target;
};

// Type 15: the answer to 14. An asker may want up to 255 nodes, more than a
// datagram carries: the writer sends the first kMaxNodes only.
struct ExploreNodesPayload {
  static constexpr uint8_t type = INODE_EXPLORE_NODES;
  static constexpr uint32_t kMinPayload = 17;
  // 19 + 23 x 132 = 3055 bytes, within the 3072 a receiver reads.
  static constexpr uint32_t kMaxNodes = 132;
  bool read(i4_file* in, uint32_t length);
  bool write(i4_file* out) const;
  uint32_t packetLength() const;

  UniqueID target;
  std::vector<NodeRecord> nodes;
};

// Type 16: a search of the index. The search read is held by one reference,
// released with the payload.
struct SearchPayload {
  static constexpr uint8_t type = INODE_SEARCH;
  static constexpr uint32_t kMinPayload = 21;
  SearchPayload() = default;
  // Holds a reference to search.
  explicit SearchPayload(ServiceSearch* search);
  ~SearchPayload();
  SearchPayload(const SearchPayload&) = delete;
  SearchPayload& operator=(const SearchPayload&) = delete;
  bool read(i4_file* in, uint32_t length);
  bool write(i4_file* out) const;
  uint32_t packetLength() const;

  ServiceSearch* search = nullptr;
};

// Types 17 and 19: one index entry.
struct ServicePayload {
  static constexpr uint32_t kMinPayload = 36;
  explicit ServicePayload(uint8_t t);
  ServicePayload(uint8_t t, std::unique_ptr<Service> s);
  ~ServicePayload();
  bool read(i4_file* in, uint32_t length);
  bool write(i4_file* out) const;
  uint32_t packetLength() const;

  uint8_t type;
  // Owned; a receiver may hand it on (to the index, which then owns it).
  std::unique_ptr<Service> service;
};

// Type 18: the end of one page of search results.
struct SearchEndPayload {
  static constexpr uint8_t type = INODE_SEARCH_END;
  static constexpr uint32_t kMinPayload = 20;
  bool read(i4_file* in, uint32_t length);
  bool write(i4_file* out) const;
  uint32_t packetLength() const { return 1 + kMinPayload; }

  UniqueID hash;
  uint16_t next = 0;
  uint16_t total = 0;
};

// Type 20: a publication was stored.
struct PublishAckPayload {
  static constexpr uint8_t type = INODE_PUBLISH_ACK;
  static constexpr uint32_t kMinPayload = 16;
  static constexpr uint32_t kCountedPayload = 17;
  // The entries under the key as the count byte carries them: 255 for more.
  static uint8_t countOf(uint32_t entries) { return entries > 255 ? 255 : static_cast<uint8_t>(entries); }
  bool read(i4_file* in, uint32_t length);
  bool write(i4_file* out) const;
  uint32_t packetLength() const { return 1 + kCountedPayload; }

  UniqueID serviceId;
  uint8_t count = 0;
};

// Types 22 and 27: a TCP port.
struct PortPayload {
  static constexpr uint32_t kMinPayload = 2;
  explicit PortPayload(uint8_t t, uint16_t p = 0) : type(t), port(p) {}
  bool read(i4_file* in, uint32_t length);
  bool write(i4_file* out) const;
  uint32_t packetLength() const { return 1 + kMinPayload; }

  uint8_t type;
  uint16_t port;
};

// Type 24: asks a buddy to have a firewalled node call back.
struct CallbackPayload {
  static constexpr uint8_t type = INODE_CALLBACK;
  static constexpr uint32_t kMinPayload = 18;
  bool read(i4_file* in, uint32_t length);
  bool write(i4_file* out) const;
  uint32_t packetLength() const { return 1 + kMinPayload; }

  UniqueID id;
  uint16_t port = 0;
};

// Types 25 and 26: the node asked about.
struct IdPayload {
  static constexpr uint32_t kMinPayload = 16;
  explicit IdPayload(uint8_t t) : type(t) {}
  IdPayload(uint8_t t, const UniqueID& i) : type(t), id(i) {}
  bool read(i4_file* in, uint32_t length);
  bool write(i4_file* out) const;
  uint32_t packetLength() const { return 1 + kMinPayload; }

  uint8_t type;
  UniqueID id;
};

// Types 28 and 35: one 32-bit word (an address word, a count).
struct WordPayload {
  static constexpr uint32_t kMinPayload = 4;
  explicit WordPayload(uint8_t t, uint32_t v = 0) : type(t), value(v) {}
  bool read(i4_file* in, uint32_t length);
  bool write(i4_file* out) const;
  uint32_t packetLength() const { return 1 + kMinPayload; }

  uint8_t type;
  uint32_t value;
};

// Types 31 and 32: a node's record under a stamp that only a client of this
// network computes. The writer fills in the stamp; the reader checks it.
struct StampedBody {
  static constexpr uint32_t kMinPayload = 47;
  static constexpr uint32_t kDatagramSize = 49;
  static constexpr int32_t kSeed = 15;
  explicit StampedBody(uint8_t t) : type(t) {}
  // Draws the four random words (rand).
  void randomize();
  bool read(i4_file* in, uint32_t length);
  bool write(i4_file* out) const;
  uint32_t packetLength() const { return kDatagramSize - 1; }

  uint8_t type;
  uint32_t one = 1;
  NodeRecord node;
  uint32_t random[4] = {};
  // Set by read: whether the stamp received was the one computed.
  bool stampValid = false;
};

// A new outgoing packet to ip and port holding the payload (marker, type
// byte, payload); the caller queues it on the endpoint, which owns it then.
template <typename Payload>
UDPPacket* datagramTo(const Payload& payload, uint32_t ip, uint16_t port) {
  auto* packet = new UDPPacket(payload.packetLength(), ip, port);
  payload.write(packet->file());
  return packet;
}

// The source of a received datagram: its ip word (first octet in the lowest
// byte) and port; 0 when the message has no sender. Task thread, during the
// handler's call.
uint32_t sourceIp(const UDPMessageInfo& message);
uint16_t sourcePort(const UDPMessageInfo& message);
