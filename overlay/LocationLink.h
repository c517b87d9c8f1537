// The location link of a peer that shares a file, as location entries carry
// it in their "loc" tag (the own node writes its own in the same form).
//
// link       := scheme, reachable | firewalled
// scheme     := any 6 characters ("bcp://"; not compared)
// reachable  := address ':' port              -- the peer's IPv4 address, its TCP port
// firewalled := node id ':' address ':' port  -- the peer's node ID, its buddy's IPv4
//                                                address and UDP port
// node id    := 32 hexadecimal digits (either case), byte 0 first
// address    := 4 decimal numbers of 1 to 3 digits, each at most 255, joined by '.';
//               the first number is the lowest-addressed byte of the word
// port       := 1 to 5 decimal digits, 1 to 65535
//
// Nothing else is allowed: no blanks, signs or empty parts, no trailing text.
// A reachable address must not read as a low ID (its last number 0, as in
// the 0.0.0.0 of a node that does not know its address yet): such a peer
// could not be told from a firewalled one. A buddy address must not be
// 0.0.0.0, the form of a firewalled node without a buddy.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/util/UniqueID.h"

class UserMeta;

struct LocationLink {
  // The characters of the scheme, skipped without being compared.
  static constexpr size_t kSchemeLength = 6;

  // Reads value, and nothing beyond its size (it need not be terminated).
  // False when it is not a link of the grammar above; out is then unchanged.
  // Any thread; no shared state.
  static bool parse(std::string_view value, LocationLink& out);
  // Puts the peer into user: ID/IP and TCP port of a reachable peer, or
  // user hash, buddy IP and buddy port of a firewalled one (ID/IP 0: it is
  // reached through its buddy). Other fields stay as they were.
  void fillUser(UserMeta& user) const;

  // True: the firewalled form (node ID, buddy address and port); false: the
  // reachable form (address and port).
  bool firewalled = false;
  uint32_t ip = 0;    // reachable: the peer's address
  uint16_t port = 0;  // reachable: the peer's TCP port
  UniqueID nodeId;    // firewalled: the peer's node ID
  uint32_t buddyIp = 0;
  uint16_t buddyPort = 0;  // firewalled: the buddy's UDP port
};
