// File hashing into parts and crumbs. A file is known on the network by three
// layers of MD4 digests: the 16-byte file hash, one 16-byte hash per part of
// PART_SIZE bytes, and one 8-byte hash (the first 8 bytes of the MD4) per
// crumb of CRUMB_SIZE bytes. The file hash is the MD4 of the concatenated
// part hashes when the file has two parts or more, otherwise the MD4 of the
// file's bytes.
//
// Two computations agree on every non-empty file: the resumable hashing of a
// local file into a FileMeta, one crumb per step (FileMeta's constructor from
// a path and a HashJob, then FileMeta::hashFile), and the whole-file check
// hashFileInParts used when a download completes.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/util/Digest.h"

class i4_file;
class LL;
class UniqueID;

constexpr uint32_t PART_SIZE = 9728000;  // 9,500 KiB; exactly 20 crumbs
constexpr uint32_t CRUMB_SIZE = 486400;  // 475 KiB
constexpr uint32_t PART_SIZE_KIB = PART_SIZE / 1024;
constexpr uint32_t CRUMB_HASH_SIZE = 8;

// Parts and crumbs of a file of the given size (the last ones may be short;
// an empty file has none).
inline uint32_t partCountFor(uint32_t size) {
  return uint32_t((uint64_t(size) + PART_SIZE - 1) / PART_SIZE);
}
inline uint32_t crumbCountFor(uint32_t size) {
  return uint32_t((uint64_t(size) + CRUMB_SIZE - 1) / CRUMB_SIZE);
}

// The state of one resumable hashing, prepared by FileMeta's constructor from
// a path and a job and advanced by FileMeta::hashFile. One thread uses it.
class HashJob {
 public:
  HashJob();
  // Closes the file when one is held.
  ~HashJob();
  HashJob(const HashJob&) = delete;
  HashJob& operator=(const HashJob&) = delete;

  i4_file* file = nullptr;  // owned
  uint32_t fileSize = 0;
  uint32_t position = 0;  // bytes read and digested so far; the next read starts here
  int32_t partCount = 0;
  int32_t crumbCount = 0;
  int32_t nextPart = 0;   // index of the next part hash to store
  int32_t nextCrumb = 0;  // index of the next crumb hash to store
  MD4Context partContext;  // the current part (the whole file when it has at most one part)
};

// What the whole-file check found.
enum class HashCheck {
  NotHashed,  // the file cannot be opened, is empty or is 4 GiB or more
  Hashed,     // out holds the file hash, the list its part hashes
  ReadError,  // the file could not be read whole (I/O error, it shrank):
              // nothing is known about its content; try again later
};

// The whole-file check: hashes the file at path part by part (parts of
// partKiB KiB; callers pass PART_SIZE_KIB), appends one new UniqueID per part
// to list (the caller deletes what the list holds afterwards) and combines
// them into out. With NotHashed out is unchanged; with ReadError neither out
// nor the list is meaningful. Never throws; any thread.
HashCheck hashFileInParts(UniqueID& out, const char* path, uint32_t partKiB, LL& list);

// MD4 of the next part (at most partKiB KiB) of a stream opened with the
// platform's buffered reads; out receives the digest of what was read even
// when nothing was. True when at least one byte was read.
bool md4OfNextPart(UniqueID& out, FILE* f, uint32_t partKiB);

// MD4 of count 16-byte hashes in array order (how part hashes make a file hash).
void md4OfHashes(const UniqueID* hashes, uint32_t count, UniqueID& out);

// The file hash from count part hashes held in list (UniqueID pointers). With
// a count below 2 the first item becomes out and is taken out of the list and
// deleted (false, out unchanged, when the list is empty); otherwise out is
// the MD4 of the items in list order and the list keeps them.
bool combinePartHashes(UniqueID& out, uint32_t count, LL& list);
