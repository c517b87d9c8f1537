// The FLAC importer and its metadata reader.
//
// FLAC file := "fLaC", block*
// block     := u8 (bit 7: last block; bits 0-6: type, 0 STREAMINFO,
//              4 VORBIS_COMMENT, others skipped), u24 BE length n, n bytes
// STREAMINFO (34 bytes) := 10 bytes of block and frame size limits,
//              u32 BE (bits 31-12 sample rate, 11-9 channels - 1,
//              8-4 bits per sample - 1, 3-0 top 4 bits of the sample count),
//              u32 BE low 32 bits of the sample count, 16-byte MD5 of the audio
// VORBIS_COMMENT := u32 LE vendor length v, v bytes, u32 LE count c,
//              c x (u32 LE length l, l bytes "NAME=value")
#pragma once

#include <cstdint>

#include "core/util/UniqueID.h"
#include "i4min/string/string.h"
#include "transfer/Importer.h"
#include "transfer/MP3Info.h"

// The facts and comments of one FLAC file's metadata. One thread at a time;
// readFile starts clear, so one object serves any number of files.
class VorbisTag {
 public:
  static constexpr uint32_t kMaxVendor = 127;
  static constexpr uint32_t kStreamInfoSize = 34;
  // A walk longer than this many blocks is not a file's metadata.
  static constexpr uint32_t kMaxBlocks = 1024;
  // Comments kept of one block (each becomes a tag that travels with the
  // record); the lengths of the rest are still checked.
  static constexpr uint32_t kMaxComments = 256;

  VorbisTag() = default;
  virtual ~VorbisTag();
  VorbisTag(const VorbisTag&) = delete;
  VorbisTag& operator=(const VorbisTag&) = delete;

  // Walks the blocks after "fLaC" (the caller checked the marker) up to the
  // comment block, the last block or the end of the file. False when a block
  // does not fit in the file, a STREAMINFO is shorter than 34 bytes, a
  // length or count in the comment block does not fit in its block, or the
  // walk is too long; the object is then clear. Reads nothing outside the
  // file and allocates at most one block (below 16 MiB, within the file)
  // and the first kMaxComments comments of it.
  bool readFile(i4_file* file);
  // Back to the empty state.
  void clear();

  // Copies the vendor text into out (at least 128 bytes) when it is not empty.
  void getVendor(char* out) const;
  const char* vendor() const { return vendor_; }
  // Splits comment i at its first '=' into name and value when the name is
  // shorter than max and the value at most max - 2 bytes long (name and
  // value hold max bytes); false, leaving both unchanged, otherwise (no such
  // comment, an empty one, no '=', too long).
  bool splitComment(uint32_t i, char* name, char* value, uint32_t max) const;
  // "mm:ss" or "hh:mm:ss" of total samples ÷ sample rate into out (at least
  // 32 bytes); false, leaving out unchanged, when either is 0.
  bool getLengthText(char* out) const;
  const UniqueID& getMD5() const { return md5_; }
  uint32_t sampleRate() const { return sampleRate_; }
  uint32_t channels() const { return channels_; }
  uint32_t bitsPerSample() const { return bitsPerSample_; }
  uint64_t totalSamples() const { return totalSamples_; }
  uint32_t commentCount() const { return commentCount_; }
  // Comment i as stored, or null (an empty comment, i out of range).
  const char* comment(uint32_t i) const { return i < commentCount_ ? comments_[i] : nullptr; }

 private:
  void decodeStreamInfo(const uint8_t* data);
  // False when a length or count does not fit in the n bytes.
  bool decodeComments(const uint8_t* data, uint32_t n);
  void freeComments();

  uint32_t commentCount_ = 0;
  uint32_t sampleRate_ = 0;
  uint32_t channels_ = 0;
  uint32_t bitsPerSample_ = 0;
  uint64_t totalSamples_ = 0;
  char vendor_[kMaxVendor + 1] = {};
  char** comments_ = nullptr;
  UniqueID md5_;
};

// "flac": Type "Audio", Format "flac", then "Artist", "Album" and "Title"
// when the file ends with an ID3v1 record; otherwise, for a file that
// begins with "fLaC", "Vendor", each comment as a tag of its name (first
// character kept, the rest lower-cased), "Num Channels", "Sample Rate",
// "Bits per Sample", "Total Samples" (u32 each, the count's low 32 bits),
// "Length" and "Raw Audio MD5". A metadata walk that fails, or a file too
// short for the ID3v1 look, adds "Warning:" "fLaC file misformatted" once.
// Comments that do not split, or whose name could be read back as another
// tag (empty, "n", or one character of code 1 to 32), are skipped; names
// longer than a stored tag name are cut to it. Nothing
// of a previous file is kept. Always takes "flac" files.
class FlacImporter : public Importer {
 public:
  bool import(FileMeta* record, i4_file* file, const char* extension) override;

  // The longest name and value taken from a comment.
  static constexpr uint32_t kMaxComment = 256;
  // The longest tag name a stored record keeps whole; longer comment names
  // are cut to it, so that a record reads back as it was written.
  static constexpr uint32_t kMaxTagName = 100;
  // Whether a comment's name can stand as a tag name of its own.
  static bool usableName(const char* name);

 private:
  void addFlacTags(FileMeta* record);

  uint8_t hasId3_ = 0;
  ID3v1Tag id3_;
  VorbisTag vorbis_;
};
