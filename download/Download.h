// One file being fetched: its partial file on disk, its state object, its
// sources, its crumb bookkeeping, the overlay's finder of more sources and
// the thread that completes it. DownloadInterface is the narrow view the
// sources use of it.
//
// Threads: the task thread (ticks, peer messages, commands), the main thread
// (commands given on the command line), the hashing thread (hashingDone) and
// the download's own completion thread. The lock serialises them; it is not
// recursive. Operations marked "locked" take it for their whole run (and
// release it on every path, errors included); the others expect the caller
// to hold it. The pool lock may be held when the lock is taken, never the
// reverse.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/net/Thread.h"
#include "core/util/LL.h"
#include "core/util/RefCounter.h"
#include "core/util/UniqueID.h"
#include "download/DLProgress.h"
#include "i4min/threads/linux/linux_threads.h"

class BoolArray;
class DLPool;
class DownloadSources;
class DownloadState;
class FileMeta;
class FileSource;
class FileSourceInterface;
class PartialFile;
class Peer;
class UserMeta;
class i4_ram_file_class;
class Download;

// What the sources call back, with the download's lock already held.
class DownloadInterface {
 public:
  virtual void addSourceLink(const char* link) = 0;
  virtual const char* getName() = 0;
  virtual uint32_t getFileSize() = 0;
  virtual uint32_t getCrumbCount() = 0;
  // Maps have one byte per crumb (non-zero: present); null maps do nothing.
  virtual void changeWeight(const uint8_t* crumbMap, int32_t delta) = 0;
  virtual void changeCrumbs(const uint8_t* oldMap, const uint8_t* newMap, int32_t delta) = 0;
  virtual void releaseCrumb(uint32_t crumb) = 0;
  // The whole first missing range of the first crumb, in the preferred
  // order, that the map has; false when none.
  virtual bool getNextBlock(const uint8_t* crumbMap, uint32_t& start, uint32_t& end) = 0;
  virtual bool getPartnerRange(uint32_t& start, uint32_t& end) = 0;
  // Bytes [start, end) from a link source; completes the download when no
  // gap is left.
  virtual void writeData(const uint8_t* bytes, uint32_t start, uint32_t end) = 0;

 protected:
  ~DownloadInterface() = default;
};

// Completes the download once: the file work without the download's lock,
// then the final state under it. It holds a reference on its download from
// Download::complete until its stop hook, so the pool's release at the end
// message never frees a thread that is still leaving its run.
class CompleteFileThread : public Thread {
 public:
  explicit CompleteFileThread(Download* download) : download_(download) {}
  void run() override;
  // Releases the reference taken by Download::complete once this object
  // reads as stopped; the release may delete the download and so this object.
  std::function<void()> afterStopped() override;

 private:
  Download* download_;
};

class Download : public DownloadInterface, public RefCounter {
 public:
  // A download in Queued with no partial file; the finder of more sources
  // comes from the network gateway (none without one). pool (not owned; the
  // global pool when null) is asked for its connection gate.
  explicit Download(DLPool* pool = nullptr);
  // Deletes the state, the sources and the finder; releases the partial file.
  ~Download() override;
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  // A new download of the record (its name "." stored as "_", ".." as "__",
  // no "Availability" tag), one file per part unless "partstyle" is set (or
  // split is given). Success: the state file is saved at once; a file
  // without gaps (size 0) completes at once. False when the partial file
  // cannot be made ("Couldn't create temp file. Check temp directory in
  // options." reported). Locked.
  bool newFile(FileMeta* record);
  bool newFile(FileMeta* record, bool split);
  // A saved download: priority (0 when it is not 0-3) and paused come from
  // the record's "Priority" and "state" tags (both removed), then the partial
  // file loads it. A non-zero number selects one file per part. With
  // recordWhole false (the state file did not read whole), or when loading
  // fails or raises, the download ends in Error loading. with nothing
  // touched; else in Hashing (PausedHashing when paused). Locked.
  void load(FileMeta* record, int32_t number, bool recordWhole = true);
  // The hashing thread checked the parts of a resumed download: the file
  // hash becomes the partial file's (see fileHash), the verdicts waiting for
  // the bookkeeping are applied, then the state hears whether no gap is
  // left; the reference the hashing thread took is given back. Locked.
  // Hashing thread.
  void hashingDone(bool complete);
  // The hashing thread could not check the file: a download still hashing
  // ends in "Error hashing." and IMSG_ENDDOWNLOAD is posted (the pool lets
  // it go); the hashing thread's reference is given back. Locked. Hashing
  // thread.
  void hashingFailed();
  // The hashing thread's whole check of a resumed download, between the
  // reference it took (DLPool::checkResumed) and hashingDone or
  // hashingFailed: the partial file verifies what it holds without this
  // lock (a 4 GiB file takes minutes; ticks and listings go on), an error
  // raised by the check ends the download in "Error hashing.". Hashing
  // thread.
  void checkResumedParts();

  // The state's code, or 0 when the lock stays busy for 1 ms. Any thread,
  // with or without the lock.
  int32_t getStatus();
  // Whether the completion thread still runs: it sets the final state
  // first and posts the pool's end of the download after. Any thread.
  bool completionRunning() { return completeThread_.state() != Thread::STOPPED; }
  // The speed in bytes per millisecond, or 0.0 when the lock stays busy for
  // 1 ms. Any thread, with or without the lock.
  double getSpeed();
  // The share of crumbs complete or held by some source; 1.0 for an empty
  // file. With or without the lock, from any thread: a listing that finds
  // the lock busy for 1 ms gets the share last read.
  double getAvailability();
  // The file's name and size as made or loaded (null, 0 without partial
  // file): fixed from then, so any thread may read them.
  const char* getName() override;
  uint32_t getFileSize() override;
  uint32_t getCrumbCount() override;
  LL* getSources() { return &sources_; }
  PartialFile* partialFile() const { return partialFile_; }
  // The current state; under the lock.
  DownloadState* state() const { return currentState_; }
  // The overlay's finder of more sources (null without a network); under
  // the lock.
  DownloadSources* sourceFinder() const { return sourceFinder_; }
  bool isPaused();
  // Locked.
  uint32_t getPartSize();
  uint32_t getWantedBytes();
  bool isActive();
  // Whether a source needs the task thread back within its short pause
  // (FileSourceInterface::busy).
  bool busy();

  // Taking the lock also hands the crumb verdicts reached meanwhile on
  // other threads to the bookkeeping (crumbChecked).
  void lock();
  // True when the lock was taken within ms milliseconds.
  bool tryLock(uint32_t ms);
  void unlock() {
    holder_ = std::thread::id();
    lock_.signal();
  }
  // Whether the calling thread holds the lock. Any thread.
  bool holdsLock() const { return holder_.load() == std::this_thread::get_id(); }
  // Holds the lock for a scope.
  class Hold {
   public:
    explicit Hold(Download* download) : download_(download) { download_->lock(); }
    ~Hold() { download_->unlock(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    Download* download_;
  };
  // Installs next and deletes the old state. Under the lock.
  void setState(DownloadState* next);
  DLPool& pool() { return *pool_; }

  // Sources. addSource: the source matching the user (told foundAgain), or
  // a new one put first with the list shuffled; locked. addSourceLink adds
  // the source a link names (a "bcp" link or a link protocol's), or tells
  // the matching one foundAgain (a peer named again by a link is found by its
  // user record); nothing for other texts; locked. Links are the user's:
  // their sources are never taken away to make room, and one that finds no
  // room is reported. At kMaxSources a new source takes the place of the
  // oldest one given up or never reached (roomForSource); without one,
  // addSource answers null.
  // Both add nothing once the sources were dropped.
  FileSourceInterface* addSource(UserMeta* user, Peer* peer);
  void addSourceLink(const char* link) override;
  // Deletes every source, so that none holds a peer any more, and takes no
  // new ones. Called as the download leaves its pool's list, under that
  // list's lock: a peer that goes tells only the listed downloads, so an
  // unlisted one must hold none. Takes the download's lock.
  void dropSources();
  // A new peer source for "bcp://address[:port]" (port 4662 when missing or
  // empty) or "bcp://userhash:buddy-address:buddy-port" (scheme in any
  // case), or null for anything else: an address must be a full dotted IPv4
  // address, a port 1-65535, a user hash 32 hexadecimal digits. The caller
  // owns the source.
  FileSource* addSourceSpec(const char* link);
  // The user record such a link names; false for anything else.
  static bool parseSourceSpec(const char* link, UserMeta& user);
  // The source whose user record UserMeta::equals user, found through the
  // pool's source index.
  FileSourceInterface* findSourceByUser(const UserMeta* user);
  FileSourceInterface* findSourceByLink(const char* link);
  // Lists a source (owned from now on) first in the list (last when asked)
  // and in the pool's source index, through which the frames of its peer
  // reach it. Every source is listed so. Under the lock.
  void listSource(FileSourceInterface* source, bool last = false);
  // The listed sources a frame of peer may concern (its connection's, its
  // user's, the dialled address's), found through the pool's source index;
  // every source for null.
  // Under the lock.
  std::vector<FileSourceInterface*> sourcesOf(Peer* peer);
  // A peer source's state of that code begins (+1) or ends (-1): the counts
  // that let a pass skip sources with nothing to do. Under the lock.
  void countSourceState(int32_t code, int32_t delta);
  // Whether a source may answer ask() true (an unasked one, or one that is
  // no peer source). Under the lock.
  bool mayAsk();
  // Refreshes "Last Seen Complete" while every crumb is available somewhere,
  // and once more when it no longer is; never while the file completes.
  // Under the lock.
  void updateLastSeenComplete();

  // Events, each locked.
  // The pool's pass: sources, the finder of more sources, the state.
  // Answers the download's speed after the pass, read under the lock.
  double tick(int32_t elapsedMs);
  // Pauses every source, then the state; a state that takes no pause
  // (hashing) leaves the download running, and its sources with it. A
  // pause or resume that took is kept as keepUserChange keeps it.
  void pause();
  void cancel();
  void resume();
  void diskFull();
  void diskAvailable();
  bool makeHighest();
  bool openSlot(Peer* peer);
  void gotFileName(const char* name, Peer* peer);
  void connectRejected(uint32_t ip, uint16_t port);
  void connectFailed(uint32_t ip, uint16_t port);
  // A data block: reader stands after the file hash of the block message.
  // An error raised while reading it propagates after the lock is released.
  void gotData(i4_ram_file_class* reader, Peer* peer);
  void newPeer(Peer* peer);
  void peerGone(Peer* peer);
  void placeInQueue(Peer* peer, uint32_t rank);
  bool gotFileStatus(Peer* peer, BoolArray* bits);
  bool noFile(Peer* peer);
  bool slotClosed(Peer* peer);
  void gotCrumbAvailable(Peer* peer, uint32_t crumb);
  // "Source: %s %s, (%u,%u) (%u,%u) (%u,%u)" (name, status text, the three
  // requests) for every source with a request outstanding. Locked.
  void printSources();
  // The console's view of this download. Without sources: "No sources for:"
  // with the name, then (priority 0-3, names loaded) its status and
  // priority. With sources: the pool's page viewer starts capturing, a head
  // line, then one line per source (number, name or "???", status text,
  // speed, remote file name; a source on queue gives an empty line). All
  // through the reporter. Locked; task or main thread.
  void showUserFileStatus();
  // Pool shut-down: sources shut down, partial file closed and saved
  // (a download in Error loading. keeps its state file as it is). Locked.
  void shutdown();
  // The periodic save of the state file; skipped in Error loading. and
  // without partial file. False when nothing was written. Locked.
  bool save();
  // The user changed what the state file keeps (pause and resume do it
  // themselves; the priority): the state file is written now, so that a crash
  // does not take the change back, or, while the hashing thread checks the
  // parts, at the first tick after the check. Locked. Task thread.
  void keepUserChange();

  // DownloadInterface, with the lock held by the caller.
  void changeWeight(const uint8_t* crumbMap, int32_t delta) override;
  void changeCrumbs(const uint8_t* oldMap, const uint8_t* newMap, int32_t delta) override;
  void releaseCrumb(uint32_t crumb) override;
  bool getNextBlock(const uint8_t* crumbMap, uint32_t& start, uint32_t& end) override;
  bool getPartnerRange(uint32_t& start, uint32_t& end) override;
  void writeData(const uint8_t* bytes, uint32_t start, uint32_t end) override;

  // No gap is left: sources told, state Completing, partial file
  // completing, uploads of the file stopped, completion thread started
  // (holding a reference). The users of the peer sources are remembered
  // until the completion ends. Under the lock.
  void complete();
  // A completion that reopened ranges queued the download again: the peer
  // sources that complete() ended are made again, so that the ranges are
  // asked of them. Under the lock; completion thread.
  void takeSourcesBack();
  // How the file work of a completion ended.
  // Requeued: the file failed its whole-file check and the parts that
  // differ are missing again, to be downloaded again.
  enum class Completion { NotRun, Complete, Corrupted, TryAgain, Requeued };
  // The completion thread's file work, without the lock: the partial file's
  // state becomes completing and PartialFile::complete runs. After TryAgain
  // the file is active again with nothing lost. Calling thread.
  Completion runCompletion();
  // A crumb's check ended (passed: verified, else missing again whole). The
  // bookkeeping takes it at once when the calling thread holds the lock;
  // a verdict reached on another thread (the hashing thread's check, the
  // completion thread's cut-back) waits, and the next thread that takes the
  // lock applies the waiting ones, oldest first. Any thread.
  void crumbChecked(uint32_t crumb, bool passed);

  // The file's hash set did not give its file hash: the downloading state
  // asks a source for a new one at its next tick. Any thread (the
  // completion thread calls it without the lock).
  void askForHashSet() { ++hashSetRequests; }
  // The source asked for the hash set answered that its peer does not have
  // the file (a fellow downloader shares nothing before its first verified
  // crumb): the downloading state asks the next source at its next tick
  // instead of waiting for an answer that will not come. Task thread, the
  // lock held.
  void hashSetRefused() { hashSetRefused_ = true; }

  // Sources kept per download: a peer can name any number of users (new
  // source frames, claimed ports), so a user beyond these takes the place of
  // one that was never reached (or none is added); one already known still
  // hears foundAgain.
  static constexpr uint32_t kMaxSources = 500;
  // While every source waits in a state of long timers only (unasked,
  // queued, gone, ...), the sources are ticked this often, with the time
  // gone since, instead of at every pass.
  static constexpr int32_t kQuietSourceTickMs = 1000;
  // A completion that must be tried again (the incoming directory refused
  // the file, the data could not be read) waits this long before the next
  // try, so a directory that stays closed costs a try every few seconds.
  static constexpr int32_t kCompletionRetryMs = 5000;

  DLProgress progress;
  // The range of the data block being written, for the sources told of it.
  uint32_t lastBlockStart = 0, lastBlockEnd = 0;
  // Set on the console's and the front end's threads and by the horde role,
  // read by the pool's sort and saves on the task thread.
  std::atomic<int32_t> priority{1};
  // Bytes per millisecond, measured while downloading; written by the
  // states under the lock (the completion and hashing threads too), so read
  // it under the lock or through getSpeed.
  double speed = 0.0;
  // Once listed, written only under the pool lock and this lock (taken in
  // that order), and only when it changes: read it under either.
  UniqueID fileHash;
  Completion completion = Completion::NotRun;  // the last outcome
  int32_t completionRetries = 0;               // TryAgain outcomes so far
  std::atomic<int32_t> hashSetRequests{0};     // new hash sets asked for

 private:
  friend class DLS_Downloading;
  friend class CompleteFileThread;
  bool hashSetRefused_ = false;  // under the lock
  // The partial file's hash, when it differs, becomes fileHash. Hashing
  // thread, without this lock.
  void takeRecordedHash();
  bool changeWaiting_ = false;   // under the lock; see keepUserChange()
  void keepChangeHeld();
  bool saveHeld();
  PartialFile* makePartialFile(bool split);
  void adoptSource(FileSourceInterface* source);
  // Room for one more source: below kMaxSources, or the oldest source that
  // is FileSourceInterface::unreached and not the user's is deleted; false
  // when none is. Under the lock.
  bool roomForSource();
  uint64_t sourcesListed_ = 0;  // under the lock
  // roomForSource found no source to take the place of, and none became
  // unreached since: at the bound, strangers' adds cost no walk of every
  // source. Under the lock.
  bool noneReplaceable_ = false;
  // The pass over the sources (see kQuietSourceTickMs).
  void tickSources(int32_t elapsedMs);
  static bool quietState(int32_t code);
  // Every listed source is a peer source in a quiet state.
  bool allQuiet();
  int32_t quietSources_ = 0;    // peer source states, under the lock
  int32_t unaskedSources_ = 0;  // of them unasked
  int32_t quietElapsed_ = 0;    // since the sources were last ticked
  // The map as a bit field of the crumb count.
  void mapToBits(const uint8_t* map, BoolArray& bits);
  // Hands the waiting verdicts to the bookkeeping. Under the lock.
  void applyVerdicts();
  // What read answers under the lock, for a listing: at once when the
  // caller holds it, else busy when it stays taken for 1 ms.
  template <typename T, typename Read>
  T listed(T busy, Read read) {
    if (holdsLock()) return read();
    if (!tryLock(1)) return busy;
    T value = read();
    unlock();
    return value;
  }

  i4_event_class lock_;
  std::atomic<std::thread::id> holder_{};
  std::mutex verdictLock_;
  std::vector<std::pair<uint32_t, bool>> verdicts_;  // guarded by verdictLock_
  std::atomic<bool> verdictsWaiting_{false};
  std::atomic<double> lastAvailability_{1.0};
  DownloadState* currentState_;
  bool seenComplete_ = false;
  DownloadSources* sourceFinder_;
  LL sources_;  // owned FileSourceInterface pointers
  bool sourcesDropped_ = false;  // under the lock; see dropSources()
  CompleteFileThread completeThread_;
  std::vector<std::unique_ptr<UserMeta>> completedFrom_;  // see complete()
  PartialFile* partialFile_ = nullptr;  // one reference held
  DLPool* pool_;
};
