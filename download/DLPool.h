// The pool of all downloads of the client. What is built so far: the list of
// downloads, the look-up by file hash, and the resume of the downloads saved
// in the temporary directory in one data file (state files marked 0xE0).
#pragma once

#include <cstdint>

#include "core/util/LL.h"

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

  // Recreates the saved downloads whose state files lie in the directory:
  // every "<name>.met" whose first byte is 0xE0. A state file that did not
  // read whole still makes a download, left in its loading-error state with
  // its files untouched, so that the user sees it. Task thread.
  void resumeDownloads(const char* tempDir);
  // Recreates one saved download, unless one of that hash is listed already.
  void resumeDownload(FileMeta* record, int32_t number, bool recordWhole);
  // The first listed download of the hash with a reference added, or null
  // (always for a zero hash). Any thread.
  Download* findByHash(const UniqueID& hash);

  // Download pointers, each holding one reference; the list's lock is the
  // pool lock.
  LLsafe downloadList;
};
