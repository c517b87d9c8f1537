/*
 * Runs one download from its first byte to the finished file. newFile or load makes the partial
 * file, and a loaded one is checked before hashingDone lets the current state object carry on.
 * Sources are kept in a list and in the pool's index; they draw ranges from the crumb bookkeeping
 * and give their bytes to writeData, which calls complete once no gap is left. A thread then
 * finishes the file and sets either a final state or a queued one with its old sources back. One
 * lock guards this, and verdicts on crumbs gather under a small mutex of their own until that lock
 * is next taken.
 */
#include "download/Download.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/meta/FileMeta.h"
#include "core/meta/MetaTag.h"
#include "core/meta/UserMeta.h"
#include "core/net/MessageQ.h"
#include "core/net/NetworkGateway.h"
#include "core/report/UIGateway.h"
#include "core/settings/CoreOptions.h"
#include "core/settings/XMLStringTable.h"
#include "core/util/BoolArray.h"
#include "download/CompPartialFile.h"
#include "download/DLPool.h"
#include "download/DownloadState.h"
#include "download/FileSource.h"
#include "download/FileSourceState.h"
#include "download/PartialFile.h"
#include "download/ProtocolManager.h"
#include "download/SourceIndex.h"
#include "download/SourcePeers.h"
#include "core/meta/FileHash.h"
#include "download/UploadHooks.h"
#include "i4min/error/error.h"
#include "i4min/file/file.h"
#include "overlay/LocationLink.h"

namespace {

constexpr int kStringCouldntCreateTempFile = 18;
constexpr const char* kDefaultPort = "4662";
constexpr int kSourceStatusTexts = 78;  // + a source state's code
constexpr int32_t kSourceOnQueue = 3;    // the source state waiting in a queue

// The keyed text, or its built-in wording.
i4_str keyed(const char* key, const char* builtIn) {
  i4_str text(builtIn);
  xmlStringTable.lookup(key, text);
  return text;
}

// Goes through the sources in list order until the iterator gives null. Loops that remove sources
// while walking, such as tickSources, keep their own iterator so that they can call removeCurrent.
template <typename Tell>
void tellAll(LL* sources, Tell tell) {
  LLIterator walk(sources);
  while (auto* source = static_cast<FileSourceInterface*>(walk.next())) tell(source);
}

// Asking may itself hand an event to the source, so the walk stops at the first one that says yes
// and the later ones hear nothing. Null means that none did.
template <typename Ask>
FileSourceInterface* firstTaker(LL* sources, Ask ask) {
  LLIterator walk(sources);
  while (auto* source = static_cast<FileSourceInterface*>(walk.next()))
    if (ask(source)) return source;
  return nullptr;
}

// The same for sources already picked out by the pool's index.
template <typename Ask>
FileSourceInterface* firstTaker(const std::vector<FileSourceInterface*>& sources, Ask ask) {
  for (FileSourceInterface* source : sources)
    if (ask(source)) return source;
  return nullptr;
}

// The local time in the 24-character asctime form.
std::string localTimeText() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32] = {};
  asctime_r(&local, text);
  // asctime_r puts a newline at index 24, as after "Thu Jan  1 00:00:00 1970"; the limit of 24
  // leaves it off.
  return std::string(text, strnlen(text, 24));
}

}  // namespace

// ---------------------------------------------------------------- completion thread

void CompleteFileThread::run() {
  Download* download = download_;
  // The file work runs before the lock is taken here, so that a long completion does not hold up
  // other users of the download.
  Download::Completion outcome = download->runCompletion();
  bool ended = outcome == Download::Completion::Complete || outcome == Download::Completion::Corrupted;
  {
    Download::Hold hold(download);
    if (ended) {
      download->setState(new DLS_Done(download, outcome == Download::Completion::Complete ? DL_COMPLETE : DL_CORRUPTED));
    } else {
      // Only TryAgain waits before the next attempt. Requeued passes 0, because its file has gaps
      // again and needs data first.
      download->setState(new DLS_Queued(
          download, false, outcome == Download::Completion::TryAgain ? Download::kCompletionRetryMs : 0));
      // Done under the same hold as the state change, so nobody who takes the lock finds the
      // queued state with the sources of the ended attempt.
      download->takeSourcesBack();
    }
  }
  // A file left whole but not completed is tried again once a disk check
  // finds room.
  messageQ.post(ended ? IMSG_ENDDOWNLOAD : IMSG_CHECKDISKSPACE, ended ? download : nullptr);
  stop();
}

std::function<void()> CompleteFileThread::afterStopped() {
  // Gives back the reference that complete() took. The pointer is copied into the function because
  // the release may be the last one, and this thread object is itself a member of the download.
  return [download = download_] { download->release(); };
}

// ---------------------------------------------------------------- making

Download::Download(DLPool* pool)
    : currentState_(nullptr),
      sourceFinder_(networkGateway ? networkGateway->createDownloadSources() : nullptr),
      completeThread_(this),
      pool_(pool ? pool : &dlPool) {
  // lock() waits on this semaphore, so the signal makes it free for its first holder.
  lock_.signal();
  // Made in the body, when the members are constructed, because the state is given the download
  // itself.
  currentState_ = new DLS_Queued(this);
}

// The state and the sources go first, while the partial file still exists. The file is released
// rather than deleted, since it is reference counted and others may still hold it.
Download::~Download() {
  delete currentState_;
  while (auto* source = static_cast<FileSourceInterface*>(sources_.removeAt(0))) delete source;
  if (partialFile_) partialFile_->release();
  delete sourceFinder_;
}

PartialFile* Download::makePartialFile(bool split) {
  PartialFile* file = split ? new CompPartialFile(this) : new PartialFile(this);
  // The download's own reference, given back in the destructor.
  file->addRef();
  return file;
}

bool Download::newFile(FileMeta* record) { return newFile(record, !coreOptions.partStyle); }

bool Download::newFile(FileMeta* record, bool split) {
  Hold hold(this);
  fileHash = record->fileHash;
  const std::string name = record->name();
  // "." and ".." name directories, so the record is renamed before a file is created from it. Both
  // tests read the copy taken above, so the first rename cannot influence the second.
  if (name == ".") record->setName("_");
  if (name == "..") record->setName("__");
  record->removeTagById(TAG_AVAILABILITY);
  partialFile_ = makePartialFile(split);
  // On failure the partial file stays attached and is released with the download.
  if (!partialFile_->createNew(record)) {
    mainUI->report("%s", xmlStringTable.get(kStringCouldntCreateTempFile));
    return false;
  }
  partialFile_->save(this);
  if (pool_->downloadChanged) pool_->downloadChanged(this);
  // isEmpty means that no gaps are left. A new file of zero bytes has none, so it goes straight to
  // completion.
  if (partialFile_->isEmpty()) complete();
  return true;
}

// Brings back a download from its stored record. The priority and the paused flag are read and
// then removed from the record, and the outcome picks the state: not loaded, paused with its check
// pending, or being checked.
void Download::load(FileMeta* record, int32_t number, bool recordWhole) {
  bool loaded = false;
  {
    Hold hold(this);
    fileHash = record->fileHash;
    uint32_t stored = record->getIntById(TAG_DLPRIORITY);
    // The stored value is unsigned, so a negative one arrives as a huge number: 2 stays 2, while 7
    // or a stored -1 becomes 0. showUserFileStatus uses the result as an index from 0 to 3.
    priority = stored <= 3 ? int32_t(stored) : 0;
    bool paused = record->getIntById(TAG_STATE) != 0;
    record->removeTagById(TAG_DLPRIORITY);
    record->removeTagById(TAG_STATE);
    partialFile_ = makePartialFile(number != 0);
    try {
      // A record that is not whole is never loaded: loaded stays false and the download ends in
      // the loading error state.
      if (!recordWhole) partialFile_->keepUnread(record->path.c_str(), number);
      loaded = recordWhole && partialFile_->load(record, number);
    } catch (i4_err& e) {
      mainUI->debug("Download::load %s: %s\n", record->name(), e.text());
    } catch (i4_err* e) {
      // An error thrown as a pointer belongs to whoever catches it.
      delete e;
    }
    if (!loaded)
      setState(new DLS_ErrorLoading(this));
    else if (paused)
      setState(new DLS_PausedHashing(this));
    else
      setState(new DLS_Hashing(this));
  }
  // The pool is called after the hold has ended, so that its callbacks can take the lock
  // themselves.
  if (pool_->downloadChanged) pool_->downloadChanged(this);
  if (loaded && pool_->checkResumed) pool_->checkResumed(this);
}

void Download::hashingDone(bool complete) {
  // The hash is settled before the state learns that the check is over, so whatever the state
  // starts then uses the recorded one.
  takeRecordedHash();
  {
    Hold hold(this);
    currentState_->hashingDone(complete);
  }
  // The reference held for the check. The download may be gone after this, so nothing may follow
  // it.
  release();
}

void Download::takeRecordedHash() {
  UniqueID recorded;
  {
    Hold hold(this);
    if (!partialFile_) return;
    recorded = partialFile_->recordedHash();
  }
  // Only this thread writes the hash once the download is handed over, so
  // reading it here needs no lock; the pool's look-ups read it under the
  // pool lock alone.
  if (recorded == fileHash) return;
  // The list lock is taken before the download's lock, which is why the hold above has to end
  // first. Writing under both keeps the hash steady for readers holding either one.
  pool_->downloadList.lock();
  {
    Hold hold(this);
    fileHash = recorded;
  }
  pool_->downloadList.unlock();
}

void Download::hashingFailed() {
  bool ended = false;
  {
    Hold hold(this);
    // If the state has moved on since the check began, it is kept and no end is reported. The
    // reference is released in both cases.
    if (currentState_->code == DL_HASHING) {
      setState(new DLS_Done(this, DL_ERROR_HASHING));
      ended = true;
    }
  }
  if (ended) messageQ.post(IMSG_ENDDOWNLOAD, this);
  release();
}

// Each way out calls exactly one of hashingDone and hashingFailed, since each releases the check's
// reference; calling both would release it twice. Without a partial file the check counts as
// passed but not complete.
void Download::checkResumedParts() {
  bool complete = false;
  try {
    if (partialFile_) {
      partialFile_->checkParts();
      complete = partialFile_->isEmpty();
    }
  } catch (i4_err& e) {
    mainUI->debug("Download::checkResumedParts %s: %s\n", getName() ? getName() : "", e.text());
    hashingFailed();
    return;
  } catch (i4_err* e) {
    delete e;
    hashingFailed();
    return;
  }
  hashingDone(complete);
}

// ---------------------------------------------------------------- status

int32_t Download::getStatus() {
  return listed(int32_t{0}, [this] { return currentState_->code; });
}

double Download::getSpeed() {
  return listed(0.0, [this] { return speed; });
}

double Download::getAvailability() {
  // Each fresh result is stored, so the next call hands over the last known share as its first
  // argument instead of a fixed number.
  return listed(lastAvailability_.load(), [this] { return lastAvailability_ = progress.availability(); });
}

// Null until newFile or load has made the partial file, hence the empty text put in its place
// where names are printed.
const char* Download::getName() { return partialFile_ ? partialFile_->displayName() : nullptr; }

uint32_t Download::getFileSize() { return partialFile_ ? partialFile_->fileSize() : 0; }

// Being 0 without a partial file, it also makes gotCrumbAvailable and releaseCrumb turn away
// whatever index they get.
uint32_t Download::getCrumbCount() { return partialFile_ ? partialFile_->crumbCount() : 0; }

bool Download::isPaused() { return currentState_->isPaused(); }

uint32_t Download::getPartSize() {
  Hold hold(this);
  return currentState_->getPartSize();
}

uint32_t Download::getWantedBytes() {
  Hold hold(this);
  return currentState_->getWantedBytes();
}

bool Download::isActive() {
  Hold hold(this);
  return currentState_->isActive();
}

bool Download::busy() {
  Hold hold(this);
  // No quiet state is busy.
  if (allQuiet()) return false;
  LLIterator walk(&sources_);
  while (auto* source = static_cast<FileSourceInterface*>(walk.next()))
    if (source->busy()) return true;
  return false;
}

// Takes ownership of next. The new state is in place before the old one is deleted, so
// currentState_ does not point at a deleted object. When a method of the old state leads here, its
// object is gone on return and its members must not be touched.
void Download::setState(DownloadState* next) {
  DownloadState* old = currentState_;
  currentState_ = next;
  delete old;
}

// ---------------------------------------------------------------- sources

void Download::adoptSource(FileSourceInterface* source) {
  listSource(source);
  // Mixes the new source in, so that walks over the list do not follow the order in which sources
  // were found.
  sources_.shuffle();
}

void Download::listSource(FileSourceInterface* source, bool last) {
  // The numbers only rise, so the lowest one marks the source listed longest ago; roomForSource
  // relies on that.
  source->listedNumber = ++sourcesListed_;
  if (last)
    sources_.add(source);
  else
    sources_.addFirst(source);
  pool_->sourceIndex().add(source, this);
}

std::vector<FileSourceInterface*> Download::sourcesOf(Peer* peer) {
  // Without a peer the event concerns the whole list, so a copy of it in list order is returned.
  if (!peer) {
    std::vector<FileSourceInterface*> all;
    tellAll(&sources_, [&all](FileSourceInterface* s) { all.push_back(s); });
    return all;
  }
  return pool_->sourceIndex().sourcesOf(this, pool_->namesOf(peer));
}

// Keeps the counts that allQuiet and mayAsk read, so that neither has to walk thousands of
// sources. A positive delta enters the state and a negative one leaves it; each change of state
// must be reported for both sides or the counts drift.
void Download::countSourceState(int32_t code, int32_t delta) {
  if (code == FSS_UNASKED) unaskedSources_ += delta;
  if (quietState(code)) quietSources_ += delta;
  // A source that has become unreached may be replaceable, so roomForSource has to search again.
  if (delta > 0 && unreachedState(code)) noneReplaceable_ = false;
}

// Sources in these states count as not busy and, while the whole list is in them, are ticked only
// at long intervals. A state that needs attention at each pass must not be added.
bool Download::quietState(int32_t code) {
  switch (code) {
    case FSS_UNASKED:
    case FSS_WAIT_CHUNKS_BQ:
    case FSS_ON_QUEUE:
    case FSS_WAIT_CHUNKS:
    case FSS_GONE:
    case FSS_NO_NEEDED:
    case FSS_PAUSED:
      return true;
    default:
      return false;
  }
}

// True for an empty list, as 0 equals 0. The sign is tested first because -1 would turn into
// 4294967295 in the cast.
bool Download::allQuiet() { return quietSources_ >= 0 && uint32_t(quietSources_) == sources_.size(); }

// Unasked sources are quiet themselves, so they are counted separately; otherwise a list of
// nothing but unasked sources would look as if there were nothing to do.
bool Download::mayAsk() { return unaskedSources_ > 0 || !allQuiet(); }

FileSourceInterface* Download::addSource(UserMeta* user, Peer* peer) {
  Hold hold(this);
  // Once dropSources has run, the emptied list stays empty.
  if (sourcesDropped_) return nullptr;
  if (FileSourceInterface* known = findSourceByUser(user)) {
    known->foundAgain();
    return known;
  }
  // Asked only after the look-up, since making room can delete a source and a known user needs no
  // new place.
  if (!roomForSource()) return nullptr;
  auto* source = new FileSource(user, this, peer);
  adoptSource(source);
  return source;
}

void Download::addSourceLink(const char* link) {
  Hold hold(this);
  if (sourcesDropped_) return;
  UserMeta user;
  const bool peerLink = parseSourceSpec(link, user);
  // A peer source answers no link: the same peer named again is found by its
  // user record, so that repeated links do not pile up sources.
  FileSourceInterface* known = peerLink ? findSourceByUser(&user) : findSourceByLink(link);
  if (known) {
    // Keeps the source from being replaced in roomForSource, even if it was first found some other
    // way.
    known->givenByUser = true;
    known->foundAgain();
    return;
  }
  // Tested before making room, so that no source is deleted for a link that nothing can serve.
  if (!peerLink && !protocolManager) return;
  if (!roomForSource()) {
    mainUI->report("%s %s: %s", keyed("STRINGS_NO_ROOM_FOR_SOURCE", "No room for the source, every place is held:").c_str(),
                   getName() ? getName() : "", link);
    return;
  }
  FileSourceInterface* made = peerLink ? new FileSource(&user, this, nullptr) : protocolManager->createSource(this, link);
  if (!made) return;
  made->givenByUser = true;
  adoptSource(made);
}

// When the list is full, the longest listed source that is unreached and not given by the user is
// deleted. With 5 reached, 7 given by the user, and 9 and 12 unreached, number 9 goes.
bool Download::roomForSource() {
  if (sources_.size() < kMaxSources) return true;
  // A search that found nothing is remembered, so further finds do not walk the full list each
  // time. countSourceState clears the flag.
  if (noneReplaceable_) return false;
  FileSourceInterface* oldest = nullptr;
  tellAll(&sources_, [&oldest](FileSourceInterface* s) {
    if (!s->givenByUser && s->unreached() && (!oldest || s->listedNumber < oldest->listedNumber)) oldest = s;
  });
  noneReplaceable_ = !oldest;
  if (!oldest) return false;
  sources_.remove(oldest);
  delete oldest;
  return true;
}

void Download::dropSources() {
  Hold hold(this);
  // Set under the same hold that empties the list, so a find arriving later cannot refill it.
  sourcesDropped_ = true;
  while (auto* source = static_cast<FileSourceInterface*>(sources_.removeAt(0))) delete source;
}

// Only makes the source: it is not listed here and belongs to the caller. Null when the link does
// not name a peer.
FileSource* Download::addSourceSpec(const char* link) {
  UserMeta user;
  return parseSourceSpec(link, user) ? new FileSource(&user, this, nullptr) : nullptr;
}

bool Download::parseSourceSpec(const char* link, UserMeta& user) {
  if (ProtocolManager::matchScheme("bcp", link) == 0) return false;
  std::string text(link);
  if (text.size() <= LocationLink::kSchemeLength || text.compare(3, 3, "://") != 0) return false;
  size_t colons = 0;
  for (size_t i = LocationLink::kSchemeLength; i < text.size(); ++i) colons += text[i] == ':';
  // Completes a missing port: after the scheme, "host" becomes "host:" and then "host:4662",
  // "host:" gets the port as well, and "host:80" stays as it is. With two or more colons nothing
  // is added, even after a final colon.
  if (colons == 0) text += ':';
  if (colons <= 1 && text.back() == ':') text += kDefaultPort;
  LocationLink where;
  if (!LocationLink::parse(text, where)) return false;
  where.fillUser(user);
  return true;
}

FileSourceInterface* Download::findSourceByUser(const UserMeta* user) {
  // The index only narrows the choice; matchesUser decides.
  std::vector<FileSourceInterface*> candidates = pool_->sourceIndex().sourcesOf(this, {nullptr, user});
  return firstTaker(candidates, [user](FileSourceInterface* s) { return s->matchesUser(user); });
}

FileSourceInterface* Download::findSourceByLink(const char* link) {
  return firstTaker(&sources_, [link](FileSourceInterface* s) { return s->matchesLink(link); });
}

void Download::updateLastSeenComplete() {
  bool all = progress.allAvailable();
  // While all crumbs can be had, each call renews the time. The first call after that ends writes
  // it once more, and later ones stop here.
  if (!all && !seenComplete_) return;
  if (!partialFile_ || partialFile_->state() == PF_COMPLETING) {
    seenComplete_ = all;
    return;
  }
  std::string when = localTimeText();
  // A checker holding the record keeps the tag for a later call.
  bool set = partialFile_->tryChangeRecord(
      [&when](FileMeta& record) { record.set("Last Seen Complete", when.c_str(), TAGTYPE_STRING); });
  // Unchanged when the record was busy, so that the last write after availability ends is tried
  // again rather than skipped.
  if (set) seenComplete_ = all;
}

// ---------------------------------------------------------------- events

double Download::tick(int32_t elapsedMs) {
  Hold hold(this);
  // A change made during the parts check is saved at the first pass after the check is over.
  if (changeWaiting_) keepChangeHeld();
  tickSources(elapsedMs);
  if (sourceFinder_) sourceFinder_->addTime(elapsedMs);
  currentState_->tick(elapsedMs);
  return speed;
}

// Sources whose states only wait for long timers (asked, queued, gone ...)
// are ticked together every kQuietSourceTickMs with the time gone since, so
// that thousands of them cost little at every pass.
void Download::tickSources(int32_t elapsedMs) {
  // Summed in 64 bits and capped, so long waits cannot overflow; a negative step counts as 0.
  quietElapsed_ = int32_t(std::min<int64_t>(int64_t(quietElapsed_) + std::max(elapsedMs, 0), INT32_MAX));
  if (allQuiet() && quietElapsed_ < kQuietSourceTickMs) return;
  // The whole time since the last round is passed on: three skipped passes of 100 ms and the
  // present one give each source 400. One source that is not quiet is enough to tick the entire
  // list.
  const int32_t elapsed = quietElapsed_;
  quietElapsed_ = 0;
  LLIterator walk(&sources_);
  while (auto* source = static_cast<FileSourceInterface*>(walk.next())) {
    if (source->tick(elapsed)) continue;
    // False from tick means the source is finished. It leaves the list before it is deleted, so
    // the iterator does not stand on freed memory.
    walk.removeCurrent();
    delete source;
  }
}

void Download::pause() {
  {
    Hold hold(this);
    // Remembered so that pausing a paused download does not save it again.
    bool wasPaused = currentState_->isPaused();
    tellAll(&sources_, [](FileSourceInterface* s) { s->pause(); });
    currentState_->pause();
    // No resume would come for them.
    if (!currentState_->isPaused()) tellAll(&sources_, [](FileSourceInterface* s) { s->resume(); });
    else if (!wasPaused) keepChangeHeld();
  }
  // Posted after the hold has ended, so a handler on another thread does not have to wait for this
  // one to let go of the lock.
  messageQ.post(IMSG_SELECTACTIVE, uintptr_t{0});
}

void Download::cancel() {
  {
    Hold hold(this);
    tellAll(&sources_, [](FileSourceInterface* s) { s->cancel(); });
    currentState_->cancel();
  }
  messageQ.post(IMSG_SELECTACTIVE, uintptr_t{0});
}

void Download::resume() {
  {
    Hold hold(this);
    bool wasPaused = currentState_->isPaused();
    currentState_->resume();
    if (wasPaused && !currentState_->isPaused()) keepChangeHeld();
  }
  messageQ.post(IMSG_SELECTACTIVE, uintptr_t{0});
}

void Download::diskFull() {
  Hold hold(this);
  currentState_->diskFull();
}

void Download::diskAvailable() {
  Hold hold(this);
  currentState_->diskAvailable();
}

bool Download::makeHighest() {
  Hold hold(this);
  return currentState_->makeHighest();
}

bool Download::openSlot(Peer* peer) {
  Hold hold(this);
  return currentState_->openSlot(peer);
}

void Download::gotFileName(const char* name, Peer* peer) {
  Hold hold(this);
  currentState_->gotFileName(name, peer);
}

void Download::connectRejected(uint32_t ip, uint16_t port) {
  Hold hold(this);
  currentState_->connectRejected(ip, port);
}

void Download::connectFailed(uint32_t ip, uint16_t port) {
  Hold hold(this);
  currentState_->connectFailed(ip, port);
}

void Download::gotData(i4_ram_file_class* reader, Peer* peer) {
  Hold hold(this);
  currentState_->gotData(reader, peer);
}

void Download::newPeer(Peer* peer) {
  Hold hold(this);
  for (FileSourceInterface* s : sourcesOf(peer)) s->newPeer(peer);
}

void Download::peerGone(Peer* peer) {
  Hold hold(this);
  for (FileSourceInterface* s : sourcesOf(peer)) s->peerGone(peer);
}

void Download::placeInQueue(Peer* peer, uint32_t rank) {
  Hold hold(this);
  for (FileSourceInterface* s : sourcesOf(peer)) s->placeInQueue(peer, rank);
}

bool Download::gotFileStatus(Peer* peer, BoolArray* bits) {
  Hold hold(this);
  // Offered to the peer's sources until one accepts it, and the result says whether one did.
  // newPeer, peerGone and placeInQueue tell each of them instead.
  return firstTaker(sourcesOf(peer), [=](FileSourceInterface* s) { return s->gotFileStatus(peer, bits); }) != nullptr;
}

bool Download::noFile(Peer* peer) {
  Hold hold(this);
  return firstTaker(sourcesOf(peer), [peer](FileSourceInterface* s) { return s->noFile(peer); }) != nullptr;
}

bool Download::slotClosed(Peer* peer) {
  Hold hold(this);
  return firstTaker(sourcesOf(peer), [peer](FileSourceInterface* s) { return s->slotClosed(peer); }) != nullptr;
}

void Download::gotCrumbAvailable(Peer* peer, uint32_t crumb) {
  Hold hold(this);
  // An index outside the file is dropped before a source can use it on its crumb map.
  if (crumb >= getCrumbCount()) return;
  firstTaker(sourcesOf(peer), [=](FileSourceInterface* s) { return s->gotCrumbAvailable(peer, crumb); });
}

void Download::printSources() {
  Hold hold(this);
  tellAll(&sources_, [](FileSourceInterface* s) {
    uint32_t starts[3], ends[3];
    s->getRequests(starts, ends);
    // An end of 0 marks an unused request, as no range can end there; sources without requests are
    // left out.
    if (!ends[0] && !ends[1] && !ends[2]) return;
    const char* name = s->getName();
    mainUI->report("Source: %s %s, (%u,%u) (%u,%u) (%u,%u)", name ? name : "",
                   xmlStringTable.get(kSourceStatusTexts + s->getStateCode()), starts[0], ends[0], starts[1], ends[1],
                   starts[2], ends[2]);
  });
}

namespace {

const char* statusText(int32_t code) {
  const char* text = xmlStringTable.get(code);
  // Printing a null text with %s is undefined, so a missing one becomes empty.
  return text ? text : "";
}

}  // namespace

void Download::showUserFileStatus() {
  Hold hold(this);
  const char* name = getName() ? getName() : "";
  if (sources_.size() == 0) {
    mainUI->report("%s %s:", keyed("noSourcesFor", "No sources for:").c_str(), name);
    // The priority is an index into a table that may not be set, so both are tested before the
    // line is built.
    if (priority >= 0 && priority <= 3 && priorityNames)
      mainUI->report(" %s %s\t\t%s %s", keyed("status", "status:").c_str(), statusText(currentState_->code),
                     keyed("priority", "priority:").c_str(), priorityNames[priority].c_str());
    return;
  }
  if (pool_->startPaging) pool_->startPaging();
  mainUI->report("%s %d %s", keyed("showUserFileStatus", "Showing user, filename, and status for").c_str(),
                 int32_t(sources_.size()), keyed("sources", "sources").c_str());
  int32_t number = 0;
  tellAll(&sources_, [&number](FileSourceInterface* s) {
    char line[512] = "";
    int32_t code = s->getStateCode();
    if (code != kSourceOnQueue) {
      const char* user = s->getName();
      const char* file = s->getFileName();
      std::snprintf(line, sizeof line, "%d) user: %s\t\tstatus: %s speed: %.2f\n   file name: %s", ++number,
                    user && *user ? user : "???", statusText(kSourceStatusTexts + code), s->getSpeed(),
                    file ? file : "");
    }
    mainUI->report("%s", line);
  });
}

void Download::shutdown() {
  Hold hold(this);
  // Comes before the sources shut down, while their weights still count, and before the save, so
  // that the new time is kept.
  updateLastSeenComplete();
  tellAll(&sources_, [](FileSourceInterface* s) { s->shutdown(); });
  if (!partialFile_) return;
  partialFile_->close();
  // Unlike saveHeld, this also saves a download whose check is still running, since no later pass
  // will do it.
  if (currentState_->code != DL_ERROR_LOADING) partialFile_->save(this);
}

bool Download::save() {
  Hold hold(this);
  return saveHeld();
}

void Download::keepUserChange() {
  Hold hold(this);
  keepChangeHeld();
}

void Download::keepChangeHeld() {
  // The check of a resumed download's parts runs without the lock: its
  // state file waits until the check is over.
  changeWaiting_ = currentState_->code == DL_HASHING;
  if (!changeWaiting_) saveHeld();
}

bool Download::saveHeld() {
  int32_t code = currentState_->code;
  // A download that did not load keeps its state file as it is; one being
  // checked by the hashing thread has nothing new to save yet.
  if (!partialFile_ || code == DL_ERROR_LOADING || code == DL_HASHING) return false;
  return partialFile_->save(this);
}

// ---------------------------------------------------------------- for the sources

void Download::mapToBits(const uint8_t* map, BoolArray& bits) { bits = BoolArray(map, getCrumbCount()); }

void Download::changeWeight(const uint8_t* crumbMap, int32_t delta) {
  if (!crumbMap) return;
  BoolArray bits;
  // Built with one bit per crumb, because the bookkeeping ignores a field of another length. The
  // map must hold at least that many bits.
  mapToBits(crumbMap, bits);
  progress.changeWeight(&bits, delta);
}

void Download::changeCrumbs(const uint8_t* oldMap, const uint8_t* newMap, int32_t delta) {
  if (!oldMap || !newMap) return;
  BoolArray before, after;
  mapToBits(oldMap, before);
  mapToBits(newMap, after);
  progress.changeCrumbs(&before, &after, delta);
}

void Download::releaseCrumb(uint32_t crumb) {
  if (crumb >= getCrumbCount()) return;
  // Worked out in 64 bits, since the end of the last crumb can pass 4 GiB, then cut to the file
  // size. In a file of 700,000 bytes crumb 1 would end at 972,800, so [486400, 700000) is
  // released.
  uint64_t end = uint64_t(crumb + 1) * CRUMB_SIZE;
  progress.releaseBlock(crumb * CRUMB_SIZE, uint32_t(end < getFileSize() ? end : getFileSize()));
}

bool Download::getNextBlock(const uint8_t* crumbMap, uint32_t& start, uint32_t& end) {
  if (!crumbMap) return false;
  BoolArray bits;
  mapToBits(crumbMap, bits);
  // A block size of 0 asks for the crumb's whole first range: half a crumb where it was wholly
  // missing at the start, a full crumb after a failed check.
  return progress.getNextBlock(&bits, start, end, 0);
}

bool Download::getPartnerRange(uint32_t& start, uint32_t& end) { return progress.getPartnerRange(start, end); }

void Download::writeData(const uint8_t* bytes, uint32_t start, uint32_t end) {
  if (!bytes || !partialFile_ || end < start) return;
  // The partial file takes at most one crumb per write (no peer block holds
  // more); a run of a whole part goes crumb by crumb.
  bool gapsLeft = true, failed = false;
  for (uint32_t at = start; at < end && gapsLeft;) {
    // Each piece ends at the next crumb boundary or at end: 400,000 to 1,000,000 is written as
    // [400000, 486400), [486400, 972800) and [972800, 1000000). The boundary is computed in 64
    // bits because it can lie beyond 4 GiB.
    uint32_t pieceEnd = uint32_t(std::min<uint64_t>(end, (uint64_t(at) / CRUMB_SIZE + 1) * CRUMB_SIZE));
    i4_ram_file_class piece(const_cast<uint8_t*>(bytes + (at - start)), pieceEnd - at, 0);
    gapsLeft = partialFile_->write(&piece, at, pieceEnd);
    // One failing piece is enough; the later ones are still tried.
    failed = failed || partialFile_->writeFailing();
    at = pieceEnd;
  }
  if (!gapsLeft) {
    complete();
    return;
  }
  // The range was taken from the bookkeeping: whatever of it the file did
  // not take is handed out again rather than lost.
  progress.releaseBlock(start, end);
  if (failed) pool().writeFailed();
}

void Download::lock() {
  lock_.wait();
  holder_ = std::this_thread::get_id();
  // Applied each time the lock is taken, so code under the lock works with bookkeeping that
  // includes the verdicts filed before.
  applyVerdicts();
}

bool Download::tryLock(uint32_t ms) {
  // On a timeout neither the holder nor the waiting verdicts are touched.
  if (lock_.wait(ms) != 1) return false;
  holder_ = std::this_thread::get_id();
  applyVerdicts();
  return true;
}

// May be called with or without the download's lock. A checking thread without it only files the
// verdict and never waits for the lock; the next holder applies it. A caller that has the lock
// sees it applied at once.
void Download::crumbChecked(uint32_t crumb, bool passed) {
  {
    std::lock_guard<std::mutex> guard(verdictLock_);
    verdicts_.emplace_back(crumb, passed);
    verdictsWaiting_ = true;
  }
  if (holdsLock()) applyVerdicts();
}

void Download::applyVerdicts() {
  if (!verdictsWaiting_) return;
  std::vector<std::pair<uint32_t, bool>> waiting;
  {
    std::lock_guard<std::mutex> guard(verdictLock_);
    // Swapped out so that the mutex is free while the bookkeeping sorts. The order is kept, so of
    // two verdicts on one crumb the later one stands.
    waiting.swap(verdicts_);
    verdictsWaiting_ = false;
  }
  for (const auto& [crumb, passed] : waiting) {
    if (passed)
      progress.gotCrumb(crumb);
    else
      progress.crumbFailed(crumb);
  }
}

// ---------------------------------------------------------------- completion

void Download::complete() {
  // The caller must hold the lock. The users are copied before their sources hear of the
  // completion, because takeSourcesBack needs them if the attempt ends back in the queue.
  completedFrom_.clear();
  tellAll(&sources_, [this](FileSourceInterface* s) {
    if (UserMeta* user = s->getUserMeta()) completedFrom_.push_back(std::make_unique<UserMeta>(*user));
    s->downloadComplete();
  });
  setState(new DLS_Done(this, DL_COMPLETING));
  if (partialFile_) partialFile_->setState(PF_COMPLETING);
  UploadHooks::current().stopUploadsOf(fileHash, true);
  // A completion that queued the download again may still be leaving its
  // run (it holds no lock by then). Started again before it has stopped, it
  // would run twice on one stop hook and keep a reference for ever.
  while (completeThread_.state() != Thread::STOPPED) i4_sleep_ms(1);
  // Taken before the start, since a quick thread could otherwise release it before it was added.
  addRef();  // the completion thread's, released in its stop hook
  completeThread_.start();
}

void Download::takeSourcesBack() {
  // complete() left them bad: gone at the next pass, and found by their user
  // until then.
  LLIterator walk(&sources_);
  while (auto* source = static_cast<FileSourceInterface*>(walk.next())) {
    // Sources added since the completion began are in another state and stay.
    if (source->getStateCode() != FSS_BAD_SOURCE) continue;
    walk.removeCurrent();
    delete source;
  }
  // A user who already has a source again is passed over, and the rest return only while there is
  // room.
  for (auto& user : completedFrom_)
    if (!findSourceByUser(user.get()) && roomForSource())
      adoptSource(new FileSource(user.get(), this, nullptr));
  completedFrom_.clear();
}

Download::Completion Download::runCompletion() {
  // Without a file the earlier outcome stands.
  if (!partialFile_) return completion;
  partialFile_->setState(PF_COMPLETING);
  // When this fails, the file's state tells why: no longer active means corrupted, active with
  // gaps means that data must be fetched again, and active without gaps means that the whole file
  // could not be finished yet and only the last step is repeated.
  if (partialFile_->complete()) {
    completion = Completion::Complete;
  } else if (partialFile_->state() != PF_ACTIVE) {
    completion = Completion::Corrupted;
  } else if (!partialFile_->isEmpty()) {
    completion = Completion::Requeued;
  } else {
    completion = Completion::TryAgain;
    ++completionRetries;
  }
  return completion;
}
