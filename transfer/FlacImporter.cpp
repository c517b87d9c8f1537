/*
 * Turns the metadata of a FLAC file into tags. import first tries the last bytes of the file as an
 * ID3v1 record; without one it lets VorbisTag::readFile walk the metadata blocks, and addFlacTags
 * writes what was found. VorbisTag owns the comment strings until its next clear. The importer's
 * members are reused from file to file, so import clears both readers before it reads anything.
 */
#include "transfer/FlacImporter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/meta/FileMeta.h"
#include "i4min/file/file.h"

namespace {

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The lengths and the count inside a comment block are little-endian, unlike the big-endian fields
// of STREAMINFO.
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

constexpr uint8_t kStreamInfo = 0;
constexpr uint8_t kVorbisComment = 4;

const char kMisformatted[] = "fLaC file misformatted";

}  // namespace

// --- VorbisTag ---

VorbisTag::~VorbisTag() { freeComments(); }

void VorbisTag::freeComments() {
  // commentCount_ must match the size of the array. Slots left null by empty comments or a decode
  // that stopped early are fine, as delete[] accepts null.
  for (uint32_t i = 0; i < commentCount_; ++i) delete[] comments_[i];
  delete[] comments_;
  comments_ = nullptr;
  commentCount_ = 0;
}

void VorbisTag::clear() {
  freeComments();
  sampleRate_ = channels_ = bitsPerSample_ = 0;
  totalSamples_ = 0;
  vendor_[0] = 0;
  md5_ = UniqueID();
}

bool VorbisTag::readFile(i4_file* file) {
  clear();
  uint64_t size = file->size();
  // Starts behind the 4-byte marker, which the caller has checked.
  uint64_t p = 4;
  for (uint32_t blocks = 0; blocks < kMaxBlocks; ++blocks) {
    uint8_t header[4];
    // Each break in this loop leads to the clear at the end, as does running out of blocks, so
    // facts decoded before a failure are not kept.
    if (!readFully(file, p, header, sizeof header)) break;
    p += 4;
    uint8_t type = header[0] & 0x7F;
    // For example 84 00 01 00 (hex) is a last block of type 4 with 256 bytes.
    uint32_t n = (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) | header[3];
    // The header was just read, so p is at most size and the subtraction cannot wrap.
    if (n > size - p) break;
    if (type == kStreamInfo) {
      uint8_t data[kStreamInfoSize];
      // A longer block is accepted: its first 34 bytes are decoded and the walk still advances by
      // n.
      if (n < kStreamInfoSize || !readFully(file, p, data, kStreamInfoSize)) break;
      decodeStreamInfo(data);
    } else if (type == kVorbisComment) {
      std::vector<uint8_t> data(n);
      if (n > 0 && !readFully(file, p, data.data(), n)) break;
      if (!decodeComments(data.data(), n)) break;
      // Blocks after the comments are not looked at. STREAMINFO is the first block in the FLAC
      // format, so its facts are in by now.
      return true;
    }
    p += n;
    // A file that ends exactly where a block ends is accepted even without the last-block flag.
    if ((header[0] & 0x80) || p >= size) return true;
  }
  clear();
  return false;
}

void VorbisTag::decodeStreamInfo(const uint8_t* d) {
  // For example 0AC442F0 (hex) gives 44100 Hz, 2 channels and 16 bits, with 0 as the top four bits
  // of the sample count.
  uint32_t packed = be32(d + 10);
  sampleRate_ = packed >> 12;
  channels_ = ((packed >> 9) & 7) + 1;
  bitsPerSample_ = ((packed >> 4) & 31) + 1;
  totalSamples_ = (uint64_t{packed & 15} << 32) | be32(d + 14);
  std::memcpy(md5_.data, d + 18, 16);
}

bool VorbisTag::decodeComments(const uint8_t* d, uint32_t n) {
  uint64_t left = n;
  const uint8_t* at = d;
  // take does no checking of its own; callers must compare k with left first.
  auto take = [&](uint64_t k) {
    const uint8_t* here = at;
    at += k;
    left -= k;
    return here;
  };
  if (left < 4) return false;
  uint32_t vendorLength = le32(take(4));
  if (vendorLength > left) return false;
  const uint8_t* vendor = take(vendorLength);
  // Just the copy is cut to 127 bytes; take has moved past the whole vendor text, so the count is
  // read from the right place.
  uint32_t keep = vendorLength < kMaxVendor ? vendorLength : kMaxVendor;
  std::memcpy(vendor_, vendor, keep);
  vendor_[keep] = 0;
  if (left < 4) return false;
  uint32_t count = le32(take(4));
  // Every comment takes at least its 4 length bytes.
  if (count > left / 4) return false;
  uint32_t kept = count < kMaxComments ? count : kMaxComments;
  // The () sets all slots to null, so comment and freeComments work on those not filled. The count
  // is set before the loop so that a failure midway still frees the comments stored so far.
  comments_ = new char*[kept]();
  commentCount_ = kept;
  for (uint32_t i = 0; i < count; ++i) {
    if (left < 4) return false;
    uint32_t length = le32(take(4));
    if (length > left) return false;
    const uint8_t* text = take(length);
    if (length == 0 || i >= kept) continue;
    comments_[i] = new char[uint64_t{length} + 1];
    std::memcpy(comments_[i], text, length);
    comments_[i][length] = 0;
  }
  return true;
}

void VorbisTag::getVendor(char* out) const {
  if (vendor_[0]) i4strcpy(out, vendor_);
}

bool VorbisTag::splitComment(uint32_t i, char* name, char* value, uint32_t max) const {
  const char* text = comment(i);
  if (!text) return false;
  // The first '=' separates, so "TITLE=a=b" gives "TITLE" and "a=b".
  const char* equals = std::strchr(text, '=');
  if (!equals) return false;
  size_t nameLength = static_cast<size_t>(equals - text);
  size_t valueLength = std::strlen(equals + 1);
  // With max 256 a name may have 255 bytes and a value 254. Both are checked before either is
  // copied, so a refusal changes nothing.
  if (nameLength >= max || valueLength + 2 > max) return false;
  std::memcpy(name, text, nameLength);
  name[nameLength] = 0;
  std::memcpy(value, equals + 1, valueLength + 1);
  return true;
}

bool VorbisTag::getLengthText(char* out) const {
  if (totalSamples_ == 0 || sampleRate_ == 0) return false;
  uint64_t seconds = totalSamples_ / sampleRate_;
  // 163170000 samples at 44100 Hz are 3700 seconds, printed as "01:01:40"; 100 seconds print as
  // "01:40".
  unsigned long long h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  if (h >= 1)
    std::snprintf(out, 32, "%02llu:%02llu:%02llu", h, m, s);
  else
    std::snprintf(out, 32, "%02llu:%02llu", m, s);
  return true;
}

// --- FlacImporter ---

bool FlacImporter::usableName(const char* name) {
  if (name[0] == 0) return false;
  if (name[1] != 0) return true;
  // One character: "n" stands for a nameless tag, codes 1 to 32 for the
  // well-known tags, when a record is read back.
  unsigned char c = static_cast<unsigned char>(name[0]);
  // The test is case-sensitive, so "N" passes. The unsigned cast keeps bytes above 127 from
  // comparing as negative.
  return c != 'n' && c > 32;
}

bool FlacImporter::import(FileMeta* record, i4_file* file, const char* extension) {
  if (std::strcmp(extension, "flac") != 0) return false;
  // Added before anything is read, so a damaged file still gets its type and format.
  addTypeAndFormat(record, "Audio", "flac");
  hasId3_ = 0;
  id3_.clear();
  vorbis_.clear();
  uint32_t size = file->size();
  uint8_t tail[ID3v1Tag::kRecordSize];
  // The size test comes first so that the offset cannot wrap for a file shorter than the record.
  if (size < sizeof tail || !readFully(file, size - sizeof tail, tail, sizeof tail)) {
    addString(record, "Warning:", kMisformatted);
    return true;
  }
  hasId3_ = id3_.read(tail);
  if (hasId3_) {
    addStringIfAny(record, "Artist", id3_.artist());
    addStringIfAny(record, "Album", id3_.album());
    addStringIfAny(record, "Title", id3_.title());
    return true;
  }
  uint8_t marker[4];
  // A missing marker gives no warning; the record keeps just its type and format.
  if (!readFully(file, 0, marker, sizeof marker) || std::memcmp(marker, "fLaC", 4) != 0) return true;
  if (!vorbis_.readFile(file)) {
    addString(record, "Warning:", kMisformatted);
    return true;
  }
  addFlacTags(record);
  return true;
}

void FlacImporter::addFlacTags(FileMeta* record) {
  addStringIfAny(record, "Vendor", vorbis_.vendor());
  char name[kMaxComment];
  char value[kMaxComment];
  for (uint32_t i = 0; i < vorbis_.commentCount(); ++i) {
    if (!vorbis_.splitComment(i, name, value, kMaxComment) || !usableName(name)) continue;
    // Done for all names: the buffer is longer than this index, and for a shorter name the write
    // lands at or behind its terminator.
    name[kMaxTagName] = 0;
    // usableName has ruled out an empty name, so name + 1 is valid. "TITLE" becomes "Title", the
    // same name the ID3v1 branch uses.
    i4strlwr(name + 1);
    addString(record, name, value);
  }
  // Without a STREAMINFO these values are 0 and their tags are left out.
  if (vorbis_.channels()) addInt(record, "Num Channels", vorbis_.channels());
  if (vorbis_.sampleRate()) addInt(record, "Sample Rate", vorbis_.sampleRate());
  if (vorbis_.bitsPerSample()) addInt(record, "Bits per Sample", vorbis_.bitsPerSample());
  if (vorbis_.totalSamples()) addInt(record, "Total Samples", static_cast<uint32_t>(vorbis_.totalSamples()));
  char length[32];
  if (vorbis_.getLengthText(length)) addString(record, "Length", length);
  if (!vorbis_.getMD5().isZero()) {
    char* hex = vorbis_.getMD5().toHex();
    addString(record, "Raw Audio MD5", hex);
    // toHex hands over a string that is released with free, not delete[].
    free(hex);
  }
}
