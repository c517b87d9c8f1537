// Overlay nodes as this node knows them, and their 23-byte record, the one
// form in which every datagram and the contact file carry a node.
//
// NodeRecord := id (16 raw bytes), u32 ip, u16 port, u8 failures   -- 23 bytes
//   ip:       the address word; its lowest byte is the first octet, so the
//             octets appear on the wire in network order
//   failures: the low byte of the node's failure count
// Integers are little-endian.
#pragma once

#include <cstdint>

#include "core/util/UniqueID.h"

class i4_file;
class i4_str;
class Node;

// One record as read from or written to a stream, held apart from any node so
// that a reader can take every field before acting on one.
struct NodeRecord {
  static constexpr uint32_t kSize = 23;

  UniqueID id;
  uint32_t ip = 0;
  uint16_t port = 0;
  uint8_t failures = 0;

  // The record of a node (the failure count cut to its low byte).
  static NodeRecord of(const Node& node);
  // Reads the 23 bytes field by field. A stream that ends early raises its
  // read error ("readAll error", "read_32 error", ...); the record is then
  // partly filled and must not be used.
  void read(i4_file* file);
  // Writes the 23 bytes; answers false when the stream took fewer.
  bool write(i4_file* file) const;
  // Gives node all four fields (the count zero-extended).
  void copyTo(Node& node) const;
};

// One overlay participant: its ID, IPv4 address word, UDP port and a failure
// count whose meaning belongs to the list that holds the node. Not locked:
// nodes live on the task thread.
class Node {
 public:
  // All zero.
  Node() = default;
  Node(const Node& other) = default;
  Node& operator=(const Node& other) = default;
  virtual ~Node() = default;

  // Reads a record into this node; a short stream raises the stream's read
  // error and leaves the node partly changed (callers discard it).
  void read(i4_file* file);
  // Writes the record; answers false when the stream took fewer bytes.
  bool write(i4_file* file) const;
  static uint32_t serializedSize() { return NodeRecord::kSize; }

  // Takes ID, ip, port and failures of other; a null other changes nothing.
  void copyFrom(const Node* other);
  // False for a null other, else whether the IDs are equal.
  bool sameId(const Node* other) const;
  // "<failures>) <a.b.c.d>:<port> (<32 hex digits>)" into out; answers out's text.
  const char* print(i4_str& out) const;

  int32_t failures = 0;
  uint32_t ip = 0;
  // A 16-bit value held in a wider field.
  uint32_t port = 0;
  UniqueID id;
};

// Closeness to target: whether a XOR target is smaller than b XOR target as
// 128-bit big-endian numbers. Equal a and b answer false.
bool isCloser(const UniqueID& target, const UniqueID& a, const UniqueID& b);
