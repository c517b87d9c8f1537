// A download kept one file per part, in a directory of its own under the
// temporary directory, the form new downloads take:
//   <temp>/<name>/            the part directory (<name>.1/, <name>.2/, ...
//                             when that cannot be made); <name> is the file's
//                             name as one safe path component
//   <part dir><N>.<p+1>.part  part p (9,728,000 bytes, the last one shorter)
//   <part dir><N>.part.met    the state file, marker 0xE1 (see PartialFile.h);
//                             besides the usual tags it holds, for each part p
//                             whose file exists, the integer tag "<p>mod":
//                             the part file's modification time at the save
// N is 1 for a new download; a resumed one keeps the number its state file's
// name begins with.
//
// Completion joins the parts into part 0's file, checks the whole file and
// moves it into the incoming directory. The other part files stay until the
// joined file has been moved, so at no point is downloaded data held only by
// a file that may yet be cut back: a completion that fails on the way (a full
// disk, a read error, a move that cannot be made) leaves every part as it
// was, and its owner runs completion again later.
#pragma once

#include <cstdint>

#include "core/meta/FileHash.h"
#include "download/CompFilePart.h"
#include "download/PartialFile.h"

class LL;

class CompPartialFile : public PartialFile {
 public:
  // At most this many part files of one download are open at a time.
  static constexpr size_t kMaxOpenPartFiles = 8;
  // The part directory and the directory of a moved older-layout download
  // are looked for under at most this many names; then the creation fails.
  static constexpr int32_t kMaxDirectoryNames = 100;

  // An empty split partial file of the owning download (not owned), marker 0xE1.
  explicit CompPartialFile(Download* owner);
  // Closes every part file and frees the parts.
  ~CompPartialFile() override;

  // One CompFilePart per part, expecting the modification time of its "<p>mod"
  // tag (taken out of the record; 0 without one).
  void createParts() override;
  // <part dir><N>.part.met into out; answers its text.
  const char* getMetPath(i4_str& out) override;
  // Resumes from a record read from <part dir><N>.part.met (its path is the
  // state file's). False, touching no file, when N is not positive.
  bool load(FileMeta* stored, int32_t number) override;
  // A new download of the record with N = 1 in a new part directory. False,
  // with nothing made, when no part directory could be created.
  bool createNew(FileMeta* record) override;
  // Cancelled: every part file, the state file and its ".bak" are deleted,
  // then the part directory when nothing else is left in it; the shared
  // record is withdrawn.
  void discard() override;
  void keepUnread(const char* metPath, int32_t number) override;
  // Closes every part file.
  void close() override;
  // The part directory, ending in '/'.
  const char* getTempDir(i4_str& out) override;
  // Completion thread, state completing. True when the joined file matched
  // the file hash and was moved into the incoming directory (state
  // completed). False with state completing when the parts are missing
  // (the download ends as corrupted). False with state active otherwise:
  // either the whole-file hash differed and the differing parts were
  // reopened, or nothing could be decided (assembly failed, the joined file
  // could not be read, the move failed) and nothing changed; the owner
  // then downloads again or completes again later.
  bool complete() override;

  // Creates the download's directory under the temporary directory, named
  // after the record's file name (FileNameRule), and makes it the part
  // directory. False when none of kMaxDirectoryNames names could be made.
  bool makePartDir(FileMeta* record);
  // Appends parts 1 to n-1 to part 0's file, each cut to its length first.
  // False when an append fails: part 0's file is then cut back to part 0's
  // length and every part file is as it was. The other part files stay.
  bool assemble();
  // Moves the joined file into the incoming directory and registers it as
  // shared; then deletes the state file, the other part files and the part
  // directory. False when the move failed (nothing else done).
  bool finish();
  // The joined file failed its whole-file check: cuts part 0's file back to
  // part 0's length and reopens every part whose hash in partHashes (the
  // joined file's, UniqueID pointers in part order) differs from the
  // record's. When no part differs (the record holds no part hashes), the
  // record's hash sets are dropped, every part is checked again once a peer
  // sends a set, and the owner is asked to get one; the data stays.
  void markBadBlocks(LL& partHashes);

  // An older layout left the state file <temp>/<base>.met (marker 0xE1, its
  // record read into record) with its parts <temp>/<n>.<j>.part directly in
  // the temporary directory (n: the number base begins with). Moves the
  // parts, then the state file, into a directory of their own, reusing one
  // that an interrupted move of the same download left behind. Safe to run
  // again after a stop at any point. False when n is not positive, no
  // directory could be made, or a file could not be moved.
  static bool moveOldLayout(const char* tempDir, const char* base, FileMeta& record);
  // For tests: called with the step number before each step of
  // moveOldLayout (0: the directory, 1..: the parts, then the state file).
  static void (*oldLayoutStep)(int32_t step);

  const i4_str& partDir() const { return partDir_; }
  size_t openPartFiles() { return openFiles_.openCount(); }

 private:
  // <part dir><N>.<p+1>.part.
  i4_str partPath(uint32_t part) const;
  // The whole-file hash of the joined file (the MD4 of no bytes for an
  // empty download).
  HashCheck joinedHash(UniqueID& out, LL& partHashes);
  // Nothing could be decided: the parts are put back as they were, the
  // state is active again and the owner is told to complete later. False.
  bool tryAgain();
  // Deletes the state file, its ".bak" and the part directory when empty.
  void removeStateAndDirectory();
  // Deletes every "<N>.<k>.part" of the part directory.
  void removeUnlistedParts();
  // Forgets the record's hash sets and every verification, keeping the data.
  void dropHashSets();
  // Parts open their files when used again: only the state goes back to active.
  void completeLater() override;

  i4_str partDir_;
  OpenPartFiles openFiles_{kMaxOpenPartFiles};
};
