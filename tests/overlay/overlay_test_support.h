// Building blocks of the overlay tests: nodes made from a few bytes, and the
// record bytes of a node written from the layout, not by the code under test.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/util/UniqueID.h"
#include "overlay/Node.h"

namespace overlaytest {

// An ID from its leading bytes (the rest zero).
inline UniqueID idOf(std::initializer_list<uint8_t> leading) {
  UniqueID id;
  int i = 0;
  for (uint8_t b : leading) id.data[i++] = b;
  return id;
}

// An ID whose only set bit is `bit` (0 = the most significant of byte 0).
inline UniqueID idWithBit(uint32_t bit) {
  UniqueID id;
  id.setBit(bit, true);
  return id;
}

// The address word of a.b.c.d: the first octet in the lowest byte.
constexpr uint32_t ipOf(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return a | (b << 8) | (c << 16) | (static_cast<uint32_t>(d) << 24);
}

inline Node nodeOf(const UniqueID& id, uint32_t ip = ipOf(10, 0, 0, 1), uint32_t port = 4662,
                   int32_t failures = 0) {
  Node n;
  n.id = id;
  n.ip = ip;
  n.port = port;
  n.failures = failures;
  return n;
}

// The address of a node made in the same expression (it lives until the
// expression ends), for operations that take a node pointer.
inline const Node* at(const Node& n) { return &n; }

// The 23-byte record of a node, laid out by hand.
inline std::vector<uint8_t> recordBytes(const Node& n) {
  std::vector<uint8_t> out(n.id.data, n.id.data + 16);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n.ip >> (8 * i)));
  out.push_back(static_cast<uint8_t>(n.port));
  out.push_back(static_cast<uint8_t>(n.port >> 8));
  out.push_back(static_cast<uint8_t>(n.failures));
  return out;
}

}  // namespace overlaytest
