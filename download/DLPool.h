// The pool of all downloads of the client. What is built so far: the list of
// downloads, the look-up by file hash, and the resume of the downloads saved
// in the temporary directory: in one data file (state files marked 0xE0,
// directly in the directory) and one file per part (marked 0xE1, each in a
// subdirectory of its own; one an older layout left directly in the
// directory is first moved with its parts into a subdirectory).
#pragma once

#include <cstdint>

#include "core/util/LL.h"
#include "i4min/string/string.h"

class Download;
class FileMeta;
class UniqueID;

class DLPool {
 public:
  DLPool() = default;
  // Releases every listed download.
  virtual ~DLPool();
  DLPool(const DLPool&) = delete;
  DLPool& operator=(const DLPool&) = delete;

  // Recreates the saved downloads of the temporary directory: every
  // "<name>.met" in it whose first byte is 0xE0, and every "<N>.<...>.met"
  // in a subdirectory whose first byte is 0xE1 (N positive). A split state
  // file lying directly in the directory, whose record reads whole, is moved
  // with its parts into a directory of its own first (a failed move is
  // reported; it is tried again at the next resume). A state file that did
  // not read whole still makes a download, left in its loading-error state
  // with its files untouched, so that the user sees it. Task thread.
  void resumeDownloads(const char* tempDir);
  // Recreates one saved download, unless one of that hash is listed already;
  // a non-zero number is a split download's.
  void resumeDownload(FileMeta* record, int32_t number, bool recordWhole);
  // The first listed download of the hash with a reference added, or null
  // (always for a zero hash). Any thread.
  Download* findByHash(const UniqueID& hash);

  // Download pointers, each holding one reference; the list's lock is the
  // pool lock.
  LLsafe downloadList;

 private:
  // One state file of the listing of dir: at the top level (0xE0, or 0xE1 to
  // move), or in a download's own directory (0xE1).
  void resumeStateFile(const char* dir, const i4_str& name, bool topLevel);
};
