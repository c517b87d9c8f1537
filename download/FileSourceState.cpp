/*
 * Moves one source through its conversation with a peer: unasked, connecting, waiting for the
 * crumb status, queued, transferring, or set aside as gone, bad, paused or not needed. FileSource
 * forwards events and ticks to the current state, which answers by building the next state and
 * passing it to setState. That call deletes the running object, so a method must copy or use what
 * it needs from the state first and touch no member afterwards. The next state exists before the
 * old one is destroyed, so a connection held by both keeps a reference throughout.
 */
#include "download/FileSourceState.h"

#include <cmath>

#include "core/settings/CoreOptions.h"
#include "download/DLPool.h"
#include "download/Download.h"
#include "download/FileSource.h"
#include "download/PartialFile.h"
#include "download/SourceList.h"
#include "download/SourcePeers.h"
#include "download/TransferingState.h"

// ---------------------------------------------------------------- base

FileSourceState::FileSourceState(FileSource* source, int32_t code) : code(code), source(source) {
  // The download's tally stays balanced because the destructor subtracts the same code. During a
  // transition the new state is counted before the old one is removed, so both are briefly
  // included.
  source->download()->countSourceState(code, 1);
}

FileSourceState::~FileSourceState() { source->download()->countSourceState(code, -1); }

Peer* FileSourceState::peer() const { return source->getPeer(); }
Download* FileSourceState::download() const { return source->download(); }
DLPool& FileSourceState::pool() const { return source->download()->pool(); }
SourcePeers& FileSourceState::peers() const { return source->peers(); }
UserMeta* FileSourceState::user() const { return source->getUserMeta(); }

// False without a partial file, so such a source ends in FSS_NoNeededParts instead of the queue.
// Callers update the source's crumbs first, since the answer rests on them.
bool FileSourceState::needed() const {
  PartialFile* file = download()->partialFile();
  return file && file->needsFrom(source->crumbs());
}

bool FileSourceState::isUser(Peer* peer) const {
  UserMeta* theirs = peer ? peers().userOf(peer) : nullptr;
  return theirs && user()->equals(theirs);
}

void FileSourceState::to(FileSourceState* next) const { source->setState(next); }

// Gives the peer's open slot to the pool when this source can't use it. Connection and pool are
// fetched before the transition because this object is gone after it, and the extra reference
// covers the old state's release until the slot is posted.
void FileSourceState::handOver(const char* label, FileSourceState* next) const {
  Peer* connection = peer();
  DLPool& downloads = pool();
  if (connection) peers().addRef(connection, label);
  to(next);
  if (connection) downloads.postOpenSlot(connection);
}

// Runs after the old state is deleted; by default, ranges still requested go back so that other
// sources can be asked for them.
void FileSourceState::enter() { source->releaseRequests(); }

void FileSourceState::noNeededParts() { to(new FSS_NoNeededParts(source)); }

void FileSourceState::cancel() { to(new FSS_BadSource(source)); }

void FileSourceState::foundAgain() { source->retries = 0; }

// With no current status, the file request goes out and its answer decides what follows. If none
// could be sent, the source is taken to be complete, so the choice below is made on full crumbs.
void FileSourceState::newPeer(Peer* peer) {
  if (!peer) return;
  if (!source->statusKnown) {
    if (peers().sendFileRequest(peer, download())) {
      to(new FSS_WaitForChunksBQ(source));
      return;
    }
    source->assumeComplete();
  }
  if (needed())
    to(new FSS_OnQueue(source));
  else
    noNeededParts();
}

bool FileSourceState::openSlot() {
  to(new FSS_Transfering(source));
  return true;
}

void FileSourceState::peerGone() { to(new FSS_Gone(source)); }

void FileSourceState::placeInQueue(Peer* peer, uint32_t place) {
  if (peer && (peer == this->peer() || (!this->peer() && isUser(peer)))) source->queuePlace = place;
}

bool FileSourceState::connectFailed(uint32_t ip, uint16_t port) {
  if (ip != user()->id || int16_t(port) != int16_t(user()->port)) return false;
  to(new FSS_Gone(source));
  return true;
}

// Finds or opens a connection, then goes on to ask only if prOf gives 1. The owner is copied first
// because the transitions below delete this state.
int32_t FileSourceState::askPartner() {
  FileSource* owner = source;
  int32_t result = SourcePeers::kListed;
  if (!peer()) {
    Peer* found = nullptr;
    result = peers().connect(user(), &found);
    if (result == SourcePeers::kUnreachable || result == SourcePeers::kBothLowID) {
      to(new FSS_Gone(owner));
      return result;
    }
    if (result == SourcePeers::kConnecting) {
      to(new FSS_AskingPartner(owner));
      return result;
    }
    if (result != SourcePeers::kListed || !found) return result;
    owner->attach(found);
    // This state was built without a connection, yet a connection-holding state releases whatever
    // is attached when it dies. The reference taken here balances that release.
    refPeer(found);
  }
  if (peers().prOf(peer()) != 1) {
    to(new FSS_Unasked(owner));
    // FileSource::tick advances only positive back-offs, so -1 does not run out with time there.
    owner->partnerBackoff = -1;
  } else {
    to(new FSS_AskingPartner(owner));
  }
  return result;
}

// A freshly measured speed counts once, and only when a slot is free; it is returned even during a
// back-off. Otherwise -1 rules the source out, and one with no measured speed scores 100, so it
// ranks above a partner measured at 40.
double FileSourceState::partnerScore(bool slotFree) {
  if (slotFree && source->partnerSpeedValid) {
    source->partnerSpeedValid = false;
    return source->partnerSpeed;
  }
  source->partnerSpeedValid = false;
  if (source->partnerBackoff != 0) return -1.0;
  if (source->crumbs().allEqual(true)) {
    source->partnerBackoff = -1;
    return -1.0;
  }
  return source->partnerSpeed > 0.0 ? source->partnerSpeed : 100.0;
}

bool FileSourceState::becomePartner(Peer* peer, bool force) {
  if (!force && !isUser(peer)) return false;
  to(new FSS_Partner(source));
  return true;
}

// ---------------------------------------------------------------- connection holders

PeerInterestedFSS::PeerInterestedFSS(FileSource* source, int32_t code) : FileSourceState(source, code) {
  if (Peer* connection = peer()) peers().addRef(connection, "PeerInterestedFSS");
}

PeerInterestedFSS::~PeerInterestedFSS() {
  // Releases the connection attached now, not the one seen at construction. FileSource::peerGone
  // therefore detaches only after the state has reacted.
  if (Peer* connection = peer()) peers().release(connection);
}

void PeerInterestedFSS::refPeer(Peer* peer) {
  if (peer) peers().addRef(peer, "PeerInterestedFSS::refPeer");
}

void PeerInterestedFSS::newPeer(Peer* peer) {
  // Must precede the base call, whose transition deletes this state and releases the attached
  // connection.
  if (peer) peers().addRef(peer, "PeerInterestedFSS::newPeer");
  FileSourceState::newPeer(peer);
}

// ---------------------------------------------------------------- asking

bool FSS_Unasked::ask() {
  FileSource* owner = source;
  // The user is already listed as queued, so its record and rank are reused and no connection is
  // made.
  if (SourceListEntry* entry = sourceList.find(user())) {
    owner->takeRecord(&entry->user);
    owner->queuePlace = entry->rank;
    to(new FSS_OnQueue(owner));
    return true;
  }
  // The connection connect would hand out, not the one attached: a closing
  // or other connection of the user is no reason to dial past the gate.
  if (Peer* there = peers().findPeer(user())) {
    // Not its connection's turn: the next source may be asked meanwhile.
    if (!pool().takeAskTurn(there)) return false;
  } else if (!pool().connectAllowed() || peers().ownConnectionCount() >= coreOptions.maxConnections + 2) {
    // No connect now: the next source, whose connection may be there, is
    // asked meanwhile instead of waiting for the gate behind this one.
    return false;
  }
  // From here the result is true even when there was no room, since the attempt itself was made.
  Peer* found = nullptr;
  switch (peers().connect(user(), &found)) {
    case SourcePeers::kUnreachable: to(new FSS_BadSource(owner)); break;
    case SourcePeers::kBothLowID: to(new FSS_Gone(owner)); break;
    case SourcePeers::kConnecting:
      // A connect under way shuts the gate; an answer that made none (both
      // low ID, unreachable, no room, a connection that is there) cost
      // nothing to pace.
      pool().connectionStarted();
      to(new FSS_WaitForConnection(owner));
      break;
    case SourcePeers::kListed: owner->newPeer(found); break;
    default: break;  // no room: asked again later
  }
  return true;
}

void FSS_Unasked::placeInQueue(Peer* peer, uint32_t place) {
  if (!isUser(peer)) return;
  source->queuePlace = place;
  to(new FSS_OnQueue(source));
}

bool FSS_WaitForConnection::tick(int32_t elapsedMs) {
  elapsed_ += elapsedMs;
  if (elapsed_ > kWaitMs) to(new FSS_Gone(source));
  return true;
}

bool FSS_WaitForConnection::connectRejected(uint32_t ip, uint16_t port) {
  if (ip != user()->id || port != user()->port) return false;
  to(new FSS_BadSource(source));
  return true;
}

void FSS_WaitForChunksBQ::gotStatus() {
  if (needed())
    to(new FSS_OnQueue(source));
  else
    to(new FSS_NoNeededParts(source));
}

bool FSS_WaitForChunksBQ::noFile(Peer* peer) {
  if (!peer || peer != this->peer()) return false;
  to(new FSS_BadSource(source));
  return true;
}

// ---------------------------------------------------------------- queued

FSS_OnQueue::FSS_OnQueue(FileSource* source) : FileSourceState(source, FSS_ON_QUEUE), held_(source->getPeer()) {
  if (held_) peers().addRef(held_, "FSS_OnQueue");
  sourceList.add(source);
}

FSS_OnQueue::~FSS_OnQueue() {
  // Undoes the constructor's add, so the user's record must still match the listed one here.
  sourceList.release(user());
  if (held_ && held_ == peer()) peers().release(held_);
}

bool FSS_OnQueue::tick(int32_t elapsedMs) {
  elapsed_ += uint32_t(elapsedMs);
  const uint32_t limit = user()->verified ? kVerifiedWaitMs : kUnverifiedWaitMs;
  if (elapsed_ > limit) to(new FSS_Unasked(source));
  return true;
}

void FSS_OnQueue::placeInQueue(Peer* peer, uint32_t place) {
  if (peer && peer == this->peer()) {
    source->queuePlace = place;
    // The peer calls back when it opens the slot; the connection may close
    // meanwhile.
    if (held_ == peer) {
      // Cleared so that the destructor doesn't release the same reference again; a null held_ also
      // tells peerGone that a place was given.
      held_ = nullptr;
      peers().release(peer);
    }
    return;
  }
  if (!this->peer() && isUser(peer)) source->queuePlace = place;
}

// Once a place was told, the source stays queued without a connection and waits for the peer to
// call back. Without one, it has to ask again.
void FSS_OnQueue::peerGone() {
  const bool placeTold = held_ == nullptr;
  held_ = nullptr;  // being deleted: no use to give back
  if (!placeTold) to(new FSS_Unasked(source));
}

void FSS_OnQueue::pause() { to(new FSS_Paused(source)); }

void FSS_OnQueue::resume() { to(new FSS_Unasked(source)); }

void FSS_WaitForChunks::gotStatus() {
  if (needed())
    to(new FSS_Transfering(source));
  else
    to(new FSS_NoNeededParts(source));
}

bool FSS_WaitForChunks::slotClosed(Peer* peer) {
  if (!peer || peer != this->peer()) return false;
  to(new FSS_OnQueue(source));
  return true;
}

// The peer has already opened a slot here, so it is handed over instead of being lost with this
// source.
bool FSS_WaitForChunks::noFile(Peer* peer) {
  if (!peer || peer != this->peer()) return false;
  handOver("FSS_WaitForChunks::noFile", new FSS_BadSource(source));
  return true;
}

void FSS_WaitForChunks::cancel() { handOver("FSS_WaitForChunks::cancel", new FSS_BadSource(source)); }

// ---------------------------------------------------------------- given up, paused

namespace {

// 600,000 x 2.4^retries, truncated toward zero.
uint32_t goneWait(int32_t retries) { return uint32_t(600000.0 * std::pow(2.4, double(retries))); }

}  // namespace

// The wait is fixed on entry: 600,000 ms (10 minutes) at retries 0, 1,440,000 (24 minutes) at 1,
// 3,456,000 (57.6 minutes) at 2.
FSS_Gone::FSS_Gone(FileSource* source) : FileSourceState(source, FSS_GONE), wait_(goneWait(source->retries)) {}

bool FSS_Gone::tick(int32_t elapsedMs) {
  elapsed_ += uint32_t(elapsedMs);
  if (elapsed_ <= wait_) return true;
  // The count survives the change to FSS_Unasked, so another failure waits longer, until a
  // connection or a renewed find resets it.
  if (++source->retries > kMaxRetries)
    to(new FSS_BadSource(source));
  else
    to(new FSS_Unasked(source));
  return true;
}

void FSS_Gone::foundAgain() {
  source->retries = 0;
  to(new FSS_Unasked(source));
}

// Goes back to asking instead of straight to the queue; the source has already attached the
// connection, so the next ask can use it.
void FSS_Gone::newPeer(Peer*) {
  source->retries = 0;
  to(new FSS_Unasked(source));
}

// Leaves once the status is stale. FileSource::tick clears statusKnown after 900,000 ms (15
// minutes) and then calls this in the same pass.
bool FSS_NoNeededParts::tick(int32_t) {
  if (!source->statusKnown) to(new FSS_Unasked(source));
  return true;
}

void FSS_NoNeededParts::gotStatus() {
  if (needed()) to(new FSS_Unasked(source));
}

void FSS_Paused::resume() { to(new FSS_Unasked(source)); }
