/*
 * Drives a source through its transfer and partner states. requestBlocks fills the free ones of
 * three request slots, from the download's progress or by taking a block from a slower source, and
 * sends them; gotBlock retires the first slot, moves the others up and calls it again. The slots
 * live in the FileSource, so they outlast a single state object. Changing state with to or
 * handOver ends the current object, so code that needs the source afterwards copies its pointer
 * first. In the partner states, registered_ tells the destructor whether to take the source off
 * the partner hooks.
 */
#include "download/TransferingState.h"

#include <algorithm>
#include <vector>

#include "core/meta/FileHash.h"
#include "download/DLPool.h"
#include "download/Download.h"
#include "download/FileSource.h"
#include "download/PartialFile.h"
#include "download/PartnerHooks.h"
#include "download/SourcePeers.h"

// ---------------------------------------------------------------- transferring

FSS_Transfering::FSS_Transfering(FileSource* source, int32_t idle, int32_t code)
    : PeerInterestedFSS(source, code), idle_(idle) {
  // The next state is constructed before the old one is destroyed, so a change between two
  // transferring states takes the count from 5 to 6 and back to 5, never through 4.
  ++pool().transferringCount;
}

FSS_Transfering::~FSS_Transfering() { --pool().transferringCount; }

double FSS_Transfering::getSpeed() { return peer() ? peers().receiveSpeed(peer()) : 0.0; }

bool FSS_Transfering::busy() {
  return peer() && (source->requestEnd[0] != 0 || source->requestEnd[1] != 0 || source->requestEnd[2] != 0);
}

void FSS_Transfering::enter() { requestBlocks(); }

uint32_t FSS_Transfering::blockSize() const { return user()->verified ? 0 : kBlockSize; }

bool FSS_Transfering::nextBlock(int32_t slot) {
  return download()->progress.getNextBlock(&source->crumbs(), source->requestStart[slot], source->requestEnd[slot],
                                           blockSize());
}

void FSS_Transfering::requestBlocks() {
  // An end of 0 marks a free slot. Ends are exclusive, so no real block has that value.
  bool filled = false;
  for (int32_t i = 0; i < 3; ++i)
    if (source->requestEnd[i] == 0 && (nextBlock(i) || stealBlock(i))) filled = true;
  if (filled) {
    if (peer()) peers().sendRequestParts(peer(), download(), source->requestStart, source->requestEnd);
    return;
  }
  // With a request still outstanding nothing happens here: its arrival leads back through
  // gotBlock.
  if (source->requestEnd[0] == 0 && source->requestEnd[1] == 0 && source->requestEnd[2] == 0) noNeededParts();
}

// Looks through the sources from the slowest up, frees one block that this peer could deliver and
// lets the progress record fill the slot again. It gives up after the first block it frees,
// whether or not the slot was filled.
bool FSS_Transfering::stealBlock(int32_t slot) {
  std::vector<FileSourceInterface*> others;
  LLIterator walk(download()->getSources());
  while (auto* other = static_cast<FileSourceInterface*>(walk.next())) others.push_back(other);
  std::stable_sort(others.begin(), others.end(),
                   [](FileSourceInterface* a, FileSourceInterface* b) { return a->getSpeed() < b->getSpeed(); });
  const double mine = source->getSpeed();
  const BoolArray& mineHas = source->crumbs();
  for (FileSourceInterface* other : others) {
    const int32_t code = other->getStateCode();
    if (code != FSS_TRANSFERING && code != FSS_PARTNER) continue;
    // At a speed of 30, a source at 19 (28.5) qualifies and one at 20 (30) ends the search, as all
    // later ones are at least as fast. The test also stops at this source itself, even at speed 0.
    if (other->getSpeed() * 1.5 >= mine) return false;
    uint32_t starts[3], ends[3];
    other->getRequests(starts, ends);
    // The last slot is tried first, because slot 0 is the one gotBlock retires next.
    for (int32_t j = 2; j >= 0; --j) {
      if (ends[j] == 0) continue;
      // The end is exclusive, hence the minus 1: a block covering exactly crumb 1 gives first =
      // last = 1 and does not ask for crumb 2.
      const uint32_t first = starts[j] / CRUMB_SIZE, last = (ends[j] - 1) / CRUMB_SIZE;
      if (last >= mineHas.size() || !mineHas.get(first) || !mineHas.get(last)) continue;
      // The block must be given back before nextBlock, which otherwise still finds it taken.
      other->releaseRequest(j);
      const bool got = nextBlock(slot);
      // The other source refills only now; any earlier it could take the freed block straight
      // back.
      other->requestBlocks();
      return got;
    }
  }
  return false;
}

void FSS_Transfering::gotBlock(Peer* peer) {
  if (!peer || peer != this->peer()) return;
  // A block notice from the own connection restarts the idle clock even when the first request is
  // not complete yet.
  idle_ = 0;
  const uint32_t start = source->requestStart[0], end = source->requestEnd[0];
  if (end == 0) return;
  PartialFile* file = download()->partialFile();
  // A crumb that failed its check is missing again, yet the request was
  // answered: waiting for it would freeze the source until it idles out.
  const bool answered = download()->lastBlockEnd == end && download()->lastBlockStart >= start &&
                        download()->lastBlockStart < end;
  // For a request of 0 to 184320, a last block of 174080 to 184320 counts as the answer: its end
  // matches and its start lies inside. Without such a block the slot waits until nothing in the
  // range is missing.
  if (file && file->overlaps(start, end) && !answered) return;
  for (int32_t i = 0; i < 2; ++i) {
    source->requestStart[i] = source->requestStart[i + 1];
    source->requestEnd[i] = source->requestEnd[i + 1];
  }
  source->requestStart[2] = source->requestEnd[2] = 0;
  requestBlocks();
}

bool FSS_Transfering::openSlot() {
  // Requests kept from earlier are sent again as they stand. requestBlocks sends only after
  // filling a free slot, so with all three taken it would send nothing.
  if (source->requestEnd[0] != 0 && peer())
    peers().sendRequestParts(peer(), download(), source->requestStart, source->requestEnd);
  else
    requestBlocks();
  return true;
}

void FSS_Transfering::askStatusOrRequest() {
  if (peer() && peers().sendFileRequest(peer(), download())) return;
  source->assumeComplete();
  requestBlocks();
}

void FSS_Transfering::noNeededParts() {
  if (source->statusKnown) {
    handOver("FSS_Transfering::noNeededParts", new FSS_NoNeededParts(source));
  } else if (peer() && peers().sendFileRequest(peer(), download())) {
    to(new FSS_WaitForChunks(source));
  } else {
    source->assumeComplete();
    requestBlocks();
  }
}

void FSS_Transfering::peerGone() {
  if (peer() && peers().refusedFrame(peer())) FileSourceState::peerGone();
  else to(new FSS_Unasked(source));
}

bool FSS_Transfering::slotClosed(Peer* peer) {
  if (!peer || peer != this->peer()) return false;
  to(new FSS_OnQueue(source));
  return true;
}

bool FSS_Transfering::noFile(Peer* peer) {
  if (!peer || peer != this->peer()) return false;
  handOver("FSS_Transfering::noFile", new FSS_BadSource(source));
  return true;
}

void FSS_Transfering::pause() { handOver("FSS_Transfering::pause", new FSS_Paused(source)); }

void FSS_Transfering::cancel() { handOver("FSS_Transfering::cancel", new FSS_BadSource(source)); }

bool FSS_Transfering::tick(int32_t elapsedMs) {
  // Added in 64 bits and capped, so a long idle time cannot overflow into a negative one.
  idle_ = int32_t(std::min<int64_t>(int64_t(idle_) + elapsedMs, INT32_MAX));
  if (idle_ > kIdleMs) to(new FSS_Unasked(source));
  return true;
}

int32_t FSS_Transfering::askPartner() {
  // The idle time goes along, so the question wins no extra time: a source idle for 300000 ms has
  // 60000 left either way.
  if (peer() && peers().prOf(peer()) == 1)
    to(new FSS_TransferingAskingPartner(source, idle_));
  else
    source->partnerBackoff = -1;
  return 0;
}

// ---------------------------------------------------------------- asking a partner while transferring

FSS_TransferingAskingPartner::FSS_TransferingAskingPartner(FileSource* source, int32_t idle)
    : FSS_Transfering(source, idle) {
  PartnerHooks::current().addCandidate(source);
  if (peer()) peers().sendPartnerRequest(peer(), download()->fileHash);
}

FSS_TransferingAskingPartner::~FSS_TransferingAskingPartner() {
  if (!registered_) return;
  source->partnerBackoff = 1;
  PartnerHooks::current().removeSource(source);
}

bool FSS_TransferingAskingPartner::tick(int32_t elapsedMs) {
  askTimer_ += elapsedMs;
  if (askTimer_ > kAskMs) {
    to(new FSS_Transfering(source, idle_));
    // The base tick is skipped, since this state has just been replaced.
    return true;
  }
  return FSS_Transfering::tick(elapsedMs);
}

bool FSS_TransferingAskingPartner::becomePartner(Peer* peer, bool force) {
  if (!force && !isUser(peer)) return false;
  // Cleared before the change, because the destructor reads it: the source stays with the partner
  // hooks as it becomes a partner.
  registered_ = false;
  to(new FSS_Partner(source));
  return true;
}

void FSS_TransferingAskingPartner::dropPartner() {
  registered_ = true;
  to(new FSS_Transfering(source, idle_));
}

bool FSS_TransferingAskingPartner::slotClosed(Peer* peer) {
  if (!peer || peer != this->peer()) return false;
  // The new state adds the candidate in its constructor, before this destructor runs. With
  // registered_ still set, the destructor would remove the entry just made.
  registered_ = false;
  to(new FSS_AskingPartner(source));
  return true;
}

void FSS_TransferingAskingPartner::noNeededParts() {
  if (source->statusKnown) {
    registered_ = true;
    handOver("FSS_TransferingAskingPartner::noNeededParts", new FSS_NoNeededParts(source));
    return;
  }
  askStatusOrRequest();
}

void FSS_TransferingAskingPartner::pause() {
  FileSource* owner = source;
  FSS_Transfering::pause();
  // Set after the change, because this state's destructor leaves the back-off at 1.
  owner->partnerBackoff = 0;
}

void FSS_TransferingAskingPartner::peerGone() {
  FileSource* owner = source;
  FSS_Transfering::peerGone();
  owner->partnerBackoff = 0;
}

// ---------------------------------------------------------------- partner

FSS_Partner::FSS_Partner(FileSource* source) : FSS_Transfering(source, 0, FSS_PARTNER) {
  source->partnerBackoff = 0;
  PartnerHooks::current().trialStarted(source);
}

FSS_Partner::~FSS_Partner() {
  // Read here as the last figure of the partnership; inside a destructor the call still reaches
  // the version this class inherits.
  source->partnerSpeed = getSpeed();
  download()->progress.changeWeight(&source->crumbs(), -(kWeight - 1));
  if (!registered_) return;
  source->partnerBackoff = 1;
  PartnerHooks::current().removeSource(source);
}

void FSS_Partner::enter() {
  // The source already counts once for its crumbs, so 10 - 1 = 9 is added to reach the partner
  // weight. The destructor takes the same 9 off.
  download()->progress.changeWeight(&source->crumbs(), kWeight - 1);
  FSS_Transfering::enter();
}

void FSS_Partner::noNeededParts() {
  // A partner whose known crumbs offer nothing stays a partner, where the base class would leave
  // for FSS_NoNeededParts.
  if (source->statusKnown) return;
  statusAsked_ = 0;
  askStatusOrRequest();
}

// A partner never idles out: one with nothing for us waits for its crumb
// notices. They stop when the other side ends the partnership or never took
// it up, so a status gone stale is asked again whenever nothing is
// outstanding (once per status lifetime while no answer comes).
bool FSS_Partner::tick(int32_t elapsedMs) {
  // Only a running clock advances; -1 has to stay -1 to mean that no answer is awaited.
  if (statusAsked_ >= 0) statusAsked_ = int32_t(std::min<int64_t>(int64_t(statusAsked_) + elapsedMs, INT32_MAX));
  const bool outstanding = source->requestEnd[0] || source->requestEnd[1] || source->requestEnd[2];
  if (!source->statusKnown && !outstanding && (statusAsked_ < 0 || statusAsked_ > FileSource::kStatusMaxAgeMs))
    noNeededParts();
  return true;
}

void FSS_Partner::gotStatus() {
  statusAsked_ = -1;
  requestBlocks();
}

void FSS_Partner::dropPartner() {
  FileSource* owner = source;
  registered_ = true;
  to(new FSS_Transfering(owner));
  // Has to follow the change, or the destructor's 1 would replace the long back-off.
  owner->partnerBackoff = kDropBackoffMs;
}

// Already a partner, so no state changes; the answer only tells whether the call fits this source.
bool FSS_Partner::becomePartner(Peer* peer, bool force) { return force || (peer && peer == this->peer()); }

void FSS_Partner::pause() {
  FileSource* owner = source;
  FSS_Transfering::pause();
  owner->partnerBackoff = 0;
}

void FSS_Partner::peerGone() {
  FileSource* owner = source;
  FSS_Transfering::peerGone();
  owner->partnerBackoff = 0;
}

// ---------------------------------------------------------------- asking a partner

FSS_AskingPartner::FSS_AskingPartner(FileSource* source) : PeerInterestedFSS(source, FSS_ASKING_PARTNER) {
  PartnerHooks::current().addCandidate(source);
  // Without a connection the question waits for newPeer, which sends it.
  if (peer()) peers().sendPartnerRequest(peer(), download()->fileHash);
}

FSS_AskingPartner::~FSS_AskingPartner() {
  if (!registered_) return;
  source->partnerBackoff = 1;
  PartnerHooks::current().removeSource(source);
}

bool FSS_AskingPartner::tick(int32_t elapsedMs) {
  askTimer_ += elapsedMs;
  if (peer() && askTimer_ > kAskMs)
    to(new FSS_Unasked(source));
  else if (!peer() && askTimer_ > kConnectMs)
    to(new FSS_Gone(source));
  return true;
}

void FSS_AskingPartner::newPeer(Peer* peer) {
  if (!peer) return;
  peers().addRef(peer, "FSS_AskingPartner::newPeer");
  if (peers().prOf(peer) != 1) {
    FileSource* owner = source;
    PartnerHooks::current().removeSource(owner);
    to(new FSS_WaitForConnection(owner));
    // Written after the destructor has set 1. The connection is then passed on through owner, so
    // that the state now in place takes it up.
    owner->partnerBackoff = -1;
    owner->newPeer(peer);
    return;
  }
  if (!source->getFileName()) peers().sendFileNameRequest(peer, download()->fileHash);
  peers().sendPartnerRequest(peer, download()->fileHash);
  // Waiting for the connection does not count against the answer: after 200000 ms without a peer,
  // the question still gets its full 60000.
  askTimer_ = 0;
}

bool FSS_AskingPartner::openSlot() {
  // As in slotClosed above, the next state registers the source itself, so this destructor must
  // leave the entry alone.
  registered_ = false;
  to(new FSS_TransferingAskingPartner(source, 0));
  return true;
}

bool FSS_AskingPartner::becomePartner(Peer* peer, bool force) {
  if (!force && !isUser(peer)) return false;
  registered_ = false;
  to(new FSS_Partner(source));
  return true;
}

void FSS_AskingPartner::dropPartner() {
  FileSource* owner = source;
  registered_ = true;
  to(new FSS_Unasked(owner));
  owner->partnerBackoff = FSS_Partner::kDropBackoffMs;
}

void FSS_AskingPartner::peerGone() {
  FileSource* owner = source;
  to(new FSS_Gone(owner));
  owner->partnerBackoff = 0;
}

void FSS_AskingPartner::pause() {
  FileSource* owner = source;
  to(new FSS_Paused(owner));
  owner->partnerBackoff = 0;
}

bool FSS_AskingPartner::connectRejected(uint32_t ip, uint16_t port) {
  // Counts only while no connection exists, and only when both address and port are this user's.
  if (peer() || ip != user()->id || port != user()->port) return false;
  to(new FSS_BadSource(source));
  return true;
}
