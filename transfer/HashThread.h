// The hashing thread: the blocking work of sharing. It checks the partial
// files of resumed downloads against their hashes, and walks the shared
// directories one name per step: a file known by size, date and name is
// shared as known, any other regular file is hashed (and, when its hash is
// new, imported and added to the known files) and handed to the task thread
// with IMSG_ADDSHAREDFILE. It runs only while it has work and stops itself
// once a pass is over and no partial file waits.
//
// Size, date and name tell a known file only when they fit no other file:
// a known record that more than one path of the pass's directories fits
// goes to none of them, so no path is shared under another file's hash
// while that file waits for its turn; each of them is hashed. A known record goes to at most one path in a pass
// (when another file's bytes then give its hash, the path given it is hashed
// too: a file that came after the pass began), and a file is hashed, at
// every pass, when another file of its directory has the same size, date and
// kept name (the first 128 characters), or when more than one known record
// fits it.
//
// Every step begins with a pause (40 ms unless the host replaces it), so the
// other threads keep their share; one file is hashed from its first crumb to
// its last without a pause, unless the console stops or a stop is asked.
//
// Threads: setDirectories and addPartial from the task thread (or any
// thread); the steps on the hashing thread (or, in tests, on the caller's
// thread through step()); stopAndWait from the main thread at shut-down.
// Lock order: dirsLock before queueLock; the known files' list lock is taken
// alone. No lock is held while a file is hashed, listed, imported or saved,
// so setDirectories always returns at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/net/Thread.h"
#include "i4min/string/string.h"
#include "i4min/threads/linux/linux_threads.h"

class Download;
class FileList;
class FileMeta;
class LL;
class MessageQ;
class PartialFile;
class UniqueID;
class i4_file;
struct i4_directory_struct;

// The data of IMSG_ADDSHAREDFILE as the hashing thread posts it. The receiver
// owns both the message record and the file record; HashThread::takeRecord
// unpacks it.
struct HashedRecord {
  FileMeta* record;
  uint32_t pass;  // the pass that found the file
};

class HashThread : public Thread {
 public:
  // What the thread uses of the program; every hook may be left empty.
  struct Host {
    // The known files (not owned): looked up and changed only under the
    // list's own lock. None: every file is hashed and nothing is kept.
    FileList* knownFiles = nullptr;
    // Where 11, 17 and 18 go (not owned); none: the program's queue.
    MessageQ* queue = nullptr;
    // The end of a pass saves "known.met" and "share.dat".
    std::function<void()> savePass;
    // Gives a newly hashed record its media tags (ImportMaster::import);
    // false drops the record ("Import failed:"). None: accepted as it is.
    std::function<bool(FileMeta*)> import;
    // TransferUI::hashingFile and TransferUI::hashingDone.
    std::function<void(const char*)> hashingFile;
    std::function<void()> hashingDone;
    // The console interpreter's running flag; none: always running.
    std::function<bool()> keepRunning;
    // The pause that begins each step; none: i4_sleep_ms.
    std::function<void(int)> pause;
    // Makes the thread run the steps; none: Thread::start. Tests that drive
    // step() themselves put a no-op here.
    std::function<void()> wake;
  };

  static constexpr int kStepPauseMs = 40;

  HashThread() = default;
  explicit HashThread(Host host) : host(std::move(host)) {}
  // Releases the partial-file reference of every waiting check and deletes
  // the directory list. The thread must have stopped.
  ~HashThread() override;

  // Starts a new pass over the paths of list (i4_str pointers; the thread
  // owns the list and its strings from here on; null: no directory). The
  // pass in progress ends where it stands: a file being hashed is finished,
  // but what it posts belongs to the old pass and is refused by takeRecord.
  // Returns at once. Any thread.
  void setDirectories(LL* list);
  // Queues the check of a resumed download's partial file (file, of the
  // download owner; a reference on both is held until the check is over)
  // and wakes the thread. The check ends with Download::hashingDone, or,
  // when it raises, with the download in Done "Error hashing." and
  // IMSG_ENDDOWNLOAD posted. Nothing when either is null. Any thread; the
  // application binds DLPool::checkResumed to it.
  void addPartial(PartialFile* file, Download* owner);
  // Gives back the references of the checks not yet run, leaving those
  // downloads as they are (they are saved as they stand). Once the thread has
  // stopped, before the download pool stops its downloads.
  void dropPendingChecks();

  // The record of an IMSG_ADDSHAREDFILE message from this thread, now the
  // caller's, or null when a later setDirectories superseded its pass (the
  // record is then deleted). The message record is deleted either way.
  // A caller that changes the shared directories must call setDirectories
  // before it handles further messages, or records of the old pass still
  // queued are taken. Task thread.
  FileMeta* takeRecord(HashedRecord* message);

  // One step: a waiting partial-file check, else one name (or the listing
  // of the next directory, or its end), else the end of the pass. False when
  // the thread stops after this step (Thread::stop was asked). The thread's
  // own loop calls it; tests call it directly.
  bool step();

  void onStart() override;
  void run() override;

  // Opens a regular file of at most 4,294,967,295 bytes by its path as it
  // stands (a '\\' is part of a name, never a separator), without blocking
  // and without creating it; for reading, or for reading and writing. Null
  // for anything else. Every open of a shared file goes through here. The
  // caller owns the file. Any thread.
  static i4_file* openShareable(const char* path, bool writing = false);

  // Set when a pass ran out of directories, cleared by setDirectories. Any
  // thread.
  bool passComplete() const { return passComplete_; }
  // The number of the current pass (0 before the first). Any thread.
  uint32_t pass();

  Host host;  // set before the thread first starts

 private:
  struct Check {
    Download* download;
    PartialFile* file;
  };
  // Where a step stands: the directory and the pass it belongs to.
  struct Position {
    i4_str dir;
    uint32_t pass = 0;
  };
  // The path a pass gave a file hash to, and whether from its own bytes.
  struct Claim {
    std::string path;
    bool hashed;
  };
  enum class Hashed { Done, Failed, Abandoned };

  bool checkPartial();
  void failCheck(Download* download);
  bool walkStep();
  bool endOfPass(uint32_t pass);
  // Lists the position's directory unless it is listed already; false when
  // this step is over (superseded, or the listing failed).
  bool listCurrent(const Position& at);
  // The next name of the listing, and whether it is one of its look-alikes;
  // false (the directory left when its names are all handled) when this
  // step is over.
  bool takeName(const Position& at, i4_str& name, bool& lookalike);
  // After a name: the index moves on unless the pass changed.
  void finishName(const Position& at);
  // Every error of one name is reported here; the pass goes on.
  void handleNameSafely(const Position& at, const i4_str& name, bool lookalike);
  // One file: shared as known, else hashed (always with mustHash). A hash
  // that the pass gave to another path as known has that file hashed too.
  void handleName(const Position& at, const i4_str& name, bool mustHash);
  // Finds, once per pass before its first listing, the known records that
  // more than one path of the pass's directories fits (contested_). Lists
  // every directory of the pass; names matching no known record are not
  // looked at further.
  void takeCensus(uint32_t pass);
  // A copy of the one known record of this size, date and name with the
  // path set, or null: none fits, several do, more than one path of the pass
  // fits it, or the record went to another path in this pass.
  FileMeta* knownCopy(uint32_t pass, uint32_t size, uint32_t date, const char* name, const char* path);
  // Gives the file hash to path for the pass (hashed: from the path's own
  // bytes, else as a known record) unless the pass gave it to a path
  // before; answers the claim that holds.
  Claim claim(uint32_t pass, const UniqueID& hash, const char* path, bool hashed);
  // The current listing goes (the next walk lists its directory afresh).
  // Under dirsLock.
  void dropListingLocked();
  // A newly hashed record to share, or null (reported, or abandoned).
  FileMeta* hashNew(const char* path, const char* name, uint32_t date);
  // A record whose hash is known: the known record takes the new path, date
  // and name, and record becomes a copy of it. False when not known.
  bool adoptKnown(FileMeta* record, const char* path, const char* name, uint32_t date);
  Hashed hashFile(const char* path, const char* name, FileMeta*& out);
  // True when hashing must end now: the console stopped, or a stop was
  // asked of the running thread.
  bool abandoning();
  bool running();
  // The current directory is done: the next one becomes current. Under
  // dirsLock.
  void advanceLocked();
  void clearDirectories();
  MessageQ* queue();

  i4_mutex_class dirsLock_;   // guards the directory fields and pass_
  i4_mutex_class queueLock_;  // guards partialQueue_
  std::deque<Check> partialQueue_;
  std::deque<Check> workList_;  // the hashing thread's own
  LL* directories_ = nullptr;   // owned i4_str pointers still to walk
  i4_str* currentDirectory_ = nullptr;
  uint32_t fileIndex_ = 0;
  i4_directory_struct* listing_ = nullptr;
  // The names of listing_ that another name of it has the same size, date
  // and kept name as, when it was listed; replaced with the listing.
  std::unordered_set<std::string> lookalikes_;
  uint32_t pass_ = 0;
  std::atomic<bool> passComplete_{false};
  std::atomic<bool> onThread_{false};
  // The claim of each file hash in the pass claimsPass_ (raw hash bytes as
  // the key); the stepping thread's own.
  std::unordered_map<std::string, Claim> claims_;
  uint32_t claimsPass_ = 0;
  // The known records (raw hash bytes) that more than one path of the pass
  // censusPass_ fits; the stepping thread's own.
  std::unordered_set<std::string> contested_;
  uint32_t censusPass_ = 0;
};

// The program's hashing thread.
extern HashThread hashThread;
