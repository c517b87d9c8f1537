// The listening socket of the peer protocol: it admits connections while the
// socket pool holds fewer than min(2 x "maxCon", "maxCon" + 10) and makes a
// Peer of each. When the pool is full, the oldest connection it admitted
// that has not had its hello taken gives way to the new one: connections
// that stay silent cannot keep honest peers out for the minute they may wait.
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
  // admission limit of "maxCon", or one of them gave way (makeWay). Task
  // thread.
  bool acceptAllowed() override;
  // A new Peer for the accepted socket (owned by the Peer).
  TCPConnection* createConnection(i4_socket* socket) override;

  // min(2 x maxCon, maxCon + 10), without overflow; 0 and below admit nothing.
  static int64_t admissionLimit(int32_t maxCon);
  // The "doorPort" setting (kDefaultPort when missing or out of range).
  static uint16_t configuredPort();

 private:
  // Closes the oldest incoming Peer of this door's pool that is neither
  // listed nor closing, leaving the socket pool at the end of this slice;
  // false when there is none. Task thread.
  bool makeWay();

  ClientPool* pool_;
};

// The current door, or null. Task thread (main thread at start and stop).
extern PeerDoor* peerDoor;
