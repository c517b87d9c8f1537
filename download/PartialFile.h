// A download on disk: the bytes received so far in one data file,
// <temp>/<N>.part, at the download's own offsets; the gaps still missing (the
// partial file is its own gap list); which crumbs and parts passed their hash
// check; and the state file <temp>/<N>.part.met that lets the download resume
// after a restart.
//
// State file, little-endian, written whole through the safe file (new content
// under "<name>.bak", renamed over the name once complete):
//   StateFile := u8 marker (0xE0 here; 0xE1 for one file per part), Record
//   Record    := u8 2, u32 date, u8[16] file hash, u32 n, Tag[n], HashSets
//   Tag       := u8 type, u16 L, u8[L] name, value (type 3: u32; type 2: u16 len, bytes)
//   HashSets  := when size > 0 and parts >= 2: (u8 1, u8[16][parts] | u8 0),
//                then when size > 0 and crumbs >= 2: (u8 1, u8[8][crumbs] | u8 0)
// The tags are the file's own, then "part trans" (id 8, u32: low 32 bits of
// bytes transferred), "tempFileName" (id 18, "<N>.part"), "Priority" (id 24,
// 0-3), "state" (id 20, 1 when paused), each under the one-byte name of its
// id, then the gaps in list order: for k = 0, 1, ... the tag 0x09 "<k>"
// (start) and the tag 0x0A "<k>" (end), both type 3.
//
// Locks: the file lock (writes, reads, closing), then the check lock (one
// checker of crumbs and parts at a time), then the record lock, then the gap
// list's own lock; always in that order.
//
// The record (tags, path, date, hash sets) is set up on the task thread
// before other threads see the file; from then on it changes only with the
// check lock and the record lock both held (a peer's hash set, a checker
// dropping the crumb hashes, a completion dropping the hash sets, a save,
// a tag of the download), and is read under either: checkers hold the check
// lock, everything else goes through withRecord, and a name for messages
// comes from displayName.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "core/meta/FileMeta.h"
#include "core/util/BoolArray.h"
#include "core/util/RefCounter.h"
#include "core/meta/FileHash.h"
#include "download/FinalMove.h"
#include "download/GapList.h"
#include "i4min/string/string.h"
#include "i4min/threads/linux/linux_threads.h"

class Download;
class FilePart;
class i4_file;
class i4_ram_file_class;

// What PartialFile::read answers.
enum : int32_t {
  PF_READ_DATA = 0,        // the buffer holds the range
  PF_READ_COMPLETING = 1,  // the file is being completed
  PF_READ_COMPLETED = 2,   // completed and moved to the incoming directory
  PF_READ_DISCARDED = 3,   // cancelled or corrupted
  PF_READ_MISSING = 4,     // the range is not all here, or cannot be read
};

// The partial file's states.
enum : int32_t {
  PF_ACTIVE = 0,
  PF_COMPLETING = 1,
  PF_COMPLETED = 2,
  PF_DISCARDED = 3,
};

// How reading a state file went.
enum class StateFileRead {
  Unusable,    // cannot be opened, or not a state file of this kind: left alone
  Incomplete,  // the record did not read whole: the download must not run
  Whole,       // the record read whole
};

// The gaps read from a record's gap pairs.
struct StoredGaps {
  std::vector<Range> gaps;  // in the order stored, as stored
  // A gap pair without its end (or start) tag, a pair out of sequence, or a
  // gap tag of another type: the stored gaps cannot be trusted.
  bool suspect = false;
};

// The choice of temporary file numbers, for the whole program.
struct PartialFileNameLock {
  i4_mutex_class mutex;
  uint32_t counter = 0;  // the last number tried; never reset while running
};
extern PartialFileNameLock partialFileNameLock;

// Owned by its download through a reference; the hashing and completion
// threads and uploads take references of their own while they use it.
// Operations run on the task thread unless they say otherwise.
class PartialFile : public RefCounter, public GapList {
 public:
  // An empty partial file of the owning download (not owned), marker 0xE0.
  explicit PartialFile(Download* owner);
  // Closes the data file and frees the parts and the shared record.
  ~PartialFile() override;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // Copies the record and builds everything derived from it: path, size,
  // parts, bit fields, the owner's crumb bookkeeping; then trusts unchanged
  // parts (recheckParts).
  virtual void initFromMeta(FileMeta* record);
  // Trusts, without hashing, the parts whose own files are unchanged since the
  // last save. Runs once the record is set up.
  virtual void recheckParts();
  virtual void createParts();
  // <temp>/<N>.part.met into out; answers its text.
  virtual const char* getMetPath(i4_str& out);
  // Resumes a download from its stored record (the single-file form ignores
  // the number). False, with a message and nothing on disk touched, when the
  // temporary file name is not a plain name or the data file is missing or
  // cannot be opened; the download then stays in its loading-error state.
  // Task thread.
  virtual bool load(FileMeta* stored, int32_t number);
  // A state file at metPath that did not read whole: only where the
  // download's files lie is taken from its name (and number), so that a
  // cancel removes them; nothing on disk is touched. Task thread.
  virtual void keepUnread(const char* metPath, int32_t number);
  // A new download of the record: a fresh temporary name, the whole file one
  // gap, an empty data file. False when the data file cannot be made.
  virtual bool createNew(FileMeta* record);
  // The download was cancelled: state discarded, data file, state file and
  // its ".bak" deleted, the shared record withdrawn.
  virtual void discard();
  // Copies [start, end) into buffer (end - start bytes) for an upload when no
  // gap is left in it; PF_READ_DATA, a state code, or PF_READ_MISSING. Any thread.
  virtual int32_t read(void* buffer, uint32_t start, uint32_t end);
  // Stores a received block read from source at its position: only the bytes
  // still missing are written and counted, so data already here (verified or
  // not) is never overwritten. A block outside the file, empty, longer than
  // a crumb, or whose source holds fewer than end - start bytes is ignored.
  // Then checks what the block completed. Answers false once no gap is left,
  // else true. Task thread.
  virtual bool write(i4_ram_file_class* source, uint32_t start, uint32_t end);
  // Whether the last write fell short somewhere (a full disk, a file that
  // cannot be made); the bytes not written stay missing. Task thread.
  bool writeFailing() const { return lastWriteFailed_; }
  // Closes the data file and detaches every part from it.
  virtual void close();
  // Writes the state file (state active only). False when nothing was put in
  // place; the previous state file then stays as it was. Task thread, or
  // the main thread once the task thread has stopped.
  virtual bool save(Download* owner);
  virtual uint32_t getAssemblyProgress() { return assemblyProgress_; }
  // A peer's crumb-set answer (part hashes and crumb hashes). Taken only when
  // it reads whole and its part hashes make the file hash; then the file is
  // checked again. Task thread.
  virtual void gotCrumbSet(i4_file* packet);
  // A peer's part-hash answer, taken as gotCrumbSet takes its sets, and only
  // while no hash set is known. Task thread.
  virtual void gotHashSet(i4_file* packet);
  // Verifies every crumb and part that has just become complete, and, after
  // a load whose stored gaps could not be trusted, recovers every crumb or
  // part whose data on disk passes its check. Always true. Any thread; only
  // one checker runs at a time.
  virtual bool checkParts();
  // The directory of the download's files ending in '/'; answers its text.
  virtual const char* getTempDir(i4_str& out);
  // Completes the download once no gap is left, with the state set to
  // completing by its owner: checks the whole data file against the file
  // hash and moves it into the incoming directory. True when it passed and
  // was moved: state completed, state file gone. False with state discarded
  // when the data is not the file ("Corrupted Download"): the data is kept
  // aside in the temporary directory with "saveCor", else deleted, and the
  // state file is gone. False with state active when the check or the move
  // could not be done (a read error, a data file that cannot be opened, a
  // full disk, no free name): nothing was moved, deleted or reopened, the
  // state file stays, and the owner runs completion again later. Completion
  // thread.
  virtual bool complete();
  // Moves the file at source into directory under the component of name
  // (safeComponent; the file hash stands in for an empty one), never over an
  // existing file (see moveWithoutReplacing). out gets the final path, or
  // source when the file stayed where it was; the first failure of a spell
  // of failed moves is reported. Any
  // thread.
  MoveOutcome moveToDirectory(const char* source, const char* name, const char* directory, i4_str& out);

  // Registers a copy of the record with the shared files, once. Any thread.
  void addToShared();
  // Hands a fresh copy of the shared record to the shared files again.
  void reshare();
  // Whether the peer's crumb field (same size) has a crumb not verified here;
  // false for a field of another size. Any thread.
  bool needsFrom(const BoolArray& peerCrumbs);
  // Whether some crumb verified here is missing in the peer's field (same
  // size). Any thread.
  bool offersTo(const BoolArray& peerCrumbs);

  // The record as it stands, for set-up and for the checkers (check lock
  // held); any other reader uses withRecord.
  FileMeta& meta() { return record_; }
  // Runs use on the record while nothing can change it; answers what use
  // answers. Any thread; use takes no lock of this file and keeps no
  // pointer into the record.
  template <typename Use>
  auto withRecord(Use use) {
    std::lock_guard<std::mutex> guard(recordLock_);
    return use(record_);
  }
  // Runs change on the record with both locks held, unless a checker holds
  // the check lock: then the answer is false and nothing ran. Any thread
  // that holds neither lock.
  template <typename Change>
  bool tryChangeRecord(Change change) {
    if (pthread_mutex_trylock(checkLock_.native()) != 0) return false;
    {
      std::lock_guard<std::mutex> guard(recordLock_);
      change(record_);
    }
    checkLock_.unlock();
    return true;
  }
  // The record's file hash. Any thread.
  UniqueID recordedHash() {
    return withRecord([](FileMeta& record) { return record.fileHash; });
  }
  uint32_t fileSize() const { return fileSize_; }
  uint32_t partCount() const { return partCount_; }
  uint32_t crumbCount() const { return crumbCountFor(fileSize_); }
  int32_t state() const { return state_.load(); }
  void setState(int32_t state) { state_ = state; }
  uint64_t bytesTransferred() const { return transferred_.load(); }
  bool hashSetKnown() const { return hashSetKnown_.load(); }
  const i4_str& tempFileName() const { return tempFileName_; }
  // The record's name as made or loaded; fixed from then, while the record's
  // own tags are replaced by hash sets and new tags. Any thread.
  const char* displayName() const { return displayName_.c_str() ? displayName_.c_str() : ""; }
  int32_t fileNumber() const { return fileNumber_; }
  // The verification bits; read them while no checker runs.
  bool crumbVerified(uint32_t crumb) const;
  bool partVerified(uint32_t part) const;
  // [start, end) of a crumb or part, clipped to the file size.
  Range crumbRange(uint32_t crumb) const;
  Range partRange(uint32_t part) const;

  // Chooses a free temporary file name "<N><suffix>" (null suffix: ".part")
  // under partialFileNameLock: N is the next number for which none of
  // "<N><suffix>", "<N><suffix>.met" and "<N><suffix>.met.bak" exists in the
  // temporary directory. Any thread.
  static void makeTempName(i4_str& out, const char* suffix);
  // Reads the state file at path: the marker must be `marker`; the record
  // gets the path of the state file. Any thread.
  static StateFileRead readStateFile(const char* path, uint8_t marker, FileMeta& record);
  // Takes the gap pairs out of the record (every tag named as a gap start
  // or end goes, whether its pair was complete or not).
  static StoredGaps readGaps(FileMeta& record);
  // The decimal number a text starts with (0 when none; stops before it
  // would wrap): the file number of "<N>.part" and "<N>.part.met".
  static int32_t leadingNumber(const char* text);

 protected:
  // Removes every tag the state file writes for the partial file itself, so
  // that none is stored twice: a copy that came with a record (from a peer,
  // or a second one in a stored record) would be read back in place of ours.
  static void stripStateTags(FileMeta& record);
  // A stored record with its gaps becomes the gap list (the whole file when
  // the gaps could not be trusted) and the record (initFromMeta).
  void setUpStored(FileMeta* stored, StoredGaps& gaps);
  // Bytes transferred from the set-up record's "part trans"; then the tags
  // the state file writes for the partial file itself go.
  void takeStoredCount();

 protected:
  // The crumbs of a part: [first, end).
  struct CrumbSpan {
    uint32_t first;
    uint32_t end;
  };
  CrumbSpan crumbsOf(uint32_t part) const;
  void setCrumbBit(uint32_t crumb, bool value);
  void setPartBit(uint32_t part, bool value);
  // The check of crumbs and parts, the check lock held.
  void checkPartsLocked(bool recover);
  // True when some of the part's data passed its check.
  bool checkPart(uint32_t part);
  bool verifyCrumbs(uint32_t part);
  // Remembers the hash computed for a crumb that failed its check; true when
  // the crumb failed with that hash before, which drops the crumb hashes
  // and asks the download for a new set.
  bool failedTwice(uint32_t crumb, const uint8_t* hash);
  bool verifyPart(uint32_t part);
  void markPartVerified(uint32_t part);
  void clearPart(uint32_t part);
  void reportCorruption(uint32_t start, uint32_t end);
  // Crumb c passed its check: its bit is set and it is announced.
  void crumbDone(uint32_t crumb);
  // After a load whose gaps could not be trusted: takes every unverified part
  // or crumb whose data passes its check back out of the gaps.
  bool recoverVerifiedData();
  bool recoverPart(uint32_t part);
  bool recoverCrumb(uint32_t crumb);
  // Data on disk passed its check: [start, end) is no longer missing.
  void takeBack(uint32_t start, uint32_t end);
  // Writes [start, end) of the block (source positioned at start) into the
  // part or parts it lies in; fills the gaps written.
  bool writeRange(i4_ram_file_class* source, uint32_t start, uint32_t end);
  // A part write fell short: reported once for a spell of failing writes.
  void writeFailed(uint32_t written, uint32_t length);
  // The part holding offset, or null.
  FilePart* partAt(uint32_t offset) const;
  // Takes a peer's hash set read by readSet into a scratch record, and
  // checks the file again when it read.
  template <typename ReadSet>
  void takeHashSet(ReadSet readSet);
  // Attaches the data file (or none) to every part.
  void attachParts(i4_file* file);
  void deleteParts();

  // The whole-file check of the data file at path into digest. An empty
  // file is Hashed as the MD4 of no bytes; NotHashed means it cannot be
  // opened (or is too large to be the file).
  HashCheck hashWholeFile(const char* path, UniqueID& digest);
  // The finished file is at finalPath: the state file goes, the shared entry
  // gets the final path and date; state completed.
  void finishMoved(const i4_str& finalPath);
  // The shared record takes the finished file's path and date, and the
  // shared files get them: the entry they hold, or else a copy of the record
  // (made now when the file was never shared). Completion thread.
  void shareFinished(const i4_str& finalPath, uint32_t date);
  // The data at path is not the file: reported, withdrawn from the shared
  // files, kept aside or deleted, then the state file goes; state discarded.
  void discardCorrupted(const char* path);
  // Completion could not run to its end: the data file is opened again and
  // the state is active, with every gap, bit and the state file as they were.
  virtual void completeLater();
  // Deletes the state file and its ".bak".
  void deleteStateFile();

  uint32_t assemblyProgress_ = 0;
  i4_mutex_class fileLock_;
  i4_mutex_class checkLock_;  // one checker of crumbs and parts at a time
  std::mutex recordLock_;     // with the check lock, guards changes of record_
  std::vector<FilePart*> parts_;
  i4_str tempFileName_;
  i4_file* dataFile_ = nullptr;
  uint8_t marker_ = 0xE0;
  uint32_t partCount_ = 0;
  FileMeta record_;
  FileMeta* sharedRecord_ = nullptr;
  std::mutex sharedLock_;  // guards sharedRecord_
  std::atomic<int32_t> state_{PF_ACTIVE};
  int32_t fileNumber_ = 0;
  BoolArray verifiedCrumbs_;
  BoolArray verifiedParts_;
  mutable std::mutex bitsLock_;  // guards both bit fields; taken last
  i4_str displayName_;           // the file's name, for messages from any thread
  Download* owner_;
  uint32_t fileSize_ = 0;
  std::atomic<uint64_t> transferred_{0};
  // Under fileLock_: the last write fell short; a spell of failed writes
  // runs until a part write succeeds (its first failure is reported).
  bool lastWriteFailed_ = false;
  bool failSpell_ = false;
  // A move into a directory failed and none has succeeded since (the
  // completion thread of one try after another).
  std::atomic<bool> moveFailing_{false};
  std::atomic<bool> hashSetKnown_{false};
  // The stored gaps could not be trusted: the whole file was reopened, and
  // data on disk is taken back crumb by crumb (or part by part) as hashes allow.
  bool recovering_ = false;
  // The hash each crumb last failed its check with (under checkLock_).
  std::map<uint32_t, std::array<uint8_t, CRUMB_HASH_SIZE>> failedCrumbs_;
};
