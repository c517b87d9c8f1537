// The record of one file, local or remote: its tags (name, size, type and
// whatever the importers, downloads and uploads attach), its file hash, date
// and local path, and its part and crumb hashes.
//
// Disk form (little-endian): u8 version 2, u32 date, 16-byte file hash, the
// tag list, then the hash sets when the size is not 0: a part set when the
// file has 2 parts or more (u8 1 and the part hashes, or u8 0), a crumb set
// when it has 2 crumbs or more (u8 1 and the 8-byte crumb hashes, or u8 0).
// An older form without version byte (u32 date, file hash, u16 count, the
// part hashes, the tag list) is read but never written.
// Network form: 16-byte file hash, u32 0, u16 0, the tag list.
//
// A record has no lock: one thread builds it; a list's lock guards the
// records it holds.
#pragma once

#include <cstdint>

#include "core/meta/FileHash.h"
#include "core/meta/Meta.h"
#include "core/util/UniqueID.h"
#include "i4min/string/string.h"

class i4_file;

// The text of the record's name tag (well-known id 1); a record without one
// first gets the name "????", so there is always a text.
const char* recordName(Meta* record);

class FileMeta : public Meta {
 public:
  // No tags, empty path, zero hash, no hash arrays, date 0.
  FileMeta();
  FileMeta(const FileMeta& other);
  // Prepares hashing of the file at path into job (a freshly built job): sets
  // the path, the name tag (the path's last component) and the size tag,
  // opens the file into the job and makes zeroed room for the hashes; reads
  // no data. Throws i4_err "couldn't open" when the file cannot be opened,
  // and an i4_err too for a file of 4 GiB or more; the job then holds no file.
  FileMeta(const char* path, HashJob& job);
  // The same for a file the caller opened itself (owned from here on, even
  // when this raises), with the record named name instead of the path's
  // last component: for callers that open without the file layer's name
  // mapping and keep a listed name byte for byte.
  FileMeta(const char* path, const char* name, i4_file* opened, HashJob& job);
  ~FileMeta() override;
  FileMeta& operator=(const FileMeta&) = delete;

  // Serialisation: false on a stream error (the record then holds what was
  // read before it); the readers answer the tag list's result.
  bool toNetwork(i4_file* s) override;
  bool fromNetwork(i4_file* s) override;
  bool toDisk(i4_file* s) override;
  // Reads the disk form, or the older form when the first byte is not the
  // version or the current form does not read. A part set that does not
  // match the file hash is not held; a crumb set whose last crumb hash is
  // all zero (unfinished hashing) is reported and dropped.
  bool fromDisk(i4_file* s) override;
  // The network form's size: the tag list's + 22.
  uint32_t byteSize() override;

  // The tags, path, date, file hash and (when other is a FileMeta whose
  // arrays fit its size) the hash arrays of other; null or this: nothing.
  void copyFrom(const Meta* other) override;
  // Only the tags of other; path, date, hashes and arrays stay.
  void copyTags(const Meta* other);

  // One step of the hashing prepared by the path constructor: hashes the
  // next crumb. True while work remains, false once the file hash is set.
  // Throws i4_err "not all read" when the file delivers fewer bytes than its
  // size promised (the hashes stored so far stay). Not to be called after
  // it answered false, nor with a job that another record prepared.
  bool hashFile(HashJob& job);

  // The hash-set block (the disk form's tail and the body of the crumb-set
  // answer) and its exact size; false when a write failed.
  bool writeHashSets(i4_file* s);
  uint32_t hashSetsSize();
  // Reads a hash-set block for the record's size. A part set that does not
  // match the file hash is dropped (and the crumb set that follows it is
  // read and dropped too); answers false then, when the part set is marked
  // absent, or on a stream error (no crumb hashes are left after one in the
  // crumb set).
  bool readHashSets(i4_file* s);
  // The part-hash block: u16 part count and the part hashes when they are
  // held, else u16 0; and its size.
  bool writePartHashes(i4_file* s);
  uint32_t partBlockSize();
  // Reads a part-hash block: false, reading nothing more, when its count is
  // not the part count; the hashes are held only when their MD4 is the file
  // hash. False on a stream error.
  bool readPartHashes(i4_file* s);
  // The same without comparing the count with the part count (for the older
  // disk form, read before the size is known); a count of 0 gives false.
  bool readPartHashesAny(i4_file* s);
  // Takes the part hashes from a list of UniqueID pointers when the list has
  // exactly part count items; otherwise nothing changes. Not verified.
  void setPartHashes(LL* list);

  // The name tag's text; a record without one first gets the name "????".
  const char* name();
  void setName(const char* text);
  // The size tag (0 when absent).
  uint32_t fileSize();
  void setFileSize(uint32_t size);
  void setPath(const char* text) { path = text; }
  uint32_t partCount() { return partCountFor(fileSize()); }
  uint32_t crumbCount() { return crumbCountFor(fileSize()); }
  // The part hash at index; without held part hashes the file hash for
  // index 0 of a one-part file; null otherwise (an index out of range too).
  const UniqueID* partHash(uint32_t index);
  // The 8 bytes of the crumb hash at index; 8 zero bytes when none is held
  // there (an index out of range too).
  const uint8_t* crumbHash(uint32_t index);
  // True when the file has fewer than 2 parts (crumbs) or their hashes are held.
  bool hasPartHashes();
  bool hasCrumbs();
  // Forgets the crumb hashes (a set found to be false); the part hashes stay.
  void dropCrumbHashes() { setCrumbArray(nullptr, 0); }
  // True for exactly this date, size and name as the name tag keeps it (its
  // first 128 characters; bytes compared, case counts).
  bool matches(uint32_t size, uint32_t fileDate, const char* fileName);
  // A file name as the name tag keeps it: its first 128 characters. Names
  // that agree there are one name to the known files.
  static i4_str keptName(const char* fileName);
  // Removes the tags a record must not carry when it is published or sent:
  // "Priority", "# Sent", "Last Seen Complete", "part trans", "tempFileName".
  void stripTransientTags();
  // Prints the tags, "Path: %s", "Hash: %s" and, with verbose, every part
  // hash and crumb hash through the reporter.
  void dump(bool verbose);

  uint32_t date = 0;  // the file's modification time, seconds; 0 until known
  i4_str path;        // local path; empty for a remote file
  UniqueID fileHash;  // all zero until known

 private:
  // Held arrays always have exactly part count (crumb count) entries for the
  // size they were filled for; the counts are kept beside them.
  bool holdsPartHashes() { return partHashes_ && partHashCount_ == partCount(); }
  bool holdsCrumbs() { return crumbHashes_ && crumbHashCount_ == crumbCount(); }
  void setPartArray(UniqueID* hashes, uint32_t count);
  void setCrumbArray(uint8_t* hashes, uint32_t count);
  // Reads count part hashes; holds them when their MD4 is the file hash.
  bool readPartArray(i4_file* s, uint32_t count);
  bool readCurrentForm(i4_file* s, bool& result);
  bool readOlderForm(i4_file* s);
  // Sizes the record and its hash arrays for hashing file (owned; deleted
  // when it is 4 GiB or more, which raises) into job.
  void prepareHashing(i4_file* file, HashJob& job);

  uint8_t* crumbHashes_ = nullptr;  // crumbHashCount_ * 8 bytes
  UniqueID* partHashes_ = nullptr;
  uint32_t crumbHashCount_ = 0;
  uint32_t partHashCount_ = 0;
};
