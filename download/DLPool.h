// The pool of all downloads of the client. What is built so far: the list of
// downloads, the look-up by file hash, and the resume of the downloads saved
// in the temporary directory: in one data file (state files marked 0xE0,
// directly in the directory) and one file per part (marked 0xE1, each in a
// subdirectory of its own; one an older layout left directly in the
// directory is first moved with its parts into a subdirectory).
#pragma once

#include <cstdint>
#include <vector>

#include "core/util/LL.h"
#include "core/util/UniqueID.h"
#include "i4min/string/string.h"

class Download;
class FileMeta;
class UserMeta;

// STAND-IN until downloads take sources: what DLPool::addSourceTo was given,
// kept so that tests can see which sources the overlay found.
struct OfferedSource {
  UniqueID fileHash;
  uint32_t id;  // ID/IP
  uint16_t port;
  UniqueID userHash;
  uint32_t buddyIP;
  uint16_t buddyPort;
  uint32_t extra;
};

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

  // STAND-IN until downloads take sources: a peer found for the file of
  // hash (the record is borrowed for the call; extra is 0 from the overlay)
  // is only recorded, and 0 (taken by no download) is answered. At most
  // kMaxOfferedSources are kept; at the cap the oldest goes. Any thread.
  static constexpr size_t kMaxOfferedSources = 1000;
  static int32_t addSourceTo(const UniqueID& hash, UserMeta* source, uint32_t extra);
  // What addSourceTo was given since the last call, oldest first; the
  // record is emptied. Any thread.
  static std::vector<OfferedSource> takeOfferedSources();

  // Download pointers, each holding one reference; the list's lock is the
  // pool lock.
  LLsafe downloadList;

 private:
  // One state file of the listing of dir: at the top level (0xE0, or 0xE1 to
  // move), or in a download's own directory (0xE1).
  void resumeStateFile(const char* dir, const i4_str& name, bool topLevel);
};
