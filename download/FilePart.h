// One part of a download on disk: the byte range [start, end) of the
// download (PART_SIZE bytes, the last part ending at the file size) mapped
// onto a file, with the reading, writing and hashing of that range.
//
// The FilePart here is a view on the single data file of a partial file:
// the partial file opens that file and hands the same handle to every part
// (setFile); the part neither opens nor closes it, and the file holds the
// whole download at its own offsets (base 0).
//
// Reads, writes and hashes name their offset with every call (positioned
// reads and writes on a descriptor), so the file position is never shared:
// a hash on the hashing thread and an upload's read of the same handle do
// not disturb each other. Writes still run under the partial file's lock.
#pragma once

#include <cstdint>

#include "i4min/string/string.h"

class i4_file;
class i4_ram_file_class;
class Meta;

class FilePart {
 public:
  // The part [start, end) of the download. The part is stale unless a file
  // exists at path whose modification time is expectedModTime (for the
  // single-file form the path serves only this test). No file is attached.
  FilePart(const char* path, uint32_t start, uint32_t end, uint32_t expectedModTime);
  // Frees the path only: the data file belongs to the partial file.
  virtual ~FilePart();
  FilePart(const FilePart&) = delete;
  FilePart& operator=(const FilePart&) = delete;

  // Called when no file is attached. The single-file form cannot make its
  // shared data file: it reports "ERROR: makeTempFile\n" and leaves none.
  virtual void makeTempFile();
  // Nothing to remove here (the partial file deletes its data file); 0.
  virtual int remove();
  // Nothing to store for the single-file form.
  virtual void saveTags(Meta& meta, int32_t index);
  // False: the shared data file is closed by the partial file.
  virtual bool close();

  // Reads the download's bytes [offset, offset + length) into buffer. False
  // when no file can be had ("Couldn't create Temp File\n"), when the range
  // leaves the part, or when fewer bytes arrive (a debug line).
  bool read(void* buffer, uint32_t offset, uint32_t length);
  // Stores length bytes from source, starting at its current position, at
  // the download's offset, and moves the source's position past the bytes
  // written. False when no file can be had, when the range leaves the part,
  // when the source holds fewer than length bytes after its position
  // (nothing is written then), or when the write falls short (the source's
  // position then tells how much was written; the caller reports it).
  bool write(i4_ram_file_class* source, uint32_t offset, uint32_t length);
  // The first 8 bytes of the MD4 of the download's bytes [start, end) into
  // out (a crumb's hash). False, with "ERROR in FilePart::hash(...)" reported,
  // when the range is inverted or leaves the part; false without a line when
  // no file can be had or a read falls short.
  bool hash(uint32_t start, uint32_t end, uint8_t out[8]);
  // The MD4 of the whole part into out. False when no file can be had or a
  // read falls short.
  bool hashPart(uint8_t out[16]);

  // Attaches the partial file's open data file, or detaches it with null
  // (without closing it). Called under the partial file's lock.
  void setFile(i4_file* file) { file_ = file; }
  i4_file* file() const { return file_; }
  uint32_t base() const { return base_; }
  uint32_t start() const { return start_; }
  uint32_t end() const { return end_; }
  const i4_str& path() const { return path_; }
  // 1 when the part's file was missing or changed when the part was built.
  uint8_t stale() const { return stale_; }

 protected:
  // True when a file is attached, after makeTempFile() where none was.
  bool haveFile();
  // Makes sure a file is attached for one read, write or hash and keeps it
  // attached until the matching endUse(); false (no endUse follows) when
  // none can be had. Here: haveFile().
  virtual bool beginUse();
  virtual void endUse() {}
  // True when [offset, offset + length) lies inside the part (64-bit sum).
  bool holds(uint64_t offset, uint64_t length) const;
  // The MD4 of the download's bytes [start, end), which lie in the part.
  bool digest(uint32_t start, uint32_t end, uint8_t out[16]);
  // digest() between beginUse() and endUse().
  bool usedDigest(uint32_t start, uint32_t end, uint8_t out[16]);

  uint32_t base_ = 0;          // the download offset at byte 0 of the file
  i4_file* file_ = nullptr;    // borrowed from the partial file here
  i4_str path_;
  uint32_t start_;
  uint32_t end_;
  uint8_t stale_;
};
