// The listening socket of the peer protocol: it admits connections while the
// socket pool holds fewer than min(2 x "maxCon", "maxCon" + 10) and makes a
// Peer of each.
#pragma once

#include <cstdint>

#include "core/net/TCPConnection.h"

class ClientPool;

class PeerDoor : public TCPDoor {
 public:
  static constexpr uint16_t kDefaultPort = 4662;

  // A door on the port whose Peers belong to pool (not owned); it becomes
  // the current door, peerDoor.
  PeerDoor(uint16_t port, ClientPool* pool);
  // No longer the current door.
  ~PeerDoor() override;

  // Whether the socket pool it is in holds fewer connections than the
  // admission limit of "maxCon". Task thread.
  bool acceptAllowed() override;
  // A new Peer for the accepted socket (owned by the Peer).
  TCPConnection* createConnection(i4_socket* socket) override;

  // min(2 x maxCon, maxCon + 10), without overflow; 0 and below admit nothing.
  static int64_t admissionLimit(int32_t maxCon);
  // The "doorPort" setting (kDefaultPort when missing or out of range).
  static uint16_t configuredPort();

 private:
  ClientPool* pool_;
};

// The current door, or null. Task thread (main thread at start and stop).
extern PeerDoor* peerDoor;
