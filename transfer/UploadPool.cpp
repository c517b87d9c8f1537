/*
 * Owns the list of upload slots, ticks it from a periodic task, and hands peer events and range
 * requests to the slot concerned. A request for parts is offered to the present slots, then, for a
 * partner, to a slot taken on its behalf, and otherwise goes to the queue, after which the slots
 * are ticked and asked again. The list holds one reference on each slot, and loops whose calls may
 * change its order or content walk a copy. Rank notices have a lock of their own: they are
 * collected at any moment and sent by the next task run. The second half binds the UploadPeers
 * interface to the program's global objects.
 */
#include "transfer/UploadPool.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "core/net/SocketPool.h"
#include "core/report/UIGateway.h"
#include "core/settings/CoreOptions.h"
#include "download/DLPool.h"
#include "download/Download.h"
#include "download/SharedFiles.h"
#include "i4min/file/file.h"
#include "transfer/ClientPool.h"
#include "transfer/HashThread.h"
#include "transfer/PartnerManager.h"
#include "transfer/Peer.h"
#include "transfer/TransferGateway.h"
#include "transfer/Upload.h"

UploadPool uploadPool;

namespace {

constexpr const char* kNoDescriptorLine = "No descriptor left to open a shared file for upload: %s";

}  // namespace

// A pool given no peers builds and owns the program's binding; one passed in is only borrowed and
// has to outlive the pool. The slots are added last because each is built with a pointer to this
// pool, whose peers_ must be set by then.
UploadPool::UploadPool(UploadPeers* peers) : peers_(peers), tuner_(this), queue_(this) {
  if (!peers_) {
    ownPeers_ = std::make_unique<ProgramUploadPeers>();
    peers_ = ownPeers_.get();
  }
  for (int i = 0; i < kStartSlots; i++) addSlot();
}

UploadPool::~UploadPool() {
  // Slots left at exit close quietly: the queue they would go back to goes too.
  std::vector<UploadSlot*> slots;
  // The swap empties the member before the first release, so code reached from there finds no
  // slots to walk. After shutdown the list is already empty and nothing is released twice.
  slots.swap(slots_);
  for (UploadSlot* slot : slots) slot->release();
}

UploadSlot* UploadPool::addSlot() {
  auto* slot = new UploadSlot(this);
  // This is the list's own reference; removeSlot, shutdown or the destructor gives it back.
  slot->addRef();
  slots_.push_back(slot);
  if (slotChanged) slotChanged(slot);
  return slot;
}

// A slot that is not in the list is ignored, so removing one twice does not release it twice. The
// callback runs after the erase but before the release: it sees the shortened list and still gets
// a live pointer.
void UploadPool::removeSlot(UploadSlot* slot) {
  auto it = std::find(slots_.begin(), slots_.end(), slot);
  if (it == slots_.end()) return;
  slots_.erase(it);
  if (slotRemoved) slotRemoved(slot);
  slot->release();
}

bool UploadPool::doTask(int32_t elapsedMs) {
  double total = 0;
  // A tick may change the list (a tuner drop); walk a copy.
  std::vector<UploadSlot*> slots = slots_;
  bool serving = false;
  for (UploadSlot* slot : slots) {
    slot->tick(elapsedMs);
    total += slot->getRate();
  }
  // This reads the list itself, not the copy, because the ticks may have added or removed slots.
  // The result tells the caller whether there is still an upload, a request or a held peer.
  for (UploadSlot* slot : slots_) serving = serving || slot->upload() || slot->hasRequest() || slot->heldPeer();
  std::vector<RankNotice> notices;
  {
    std::lock_guard<std::mutex> hold(noticeLock_);
    // Taking the whole batch by swap lets the sends below run without the lock. It is not
    // recursive, so a send that led back to addRankNotice or removeRankNotice would otherwise
    // block for ever.
    notices.swap(notices_);
  }
  for (const RankNotice& notice : notices) peers_->sendQueueRank(notice.peer, notice.rank);
  coreOptions.currentUpSpeed = total;
  if (total > coreOptions.maxUpSpeed) coreOptions.maxUpSpeed = total;
  tuner_.tick(elapsedMs);
  saveTimer_ += elapsedMs;
  // The surplus is dropped when the timer restarts, so saves lie slightly more than kSaveMs apart.
  // An empty path turns saving off while the timer runs on.
  if (saveTimer_ > kSaveMs) {
    saveTimer_ = 0;
    if (queuePath_.length() > 0) queue_.save(queuePath_.c_str());
  }
  return serving;
}

void UploadPool::newPeer(Peer* peer) {
  for (UploadSlot* slot : slots_)
    if (slot->newPeer(peer)) return;
}

void UploadPool::peerDeleted(Peer* peer) {
  // The slots first: a slot knows its upload by the peer, which the uploads
  // forget next (those ended but still queued on it included).
  for (UploadSlot* slot : slots_)
    if (slot->peerGone(peer)) break;
  Upload::forgetPeer(peer);
  removeRankNotice(peer, true);
}

void UploadPool::onEndTransfer(Peer* peer) {
  // As if the peer had gone, but it stays: the uses taken on it go back.
  for (UploadSlot* slot : slots_)
    if (slot->peerGone(peer, false)) break;
  removeRankNotice(peer, true);
}

void UploadPool::connectFailed(uint32_t ip, uint16_t port) {
  for (UploadSlot* slot : slots_)
    if (slot->cancelRequest(ip, port)) return;
}

// True means the request was passed to the queue, not that a slot is free; false means the peer
// has already been told the file is not here. A file that was hashed once but is no longer shared
// still passes, since either list is enough.
bool UploadPool::onStartUploadRequest(Peer* peer, const UniqueID& fileHash) {
  SharedFileInfo info;
  if (!peers_->sharedFile(fileHash, info) && !peers_->knownFile(fileHash)) {
    peers_->sendFileNotFound(peer, fileHash);
    return false;
  }
  peers_->addSourceTo(fileHash, peer);
  queue_.add(peer, fileHash);
  return true;
}

void UploadPool::onRequestParts(Peer* peer, const UniqueID& fileHash, const uint32_t starts[3],
                                const uint32_t ends[3]) {
  bool partnerSlot = false;
  for (UploadSlot* slot : slots_) {
    // The comparison is strict: a slot at exactly 30000 does not set the flag, one at 30001 does.
    // With the flag set, a partner no slot accepted takes the ordinary way through the queue.
    if (slot->getScore() > Upload::kPartnerScore) partnerSlot = true;
    if (slot->startUpload(fileHash, starts, ends, peer)) {
      raiseForPartner(slot, peer);
      return;
    }
  }
  if (!partnerSlot && peers_->isPartnerPeer(peer)) {
    UploadSlot* slot = takeSlotForPartner(peer);
    if (slot) slot->setScore(Upload::kPartnerScore);
    if (!slot || !slot->startUpload(fileHash, starts, ends, peer))
      mainUI->report("Partner didn't get slot: %s", peer->getUserName());
    return;
  }
  if (!onStartUploadRequest(peer, fileHash)) return;  // told the file is not here
  std::vector<UploadSlot*> slots = slots_;
  for (UploadSlot* slot : slots) {
    // A tick of 0 ms runs the slot's step now without advancing its time, so the request just
    // queued need not wait for the next task run. startUpload is tried right after each tick, and
    // the peer is told the slot is closed only when every slot has declined.
    slot->tick(0);
    if (slot->startUpload(fileHash, starts, ends, peer)) return;
  }
  peers_->sendSlotClosed(peer);
}

// An upload keeps the score it first computed until its downloader moves to
// another part; one that began before its peer became a partner would score
// as a stranger's, and the slot tuner may drop it, which ends the
// partnership at the other side.
void UploadPool::raiseForPartner(UploadSlot* slot, Peer* peer) {
  Upload* upload = slot->upload();
  if (slot->getScore() >= Upload::kPartnerScore || !upload || upload->peer() != peer) return;
  // The slot must get the new score too, because sorting and the choice of a slot for a partner
  // read the slot's getScore.
  if (peers_->isPartnerPeer(peer)) slot->setScore(upload->rescore());
}

void UploadPool::notifyCrumbDone(const UniqueID& fileHash, uint32_t crumb) {
  for (UploadSlot* slot : slots_) {
    UniqueID hash;
    if (slot->getFileHash(hash)) {
      if (hash == fileHash && slot->upload()->peer())
        peers_->sendCrumbDone(slot->upload()->peer(), fileHash, crumb);
      // A slot with a file is finished here even when the file is another one; only slots without
      // a file go on to the partner lookup below.
      continue;
    }
    UserMeta user;
    // With no upload there is no peer pointer to use, so the partner is found through its user
    // record. findPeer gives null when it has no listed connection, and then nothing is sent.
    if (slot->getScore() >= Upload::kPartnerScore && slot->getUserMeta(user))
      if (Peer* peer = peers_->findPeer(&user)) peers_->sendCrumbDone(peer, fileHash, crumb);
  }
}

void UploadPool::stopUploadsOf(const UniqueID& fileHash, bool hold) {
  // A released upload may end at once, which sorts the list: walk a copy.
  std::vector<UploadSlot*> slots = slots_;
  for (UploadSlot* slot : slots) {
    UniqueID hash;
    if (slot->getFileHash(hash) && hash == fileHash) {
      if (hold) slot->pauseUpload();
      else slot->resumeUpload();
    }
  }
}

// Only changes of state act: the calls true, true, false give one report and one retryLog, however
// many files failed in between.
void UploadPool::descriptorsLacking(bool lacking, const char* path) {
  if (lacking && !lackingDescriptors_) {
    // The log file wants a descriptor of its own, so the console (which
    // needs none) shows the line now; the log keeps it until it opens.
    peerReports.logKind(kNoDescriptorLine, kNoDescriptorLine, path);
    peerLog.logKind(kNoDescriptorLine, kNoDescriptorLine, path);
  }
  if (!lacking && lackingDescriptors_) mainUI->retryLog();
  lackingDescriptors_ = lacking;
}

// The notice keeps a bare pointer and takes no reference, so peerDeleted must remove a peer's
// notices before the peer goes. Several notices for one peer are kept and sent in the order they
// were added.
void UploadPool::addRankNotice(Peer* peer, uint32_t rank) {
  std::lock_guard<std::mutex> hold(noticeLock_);
  notices_.push_back({peer, rank});
}

// Without all, only the oldest notice of the peer goes. From A1, B2, A3, removing A leaves B2, A3;
// with all it leaves B2.
void UploadPool::removeRankNotice(Peer* peer, bool all) {
  std::lock_guard<std::mutex> hold(noticeLock_);
  for (auto it = notices_.begin(); it != notices_.end();) {
    if (it->peer != peer) {
      ++it;
      continue;
    }
    it = notices_.erase(it);
    if (!all) return;
  }
}

std::vector<RankNotice> UploadPool::rankNotices() {
  std::lock_guard<std::mutex> hold(noticeLock_);
  return notices_;
}

UploadSlot* UploadPool::findSlotForUser(const UserMeta* user) {
  for (UploadSlot* slot : slots_)
    if (slot->isUser(user)) return slot;
  return nullptr;
}

UploadSlot* UploadPool::takeSlotForPartner(Peer* peer) {
  if (!peer) return nullptr;
  // A slot that already belongs to this user is reused, whatever its score, so a partner does not
  // occupy a second one.
  if (UploadSlot* slot = findSlotForUser(&peer->user)) {
    slot->setRequest(nullptr);
    return slot;
  }
  // A slot serving a partner is never taken from it: partners evicting each
  // other would end each other's partnership. When every slot serves one,
  // the partner gets a slot of its own.
  UploadSlot* lowest = nullptr;
  for (UploadSlot* slot : slots_)
    if (slot->getScore() < Upload::kPartnerScore && (!lowest || slot->getScore() < lowest->getScore())) lowest = slot;
  if (!lowest) lowest = addSlot();
  lowest->setRequest(&peer->user);
  return lowest;
}

// Lowest score first, and among equal scores the larger counter first; null sorts last. As
// score/counter, 5/2, 5/7, 3/1 become 3/1, 5/7, 5/2. Two nulls compare false both ways, which the
// sort's strict ordering requires.
bool UploadPool::compare(const UploadSlot* a, const UploadSlot* b) {
  if (!a) return false;
  if (!b) return true;
  UploadSlot* x = const_cast<UploadSlot*>(a);
  UploadSlot* y = const_cast<UploadSlot*>(b);
  if (x->getScore() != y->getScore()) return x->getScore() < y->getScore();
  return x->counter() > y->counter();
}

void UploadPool::sortSlots() { std::stable_sort(slots_.begin(), slots_.end(), compare); }

void UploadPool::shutdown() {
  // The queue is saved before the slots are released, so nothing their release does to it can
  // reach the saved file.
  if (queuePath_.length() > 0) queue_.save(queuePath_.c_str());
  std::vector<UploadSlot*> slots;
  slots.swap(slots_);
  for (UploadSlot* slot : slots) slot->release();
}

// ---------------------------------------------------------------- ProgramUploadPeers

int ProgramUploadPeers::connect(UserMeta* user, Peer** out) { return clientPool.connect(user, out, false); }
Peer* ProgramUploadPeers::findPeer(UserMeta* user) { return clientPool.findPeer(user); }
void ProgramUploadPeers::addRef(Peer* peer, const char* reason) { peer->addRef(reason); }
void ProgramUploadPeers::release(Peer* peer) { peer->release(); }
void ProgramUploadPeers::sendSlotOpen(Peer* peer) { peer->sendSlotOpen(); }
void ProgramUploadPeers::sendSlotClosed(Peer* peer) { peer->sendSlotClosed(); }
void ProgramUploadPeers::sendQueueRank(Peer* peer, uint32_t rank) { peer->sendQueueRank(rank); }
void ProgramUploadPeers::sendFileNotFound(Peer* peer, const UniqueID& hash) { peer->sendFileNotFound(hash); }
void ProgramUploadPeers::sendCrumbDone(Peer* peer, const UniqueID& hash, uint32_t crumb) {
  peer->sendCrumbDone(hash, crumb);
}

void ProgramUploadPeers::queueData(Peer* peer, Packet* packet) {
  peer->queuePacket(packet);
  peer->setIdleTime(1);
}

uint64_t ProgramUploadPeers::bytesTaken(Peer* peer) { return peer->bytesTaken(); }
bool ProgramUploadPeers::isPartnerPeer(Peer* peer) { return partnerManager.isPartnerPeer(peer); }
void ProgramUploadPeers::dropPartnerPeer(Peer* peer) { partnerManager.dropPeer(peer); }

double ProgramUploadPeers::sendRate() {
  // The pool is asked for at every call, so the function may be set at any time. When it is unset,
  // returns null or gives another kind of pool, the cast yields null and the rate is 0.
  auto* pool = dynamic_cast<STSocketPool*>(socketPool ? socketPool() : nullptr);
  return pool ? pool->sendRate() : 0.0;
}

namespace {

// The first record of the hash in files, to be used while files is held.
FileMeta* heldRecord(FileList& files, const UniqueID& hash) {
  for (LLIterator it(files.list()); it.hasMore();) {
    auto* record = static_cast<FileMeta*>(it.next());
    if (record->fileHash == hash) return record;
  }
  return nullptr;
}

}  // namespace

// The record may be used only while the list is locked, so the fields are taken out under the
// lock. When the hash is not found, out is left as it was.
bool ProgramUploadPeers::sharedFile(const UniqueID& hash, SharedFileInfo& out) {
  FileList& files = SharedFiles::current().sharedFiles();
  std::lock_guard<LLsafe> hold(*files.list());
  FileMeta* record = heldRecord(files, hash);
  if (!record) return false;
  out.name = record->name();
  out.path = record->path;
  out.priority = static_cast<int32_t>(record->getIntById(TAG_PRIORITY));
  return true;
}

bool ProgramUploadPeers::knownFile(const UniqueID& hash) {
  FileList& files = transferGateway.knownFiles();
  std::lock_guard<LLsafe> hold(*files.list());
  return heldRecord(files, hash) != nullptr;
}

bool ProgramUploadPeers::inSharedDirectory(const char* path) {
  std::vector<i4_str> directories;
  transferGateway.forEachDirectory(directories);
  size_t length = strlen(path);
  for (const i4_str& directory : directories) {
    size_t n = directory.length();
    while (n > 1 && directory.c_str()[n - 1] == '/') n--;
    // The match must end at a separator. For the directory /srv/a/, n becomes 6: /srv/a/x matches,
    // while /srv/ab/x has a b at index 6 and fails. The test n < length comes first and keeps that
    // index inside the path; it also means a directory does not lie in itself.
    if (n < length && strncmp(path, directory.c_str(), n) == 0 && path[n] == '/') return true;
  }
  return false;
}

bool ProgramUploadPeers::hashingDone() { return hashThread.passComplete(); }

i4_file* ProgramUploadPeers::openForUpload(const char* path, bool& noDescriptor) {
  // Cleared first because a failure that sets no errno would otherwise be judged by a value left
  // from an earlier call.
  errno = 0;
  i4_file* file = HashThread::openShareable(path);
  noDescriptor = !file && (errno == EMFILE || errno == ENFILE);
  return file;
}

Download* ProgramUploadPeers::findDownload(const UniqueID& hash) { return dlPool.findByHash(hash); }
void ProgramUploadPeers::releaseDownload(Download* download) { download->release(); }

void ProgramUploadPeers::addSourceTo(const UniqueID& hash, Peer* peer) {
  Download* download = dlPool.findByHash(hash);
  if (!download) return;
  // The lookup only tests that a download exists, so its reference goes back at once; the next
  // call works from the hash, not from this pointer.
  download->release();
  dlPool.addSourceTo(hash, &peer->user, peer);
}

void ProgramUploadPeers::addSent(const UniqueID& hash, uint32_t bytes) { transferGateway.addSent(hash, bytes); }

// The narrowing makes the clock wrap like a signed 32-bit one: 2147483647 is followed by
// -2147483648.
int64_t ProgramUploadPeers::nowSeconds() { return static_cast<int32_t>(std::time(nullptr)); }

uint64_t ProgramUploadPeers::uptimeMs() {
  // The count begins at the first call, not at process launch, so only differences between two
  // results carry meaning. The steady clock does not jump when the system time is set.
  static const auto start = std::chrono::steady_clock::now();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}
