/*
 * Admission at the peer listening socket. acceptAllowed and admitLater both rest on whoGivesWay, a
 * walk over the live connections: the first closes the Peer it names, the second changes nothing.
 * Two pools are involved: the connections of pool() are counted against the limit, but only Peers
 * of pool_ may give way. The setting is read anew on each call.
 */
#include "transfer/PeerDoor.h"

#include <algorithm>

#include "core/net/SocketPool.h"
#include "core/report/UIGateway.h"
#include "core/settings/CoreOptions.h"
#include "transfer/Peer.h"

PeerDoor* peerDoor = nullptr;

PeerDoor::PeerDoor(uint16_t port, ClientPool* pool) : TCPDoor(port), pool_(pool) { peerDoor = this; }

PeerDoor::~PeerDoor() {
  // A newer door may already have taken peerDoor over, and must then stay current.
  if (peerDoor == this) peerDoor = nullptr;
}

int64_t PeerDoor::admissionLimit(int32_t maxCon) {
  int64_t m = maxCon;
  // Widened to 64 bits first, since 2 x maxCon could overflow 32. 5 gives 10, 10 gives 20, 30
  // gives 40.
  return std::min(2 * m, m + 10);
}

namespace {

// The order in which connections give way: 0 first; -1 never.
int giveWayRank(Peer* peer, ClientPool* pool) {
  if (!peer || peer->clientPool() != pool || peer->closing()) return -1;
  if (!peer->listed()) return peer->incoming() ? 0 : -1;
  return peer->isDroppable() && !peer->partner() ? 1 : -1;
}

}  // namespace

bool PeerDoor::full() {
  const int64_t limit = admissionLimit(coreOptions.maxConnections);
  return limit > 0 && pool()->connectionCount() >= limit;
}

bool PeerDoor::acceptAllowed() {
  if (!pool()) return false;
  const int64_t limit = admissionLimit(coreOptions.maxConnections);
  if (pool()->connectionCount() < limit) return true;
  // Without the test of limit, a limit of 0 could still swap a newcomer in for an old connection.
  return limit > 0 && makeWay();
}

bool PeerDoor::admitLater() {
  if (!pool() || !full()) return false;
  const Giving giving = whoGivesWay();
  return !giving.now && giving.later;
}

PeerDoor::Giving PeerDoor::whoGivesWay() {
  Giving giving;
  int bestRank = -1;
  pool()->forEachLive([&](ClockedConnection* connection) {
    auto* peer = dynamic_cast<Peer*>(connection);
    const int rank = giveWayRank(peer, pool_);
    if (rank < 0) return;
    if (peer->ageMs() < kGraceMs) {
      giving.later = true;
      return;
    }
    // giving.now is null until bestRank leaves -1, so that test must come first. Rank 0 with
    // serial 9 goes before rank 1 with serial 3; within a rank the lower serial goes.
    const bool before = bestRank < 0 || rank < bestRank || (rank == bestRank && peer->serial() < giving.now->serial());
    if (!before) return;
    giving.now = peer;
    bestRank = rank;
  });
  return giving;
}

bool PeerDoor::makeWay() {
  Peer* going = whoGivesWay().now;
  if (!going) return false;
  if (going->listed()) mainUI->debug("Too many peers dropping: %s\n", going->getUserName());
  // Removed at the end of the slice, with the new one added: the count
  // stays within the limit.
  going->requestClose();
  pool()->removeConnection(going);
  return true;
}

uint32_t PeerDoor::mostPerAddress() const {
  // A "maxCon" of 30 gives 40 x 50 / 100 = 20.
  const int64_t share = admissionLimit(coreOptions.maxConnections) * kAddressSharePercent / 100;
  return static_cast<uint32_t>(std::clamp<int64_t>(share, 1, UINT32_MAX));
}

uint32_t PeerDoor::firstFrameLimit() const { return Peer::kMaxHelloLength; }

TCPConnection* PeerDoor::createConnection(i4_socket* socket) { return new Peer(socket, pool_); }

uint16_t PeerDoor::configuredPort() {
  int32_t port = kDefaultPort;
  coreOptions.getInt("doorPort", port);
  // The range is tested before narrowing: 70000 would otherwise wrap to 4464.
  return port > 0 && port <= 0xFFFF ? static_cast<uint16_t>(port) : kDefaultPort;
}
