/*
 * Chooses an importer by extension and appends the resulting tags to the record. List importers
 * answer from a fixed table alone, while MP3Importer also reads the file and can still decline it.
 * In this code tags are added only once the file is accepted, so a declined record reaches the
 * next importer unchanged.
 */
#include "transfer/Importer.h"

#include <cstring>

#include "core/meta/FileMeta.h"
#include "core/meta/MetaTag.h"
#include "core/util/Digest.h"
#include "i4min/file/file.h"
#include "transfer/MP3Info.h"

bool readFully(i4_file* file, uint64_t offset, void* buffer, uint32_t n) {
  // The 64-bit sum does not wrap for offsets that come from 32-bit sizes: 0xFFFFFFF0 with n = 15
  // passes, with n = 16 it is refused.
  if (offset + n > 0xFFFFFFFFull) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < n) {
    // read_at takes an int count, so one request is at most 1 GiB; a shorter positive answer just
    // continues the loop.
    int chunk = static_cast<int>(n - done > 0x40000000u ? 0x40000000u : n - done);
    int got = file->read_at(static_cast<uint32_t>(offset + done), out + done, chunk);
    // The buffer may already be partly filled here, so callers must not use it after false.
    if (got <= 0) return false;
    done += static_cast<uint32_t>(got);
  }
  return true;
}

bool extensionIn(const char* extension, const char* const* list) {
  // The match is exact, so the extension must already be in lower case.
  for (; *list; ++list)
    if (std::strcmp(extension, *list) == 0) return true;
  return false;
}

void Importer::addTypeAndFormat(FileMeta* record, const char* type, const char* format) {
  record->addTag(MetaTag::makeTagById(TAG_TYPE, type));
  record->addTag(MetaTag::makeTagById(TAG_FORMAT, format));
}

void Importer::addString(FileMeta* record, const char* name, const char* value) {
  record->addTag(MetaTag::makeTag(TAGTYPE_STRING, name, value));
}

void Importer::addStringIfAny(FileMeta* record, const char* name, const char* value) {
  if (value && *value) addString(record, name, value);
}

void Importer::addInt(FileMeta* record, const char* name, uint32_t value) {
  // For an integer tag makeTag is given the value's address, for a string tag the text itself.
  record->addTag(MetaTag::makeTag(TAGTYPE_INT, name, &value));
}

bool ListImporter::import(FileMeta* record, i4_file*, const char* extension) {
  if (!extensionIn(extension, extensions_)) return false;
  addTypeAndFormat(record, type_, extension);
  return true;
}

bool MP3Importer::import(FileMeta* record, i4_file* file, const char* extension) {
  static const char* const kPlain[] = {"ogg", "mod", nullptr};
  if (extensionIn(extension, kPlain)) {
    addTypeAndFormat(record, "Audio", extension);
    return true;
  }
  if (std::strcmp(extension, "shn") == 0) {
    addTypeAndFormat(record, "Audio", "shn");
    // Room for 32 hex digits and the terminator.
    char digest[33] = {};
    md5OfFile(file, digest);
    addString(record, "MD5 Hash", digest);
    return true;
  }
  if (std::strcmp(extension, "mp3") != 0) return false;
  MP3Info info;
  // An mp3 without a frame header is left to later importers; no list here holds "mp3".
  if (info.scan(file, record->path.c_str()) != MP3Info::kFound) return false;
  addTypeAndFormat(record, "Audio", "mp3");
  if (info.hasTag()) {
    addStringIfAny(record, "Artist", info.tag().artist());
    addStringIfAny(record, "Album", info.tag().album());
    addStringIfAny(record, "Title", info.tag().title());
  }
  addString(record, "length", info.getLengthText().c_str());
  addInt(record, "bitrate", info.getBitrate());
  return true;
}

namespace {
// Each list must end with nullptr, the only thing that stops extensionIn.
const char* const kPictures[] = {"gif", "bmp", "png", "jpg", "jpeg", "psd", nullptr};
const char* const kVideos[] = {"rm", "mov", "wmv", "mpeg", "mpg", "asf", "m2v", "vcd", nullptr};
const char* const kPrograms[] = {"exe", "bat", "com", "zip", "rar", "ace",
                                 "sit", "iso", "gz",  "tar", "bin", nullptr};
const char* const kDocuments[] = {"pdf", "txt", "doc", "rtf", "xls", "html", nullptr};
}  // namespace

PictureImporter::PictureImporter() : ListImporter("Image", kPictures) {}
RMImporter::RMImporter() : ListImporter("Video", kVideos) {}
AppImporter::AppImporter() : ListImporter("Pro", kPrograms) {}
DocImporter::DocImporter() : ListImporter("Doc", kDocuments) {}

bool DefaultImporter::import(FileMeta* record, i4_file*, const char* extension) {
  if (*extension) record->addTag(MetaTag::makeTagById(TAG_FORMAT, extension));
  return true;
}
