/*
 * Carries a download from the queue through fetching to its end, and handles the pauses, disk
 * shortages and hashing on the way. Ticks start queued downloads and make a running one measure
 * its speed and ask its sources; arriving blocks go to the partial file, and the one that closes
 * the last gap leads to complete(). Each transition deletes the running state object, so methods
 * that still need the download afterwards copy its pointer to a local first. The horde role kept
 * by the partner hooks is given up when a download stops or finishes.
 */
#include "download/DownloadState.h"

#include <algorithm>

#include "core/meta/FileHash.h"
#include "core/net/MessageQ.h"
#include "core/net/NetworkGateway.h"
#include "core/report/UIGateway.h"
#include "core/settings/XMLStringTable.h"
#include "download/DLPool.h"
#include "download/Download.h"
#include "download/FileSource.h"
#include "download/PartialFile.h"
#include "download/PartnerHooks.h"
#include "i4min/file/file.h"

namespace {

constexpr int kStringCantCancelHash = 19;

// Asks the sources in list order until one answers true.
template <typename Ask>
bool firstTaker(LL* sources, Ask ask) {
  LLIterator walk(sources);
  // An ask can start work at its source, so the walk stops at the first yes and the sources behind
  // it stay unasked in this round.
  while (auto* source = static_cast<FileSourceInterface*>(walk.next()))
    if (ask(source)) return true;
  return false;
}

template <typename Tell>
void tellAll(LL* sources, Tell tell) {
  LLIterator walk(sources);
  while (auto* source = static_cast<FileSourceInterface*>(walk.next())) tell(source);
}

}  // namespace

// ---------------------------------------------------------------- base

uint32_t DownloadState::getPartSize() { return std::min<uint32_t>(download->getFileSize(), PART_SIZE); }

void DownloadState::cancel() {
  // Copied because setState deletes this object. The file is discarded and the end message posted
  // before that swap.
  Download* owner = download;
  if (PartialFile* file = owner->partialFile()) file->discard();
  messageQ.post(IMSG_ENDDOWNLOAD, owner);
  owner->setState(new DLS_Done(owner, DL_DONE));
}

bool DownloadState::makeHighest() {
  PartnerHooks::current().setHighest(download, false);
  return true;
}

// Checks the holder first, so that stopping one download does not take the role from another.
void DownloadState::dropHordeRole() {
  if (PartnerHooks::current().getHighest() == download) PartnerHooks::current().setHighest(nullptr, false);
}

void DownloadState::noSpeed() { download->speed = 0.0; }

// ---------------------------------------------------------------- queued

DLS_Queued::DLS_Queued(Download* download, bool roomSeen, int32_t retryWaitMs)
    : DownloadState(download, DL_QUEUED), roomSeen_(roomSeen), retryWaitMs_(retryWaitMs) {}

void DLS_Queued::tick(int32_t elapsedMs) {
  // A negative elapsed time counts as zero, so the wait can only shrink, and it stops at 0: a wait
  // of 5000 after a tick of 2000 is 3000.
  retryWaitMs_ = std::max(0, retryWaitMs_ - std::max(elapsedMs, 0));
  Download* owner = download;
  PartialFile* file = owner->partialFile();
  if (file && file->isEmpty()) {
    // Nothing to fetch: complete once a disk check has found room and a
    // failed completion's wait is over.
    if (roomSeen_ && retryWaitMs_ == 0) owner->complete();
    // Returns even while the room or the wait is still lacking, so a download without gaps never
    // moves on to downloading.
    return;
  }
  // Leaving the queue starts no connection: the line's room decides, not
  // the gate that paces connects, which the sources of the downloads
  // ahead would otherwise keep shut for as long as they have any to ask.
  if (owner->pool().bandwidthLeft()) owner->setState(new DLS_Downloading(owner));
}

void DLS_Queued::pause() { download->setState(new DLS_Paused(download)); }

void DLS_Queued::diskFull() { download->setState(new DLS_DiskFull(download)); }

// ---------------------------------------------------------------- downloading

DLS_Downloading::DLS_Downloading(Download* download)
    : DownloadState(download, DL_LOOKING),
      lastBytes_(download->partialFile() ? int64_t(download->partialFile()->bytesTransferred()) : 0) {}

// Runs when setState replaces this state, so the hooks are told whichever way the download leaves
// it.
DLS_Downloading::~DLS_Downloading() { PartnerHooks::current().downloadRemoved(download); }

void DLS_Downloading::tick(int32_t elapsedMs) {
  // The speed is sampled first because findMoreSources() decides by it.
  sampleSpeed(elapsedMs);
  findMoreSources();
  askForHashSet(elapsedMs);
}

void DLS_Downloading::sampleSpeed(int32_t elapsedMs) {
  speedTimer_ += elapsedMs;
  if (speedTimer_ <= kSampleMs) return;
  PartialFile* file = download->partialFile();
  int64_t now = file ? int64_t(file->bytesTransferred()) : 0;
  // Negative when bytes were taken back since the last sample; that counts as a sample of 0, not
  // as a negative speed.
  int64_t bytes = now - lastBytes_;
  // Bytes per millisecond over the time that really passed: 5000 bytes in 2500 ms give 2.0.
  double sample = bytes > 0 ? double(bytes) / double(speedTimer_) : 0.0;
  samples_[sampleIndex_] = sample;
  double sum = 0.0;
  for (double& slot : samples_) {
    // A slot at 0.0 counts as unfilled and takes the current sample. A first sample of 2.0
    // therefore fills all eight slots and the mean is 2.0 at once, not 0.25.
    if (slot == 0.0) slot = sample;
    sum += slot;
  }
  sampleIndex_ = (sampleIndex_ + 1) % 8;
  download->speed = sum / 8.0;
  speedTimer_ = 0;
  lastBytes_ = now;
}

// Peer sources are asked whether the gate is open or not: asks over
// connections that are there have their own pace, and one that would connect
// waits for the gate itself, letting the sources behind it be asked
// meanwhile. A link source connects whenever asked.
void DLS_Downloading::findMoreSources() {
  if (!download->progress.needsCrumbs()) return;
  // A small file that already arrives at 1.0 byte per millisecond or more looks for no further
  // sources.
  if (download->getFileSize() <= kSmallFile && download->speed >= 1.0) return;
  // Read once, so that every source in this round is judged by the same answer.
  const bool gateOpen = download->pool().connectAllowed();
  auto asked = [gateOpen](FileSourceInterface* s) { return (gateOpen || s->getUserMeta()) && s->ask(); };
  // One source that takes the ask ends the search for this tick. When mayAsk() is false the
  // sources are skipped, but the finder below can still be asked.
  if (download->mayAsk() && firstTaker(download->getSources(), asked)) return;
  if (download->sourceFinder_ && gateOpen)
    download->sourceFinder_->askForSources(download->fileHash, download->getSources()->size());
}

void DLS_Downloading::askForHashSet(int32_t elapsedMs) {
  PartialFile* file = download->partialFile();
  if (file && file->hashSetKnown() && file->withRecord([](FileMeta& record) { return record.hasCrumbs(); }) &&
      download->hashSetRequests == 0)
    return;
  // A refusal lifts the timer to the full wait, so the next source is asked in this same tick if
  // any time has passed: 60000 + 1000 is over the limit. Clearing the flag makes each refusal
  // count once.
  if (download->hashSetRefused_) {
    download->hashSetRefused_ = false;
    hashSetTimer_ = std::max(hashSetTimer_, kHashSetWaitMs);
  }
  hashSetTimer_ += elapsedMs;
  if (hashSetTimer_ <= kHashSetWaitMs) return;
  // Set for the case that no source takes the request: the next try then comes after a little over
  // 10000 ms. A taker resets the timer to 0, which gives it the full wait.
  hashSetTimer_ = 50000;
  if (firstTaker(download->getSources(), [](FileSourceInterface* s) { return s->requestHashSet(); })) {
    hashSetTimer_ = 0;
    download->hashSetRequests = 0;
  }
}

void DLS_Downloading::pause() {
  Download* owner = download;
  owner->setState(new DLS_Paused(owner));
  // This object is gone by now; the post uses nothing of it.
  messageQ.post(IMSG_CHECKDISKSPACE, uintptr_t{0});
}

void DLS_Downloading::diskFull() { download->setState(new DLS_DiskFull(download)); }

void DLS_Downloading::gotData(i4_ram_file_class* reader, Peer* peer) {
  // Both bounds are read first, which leaves the reader at the block's data for file->write().
  uint32_t start = reader->read_32();
  uint32_t end = reader->read_32();
  Download* owner = download;
  PartialFile* file = owner->partialFile();
  if (!file) return;
  owner->lastBlockStart = start;
  owner->lastBlockEnd = end;
  const bool gapsLeft = file->write(reader, start, end);
  // Tested before gapsLeft, so a failed write neither tells the sources that the block arrived nor
  // completes the download.
  if (file->writeFailing()) {
    // Not retired as answered: the bytes go back to the block choice, and
    // the disk check pauses the downloads until there is room.
    owner->progress.releaseBlock(start, end);
    owner->pool().writeFailed();
    return;
  }
  if (gapsLeft) {
    tellAll(owner->getSources(), [peer](FileSourceInterface* s) { s->gotBlock(peer); });
    return;
  }
  // No gap is left, so the role is given up before complete(), which comes last because it may
  // replace this state.
  if (PartnerHooks::current().getHighest() == owner) PartnerHooks::current().setHighest(nullptr, false);
  owner->complete();
}

bool DLS_Downloading::openSlot(Peer* peer) {
  // Only sources belonging to this peer are tried, and the first to accept settles it.
  for (FileSourceInterface* s : download->sourcesOf(peer))
    if (s->openSlot(peer)) return true;
  return false;
}

void DLS_Downloading::gotFileName(const char* name, Peer* peer) {
  for (FileSourceInterface* s : download->sourcesOf(peer)) s->gotFileName(name, peer);
}

void DLS_Downloading::connectRejected(uint32_t ip, uint16_t port) {
  // Only an address is known here, not a peer, so all sources hear of it.
  tellAll(download->getSources(), [=](FileSourceInterface* s) { s->connectRejected(ip, port); });
}

void DLS_Downloading::connectFailed(uint32_t ip, uint16_t port) {
  tellAll(download->getSources(), [=](FileSourceInterface* s) { s->connectFailed(ip, port); });
}

// ---------------------------------------------------------------- paused, disk full, done

DLS_Paused::DLS_Paused(Download* download) : DownloadState(download, DL_PAUSED) {
  noSpeed();
  dropHordeRole();
}

void DLS_Paused::resume() {
  Download* owner = download;
  tellAll(owner->getSources(), [](FileSourceInterface* s) { s->resume(); });
  // Queued without having seen room, so a download with no gaps waits for the disk check posted
  // next before it completes.
  owner->setState(new DLS_Queued(owner));
  messageQ.post(IMSG_CHECKDISKSPACE, uintptr_t{0});
}

DLS_DiskFull::DLS_DiskFull(Download* download) : DownloadState(download, DL_DISKFULL) {
  noSpeed();
  // Undone by diskAvailable(), which resumes the sources.
  tellAll(download->getSources(), [](FileSourceInterface* s) { s->pause(); });
  dropHordeRole();
}

void DLS_DiskFull::pause() { download->setState(new DLS_Paused(download)); }

void DLS_DiskFull::diskAvailable() {
  Download* owner = download;
  // Room was just found, so the queued state starts with roomSeen set and needs no further disk
  // check to complete a download without gaps.
  owner->setState(new DLS_Queued(owner, true));
  messageQ.post(IMSG_SELECTACTIVE, uintptr_t{0});
  tellAll(owner->getSources(), [](FileSourceInterface* s) { s->resume(); });
}

DLS_Done::DLS_Done(Download* download, int32_t code) : DownloadState(download, code) { noSpeed(); }

// ---------------------------------------------------------------- hashing, error

namespace {

// Leaves the state as it is, so hashing goes on; the callback, where one is set, tells its
// listener about the download again.
void refuseCancel(Download* download) {
  mainUI->report("%s", xmlStringTable.get(kStringCantCancelHash));
  if (download->pool().downloadChanged) download->pool().downloadChanged(download);
}

}  // namespace

DLS_Hashing::DLS_Hashing(Download* download) : DownloadState(download, DL_HASHING) { noSpeed(); }

void DLS_Hashing::cancel() { refuseCancel(download); }

void DLS_Hashing::hashingDone(bool complete) {
  Download* owner = download;
  if (complete) {
    owner->complete();
    return;
  }
  // Gaps remain, so the download queues for fetching like a resumed one and asks for a disk check.
  owner->setState(new DLS_Queued(owner));
  messageQ.post(IMSG_CHECKDISKSPACE, uintptr_t{0});
}

DLS_PausedHashing::DLS_PausedHashing(Download* download) : DownloadState(download, DL_HASHING) { noSpeed(); }

void DLS_PausedHashing::cancel() { refuseCancel(download); }

// A file found whole completes although the download was paused; otherwise it stays paused instead
// of joining the queue, and no disk check is posted.
void DLS_PausedHashing::hashingDone(bool complete) {
  Download* owner = download;
  if (complete)
    owner->complete();
  else
    owner->setState(new DLS_Paused(owner));
}

// cancel() stays that of the base, so a download that failed to load can still be discarded.
DLS_ErrorLoading::DLS_ErrorLoading(Download* download) : DownloadState(download, DL_ERROR_LOADING) {
  noSpeed();
  dropHordeRole();
}
