/*
 * Passes the calls of the download sources on to the pool or to the Peer they name, with no state
 * but pool_. Finding, connecting and counting go to pool_; the rest work on the Peer handed in.
 * The methods that read from a Peer take null and answer 0, null or false, while those that act on
 * one (addRef, release, setPartner and the sends) use it unchecked, so their caller must hold a
 * Peer that exists.
 */
#include "transfer/PoolSourcePeers.h"

#include "transfer/ClientPool.h"
#include "transfer/Peer.h"

int PoolSourcePeers::connect(UserMeta* user, Peer** out) { return pool_->connect(user, out, false); }
Peer* PoolSourcePeers::findPeer(UserMeta* user) { return pool_->findOpenPeer(user); }
int32_t PoolSourcePeers::ownConnectionCount() { return pool_->ownConnectionCount(); }
Peer* PoolSourcePeers::findPeerBySerial(uint64_t serial) { return pool_->findPeerBySerial(serial); }
// The number by which findPeerBySerial looks a Peer up again; 0 when there is no Peer.
uint64_t PoolSourcePeers::serialOf(Peer* peer) { return peer ? peer->serial() : 0; }
void PoolSourcePeers::addRef(Peer* peer, const char* label) { peer->addRef(label); }
// A Peer leaves its pool's list only in its destructor, where the sources
// hear that it is gone: one that is no longer listed is not acted on.
void PoolSourcePeers::release(Peer* peer) {
  if (peer->listed()) peer->release();
}
// The address of the Peer's own record, not a copy, so it must not be used once the Peer is gone.
UserMeta* PoolSourcePeers::userOf(Peer* peer) { return peer ? &peer->user : nullptr; }

bool PoolSourcePeers::dialedAddress(Peer* peer, uint32_t& ip, uint16_t& port) {
  // For a null Peer, ip and port keep the values the caller gave them.
  return peer && peer->dialedAddress(ip, port);
}
uint32_t PoolSourcePeers::prOf(Peer* peer) { return peer ? peer->pr : 0; }
double PoolSourcePeers::receiveSpeed(Peer* peer) { return peer ? peer->receiveAverage() : 0.0; }
bool PoolSourcePeers::refusedFrame(Peer* peer) { return peer && peer->refusedFrame(); }
void PoolSourcePeers::sendFileNameRequest(Peer* peer, const UniqueID& hash) { peer->sendFileNameRequest(hash); }
bool PoolSourcePeers::sendFileRequest(Peer* peer, Download* download) { return peer->sendFileRequest(download); }
// The arrays arrive as plain pointers, so the compiler does not check that the caller's hold three
// entries.
void PoolSourcePeers::sendRequestParts(Peer* peer, Download* download, const uint32_t starts[3],
                                       const uint32_t ends[3]) {
  peer->sendRequestParts(download, starts, ends);
}
void PoolSourcePeers::sendStartUploadRequest(Peer* peer, const UniqueID& hash) { peer->sendStartUploadRequest(hash); }
void PoolSourcePeers::sendHashSetRequest(Peer* peer, const UniqueID& hash) { peer->sendHashSetRequest(hash); }
void PoolSourcePeers::sendPartnerRequest(Peer* peer, const UniqueID& hash) { peer->sendPartnerRequest(hash); }
void PoolSourcePeers::sendCancelTransfer(Peer* peer) { peer->sendCancelTransfer(); }

void PoolSourcePeers::sendCrumbDone(Peer* peer, const UniqueID& hash, uint32_t crumb) {
  peer->sendCrumbDone(hash, crumb);
}

void PoolSourcePeers::setPartner(Peer* peer, bool partner) { peer->setPartner(partner); }
