/*
 * Walks the shared directories one file name per step and posts a FileMeta record for each file it
 * can share, copying a known record when size, date and name single it out and hashing the bytes
 * otherwise. Partial files queued by addPartial() are checked ahead of the walk. setDirectories()
 * raises pass_, and a step works on a copy of its position, comparing pass numbers whenever it
 * locks again, so that work for an older pass is dropped; takeRecord() does the same for posted
 * records. dirsLock_ guards the directories, the listing and the pass, queueLock_ the incoming
 * checks; where both are held, dirsLock_ is taken first.
 */
#include "transfer/HashThread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "core/meta/FileList.h"
#include "core/meta/FileMeta.h"
#include "core/meta/MetaTag.h"
#include "core/net/MessageQ.h"
#include "core/report/UIGateway.h"
#include "core/settings/XMLStringTable.h"
#include "core/util/LL.h"
#include "download/Download.h"
#include "download/DownloadState.h"
#include "download/PartialFile.h"
#include "i4min/error/error.h"
#include "i4min/file/file.h"
#include "i4min/file/file_system.h"

HashThread hashThread;

namespace {

constexpr int kStringNone = 26;
constexpr int kStringCouldntHash = 35;
// Sizes from here on cannot be expressed in the 32-bit formats.
constexpr uint64_t kTooLarge = uint64_t(1) << 32;

// Only regular files below 4 GiB are shared: a FIFO, socket or device could
// block or never end, and larger sizes do not fit the formats.
bool shareable(const struct stat& status) {
  // Code that casts st_size to 32 bits relies on this check: 4294967295 passes and fits,
  // 4294967296 is refused.
  return S_ISREG(status.st_mode) && uint64_t(status.st_size) < kTooLarge;
}

// Walks the known records under the list's lock; answers the first that
// pick accepts, which stays valid only while the lock is held.
template <typename Pick>
FileMeta* findLocked(FileList* known, Pick pick) {
  // A null cursor starts at the first record. A pick that returns false for each record turns this
  // into a plain visit of the whole list.
  LLNode* cursor = nullptr;
  while (auto* record = static_cast<FileMeta*>(known->list()->next(cursor))) {
    if (pick(record)) return record;
  }
  return nullptr;
}

// The names of a listing that size, date and kept name (the first 128
// characters) cannot tell from another name of it. Only names of at least
// the kept length can share it, so only those are looked at.
std::unordered_set<std::string> lookalikesOf(const i4_str& dir, const DirectoryListing& listing) {
  // Names are grouped by kept name first, so that only those sharing one cost a stat. The pointers
  // refer into listing.files, which outlives both maps.
  std::map<std::string, std::vector<const i4_str*>> byKeptName;
  for (const i4_str& name : listing.files)
    if (name.length() >= MetaTagString::MAX_VALUE) byKeptName[FileMeta::keptName(name.c_str()).c_str()].push_back(&name);
  std::unordered_set<std::string> alike;
  for (const auto& [kept, names] : byKeptName) {
    if (names.size() < 2) continue;
    std::map<std::pair<uint32_t, uint32_t>, std::vector<const i4_str*>> bySizeAndDate;
    for (const i4_str* name : names) {
      i4_str path(dir);
      path += "/";
      path += name->c_str();
      struct stat status;
      if (i4_stat(path, &status) != 0 || !shareable(status)) continue;
      // Size and date are cut to 32 bits as in the records, so names are alike here exactly when a
      // record could not tell them apart.
      bySizeAndDate[{uint32_t(status.st_size), uint32_t(status.st_mtime)}].push_back(name);
    }
    for (const auto& [key, same] : bySizeAndDate)
      for (const i4_str* name : same)
        if (same.size() > 1) alike.insert(name->c_str());
  }
  return alike;
}

// The length is passed explicitly, so zero bytes inside the hash do not end the key early.
std::string hashKey(const UniqueID& hash) { return std::string(reinterpret_cast<const char*>(hash.data), sizeof hash.data); }

// What the census needs of one known record.
struct KnownFit {
  uint32_t size = 0, date = 0;
  std::string hash;
};
// The known records by their name tag (the kept name), copied under the
// list's lock so that the directories are listed without it.
using KnownFits = std::unordered_map<std::string, std::vector<KnownFit>>;

KnownFits knownFitsOf(FileList* known) {
  KnownFits fits;
  if (!known) return fits;
  std::lock_guard<MetaList> hold(*known);
  // The pick refuses every record so that all are visited; the result is of no use here.
  findLocked(known, [&](FileMeta* r) {
    // Several known records may share one name, so each adds its own fit to that name's list.
    KnownFit& fit = fits[r->name()].emplace_back();
    fit.size = r->fileSize();
    fit.date = r->date;
    fit.hash = hashKey(r->fileHash);
    return false;
  });
  return fits;
}

// The paths the census met, counted by the known record they fit.
struct Census {
  std::unordered_map<std::string, uint32_t> paths;
  std::unordered_set<std::string> contested;

  void count(const KnownFits& fits, const i4_str& path, const char* name) {
    // The name is looked up before the stat, so files that no known record could fit are not
    // touched on disk.
    auto it = fits.find(FileMeta::keptName(name).c_str());
    if (it == fits.end()) return;
    struct stat status;
    if (i4_stat(path, &status) != 0 || !shareable(status)) return;
    for (const KnownFit& fit : it->second) {
      if (fit.size != uint32_t(status.st_size) || fit.date != uint32_t(status.st_mtime)) continue;
      // The first path brings the count to 1 and changes nothing; the second brings it to 2 and
      // marks the record as contested.
      if (++paths[fit.hash] > 1) contested.insert(fit.hash);
    }
  }
};

}  // namespace

HashThread::~HashThread() {
  for (auto& check : workList_) check.file->release();
  for (auto& check : partialQueue_) check.file->release();
  delete listing_;
  clearDirectories();
}

// ------------------------------------------------------------- work given

void HashThread::setDirectories(LL* list) {
  {
    i4_lock hold(dirsLock_);
    passComplete_ = false;
    dropListingLocked();
    clearDirectories();
    directories_ = list;
    LLNode* cursor = nullptr;
    while (list) {
      auto* path = static_cast<i4_str*>(list->next(cursor));
      if (!path) break;
      mainUI->debug("Hash List: %s\n", path->c_str());
    }
    currentDirectory_ = list ? static_cast<i4_str*>(list->firstItem()) : nullptr;
    // From here on, steps in progress and records already posted belong to an older pass and are
    // discarded where their pass number is compared.
    ++pass_;
  }
  // Woken after the lock is released and the new pass is in place, so the first step sees the new
  // directories.
  if (host.wake) {
    host.wake();
    return;
  }
  start();
  setPriority(3);
}

void HashThread::addPartial(PartialFile* file, Download* download) {
  if (!file || !download) return;
  // Both uses are taken before the check is queued, because the thread may pick it up as soon as
  // the lock is free.
  download->addRef();
  file->addRef();
  {
    i4_lock hold(queueLock_);
    partialQueue_.push_back({download, file});
  }
  if (host.wake) {
    host.wake();
    return;
  }
  start();
}

void HashThread::dropPendingChecks() {
  std::deque<Check> pending;
  {
    i4_lock hold(queueLock_);
    // Swapped out under the lock and released after it, so no release runs while queueLock_ is
    // held.
    pending.swap(partialQueue_);
  }
  // workList_ has no lock of its own and checkPartial() uses it too, so the thread must not be
  // stepping during this call.
  pending.insert(pending.end(), workList_.begin(), workList_.end());
  workList_.clear();
  for (Check& check : pending) {
    check.file->release();
    check.download->release();
  }
}

// Consumes the message in every case. The caller owns the returned record; one from pass 3 that is
// taken during pass 4 is deleted and null is returned.
FileMeta* HashThread::takeRecord(HashedRecord* message) {
  if (!message) return nullptr;
  FileMeta* record = message->record;
  bool current = message->pass == pass();
  delete message;
  if (current) return record;
  delete record;
  return nullptr;
}

uint32_t HashThread::pass() {
  i4_lock hold(dirsLock_);
  return pass_;
}

void HashThread::clearDirectories() {
  if (directories_) {
    LLNode* cursor = nullptr;
    while (auto* path = static_cast<i4_str*>(directories_->next(cursor))) delete path;
    delete directories_;
  }
  directories_ = nullptr;
  // It pointed at one of the strings just deleted.
  currentDirectory_ = nullptr;
}

// ------------------------------------------------------------------ steps

void HashThread::onStart() {
  // Tells abandoning() that the steps run on this object's own thread.
  onThread_ = true;
  i4_seed_random();
}

void HashThread::run() {
  try {
    step();
  } catch (...) {
    // Not an error of one name (those are handled where they arise): the
    // directory is listed afresh at the next start.
    mainUI->reportError("ERROR: Exception during hash.");
    i4_lock hold(dirsLock_);
    dropListingLocked();
    stop();
  }
}

// Does one unit of work after a pause: a waiting partial check if there is one, otherwise one walk
// step. False means that stopping was asked for or that nothing is left to do.
bool HashThread::step() {
  if (host.pause)
    host.pause(kStepPauseMs);
  else
    i4_sleep_ms(kStepPauseMs);
  if (!running()) {
    stop();
    return false;
  }
  if (checkPartial()) return true;
  return walkStep();
}

bool HashThread::running() { return !host.keepRunning || host.keepRunning(); }

// state() counts only on the own thread. When step() is driven from outside, the thread need not
// be in the RUNNING state, and hashing would be given up after its first piece.
bool HashThread::abandoning() { return !running() || (onThread_ && state() != RUNNING); }

MessageQ* HashThread::queue() { return host.queue ? host.queue : &messageQ; }

// ------------------------------------------------ checks of partial files

bool HashThread::checkPartial() {
  // Refilled only when empty, by a swap that keeps the order of arrival and holds the lock
  // briefly; the checks then run without it.
  if (workList_.empty()) {
    i4_lock hold(queueLock_);
    workList_.swap(partialQueue_);
  }
  if (workList_.empty()) return false;
  Check check = workList_.front();
  workList_.pop_front();
  // Stays false after any exception from checkParts(), whether thrown by value or by pointer, and
  // so leads to failCheck().
  bool checked = false;
  try {
    check.file->checkParts();
    checked = true;
  } catch (i4_err& e) {
    mainUI->debug("Error checking %s: %s\n", check.file->displayName(), e.text());
  } catch (i4_err* e) {
    delete e;
  } catch (...) {
  }
  if (checked)
    check.download->hashingDone(check.file->isEmpty());
  else
    failCheck(check.download);
  check.file->release();
  return true;
}

void HashThread::failCheck(Download* download) {
  {
    Download::Hold hold(download);
    download->setState(new DLS_Done(download, DL_ERROR_HASHING));
  }
  // Posted before the use from addPartial() is given back, so the download is still alive here.
  queue()->post(IMSG_ENDDOWNLOAD, download);
  download->release();
}

// -------------------------------------------------------- directory walk

bool HashThread::walkStep() {
  // A copy of the directory and pass number, so the disk can be read without dirsLock_. The
  // helpers below compare at.pass each time they lock again.
  Position at;
  bool haveDirectory = false, listed = false;
  {
    i4_lock hold(dirsLock_);
    at.pass = pass_;
    if (currentDirectory_) {
      haveDirectory = true;
      at.dir = *currentDirectory_;
      listed = listing_ != nullptr;
    }
  }
  if (!haveDirectory) return endOfPass(at.pass);
  // Runs once per pass and before its first listing, because a record must be known as contested
  // before any file is given it.
  if (!listed && censusPass_ != at.pass) takeCensus(at.pass);
  // True here means that work goes on: the next step takes the following directory or the new
  // pass.
  if (!listed && !listCurrent(at)) return true;
  i4_str name;
  bool lookalike = false;
  if (!takeName(at, name, lookalike)) return true;
  handleNameSafely(at, name, lookalike);
  // Moves on after a failed name as well, since handleNameSafely() swallows the exceptions;
  // otherwise the same name would be tried again without end.
  finishName(at);
  return true;
}

bool HashThread::endOfPass(uint32_t pass) {
  if (host.hashingFile) host.hashingFile(xmlStringTable.get(kStringNone));
  if (host.savePass) host.savePass();
  bool stopping;
  {
    i4_lock dirs(dirsLock_);
    // setDirectories() may have come in since walkStep() looked. Then this pass is not marked
    // complete and the thread keeps running.
    bool current = pass_ == pass && !currentDirectory_;
    if (current) {
      passComplete_ = true;
      clearDirectories();
    }
    // Decided under both locks: work given from now on wakes the thread
    // again after this stop, never before it.
    i4_lock queue(queueLock_);
    // workList_ needs no look, because the walk is reached only when checkPartial() found it
    // empty.
    stopping = current && partialQueue_.empty();
    if (stopping) stop();
  }
  queue()->post(IMSG_UNHANDLED17, nullptr);
  if (host.hashingDone) host.hashingDone();
  return !stopping;
}

bool HashThread::listCurrent(const Position& at) {
  // Listed without the lock: a slow or hanging file system never holds up
  // setDirectories.
  auto* fresh = new DirectoryListing;
  bool listedOk = i4_get_directory(at.dir, *fresh) != 0;
  auto lookalikes = listedOk ? lookalikesOf(at.dir, *fresh) : decltype(lookalikes_){};
  i4_lock hold(dirsLock_);
  // State is checked again after the unlocked read. A newer pass makes the listing useless, and
  // one already in place for this pass is kept.
  if (pass_ != at.pass || listing_) {
    delete fresh;
    return pass_ == at.pass;
  }
  if (!listedOk) {
    delete fresh;
    // The directory stays shared: a disk that is not mounted now keeps its
    // place for the next pass.
    mainUI->report("%s: %s", xmlStringTable.get(kStringCouldntHash), at.dir.c_str());
    // Moving on keeps an unreadable directory from being tried at every step of this pass.
    advanceLocked();
    return false;
  }
  listing_ = fresh;
  lookalikes_ = std::move(lookalikes);
  fileIndex_ = 0;
  return true;
}

bool HashThread::takeName(const Position& at, i4_str& name, bool& lookalike) {
  i4_lock hold(dirsLock_);
  if (pass_ != at.pass || !listing_) return false;
  // Reached after the last name, and at once for an empty directory, where index 0 already equals
  // the size.
  if (fileIndex_ >= listing_->files.size()) {
    advanceLocked();
    return false;
  }
  // Copied, because setDirectories() may delete the listing as soon as the lock is free.
  name = listing_->files[fileIndex_];
  lookalike = lookalikes_.count(name.c_str()) != 0;
  return true;
}

void HashThread::finishName(const Position& at) {
  i4_lock hold(dirsLock_);
  // After a change of pass the index belongs to the new walk, and raising it would skip the first
  // name there.
  if (pass_ == at.pass) ++fileIndex_;
}

// Call with dirsLock_ held. The finished directory leaves the list before its string is deleted,
// so the next one becomes the first item. After the last one currentDirectory_ is null, which
// makes walkStep() end the pass.
void HashThread::advanceLocked() {
  if (directories_ && currentDirectory_) {
    directories_->remove(currentDirectory_);
    delete currentDirectory_;
  }
  currentDirectory_ = directories_ ? static_cast<i4_str*>(directories_->firstItem()) : nullptr;
  dropListingLocked();
}

// Call with dirsLock_ held. The lookalikes and the index describe the listing, so the three are
// reset together.
void HashThread::dropListingLocked() {
  delete listing_;
  listing_ = nullptr;
  lookalikes_.clear();
  fileIndex_ = 0;
}

// ---------------------------------------------------------- one name

void HashThread::handleNameSafely(const Position& at, const i4_str& name, bool lookalike) {
  try {
    handleName(at, name, lookalike);
  } catch (i4_err& e) {
    mainUI->reportError("Error during hashing: %s", e.text());
  } catch (i4_err* e) {
    mainUI->reportError("Error during hashing: %s", e->text());
    delete e;
  } catch (...) {
    mainUI->reportError("ERROR: Couldn't hash %s\n", name.c_str());
  }
}

// mustHash skips the known records, for names that size, date and kept name cannot tell apart and
// for the second look at a file further down.
void HashThread::handleName(const Position& at, const i4_str& name, bool mustHash) {
  i4_str path(at.dir);
  path += "/";
  path += name.c_str();
  struct stat status;
  if (i4_stat(path, &status) != 0) {
    mainUI->reportError("Couldn't get status of %s\n", name.c_str());
    return;
  }
  if (!shareable(status)) {
    mainUI->reportError("ERROR: Couldn't hash %s\n", name.c_str());
    return;
  }
  uint32_t size = uint32_t(status.st_size), date = uint32_t(status.st_mtime);
  FileMeta* record = mustHash ? nullptr : knownCopy(at.pass, size, date, name.c_str(), path.c_str());
  if (record) {
    // The pass travels with the record, so that takeRecord() can drop it if the directories have
    // changed meanwhile.
    queue()->post(IMSG_ADDSHAREDFILE, new HashedRecord{record, at.pass});
    return;
  }
  record = hashNew(path.c_str(), name.c_str(), date);
  if (!record) return;
  Claim held = claim(at.pass, record->fileHash, path.c_str(), true);
  queue()->post(IMSG_ADDSHAREDFILE, new HashedRecord{record, at.pass});
  // Nothing is left to settle when this path holds the claim itself, or when the holder was
  // matched by its bytes.
  if (held.path == path.c_str() || held.hashed) return;
  // The file given this known record earlier in the pass is another one of
  // the same size, date and name: only its bytes tell whether it was its.
  claims_[hashKey(record->fileHash)].hashed = true;
  // Splits the holder's path at its last slash, /a/b/c into /a/b and c, and handles that file
  // again with hashing forced.
  size_t slash = held.path.rfind('/');
  Position other{i4_str(held.path.substr(0, slash).c_str()), at.pass};
  handleName(other, i4_str(held.path.substr(slash + 1).c_str()), true);
}

void HashThread::takeCensus(uint32_t pass) {
  // Set at the start, so the early return below also counts as this pass's census.
  censusPass_ = pass;
  contested_.clear();
  // Counting the paths of such a directory twice would make each record they fit look contested.
  std::set<std::string> dirs;  // a directory shared twice is looked at once
  {
    i4_lock hold(dirsLock_);
    LLNode* cursor = nullptr;
    while (auto* path = directories_ ? static_cast<i4_str*>(directories_->next(cursor)) : nullptr) dirs.insert(path->c_str());
  }
  KnownFits fits = knownFitsOf(host.knownFiles);
  // With no known records nothing can be contested, and the directories need not be read.
  if (fits.empty()) return;
  Census census;
  for (const std::string& dir : dirs) {
    DirectoryListing listing;
    if (!i4_get_directory(i4_str(dir.c_str()), listing)) continue;
    for (const i4_str& name : listing.files) census.count(fits, i4_str((dir + "/" + name.c_str()).c_str()), name.c_str());
  }
  contested_ = std::move(census.contested);
}

FileMeta* HashThread::knownCopy(uint32_t pass, uint32_t size, uint32_t date, const char* name, const char* path) {
  FileList* known = host.knownFiles;
  if (!known) return nullptr;
  std::lock_guard<MetaList> hold(*known);
  FileMeta* found = nullptr;
  // The first match is stored and refused so that the walk goes on, and only a further match is
  // accepted. One match leaves second null; two make it non-null and the choice ambiguous, so the
  // file gets hashed.
  FileMeta* second = findLocked(known, [&](FileMeta* r) {
    if (!r->matches(size, date, name)) return false;
    if (found) return true;
    found = r;
    return false;
  });
  if (!found || second || contested_.count(hashKey(found->fileHash))) return nullptr;
  // The first path to reach a record in a pass gets it; any other path gets null here and is
  // hashed.
  if (claim(pass, found->fileHash, path, false).path != path) return nullptr;
  auto* copy = new FileMeta(*found);
  // Only the copy gets this path; the known record stays unchanged. The caller owns the copy.
  copy->setPath(path);
  return copy;
}

HashThread::Claim HashThread::claim(uint32_t pass, const UniqueID& hash, const char* path, bool hashed) {
  if (pass != claimsPass_) {
    claims_.clear();
    claimsPass_ = pass;
  }
  // try_emplace keeps an existing claim. If /a/x holds a hash as unhashed and /b/x then claims it
  // with hashed true, the answer is still /a/x, unhashed.
  return claims_.try_emplace(hashKey(hash), Claim{path, hashed}).first->second;
}

FileMeta* HashThread::hashNew(const char* path, const char* name, uint32_t date) {
  if (host.hashingFile) host.hashingFile(name);
  FileMeta* record = nullptr;
  Hashed result = hashFile(path, name, record);
  // Stopping is not an error of the file, so nothing is reported.
  if (result == Hashed::Abandoned) return nullptr;
  if (result == Hashed::Failed) {
    mainUI->reportError("ERROR: Couldn't hash %s\n", name);
    return nullptr;
  }
  // Tried before the import, so contents that are already known are not imported again.
  if (adoptKnown(record, path, name, date)) return record;
  record->date = date;
  if (host.import && !host.import(record)) {
    delete record;
    i4_str text("Import failed:");
    xmlStringTable.lookup("importFailed", text);
    mainUI->report("%s %s", text.c_str(), name);
    return nullptr;
  }
  if (host.knownFiles) {
    // The known list gets its own copy, because the record itself goes to the receiver of the
    // message.
    auto* copy = new FileMeta(*record);
    // A true answer leaves the copy with the caller, so it is deleted here.
    if (host.knownFiles->add(copy)) delete copy;
  }
  return record;
}

// Handles known contents found under another path, name or date: the known record is brought up to
// date, and the new record becomes a copy of it.
bool HashThread::adoptKnown(FileMeta* record, const char* path, const char* name, uint32_t date) {
  FileList* known = host.knownFiles;
  if (!known) return false;
  std::lock_guard<MetaList> hold(*known);
  const UniqueID& hash = record->fileHash;
  FileMeta* found = findLocked(known, [&](FileMeta* r) { return r->fileHash == hash; });
  if (!found) return false;
  found->setPath(path);
  found->date = date;
  found->setName(name);
  // Copied after the three updates, so that the record carries them too.
  record->copyFrom(found);
  return true;
}

HashThread::Hashed HashThread::hashFile(const char* path, const char* name, FileMeta*& out) {
  i4_file* file = openShareable(path);
  if (!file) return Hashed::Failed;
  HashJob job;
  try {
    auto record = std::make_unique<FileMeta>(path, name, file, job);
    // Each call hashes one piece and answers true while more remains, so a stop takes effect
    // between pieces of a large file.
    while (record->hashFile(job)) {
      if (abandoning()) return Hashed::Abandoned;
    }
    // Handed over only when complete. An abandoned or failed record is freed by the unique_ptr,
    // and out keeps its value.
    out = record.release();
    return Hashed::Done;
  } catch (i4_err&) {
  } catch (i4_err* e) {
    delete e;
  }
  return Hashed::Failed;
}

i4_file* HashThread::openShareable(const char* path, bool writing) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for its other end, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  int fd = ::open(path, (writing ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat status;
  // Checked on the open descriptor, because the path may name another file by now than at the
  // earlier stat.
  if (fstat(fd, &status) != 0 || !shareable(status)) {
    ::close(fd);
    return nullptr;
  }
  return new i4_unix_file_class(fd);
}
