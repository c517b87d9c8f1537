// This node's own overlay identity: its node ID (the own user hash), its
// IPv4 address as the overlay sees it, its UDP port and the path of the
// contact file. One process-wide object, filled when the overlay starts.
#pragma once

#include <cstdint>

#include "i4min/string/string.h"
#include "overlay/Node.h"

class FlockLocal {
 public:
  // A first start draws its port from kFirstRandomPort on, below
  // kFirstRandomPort + kRandomPorts; the stop stores it for the next start.
  static constexpr uint32_t kFirstRandomPort = 3000;
  static constexpr uint32_t kRandomPorts = 10000;
  // The own ip while the firewall test has not found an address, and the
  // two markers it sets for a firewalled node (without, with a buddy).
  static constexpr uint32_t kNoBuddyMarker = 0;
  static constexpr uint32_t kBuddyMarker = 1;
  static constexpr const char* kContactFile = "contact.dat";
  static constexpr const char* kPortKey = "annexPort";

  // Contact path "<base directory>/contact.dat", the port from "annexPort"
  // (a value outside 1..65535 counts as missing) or drawn at random, the ID
  // from the settings' own user hash, ip 0. Main thread, after the settings
  // have loaded.
  void init();
  // Stores the port as "annexPort" in the settings (saved with them).
  void savePort();
  // The own ip; also the settings' own ID, except that a marker (below
  // 0xFFFFFF) does not overwrite a nonzero ID there. Then the own link is
  // recomputed. Task thread.
  void setIp(uint32_t ip);
  // A different port reopens the overlay socket on it and greets the
  // neighbourhood; the same port does nothing. Task thread (or the main
  // thread before the task thread runs).
  void setPort(uint16_t port);

  uint16_t udpPort() const { return static_cast<uint16_t>(node.port); }
  const UniqueID& id() const { return node.id; }
  // The own node: what datagrams carry as the sender's record.
  const Node& ownNode() const { return node; }

  i4_str contactPath;
  Node node;
};

extern FlockLocal flockLocal;
