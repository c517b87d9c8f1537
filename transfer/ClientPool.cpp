/*
 * Keeps the registry of listed Peers, decides how a user is reached and passes peer events to the
 * listeners. connect looks for an open listed Peer, then makes room, then either starts a connect
 * or asks the network for a call-back. A Peer made by connect is in own_ from its creation and
 * joins peers_ through addPeer; removePeer takes it out of both. The two lists have their own
 * locks and own_ has ownLock_; listeners are called from a snapshot, after the list's lock is
 * released.
 */
#include "transfer/ClientPool.h"

#include "core/meta/UserMeta.h"
#include "core/net/ConnectThread.h"
#include "core/net/NetworkGateway.h"
#include "core/net/Packet.h"
#include "core/report/UIGateway.h"
#include "core/settings/CoreOptions.h"
#include "download/DLPool.h"
#include "overlay/PeerEventHandler.h"
#include "transfer/Peer.h"
#include "transfer/PeerDoor.h"

ClientPool clientPool;

namespace {

// Copies a locked list's items, so callers walk them without the lock.
template <typename T>
std::vector<T*> snapshot(LLsafe& list) {
  // Pointers are copied and no references are taken, so the snapshot does not keep its items
  // alive. An item added during a caller's walk is not seen in that walk.
  std::vector<T*> out;
  list.lock();
  LLIterator it(&list);
  while (it.hasMore()) out.push_back(static_cast<T*>(it.next()));
  list.unlock();
  return out;
}

// The connect decision counts an ID of exactly MAX_LOW_ID as an address,
// although records and the address check take it for a low ID.
bool directlyReachable(uint32_t id) { return id >= MAX_LOW_ID; }

}  // namespace

std::vector<Peer*> ClientPool::peerSnapshot() { return snapshot<Peer>(peers_); }

std::vector<PeerEventHandler*> ClientPool::listenerSnapshot() { return snapshot<PeerEventHandler>(listeners_); }

// Connects still in flight count as connections: each will join the socket
// pool, so requests (call-backs, sources, "fcon") cannot start connect
// threads past the limit.
int32_t ClientPool::connectionCount() {
  // Absent host functions count as 0. The sum is made in 64 bits and capped, so it cannot overflow
  // the result.
  int64_t count = host_.connectionCount ? host_.connectionCount() : 0;
  PendingConnectList* pending = host_.pendingConnects ? host_.pendingConnects() : nullptr;
  if (pending) count += pending->size();
  return count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
}

DLPool& ClientPool::downloads() { return downloads_ ? *downloads_ : dlPool; }

void ClientPool::addListener(PeerEventHandler* handler) {
  if (handler) listeners_.add(handler);
}

bool ClientPool::isSelf(UserMeta* user) {
  if (!user) return false;
  uint32_t ownId = coreOptions.ownId();
  // A low ID is compared together with the buddy IP and an address together with the port, so
  // another client at the same address but a different port is not taken for this one.
  if (isLowID(ownId)) return user->id == ownId && user->buddyIP == coreOptions.ownBuddyIp();
  return user->id == ownId && user->port == PeerDoor::configuredPort();
}

int ClientPool::connect(UserMeta* user, Peer** out, bool keep) {
  if (!user || isSelf(user)) return kUnreachable;
  // A Peer whose close is on its way would go under its new user: a new
  // connection is made instead.
  if (Peer* listed = findOpenPeer(user)) {
    if (out) *out = listed;
    return kListed;
  }
  // Room is made after the lookup, so a user already listed is handed out at the limit without
  // dropping anyone.
  if (!makeRoom()) {
    mainUI->debug("Can't make new connection.\n");
    return kNoRoom;
  }
  if (directlyReachable(user->id)) {
    PendingConnectList* pending = host_.pendingConnects ? host_.pendingConnects() : nullptr;
    if (!pending) return kNoRoom;
    // The list deletes the Peer when a connect to the same address is in
    // flight; either way the caller hears through the listeners.
    auto* made = new Peer(user->id, user->port, keep, this);
    {
      std::lock_guard<std::mutex> hold(ownLock_);
      // Must come before pending->add, which may delete the Peer at once: the destructor's
      // removePeer then finds the entry to erase. Inserted later, a dead pointer would stay
      // counted. The lock is released first because removePeer takes it too, and made is not
      // touched after the add.
      own_.insert(made);
    }
    pending->add(made);
    return kConnecting;
  }
  // A user with a low ID has to connect to this client, which works when this client's own ID is
  // reachable.
  if (directlyReachable(coreOptions.ownId())) {
    return networkGateway && networkGateway->requestCallback(user) ? kConnecting : kUnreachable;
  }
  return kBothLowID;
}

bool ClientPool::makeRoom() {
  // With 53 connections and a limit of 50 the excess is 3, so up to three droppable Peers are
  // closed. If two are found, 1 remains and the answer depends on the connections this pool
  // opened.
  int64_t excess = int64_t{connectionCount()} - coreOptions.maxConnections;
  if (excess < 0) return true;
  for (Peer* peer : peerSnapshot()) {
    if (excess <= 0) break;
    if (!peer->isDroppable()) continue;
    mainUI->debug("Too many peers dropping: %s\n", peer->getUserName());
    peer->closeAfterSend();
    // Counted down by hand: closeAfterSend lets pending data go first, so connectionCount need not
    // have fallen yet.
    excess--;
  }
  return excess <= 0 || ownConnectionCount() < coreOptions.maxConnections;
}

int32_t ClientPool::ownConnectionCount() {
  std::lock_guard<std::mutex> hold(ownLock_);
  return static_cast<int32_t>(own_.size());
}

Peer* ClientPool::lookupPeer(UserMeta* user, const std::function<bool(Peer*)>& wanted) {
  if (!user) return nullptr;
  peers_.lock();
  Peer* found = nullptr;
  for (LLIterator it(&peers_); it.hasMore() && !found;) {
    auto* peer = static_cast<Peer*>(it.next());
    // wanted runs with the list locked, so it should just inspect the Peer.
    if (peer->user.equals(user) && (!wanted || wanted(peer))) found = peer;
  }
  peers_.unlock();
  return found;
}

Peer* ClientPool::findOpenPeer(UserMeta* user) {
  // The test is part of the search, so a closing Peer earlier in the list does not hide an open
  // one of the same user.
  return lookupPeer(user, [](Peer* peer) { return !peer->closing(); });
}

Peer* ClientPool::findPeerByHash(const UniqueID& userHash) {
  peers_.lock();
  Peer* found = nullptr;
  for (LLIterator it(&peers_); it.hasMore() && !found;) {
    auto* peer = static_cast<Peer*>(it.next());
    if (peer->user.hash == userHash) found = peer;
  }
  peers_.unlock();
  return found;
}

void ClientPool::setDownloads(DLPool* downloads) {
  downloads_ = downloads;
  if (downloads) downloads->setPeers(&sourcePeers_);
}

Peer* ClientPool::findPeerBySerial(uint64_t serial) {
  peers_.lock();
  Peer* found = nullptr;
  for (LLIterator walk(&peers_); walk.hasMore() && !found;) {
    auto* peer = static_cast<Peer*>(walk.next());
    if (peer->serial() == serial) found = peer;
  }
  peers_.unlock();
  return found;
}

Peer* ClientPool::findPeerByPointer(Peer* peer) {
  peers_.lock();
  // The pointer is looked for in the list and not followed here, under the lock this method
  // already holds.
  bool listed = peer && peers_.LL::contains(peer);
  peers_.unlock();
  return listed ? peer : nullptr;
}

void ClientPool::addPeer(Peer* peer) {
  if (!peer) return;
  // Returning here, before any event, keeps listeners from hearing newPeer twice for one listing.
  if (!peers_.addUnique(peer)) {
    mainUI->debug("Peer already on list\n");
    return;
  }
  peer->setListed(true);
  // The reference keeps the Peer alive if a listener lets go of it during the loop. release may
  // drop the last one, so peer is not used after it.
  peer->addRef("ClientPool::addPeer");
  for (PeerEventHandler* listener : listenerSnapshot()) listener->newPeer(peer);
  peer->release();
}

void ClientPool::removePeer(Peer* peer) {
  {
    std::lock_guard<std::mutex> hold(ownLock_);
    // Erased before the listing check, because a Peer made by connect can be destroyed without
    // ever having been listed.
    own_.erase(peer);
  }
  if (!peer || !peers_.remove(peer)) return;
  // By now the Peer is off the list, so a listener that looks it up during peerDeleted does not
  // find it.
  peer->setListed(false);
  for (PeerEventHandler* listener : listenerSnapshot()) listener->peerDeleted(peer);
}

void ClientPool::connectFailed(uint32_t ip, uint16_t port) {
  for (PeerEventHandler* listener : listenerSnapshot()) listener->connectFailed(ip, port);
}

void ClientPool::forEachPeer(const std::function<void(Peer*)>& visit) {
  peers_.lock();
  for (LLIterator it(&peers_); it.hasMore();) visit(static_cast<Peer*>(it.next()));
  peers_.unlock();
}

void ClientPool::broadcast(Packet* packet) {
  if (!packet) return;
  // Each Peer gets a copy of its own; the original is deleted below even when no Peer is listed,
  // so it must come from new.
  forEachPeer([packet](Peer* peer) { peer->queuePacket(packet->copy()); });
  delete packet;
}
