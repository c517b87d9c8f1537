#include "download/FileSource.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/meta/FileHash.h"
#include "download/DLPool.h"
#include "download/Download.h"
#include "download/FileSourceState.h"
#include "download/PartnerHooks.h"
#include "download/SourceIndex.h"
#include "download/SourcePeers.h"
#include "download/TransferingState.h"

FileSourceInterface::~FileSourceInterface() {
  if (indexedIn_) indexedIn_->remove(this);
}

void FileSourceInterface::reindex() {
  if (indexedIn_) indexedIn_->update(this);
}

void FileSourceInterface::getRequests(uint32_t starts[3], uint32_t ends[3]) {
  for (int i = 0; i < 3; ++i) starts[i] = ends[i] = 0;
}

FileSource::FileSource(const UserMeta* user, Download* download, Peer* peer)
    : crumbs_(download->getCrumbCount()), download_(download) {
  if (user) user_.copyFrom(user);
  state_ = new FSS_Unasked(this);
  if (!peer) peer = peers().findPeer(&user_);
  if (peer) {
    peer_ = peer;
    if (UserMeta* theirs = peers().userOf(peer)) takeRecord(theirs);
    askName();
  }
  if (crumbs_.size() == 1) {
    BoolArray whole(1);
    whole.set(0, true);
    gotFileStatus(peer_, &whole);
  }
}

FileSource::~FileSource() {
  PartnerHooks::current().removeSource(this);
  delete state_;
  state_ = nullptr;
  download_->progress.changeWeight(&crumbs_, -1);
  releaseRequests();
}

SourcePeers& FileSource::peers() { return download_->pool().peers(); }

void FileSource::setState(FileSourceState* next) {
  delete state_;
  state_ = next;
  next->enter();
}

void FileSource::attach(Peer* peer) {
  peer_ = peer;
  reindex();
}

void FileSource::askName() {
  if (peer_ && fileName_.empty()) peers().sendFileNameRequest(peer_, download_->fileHash);
}

double FileSource::getSpeed() { return state_->getSpeed(); }
int32_t FileSource::getStateCode() { return state_->code; }
bool FileSource::unreached() { return unreachedState(state_->code); }
void FileSource::pause() { state_->pause(); }
void FileSource::resume() { state_->resume(); }
void FileSource::cancel() { state_->cancel(); }
void FileSource::downloadComplete() { state_->downloadComplete(); }
void FileSource::shutdown() { state_->shutdown(); }
void FileSource::foundAgain() { state_->foundAgain(); }
bool FileSource::slotClosed(Peer* peer) { return state_->slotClosed(peer); }
void FileSource::placeInQueue(Peer* peer, uint32_t place) { state_->placeInQueue(peer, place); }
bool FileSource::noFile(Peer* peer) {
  if (isOwn(peer)) {
    lacksFile_ = true;
    if (hashSetAsked_) download_->hashSetRefused();
    hashSetAsked_ = false;
  }
  return state_->noFile(peer);
}
bool FileSource::ask() { return state_->ask(); }
void FileSource::gotBlock(Peer* peer) { state_->gotBlock(peer); }
bool FileSource::connectRejected(uint32_t ip, uint16_t port) { return state_->connectRejected(ip, port); }
bool FileSource::connectFailed(uint32_t ip, uint16_t port) {
  if (!state_->connectFailed(ip, port)) return false;
  tryOtherPort();
  return true;
}
void FileSource::requestBlocks() { state_->requestBlocks(); }
double FileSource::partnerScore(bool slotFree) { return state_->partnerScore(slotFree); }
int32_t FileSource::askPartner() { return state_->askPartner(); }
void FileSource::dropPartner() { state_->dropPartner(); }

// A source made a partner at its peer's request may hold no connection (it
// waited in that peer's queue after its own closed). A partner is asked for
// ranges only over its connection and never idles out, so without one it
// would hold its slot for good doing nothing: it takes the connection of its
// user that the request or answer came on.
bool FileSource::becomePartner(Peer* peer, bool force) {
  if (!peer_ && peer) adopt(peer);
  return state_->becomePartner(peer, force);
}

bool FileSource::isUserPeer(Peer* peer) {
  UserMeta* theirs = peer ? peers().userOf(peer) : nullptr;
  return theirs && user_.equals(theirs);
}

void FileSource::adopt(Peer* peer) {
  if (!isUserPeer(peer)) return;
  UserMeta* theirs = peers().userOf(peer);
  attach(peer);
  retries = 0;
  statusKnown = false;  // asked afresh once nothing else is left to ask for
  lacksFile_ = hashSetAsked_ = false;
  otherTried_ = false;
  takeRecord(theirs);
  askName();
  state_->refPeer(peer);
}

void FileSource::peerGone(Peer* peer) {
  if (!isOwn(peer)) return;
  state_->peerGone();
  attach(nullptr);
}

bool FileSource::openSlot(Peer* peer) { return isOwn(peer) && state_->openSlot(); }

bool FileSource::requestHashSet() {
  if (!peer_ || lacksFile_) return false;
  peers().sendHashSetRequest(peer_, download_->fileHash);
  hashSetAsked_ = true;
  return true;
}

void FileSource::gotFileName(const char* name, Peer* peer) {
  UserMeta* theirs = peer ? peers().userOf(peer) : nullptr;
  if (!name || !theirs || !user_.equals(theirs)) return;
  fileName_.assign(name, std::min(std::strlen(name), kMaxFileName));
}

void FileSource::setCrumbs(const BoolArray& bits) {
  download_->progress.changeCrumbs(&crumbs_, &bits, state_->getWeight());
  crumbs_ = bits;
}

bool FileSource::gotFileStatus(Peer* peer, BoolArray* bits) {
  if (peer != peer_ || !bits || bits->size() != crumbs_.size()) return false;
  statusAge = 0;
  statusKnown = true;
  lacksFile_ = false;
  setCrumbs(*bits);
  state_->gotStatus();
  download_->updateLastSeenComplete();
  return true;
}

// Two clients that fetch from each other hold a connection made by each
// side, and a partner announces its crumbs over the one its own source uses,
// which here is seldom the one this source uses: a partner's notices count
// over any connection of its user, else its crumbs would never be asked of
// it. Anyone can claim a user's identity, though, and a notice taken from an
// impostor sends range requests to a user without the crumb: over another
// connection, a source that is no partner takes the notices only when that
// connection's hello was verified by its stamp.
bool FileSource::takesNoticesFrom(Peer* peer) {
  if (isOwn(peer)) return true;
  if (!isUserPeer(peer)) return false;
  return getStateCode() == FSS_PARTNER || peers().userOf(peer)->verified != 0;
}

bool FileSource::gotCrumbAvailable(Peer* peer, uint32_t crumb) {
  if (!takesNoticesFrom(peer)) return false;
  if (crumb >= crumbs_.size()) return true;
  lacksFile_ = false;
  const int32_t weight = state_->getWeight();
  download_->progress.changeWeight(&crumbs_, -weight);
  crumbs_.set(crumb, true);
  download_->progress.changeWeight(&crumbs_, weight);
  state_->gotStatus();
  return true;
}

void FileSource::assumeComplete() {
  statusAge = 0;
  statusKnown = true;
  BoolArray whole(crumbs_.size());
  whole.fill(true);
  setCrumbs(whole);
}

void FileSource::newPeer(Peer* peer) {
  if (peer_) {
    if (peer == peer_) state_->newPeer(peer);
    return;
  }
  UserMeta* theirs = peer ? peers().userOf(peer) : nullptr;
  if (!theirs) return;
  // Our own connection to the source's address is the source's, whatever
  // port its hello names (a forwarded or relayed port).
  if (!user_.equals(theirs) && !peers().dialedTo(peer, user_.id, user_.port)) return;
  attach(peer);
  retries = 0;
  statusKnown = false;
  statusAge = 0;
  lacksFile_ = hashSetAsked_ = false;
  otherTried_ = false;
  takeRecord(theirs);
  askName();
  state_->newPeer(peer);
}

// A hello names the port the user's program listens on, which behind a
// forwarded or relayed port is not the one that reaches it: the address the
// source has stays the one asked, and another port of the same host is kept
// as the one to try when it fails. A record of another host (the user moved)
// is taken whole.
void FileSource::takeRecord(const UserMeta* theirs) {
  const uint32_t id = user_.id;
  const uint16_t port = user_.port;
  user_.copyFrom(theirs);
  if (isLowID(id) || user_.id != id) {
    otherPort_ = 0;
  } else if (user_.port != port) {
    otherPort_ = user_.port;
    user_.port = port;
  }
  reindex();
}

// Both ports are tried in turn: the first failure since the source last
// had a connection asks the other port at once, later ones after the wait.
void FileSource::tryOtherPort() {
  if (otherPort_ == 0) return;
  std::swap(user_.port, otherPort_);
  reindex();
  if (otherTried_) return;
  otherTried_ = true;
  setState(new FSS_Unasked(this));
}

bool FileSource::tick(int32_t elapsedMs) {
  if (partnerBackoff > 0) {
    int64_t backoff = int64_t(partnerBackoff) + elapsedMs;
    partnerBackoff = backoff > kPartnerBackoffMs ? 0 : int32_t(backoff);
  }
  int64_t age = int64_t(statusAge) + elapsedMs;
  if (age > kStatusMaxAgeMs) {
    age = 0;
    statusKnown = false;
  }
  statusAge = int32_t(age);
  return state_->tick(elapsedMs);
}

bool FileSource::busy() { return state_->busy(); }

void FileSource::getRequests(uint32_t starts[3], uint32_t ends[3]) {
  for (int i = 0; i < 3; ++i) {
    starts[i] = requestStart[i];
    ends[i] = requestEnd[i];
  }
}

void FileSource::releaseRequests() {
  for (int i = 0; i < 3; ++i) {
    if (requestEnd[i] != 0) download_->progress.releaseBlock(requestStart[i], requestEnd[i]);
    requestStart[i] = requestEnd[i] = 0;
  }
}

void FileSource::releaseRequest(int32_t slot) {
  if (slot < 0 || slot > 2) return;
  if (requestEnd[slot] != 0) download_->progress.releaseBlock(requestStart[slot], requestEnd[slot]);
  requestStart[slot] = requestEnd[slot] = 0;
  for (int i : {1, 0}) {
    if (requestEnd[i] != 0 || requestEnd[i + 1] == 0) continue;
    requestStart[i] = requestStart[i + 1];
    requestEnd[i] = requestEnd[i + 1];
    requestStart[i + 1] = requestEnd[i + 1] = 0;
  }
}
