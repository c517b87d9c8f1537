#include "transfer/PeerDoor.h"

#include <algorithm>

#include "core/net/SocketPool.h"
#include "core/settings/CoreOptions.h"
#include "transfer/Peer.h"

PeerDoor* peerDoor = nullptr;

PeerDoor::PeerDoor(uint16_t port, ClientPool* pool) : TCPDoor(port), pool_(pool) { peerDoor = this; }

PeerDoor::~PeerDoor() {
  if (peerDoor == this) peerDoor = nullptr;
}

int64_t PeerDoor::admissionLimit(int32_t maxCon) {
  int64_t m = maxCon;
  return std::min(2 * m, m + 10);
}

bool PeerDoor::acceptAllowed() {
  if (!pool()) return false;
  const int64_t limit = admissionLimit(coreOptions.maxConnections);
  if (pool()->connectionCount() < limit) return true;
  return limit > 0 && makeWay();
}

bool PeerDoor::makeWay() {
  Peer* oldest = nullptr;
  pool()->forEachLive([&](ClockedConnection* connection) {
    auto* peer = dynamic_cast<Peer*>(connection);
    if (!peer || peer->clientPool() != pool_ || !peer->incoming() || peer->listed() || peer->closing()) return;
    if (!oldest || peer->serial() < oldest->serial()) oldest = peer;
  });
  if (!oldest) return false;
  // Removed at the end of the slice, with the new one added: the count
  // stays within the limit.
  oldest->requestClose();
  pool()->removeConnection(oldest);
  return true;
}

TCPConnection* PeerDoor::createConnection(i4_socket* socket) { return new Peer(socket, pool_); }

uint16_t PeerDoor::configuredPort() {
  int32_t port = kDefaultPort;
  coreOptions.getInt("doorPort", port);
  return port > 0 && port <= 0xFFFF ? static_cast<uint16_t>(port) : kDefaultPort;
}
