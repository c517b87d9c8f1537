/*
 * Runs the client's downloads from one locked list that holds a reference to each. doTask is the
 * heartbeat: it refreshes the connection gate first, so the sources ticked afterwards see a
 * current answer. Ticks, saves and the search by hash walk the list through anyOf, while events
 * that name a peer use anyOfPeers, which asks the source index who may be concerned. Starting and
 * resuming both refuse a hash already listed and add a download only once it is set up. Ending a
 * download and shutting down go through unlist or unlistFirst, which hand the list's reference to
 * the caller to release last.
 */
#include "download/DLPool.h"

#include <algorithm>
#include <iterator>

#include "core/meta/FileMeta.h"
#include "core/meta/MetaTag.h"
#include "core/meta/UserMeta.h"
#include "core/net/MessageQ.h"
#include "core/settings/CoreOptions.h"
#include "core/report/UIGateway.h"
#include "core/settings/XMLStringTable.h"
#include "download/CompPartialFile.h"
#include "download/Download.h"
#include "download/DownloadState.h"
#include "download/FileNameRule.h"
#include "download/PartnerHooks.h"
#include "download/SharedFiles.h"
#include "download/SourceList.h"
#include "download/SourcePeers.h"
#include "download/TransferSettings.h"
#include "download/UploadHooks.h"
#include "download/PartialFile.h"
#include "i4min/file/file_system.h"
#include "i4min/string/format.h"

namespace {

// Stands behind peers_ until setPeers binds the transfer side, and again when setPeers is given
// null, so peers() has an object to refer to.
NoSourcePeers noPeers;

constexpr uint8_t kSingleFileMarker = 0xE0;
constexpr uint8_t kSplitMarker = 0xE1;
constexpr int kStringAlreadyDownloading = 15;
constexpr int kStringDownloading = 16;
constexpr int kStringAlreadyHave = 17;
constexpr int kStringCouldntLoadParts = 42;

}  // namespace

DLPool dlPool;

DLPool::DLPool() : freeSpace(i4_disk_free_space), peers_(&noPeers) {}

DLPool::~DLPool() {
  while (auto* download = static_cast<Download*>(downloadList.removeAt(0))) download->release();
}

Download* DLPool::findByHash(const UniqueID& hash) {
  if (hash.isZero()) return nullptr;
  Download* found = nullptr;
  anyOf([&](Download* download) {
    if (!(download->fileHash == hash)) return false;
    found = download;
    // The reference is taken while anyOf still holds the pool lock; after the walk it could come
    // too late, with the download already unlisted and released.
    found->addRef();
    return true;
  });
  return found;
}

void DLPool::resumeDownloads(const char* tempDir) {
  DirectoryListing listing;
  if (!i4_get_directory(tempDir, listing))
    mainUI->report("%s: %s", xmlStringTable.get(kStringCouldntLoadParts), tempDir);
  else
    resumeAll(tempDir, listing);
  messageQ.post(IMSG_SELECTACTIVE, uintptr_t{1});
}

void DLPool::resumeAll(const char* tempDir, const DirectoryListing& listing) {
  for (const i4_str& name : listing.files) resumeStateFile(tempDir, name, true);
  // Split downloads, each in a directory of its own (those just moved too).
  DirectoryListing again;
  if (!i4_get_directory(tempDir, again)) return;
  for (const i4_str& dir : again.dirs) {
    if (dir == "." || dir == "..") continue;
    i4_str path;
    i4_sprintf(path, "%s%c%s", tempDir, '/', dir.c_str());
    DirectoryListing inside;
    if (!i4_get_directory(path, inside)) continue;
    for (const i4_str& name : inside.files) resumeStateFile(path.c_str(), name, false);
    // A download's directory that a stop left empty (made before its first
    // save, or finished up to its removal) belongs to no download.
    if (inside.files.empty() && std::all_of(inside.dirs.begin(), inside.dirs.end(),
                                            [](const i4_str& d) { return d == "." || d == ".."; }))
      i4_rmdir(path);
  }
}

// Names without the extension "met" are skipped. At the top level the file is read as a
// single-file state first and, when that is unusable, as a split one to be moved. In a
// subdirectory just the split marker counts, and the name must begin with a positive number.
void DLPool::resumeStateFile(const char* dir, const i4_str& name, bool topLevel) {
  i4_str ignored, base, extension;
  i4_split_path(name.c_str(), ignored, base, extension);
  if (extension != "met") return;
  i4_str path;
  i4_sprintf(path, "%s%c%s", dir, '/', name.c_str());
  FileMeta record;
  if (topLevel) {
    StateFileRead read = PartialFile::readStateFile(path.c_str(), kSingleFileMarker, record);
    if (read != StateFileRead::Unusable) {
      if (base.c_str() && *base.c_str()) record.setById(TAG_TEMPFILENAME, base.c_str());
      resumeDownload(&record, 0, read == StateFileRead::Whole);
      return;
    }
    // A split download an older layout left here: moved into a directory of
    // its own, where the pass over the directories finds it.
    if (PartialFile::readStateFile(path.c_str(), kSplitMarker, record) == StateFileRead::Whole &&
        !CompPartialFile::moveOldLayout(dir, base.c_str(), record))
      mainUI->reportError("ERROR: %s could not be moved into a directory of its own\n", path.c_str());
    return;
  }
  int32_t number = PartialFile::leadingNumber(base.c_str());
  if (number <= 0) return;
  StateFileRead read = PartialFile::readStateFile(path.c_str(), kSplitMarker, record);
  if (read != StateFileRead::Unusable) resumeDownload(&record, number, read == StateFileRead::Whole);
}

void DLPool::resumeDownload(FileMeta* record, int32_t number, bool recordWhole) {
  if (Download* listed = findByHash(record->fileHash)) {
    listed->release();
    mainUI->report("%s %s.", xmlStringTable.get(kStringAlreadyDownloading), record->name());
    return;
  }
  auto* download = new Download(this);
  // This reference becomes the list's. The download is listed only after load returns, so no walk
  // meets it half loaded.
  download->addRef();
  download->load(record, number, recordWhole);
  mainUI->log("Start Old Download: %s", record->name());
  downloadList.add(download);
}


// ---------------------------------------------------------------- the tick

bool DLPool::doTask(int32_t elapsedMs) {
  // A negative elapsed time counts as 0: converted to an unsigned type it would become a huge jump
  // of the quiet time and the clock.
  connectQuietTime_ += uint32_t(std::max(elapsedMs, 0));
  clockMs_ += uint64_t(std::max(elapsedMs, 0));
  forgetOldAsks();
  checkBandwidth();
  startWaiting();
  if (diskTimer_ > 0) diskTimer_ -= elapsedMs;
  if (diskTimer_ < 1) checkDiskSpace();
  double total = 0.0;
  // The gate opens before the idle pause would end: what waits for it (a
  // queued download, a source to ask) goes on time.
  bool busy = connectQuietTime_ < kQuietMs && kQuietMs - connectQuietTime_ <= uint32_t(TaskThread::kIdleSleepMs);
  forEach([&](Download* download) {
    total += download->tick(elapsedMs);
    busy = download->busy() || busy;
  });
  coreOptions.currentDownSpeed = total;
  if (total > coreOptions.maxDownSpeed) coreOptions.maxDownSpeed = total;
  if (saveTimer_ > 0) {
    saveTimer_ -= elapsedMs;
    if (saveTimer_ > 0) return busy;
  }
  saveAll();
  return busy;
}

void DLPool::checkBandwidth() {
  double limit = coreOptions.downloadLimit();
  if (limit == 0.0) limit = std::max(coreOptions.lineDown, coreOptions.maxDownSpeed);
  double margin = limit - coreOptions.currentDownSpeed;
  double tenth = std::max(limit / 10.0, 0.5);
  // Room is short only with two or more transfers and less than a tenth of the limit left, the
  // tenth being at least 0.5. With limit 100, speed 95 and three transfers, the margin 5 is below
  // 10, so there is no room; with a single transfer there is room at any speed.
  bandwidthLeft_ = !(transferringCount > 1 && margin < tenth);
  connectAllowed_ = bandwidthLeft_ && connectQuietTime_ >= kQuietMs;
}

void DLPool::saveAll() {
  coreOptions.setUploadLimit(coreOptions.uploadLimit());
  mainUI->debug("Saving downloads.\n");
  saveTimer_ = kSaveMs;
  forEach([](Download* download) { download->save(); });
}

void DLPool::checkDiskSpace() {
  uint64_t free = std::min(freeSpace(TransferSettings::tempDir().c_str()), freeSpace(TransferSettings::incomingDir().c_str()));
  const uint64_t needed = TransferSettings::resHD() + (writeFailed_ ? kRoomAfterFailedWrite : 0);
  bool room = free > needed;
  // Cleared before the timer is chosen, so the check that finds enough room also returns to the
  // 60000 ms pace, and the next one asks for resHD alone.
  if (room) writeFailed_ = false;
  diskTimer_ = writeFailed_ ? kFailedDiskCheckMs : kDiskCheckMs;
  forEach([room](Download* download) {
    if (room)
      download->diskAvailable();
    else
      download->diskFull();
  });
}

void DLPool::writeFailed() {
  // Further failures post nothing until a check has found room. The check is posted, not called,
  // because it takes the pool lock, which a caller holding a download's lock must not do.
  if (writeFailed_) return;
  writeFailed_ = true;
  messageQ.post(IMSG_CHECKDISKSPACE, uintptr_t{0});
}

void DLPool::connectionStarted() {
  connectQuietTime_ = 0;
  // Shut at once, not at the next checkBandwidth: other sources ticked in this same pass would
  // otherwise still find the gate open.
  connectAllowed_ = false;
}

bool DLPool::takeAskTurn(Peer* peer) {
  // try_emplace stores the time only for a serial not yet kept. An ask at clock 1000 is granted,
  // one at 1200 is refused and leaves the 1000 standing, and one at 1250 is granted and moves it
  // on. The clock moves only in doTask, so a second ask in the same pass is refused.
  auto [entry, fresh] = askedAt_.try_emplace(peers().serialOf(peer), clockMs_);
  if (fresh) return true;
  if (clockMs_ - entry->second < kAskPaceMs) return false;
  entry->second = clockMs_;
  return true;
}

void DLPool::forgetOldAsks() {
  for (auto entry = askedAt_.begin(); entry != askedAt_.end();)
    entry = clockMs_ - entry->second >= kAskPaceMs ? askedAt_.erase(entry) : std::next(entry);
}

// ---------------------------------------------------------------- starting and ending

void DLPool::startDownload(FileMeta* record) {
  if (Download* listed = findByHash(record->fileHash)) {
    listed->release();
    mainUI->report("%s %s.", xmlStringTable.get(kStringAlreadyDownloading), record->name());
    return;
  }
  if (!record->fileHash.isZero() && SharedFiles::current().sharedFiles().findByHash(record->fileHash)) {
    mainUI->report("%s %s.", xmlStringTable.get(kStringAlreadyHave), record->name());
    return;
  }
  if (mayBeFinishedHere(*record)) {
    // A copy, since the record is the caller's. startWaiting sends it through startDownload again,
    // where a file that is shared by then is refused as already there.
    waitingStarts_.push_back(std::make_unique<FileMeta>(*record));
    return;
  }
  mainUI->report("%s: %s", xmlStringTable.get(kStringDownloading), record->name());
  mainUI->log("Start Download: %s", record->name());
  auto* download = new Download(this);
  download->addRef();
  if (download->newFile(record)) {
    downloadList.add(download);
    if (downloadList.size() == 1) PartnerHooks::current().setHighest(download, false);
  } else {
    download->release();
  }
  checkDiskSpace();
}

bool DLPool::mayBeFinishedHere(FileMeta& record) {
  if (!SharedFiles::current().stillSharing()) return false;
  DirectoryListing listing;
  if (!i4_get_directory(TransferSettings::incomingDir(), listing, true)) return false;
  const std::string component = safeComponent(record.name(), record.fileHash).c_str();
  for (size_t i = 0; i < listing.files.size() && i < listing.file_status.size(); ++i) {
    const std::string name = listing.files[i].c_str() ? listing.files[i].c_str() : "";
    // With the component "song.mp3", the names "song.mp3" and "2_song.mp3" match, while
    // "mysong.mp3" does not: an underscore has to stand before the ending. What comes before the
    // underscore is not checked, so the size below has to agree too.
    bool named = name == component || (name.size() > component.size() &&
                                       name.compare(name.size() - component.size() - 1, std::string::npos,
                                                    "_" + component) == 0);
    if (named && listing.file_status[i].size == record.fileSize()) return true;
  }
  return false;
}

void DLPool::startWaiting() {
  if (waitingStarts_.empty() || SharedFiles::current().stillSharing()) return;
  std::vector<std::unique_ptr<FileMeta>> waiting;
  // Emptied before the loop, because startDownload may append to waitingStarts_ again, which would
  // invalidate the iterators of a loop over it.
  waiting.swap(waitingStarts_);
  for (auto& record : waiting) startDownload(record.get());
}

void DLPool::endDownload(Download* download) {
  // The message names the download without holding it: only a listed one
  // is known to be alive.
  if (!download || !unlist(download)) return;
  mainUI->log("End Download: %s", download->getName() ? download->getName() : "");
  UploadHooks::current().stopUploadsOf(download->fileHash, false);
  // A download can end in a state that kept the horde role (queued,
  // hashing): the role goes before the download does.
  PartnerHooks::current().downloadRemoved(download);
  if (downloadRemoved) downloadRemoved(download);
  // unlist handed the list's reference over. This release may destroy the download, so everything
  // that still uses the pointer has to come before it.
  download->release();
  messageQ.post(IMSG_CHECKDISKSPACE, uintptr_t{0});
}

void DLPool::reshareParts() {
  forEach([](Download* download) {
    if (PartialFile* file = download->partialFile()) file->reshare();
  });
}

void DLPool::stopAll() {
  stopping_ = true;
  while (Download* download = unlistFirst()) {
    PartnerHooks::current().downloadRemoved(download);
    download->release();
  }
}

bool DLPool::unlist(Download* download) {
  downloadList.lock();
  bool listed = downloadList.LL::remove(download);
  // Both steps share one hold of the lock: a peer deleted in between would no longer reach this
  // download, whose sources would still name it.
  if (listed) download->dropSources();
  downloadList.unlock();
  return listed;
}

Download* DLPool::unlistFirst() {
  downloadList.lock();
  auto* download = static_cast<Download*>(downloadList.LL::removeAt(0));
  if (download) {
    download->shutdown();
    download->dropSources();
  }
  downloadList.unlock();
  return download;
}

// ---------------------------------------------------------------- sources and peers

FileSourceInterface* DLPool::addSourceTo(const UniqueID& hash, UserMeta* user, Peer* peer) {
  Download* download = findByHash(hash);
  if (!download) return nullptr;
  // A null user gives no source. The pointer can outlive the release below because the list still
  // holds the download, so use it only while the download stays listed.
  FileSourceInterface* source = user ? download->addSource(user, peer) : nullptr;
  download->release();
  return source;
}

void DLPool::addSourceLink(const UniqueID& hash, const char* link) {
  Download* download = findByHash(hash);
  if (!download) return;
  download->addSourceLink(link);
  download->release();
}

void DLPool::newPeer(Peer* peer) {
  // Answering false lets the walk go on to every candidate; openSlot and slotClosed pass on the
  // download's own answer, so theirs ends at the first taker.
  anyOfPeers(peer, [peer](Download* download) {
    download->newPeer(peer);
    return false;
  });
}

void DLPool::peerDeleted(Peer* peer) {
  anyOfPeers(peer, [peer](Download* download) {
    download->peerGone(peer);
    return false;
  });
}

void DLPool::connectFailed(uint32_t ip, uint16_t port) {
  forEach([=](Download* download) { download->connectFailed(ip, port); });
}

void DLPool::connectRefused(uint32_t ip, uint16_t port) {
  forEach([=](Download* download) { download->connectRejected(ip, port); });
}

bool DLPool::openSlot(Peer* peer) {
  if (!peer || !peers().findPeerBySerial(peers().serialOf(peer))) return false;
  bool taken = anyOfPeers(peer, [peer](Download* download) { return download->openSlot(peer); });
  // Sent before the release, because the use given back there may be the last one that keeps the
  // peer.
  if (!taken) peers().sendCancelTransfer(peer);
  peers().release(peer);
  return taken;
}

void DLPool::openSlotBySerial(uint64_t serial) {
  if (Peer* peer = peers().findPeerBySerial(serial)) openSlot(peer);
}

void DLPool::postOpenSlot(Peer* peer) { messageQ.post(IMSG_OPENSLOT, uintptr_t(peers().serialOf(peer))); }

void DLPool::setPeers(SourcePeers* peers) { peers_ = peers ? peers : &noPeers; }

void DLPool::slotClosed(Peer* peer) {
  anyOfPeers(peer, [peer](Download* download) { return download->slotClosed(peer); });
}

void DLPool::placeInQueue(Peer* peer, uint32_t rank) {
  sourceList.setRank(peers().userOf(peer), rank);
  anyOfPeers(peer, [=](Download* download) {
    download->placeInQueue(peer, rank);
    return false;
  });
}

// ---------------------------------------------------------------- priorities

bool DLPool::compare(void* a, void* b) {
  // A null a never comes first, and equal priorities answer false both ways, as a sort needs: 3
  // before 2 is true, 2 before 2 is false.
  return a && (!b || static_cast<Download*>(a)->priority > static_cast<Download*>(b)->priority);
}

void DLPool::setPriority(Download* download, int32_t priority) {
  if (!download || priority < 0 || priority > 3) return;
  const int32_t before = download->priority;
  if (priority == 3) {
    download->makeHighest();
  } else if (download->priority == 3) {
    // The role goes first: choosing the next horde download would otherwise
    // give this one its saved priority back over the one just chosen.
    clearHighest(download);
    download->priority = priority;
    messageQ.post(IMSG_SELECTACTIVE, uintptr_t{0});
  } else {
    download->priority = priority;
  }
  downloadList.sort(this);
  // makeHighest may refuse, so the outcome is compared, not the request: a download still at 2
  // after asking for 3 writes nothing here.
  if (download->priority != before) download->keepUserChange();
}

void DLPool::selectHighest(bool lowerOthers) {
  if (!TransferSettings::hordeEnabled() || stopping_) return;
  Download* current = PartnerHooks::current().getHighest();
  if (current && current->priority == 3) return;
  downloadList.sort(this);
  Download* chosen = nullptr;
  // The list was just sorted, so the highest priority is asked first. chosen is set only when
  // makeHighest answers true, which also ends the walk; with priorities 2, 1, 1 and a refusal from
  // the first, the second is asked.
  anyOf([&chosen](Download* download) { return download->makeHighest() && (chosen = download); });
  if (lowerOthers)
    forEach([chosen](Download* download) {
      if (download != chosen && download->priority == 3) download->priority = 2;
    });
  // When no download accepts, a current holder whose priority is no longer 3 loses the role too,
  // and nobody has it for now.
  if (chosen)
    PartnerHooks::current().setHighest(chosen, true);
  else if (current)
    clearHighest(current);
}

void DLPool::clearHighest(Download* download) {
  PartnerHooks& horde = PartnerHooks::current();
  if (!download || horde.getHighest() != download) return;
  // Its trial source may be told to stop: that runs under the lock.
  Download::Hold hold(download);
  horde.setHighest(nullptr, true);
}

// ---------------------------------------------------------------- walking

void DLPool::forEach(const std::function<void(Download*)>& visit) {
  anyOf([&visit](Download* download) {
    visit(download);
    return false;
  });
}

bool DLPool::anyOf(const std::function<bool(Download*)>& pick) {
  downloadList.lock();
  struct Unlock {
    LLsafe& list;
    // Runs on each way out, the early return and a throwing pick included, so the pool is not left
    // locked.
    ~Unlock() { list.unlock(); }
  } unlock{downloadList};
  LLIterator walk(&downloadList);
  while (auto* download = static_cast<Download*>(walk.next()))
    if (pick(download)) return true;
  return false;
}

SourceIndex::PeerNames DLPool::namesOf(Peer* peer) {
  SourceIndex::PeerNames names{peer, peer ? peers().userOf(peer) : nullptr};
  if (peer) peers().dialedAddress(peer, names.dialedIp, names.dialedPort);
  return names;
}

bool DLPool::anyOfPeers(Peer* peer, const std::function<bool(Download*)>& pick) {
  if (!peer) return false;
  // Under the pool lock the listed downloads stay alive; the index names
  // the candidates, the list gives their order.
  downloadList.lock();
  struct Unlock {
    LLsafe& list;
    ~Unlock() { list.unlock(); }
  } unlock{downloadList};
  std::vector<Download*> candidates = sourceIndex_.downloadsOf(namesOf(peer));
  if (candidates.empty()) return false;
  LLIterator walk(&downloadList);
  // binary_search needs the candidates in ascending pointer order, so downloadsOf has to return
  // them sorted. The list decides who comes first: with candidates A and C and the list C, B, A,
  // first C is asked, B is skipped, and A is asked if C answered false.
  while (auto* download = static_cast<Download*>(walk.next()))
    if (std::binary_search(candidates.begin(), candidates.end(), download) && pick(download)) return true;
  return false;
}

void DLPool::dump() {
  mainUI->report("\nDLPool:");
  int32_t index = 0;
  forEach([&index](Download* download) {
    mainUI->report("%d) %s %d", index++, download->getName() ? download->getName() : "", download->priority.load());
  });
}
