/*
 * Passes the overlay's peer operations on to the peer pool or straight to the given Peer, adding
 * no checks of its own, so a Peer handed in must be non-null and alive.
 */
#include "transfer/OverlayPeers.h"

#include "transfer/ClientPool.h"
#include "transfer/Peer.h"

// The pool's result code goes back to the caller unchanged.
int OverlayPeers::connect(UserMeta* user, Peer** out) { return pool_.connect(user, out, false); }

Peer* OverlayPeers::findPeerByHash(const UniqueID& hash) { return pool_.findPeerByHash(hash); }

void OverlayPeers::addListener(PeerEventHandler* handler) { pool_.addListener(handler); }

void OverlayPeers::addRef(Peer* peer, const char* reason) { peer->addRef(reason); }

void OverlayPeers::release(Peer* peer) { peer->release(); }

void OverlayPeers::sendPing(Peer* peer) { peer->sendPing(); }

void OverlayPeers::sendCallbackRequest(Peer* peer, uint32_t ip, uint16_t port) {
  peer->sendCallbackRequest(ip, port);
}

void OverlayPeers::sendBuddyNotice(Peer* peer) { peer->sendBuddyNotice(); }

uint32_t OverlayPeers::addressOf(Peer* peer) { return peer->remoteIP(); }

uint16_t OverlayPeers::portOf(Peer* peer) { return peer->remotePort(); }

// Returned by value, so the hash remains usable after the Peer is released.
UniqueID OverlayPeers::userHashOf(Peer* peer) { return peer->user.hash; }

const char* OverlayPeers::userNameOf(Peer* peer) { return peer->getUserName(); }

void OverlayPeers::setIdleTime(Peer* peer, uint32_t ms) { peer->setIdleTime(ms); }
