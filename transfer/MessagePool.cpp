/*
 * Keeps one conversation per remote user and drives its state from calls, messages and peer
 * events. A conversation starts through getSession, which finds or creates it and then asks the
 * peer pool to connect. If the Peer is not listed yet, the later newPeer event offers it to every
 * conversation, and the one still connecting to that user takes it. Failures, refusals and
 * destroyed Peers arrive the same way through forEach, so each conversation decides for itself
 * whether an event concerns it. The front end hears of changes through tellMessage and
 * tellChanged.
 */
#include "transfer/MessagePool.h"

#include "download/TransferSettings.h"
#include "transfer/ClientPool.h"
#include "transfer/FriendList.h"
#include "transfer/Peer.h"

MessagePool messagePool;

namespace {

constexpr const char* kNotAccepting = "Is not accepting calls.";

bool sameHash(const UserMeta& a, const UserMeta& b) { return !a.hash.isZero() && a.hash == b.hash; }

}  // namespace

MessageSession::MessageSession(const UserMeta& remote, MessagePool* pool) : user(remote), pool_(pool) {}


Peer* MessageSession::peer() {
  std::lock_guard<std::mutex> held(peerLock_);
  return peer_;
}

// The pointer is swapped out under the lock but released after it: if the release destroyed the
// Peer and led back to peerGone on this thread, taking the non-recursive peerLock_ again would
// deadlock.
void MessageSession::releasePeer() {
  Peer* given = nullptr;
  {
    std::lock_guard<std::mutex> held(peerLock_);
    std::swap(given, peer_);
  }
  if (given) given->release();
}

void MessageSession::hold(Peer* peer) {
  {
    std::lock_guard<std::mutex> held(peerLock_);
    // A second addRef for the same Peer would never be given back, since releasePeer releases
    // once.
    if (peer_ == peer) return;
  }
  releasePeer();
  peer->addRef("MessageSession");
  std::lock_guard<std::mutex> held(peerLock_);
  peer_ = peer;
}

void MessageSession::setState(uint32_t state) {
  if (state != kConnected) releasePeer();
  state_ = state;
}

void MessageSession::startSession() {
  Peer* listed = nullptr;
  switch (pool_->peers().connect(&user, &listed, false)) {
    case ClientPool::kListed:
      hold(listed);
      state_ = kConnected;
      break;
    case ClientPool::kConnecting: setState(kConnecting); break;
    default: setState(kFailed); break;
  }
}

// A high ID names the user by address and port; a low ID by its buddy; the
// user hash, when known, names it anywhere. A zero hash names nobody.
bool MessageSession::belongsTo(const Peer* peer) const {
  const UserMeta& other = peer->user;
  if (!isLowID(user.id) && user.id == other.id && user.port == other.port) return true;
  if (isLowID(user.id) && user.id == other.id && user.buddyIP == other.buddyIP) return true;
  return sameHash(user, other);
}

bool MessageSession::gotCall(Peer* peer) {
  if (state_ != kConnecting || !peer || !belongsTo(peer)) return false;
  // Holding comes before the state change, so a sendMessage that sees kConnected also finds a
  // Peer.
  hold(peer);
  state_ = kConnected;
  user.Meta::copyFrom(&peer->user);
  pool_->tellChanged(this);
  return true;
}

void MessageSession::peerGone(Peer* peer) {
  {
    std::lock_guard<std::mutex> held(peerLock_);
    // Without the null test, a null argument would match a conversation that holds no Peer and
    // close it.
    if (!peer || peer_ != peer) return;
    peer_ = nullptr;
  }
  state_ = kClosed;
  pool_->tellChanged(this);
}

bool MessageSession::refused(UserMeta* other) {
  if (!other) return false;
  // Low IDs repeat between buddies: ID 7 under buddy A and ID 7 under buddy B are different users.
  // The port is not compared here, unlike in belongsTo.
  bool sameUser = other->id == user.id && (!isLowID(user.id) || other->buddyIP == user.buddyIP);
  if (!sameUser && !sameHash(user, *other)) return false;
  setState(kFailed);
  pool_->tellMessage(this, kNotAccepting);
  pool_->tellChanged(this);
  return true;
}

bool MessageSession::sendMessage(const char* text) {
  // Held through the send, so peerGone and releasePeer wait until the Peer is no longer in use
  // here.
  std::lock_guard<std::mutex> held(peerLock_);
  if (state_ != kConnected || !peer_) return false;
  peer_->sendMessage(text);
  return true;
}

bool MessageSession::connectFailed(uint32_t ip, uint16_t port) {
  // Both ports are cut to signed 16 bits, so 65535 on one side matches -1 on the other.
  if (user.id != ip || static_cast<int16_t>(user.port) != static_cast<int16_t>(port)) return false;
  setState(kFailed);
  pool_->tellChanged(this);
  return true;
}

// The Peers may be gone with the socket pool already: the conversations go
// without touching them.
MessagePool::~MessagePool() = default;

ClientPool& MessagePool::peers() { return peers_ ? *peers_ : clientPool; }

template <typename Call>
void MessagePool::forEach(Call call) {
  // The call runs under the list lock, which is recursive so that an event handler may look up
  // conversations on the same thread. The call must not add or erase conversations, as that would
  // invalidate the loop.
  std::lock_guard<std::recursive_mutex> held(listLock_);
  for (auto& session : sessions_) call(*session);
}

MessageSession* MessagePool::findLocked(const UserMeta& user) {
  // The whole list is searched by hash first, so a later conversation with the same hash wins over
  // an earlier one that only shares the address.
  if (!user.hash.isZero())
    for (auto& session : sessions_)
      if (session->user.hash == user.hash) return session.get();
  // A record without a hash names its user by address; a conversation
  // started by address knows no hash, so a record with one finds it so too.
  for (auto& session : sessions_) {
    const UserMeta& known = session->user;
    // Two known but different hashes at one address remain separate users.
    if ((user.hash.isZero() || known.hash.isZero()) && known.id == user.id && known.port == user.port)
      return session.get();
  }
  return nullptr;
}

MessageSession* MessagePool::findSession(UserMeta* user) {
  if (!user) return nullptr;
  std::lock_guard<std::recursive_mutex> held(listLock_);
  return findLocked(*user);
}

bool MessagePool::makeRoomLocked() {
  if (sessions_.size() < maxSessions_) return true;
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    // Creation order makes the first hit the oldest. Conversations still connecting hold no Peer
    // either and can be dropped.
    if ((*it)->peer()) continue;
    sessions_.erase(it);
    return true;
  }
  return false;
}

MessageSession* MessagePool::getSession(UserMeta* user) {
  if (!user) return nullptr;
  MessageSession* session = nullptr;
  {
    std::lock_guard<std::recursive_mutex> held(listLock_);
    session = findLocked(*user);
    if (!session) {
      if (!makeRoomLocked()) return nullptr;
      sessions_.push_back(std::make_unique<MessageSession>(*user, this));
      session = sessions_.back().get();
    }
  }
  // Runs after the list lock is released, so connecting does not block other threads' lookups.
  session->startSession();
  return session;
}

bool MessagePool::gotMessage(UserMeta* user, const char* text) {
  if (!user) return false;
  // The checks must precede getSession, which creates a missing conversation and would make
  // findSession succeed for anyone.
  switch (TransferSettings::pmAllow()) {
    case 2:
      if (!findSession(user)) return false;
      break;
    case 1:
      if (!(friends_ ? *friends_ : friendList).isFriend(user) && !findSession(user)) return false;
      break;
    default: break;
  }
  MessageSession* session = getSession(user);
  if (!session) return false;
  tellMessage(session, text ? text : "");
  return true;
}

void MessagePool::notAccepting(UserMeta* user) {
  forEach([user](MessageSession& session) { session.refused(user); });
}

void MessagePool::connectFailedByBuddy(uint32_t buddyIP, uint32_t id) {
  forEach([buddyIP, id](MessageSession& session) {
    if (session.user.id != id || session.user.buddyIP != buddyIP) return;
    session.connectFailed(session.user.id, session.user.port);
  });
}

void MessagePool::peerDeleted(Peer* peer) {
  forEach([peer](MessageSession& session) { session.peerGone(peer); });
}

void MessagePool::connectFailed(uint32_t ip, uint16_t port) {
  forEach([ip, port](MessageSession& session) { session.connectFailed(ip, port); });
}

void MessagePool::newPeer(Peer* peer) {
  forEach([peer](MessageSession& session) { session.gotCall(peer); });
}

void MessagePool::clear() {
  std::lock_guard<std::recursive_mutex> held(listLock_);
  // The destructor leaves Peers alone, so their uses must be given back before the list is
  // emptied.
  for (auto& session : sessions_) session->releasePeer();
  sessions_.clear();
}

size_t MessagePool::sessionCount() {
  std::lock_guard<std::recursive_mutex> held(listLock_);
  return sessions_.size();
}

void MessagePool::tellMessage(MessageSession* session, const char* text) {
  // Calling an empty std::function would throw.
  if (events_.chatMessage) events_.chatMessage(session, text);
}

void MessagePool::tellChanged(MessageSession* session) {
  if (events_.chatSessionChanged) events_.chatSessionChanged(session);
}
