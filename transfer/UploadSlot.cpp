#include "transfer/UploadSlot.h"

#include <algorithm>
#include <random>

#include "core/meta/MetaTag.h"
#include "core/report/UIGateway.h"
#include "core/settings/CoreOptions.h"
#include "download/Download.h"
#include "transfer/ClientPool.h"
#include "transfer/Peer.h"
#include "transfer/Upload.h"
#include "transfer/UploadPool.h"

UploadSlot::UploadSlot(UploadPool* pool) : pool_(pool) {}

UploadSlot::~UploadSlot() {
  if (request_) {
    pool_->queue().requeue(*request_, requestHash());
    request_.reset();
  }
  letGo();
  if (upload_) {
    Upload* upload = upload_;
    upload_ = nullptr;
    if (Peer* peer = upload->peer()) {
      pool_->queue().requeue(peer->user, upload->fileHash);
      pool_->peers().sendSlotClosed(peer);
      pool_->peers().sendQueueRank(peer, 1);
    }
    upload->leaveSlot();
    upload->release();
  }
}

void UploadSlot::changed() {
  if (pool_->slotChanged) pool_->slotChanged(this);
}

void UploadSlot::hold(Peer* peer, const char* reason) {
  if (std::find(held_.begin(), held_.end(), peer) != held_.end()) return;
  pool_->peers().addRef(peer, reason);
  held_.push_back(peer);
}

void UploadSlot::letGo() {
  std::vector<Peer*> held;
  held.swap(held_);
  for (Peer* peer : held) pool_->peers().release(peer);
}

void UploadSlot::unhold(Peer* peer, bool giveBack) {
  auto it = std::find(held_.begin(), held_.end(), peer);
  if (it == held_.end()) return;
  held_.erase(it);
  if (giveBack) pool_->peers().release(peer);
}

UniqueID UploadSlot::requestHash() { return request_ ? UploadQueue::wantedFile(*request_) : UniqueID(); }

bool UploadSlot::requestIs(const UserMeta* user) { return request_ && user && request_->equals(user); }

void UploadSlot::tick(int32_t elapsedMs) {
  if (request_) {
    counter_ += elapsedMs;
    if (counter_ <= kRequestMs) return;
    if (!waiting_) {
      mainUI->debug("Slot time out: %s\n", request_->name());
      dropRequest();
    } else {
      counter_ = 0;
      connect();
    }
    return;
  }
  if (upload_) {
    upload_->updateSpeed(elapsedMs);
    score_ = upload_->score();
    watchStall(elapsedMs);
  } else {
    score_ = kIdleScore;
  }
  std::unique_ptr<UserMeta> best = pool_->queue().popBest(score_);
  if (!best) return;
  {
    i4_lock hold(lock_);
    request_ = std::move(best);
  }
  changed();
  connect();
}

void UploadSlot::watchStall(int32_t elapsedMs) {
  Upload* upload = upload_;
  // A release that found the source unready is not repeated by anyone: once
  // the source is ready (a completion that ended after it) the slot gives it.
  if (upload->releasedUnready() && upload->isReady()) {
    upload->setHold(false);
    if (upload_ != upload) return;  // it ended at its first packet
  }
  bool stuck = upload->releasedUnready() && !upload->isReady();
  const uint64_t now = taken(upload);
  bool moving = now != lastTaken_;
  lastTaken_ = now;
  if (moving || (upload->held() && !stuck)) {
    stalledMs_ = 0;
    return;
  }
  stalledMs_ += elapsedMs;
  const bool trusted = now - firstTaken_ >= kTrustedBytes;
  if (stalledMs_ < (trusted ? kStalledMs : kUntakenMs)) return;
  upload->end();
  removeUpload(upload);
}

uint64_t UploadSlot::taken(Upload* upload) {
  Peer* peer = upload->peer();
  return peer ? pool_->peers().bytesTaken(peer) : 0;
}

void UploadSlot::connect() {
  if (!request_) return;
  counter_ = 0;
  waiting_ = 0;
  Peer* peer = nullptr;
  int result = pool_->peers().connect(request_.get(), &peer);
  if (result == ClientPool::kListed && peer) {
    pool_->removeRankNotice(peer);
    letGo();
    hold(peer, "UploadSlot::connect");
    pool_->peers().sendSlotOpen(peer);
  } else if (result == ClientPool::kNoRoom) {
    counter_ = kRetryCounter;
    waiting_ = 1;
  } else if (result != ClientPool::kConnecting) {
    dropRequest();
  }
}

bool UploadSlot::isWaitingFor(Peer* peer) { return request_ && peer && request_->hash == peer->user.hash; }

bool UploadSlot::newPeer(Peer* peer) {
  if (!isWaitingFor(peer)) return false;
  hold(peer, "UploadSlot::newPeer");
  pool_->peers().sendSlotOpen(peer);
  counter_ = kNewPeerCounter;
  return true;
}

bool UploadSlot::peerGone(Peer* peer, bool going) {
  // A Peer being destroyed needs no use given back.
  if (going) unhold(peer, false);
  if (upload_ && upload_->peer() == peer) {
    if (going) upload_->onPeerClosed(peer);
    else upload_->end();
    pool_->peers().dropPartnerPeer(peer);
    removeUpload(upload_);
    return true;
  }
  if (request_ && request_->equals(&peer->user)) {
    pool_->peers().dropPartnerPeer(peer);
    // The user listens on one of the connections told of the slot: the
    // others it declines, or they close, and it asks on that one.
    unhold(peer, true);
    if (!held_.empty()) return true;
    // A connection that closed before the range request came (the slot was
    // opened on a connection already closing, or the user gave it up as the
    // slot opened) leaves a user that waits for our call: it goes back to
    // the head of its file's group and is reached anew. One that ended the
    // transfer itself is forgotten.
    if (going)
      setRequest(nullptr);
    else
      dropRequest();
    return true;
  }
  return false;
}

bool UploadSlot::cancelRequest(uint32_t ip, uint16_t port) {
  if (!request_ || request_->id != ip || static_cast<int16_t>(request_->port) != static_cast<int16_t>(port))
    return false;
  dropRequest();
  return true;
}

bool UploadSlot::startUpload(const UniqueID& hash, const uint32_t starts[3], const uint32_t ends[3], Peer* peer) {
  const UserMeta* user = &peer->user;
  bool awaited = requestIs(user);
  bool uploadToPeer = upload_ && upload_->peer() == peer;
  if (!awaited && !uploadToPeer) return false;
  bool noDescriptor = false;
  if (awaited) {
    // The peer is held while the slot gives its own use back (at no holders
    // a Peer would close) until the upload took one or the peer was told;
    // a refused peer is queued only once the slot no longer awaits it.
    Upload* upload = openUpload(hash, peer, &noDescriptor);
    pool_->peers().addRef(peer, "UploadSlot::startUpload");
    dropRequest();
    if (!upload) refuse(peer, hash, noDescriptor);
    switchUpload(upload, starts, ends, true);
    pool_->peers().release(peer);
    return true;
  }
  if (upload_->fileHash != hash) {
    // Another file: a file that is not shared leaves the running upload;
    // one that cannot be opened now ends it (the peer moved on from it).
    if (switchUpload(openUpload(hash, peer, &noDescriptor), starts, ends, false)) return true;
    if (noDescriptor) removeUpload(upload_);
    refuse(peer, hash, noDescriptor);
    return true;
  }
  SharedFileInfo info;
  if (!offered(hash, info)) {
    // Withdrawn from sharing ("u" takes a directory out at once): the
    // upload ends and the peer hears the file is not here.
    removeUpload(upload_);
    pool_->peers().sendFileNotFound(peer, hash);
    return true;
  }
  upload_->setRanges(starts, ends);
  return true;
}

void UploadSlot::refuse(Peer* peer, const UniqueID& hash, bool noDescriptor) {
  if (noDescriptor) cannotServeNow(peer, hash);
  else pool_->peers().sendFileNotFound(peer, hash);
}

void UploadSlot::cannotServeNow(Peer* peer, const UniqueID& hash) {
  pool_->peers().sendSlotClosed(peer);
  pool_->queue().add(peer, hash);
}

bool UploadSlot::switchUpload(Upload* upload, const uint32_t starts[3], const uint32_t ends[3], bool notify) {
  if (!upload) return false;
  upload->addRef();
  // The same peer's next file keeps the stall clock running (kStalledMs),
  // and what it took in this slot.
  const bool samePeer = upload_ && upload_->peer() == upload->peer();
  const int32_t stalledMs = samePeer ? stalledMs_ : 0;
  const uint64_t firstTaken = samePeer ? firstTaken_ : taken(upload);
  if (Upload* old = upload_) {
    Peer* oldPeer = old->peer();
    UniqueID oldHash = old->fileHash;
    // Only a displaced downloader waits again: one that moved on to another
    // file keeps this slot and left the old file of its own accord.
    bool displaced = oldPeer && oldPeer != upload->peer();
    if (notify && oldPeer) pool_->peers().sendSlotClosed(oldPeer);
    if (displaced) pool_->peers().addRef(oldPeer, "UploadSlot::switchUpload");
    removeUpload(old);
    if (displaced) {
      pool_->queue().add(oldPeer, oldHash);
      pool_->peers().release(oldPeer);
    }
  }
  {
    i4_lock hold(lock_);
    upload_ = upload;
  }
  stalledMs_ = stalledMs;
  firstTaken_ = firstTaken;
  lastTaken_ = taken(upload);
  pool_->sortSlots();
  upload->setRanges(starts, ends);
  // Two packets on the way, counting those an upload taken back still has.
  for (uint32_t n = upload->packetsQueued(); n < 2 && upload_ == upload; n++)
    if (!upload->sendNext()) break;
  changed();
  if (upload_ == upload) pool_->tuner().uploadStarted();
  return true;
}

bool UploadSlot::offered(const UniqueID& hash, SharedFileInfo& info) {
  UploadPeers& peers = pool_->peers();
  if (!peers.sharedFile(hash, info)) return false;
  return info.path.length() == 0 || peers.inSharedDirectory(info.path.c_str());
}

Upload* UploadSlot::openUpload(const UniqueID& hash, Peer* peer, bool* noDescriptor) {
  UploadPeers& peers = pool_->peers();
  SharedFileInfo info;
  if (!offered(hash, info)) return nullptr;
  // A downloader that asks again as its last upload ran out of ranges, with
  // that upload's packets still waiting on its connection, goes on with it:
  // one upload per peer and file, however often it asks.
  if (Upload* kept = Upload::takeBack(peer, hash, this)) return kept;
  Upload* upload = nullptr;
  if (info.path.length() > 0) {
    // The path as it stands: a '\\' in a shared name is part of the name.
    bool lacking = false;
    i4_file* file = peers.openForUpload(info.path.c_str(), lacking);
    if (file || lacking) pool_->descriptorsLacking(lacking, info.path.c_str());
    if (noDescriptor) *noDescriptor = lacking;
    if (!file) {
      mainUI->debug("File not found for upload: %s\n", info.path.c_str());
      return nullptr;
    }
    upload = new Upload(file, peer, info.name.c_str(), this, &peers);
    upload->path = info.path;
  } else {
    Download* download = peers.findDownload(hash);
    if (!download) return nullptr;
    upload = new PartUpload(download, peer, this, &peers);
    peers.releaseDownload(download);
  }
  upload->fileHash = hash;
  return upload;
}

void UploadSlot::removeUpload(Upload* upload) {
  if (!upload || upload != upload_) return;
  {
    i4_lock hold(lock_);
    upload->leaveSlot();
    upload_ = nullptr;
  }
  stalledMs_ = 0;
  upload->release();
  pool_->tuner().uploadEnded();
  changed();
  pool_->sortSlots();
}

void UploadSlot::setRequest(const UserMeta* user) {
  std::unique_ptr<UserMeta> old;
  {
    i4_lock hold(lock_);
    old = std::move(request_);
    if (user) request_ = std::make_unique<UserMeta>(*user);
  }
  letGo();
  if (old) pool_->queue().requeue(*old, UploadQueue::wantedFile(*old));
  changed();
}

void UploadSlot::dropRequest() {
  {
    i4_lock hold(lock_);
    request_.reset();
  }
  letGo();
  changed();
}

bool UploadSlot::isUser(const UserMeta* user) {
  return requestIs(user) || (upload_ && upload_->isUser(user));
}

void UploadSlot::pauseUpload() {
  if (upload_) upload_->setHold(true);
}

void UploadSlot::resumeUpload() {
  if (upload_) upload_->setHold(false);
}

i4_str UploadSlot::getUserName() {
  i4_lock hold(lock_);
  if (upload_ && upload_->peer()) return upload_->getPeerName();
  if (request_) return i4_str(request_->name());
  return i4_str("");
}

double UploadSlot::idleRate() { return upload_ ? 0.0 : 3.0; }

double UploadSlot::getRate() {
  i4_lock hold(lock_);
  return upload_ ? upload_->averageSpeed() : 0.0;
}

bool UploadSlot::getUserMeta(UserMeta& out) {
  i4_lock hold(lock_);
  if (upload_ && upload_->getUserMeta(out)) return true;
  if (!request_) return false;
  out.copyFrom(request_.get());
  return true;
}

const char* UploadSlot::getFileName(i4_str& out) {
  i4_lock hold(lock_);
  out = upload_ ? upload_->getFileName() : "";
  return out.c_str();
}

bool UploadSlot::getFileHash(UniqueID& out) {
  i4_lock hold(lock_);
  if (!upload_) return false;
  out = upload_->fileHash;
  return true;
}

uint32_t UploadSlot::getBytesSent() {
  i4_lock hold(lock_);
  return upload_ ? upload_->bytesSent() : 0;
}

// ---------------------------------------------------------------- UploadSlotTuner

double UploadSlotTuner::currentRate() { return coreOptions.currentUpSpeed; }

void UploadSlotTuner::tick(int32_t elapsedMs) {
  counter_ += elapsedMs;
  switch (state_) {
    case kIdle:
    case kAdded:
      if (counter_ > 5000) {
        counter_ = 0;
        test();
      }
      break;
    case kAddTrial:
      if (counter_ > 30000) {
        if (baseline_ < 0.9 * currentRate()) {
          state_ = kIdle;
        } else {
          state_ = kPause;
          reallyDrop(underTest_);
        }
        counter_ = 0;
        underTest_ = nullptr;
      }
      break;
    case kDropTrial:
      if (counter_ > 45000) {
        state_ = kPause;
        counter_ = 0;
        if (baseline_ < 1.05 * currentRate()) reallyDrop(underTest_);
        else if (underTest_) underTest_->resumeUpload();
        underTest_ = nullptr;
      }
      break;
    case kPause:
      if (counter_ > 60000) {
        state_ = kIdle;
        counter_ = 0;
      }
      break;
  }
}

void UploadSlotTuner::uploadStarted() {
  if (state_ != kAdded) return uploadEnded();
  state_ = kAddTrial;
  counter_ = 0;
  baseline_ = currentRate();
}

void UploadSlotTuner::uploadEnded() {
  if (state_ == kAddTrial) {
    state_ = kPause;
    counter_ = 0;
    underTest_ = nullptr;
  } else if (state_ == kDropTrial) {
    state_ = kPause;
    counter_ = 0;
    UploadSlot* slot = underTest_;
    underTest_ = nullptr;
    if (slot) slot->resumeUpload();
  }
}

void UploadSlotTuner::test() {
  if (state_ != kIdle) return;
  double sum = pool_->peers().sendRate();
  std::vector<UploadSlot*>& slots = pool_->slots();
  for (UploadSlot* slot : slots) {
    if (!slot->upload() && !slot->hasRequest()) return;
    sum += slot->idleRate();
  }
  double n = static_cast<double>(slots.size());
  double limit = coreOptions.uploadLimit();
  if (limit == 0) limit = coreOptions.maxUpSpeed;
  if (sum < 0.9 * limit) {
    if (!(n > 3 && sum / n < 0.5)) addSlot();
  } else if (sum > 0.95 * limit && n > 3 && sum / n < 5.0) {
    dropSlot();
  }
}

void UploadSlotTuner::addSlot() {
  mainUI->debug("Test Add Slot\n");
  counter_ = 0;
  state_ = kAdded;
  underTest_ = pool_->addSlot();
  pool_->sortSlots();
}

void UploadSlotTuner::dropSlot() {
  std::vector<UploadSlot*>& slots = pool_->slots();
  if (slots.empty()) return;
  static std::mt19937 random{std::random_device{}()};
  std::shuffle(slots.begin(), slots.end(), random);
  pool_->sortSlots();
  UploadSlot* first = slots.front();
  if (first->getScore() >= Upload::kPartnerScore) return;
  baseline_ = currentRate();
  counter_ = 0;
  state_ = kDropTrial;
  underTest_ = first;
  first->pauseUpload();
  mainUI->debug("Test Drop: %s\n", first->getUserName().c_str());
}

void UploadSlotTuner::reallyDrop(UploadSlot* slot) {
  if (!slot) return;
  mainUI->debug("reallyDrop(): %s\n", slot->getUserName().c_str());
  if (slot->getScore() >= Upload::kPartnerScore) return;
  pool_->removeSlot(slot);
}
