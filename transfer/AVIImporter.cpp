/*
 * Reads an AVI file's header list into memory and turns what it says about the video into tags.
 * import checks the extension and the first 24 bytes, loads the list and passes it to walk, which
 * calls itself for stream lists and fills one VideoHeader. Tags are added after walk has
 * succeeded, so a file declined here leaves the record as it was. lengthText then derives the
 * playing time from the numbers walk collected.
 */
#include "transfer/AVIImporter.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/meta/FileMeta.h"
#include "core/report/UIGateway.h"
#include "i4min/file/file.h"

namespace {

// Put together byte by byte, so neither the host's byte order nor the alignment of p matters: 38
// 00 00 00 (hex) gives 56.
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

bool isCode(const uint8_t* p, const char* code) { return std::memcmp(p, code, 4) == 0; }

// The fields used lie within the first 36 bytes of a stream header.
constexpr uint32_t kStreamHeaderUsed = 36;
constexpr uint32_t kMainHeaderSize = 56;

}  // namespace

bool AVIImporter::walk(const uint8_t* list, uint64_t begin, uint64_t end, int depth, VideoHeader& video) {
  uint64_t pos = begin;
  // The condition guarantees a whole chunk header and keeps end - pos - 8 below from wrapping.
  // Positions are 64-bit, so adding a 32-bit size cannot overflow.
  while (pos + 8 <= end) {
    const uint8_t* chunk = list + pos;
    uint64_t size = le32(chunk + 4);
    // A chunk that runs past its list ends the walk of that list.
    if (size > end - pos - 8) return true;
    const uint8_t* data = chunk + 8;
    if (isCode(chunk, "avih")) {
      if (size != kMainHeaderSize) {
        if (mainUI) mainUI->print("AVI header not correct size!\n");
        return false;
      }
    } else if (isCode(chunk, "LIST")) {
      // The inner walk starts 12 bytes on, past the chunk header and the list type; size >= 4
      // keeps that start within the list. Lists of other types, or nested too deep, are stepped
      // over like unknown chunks.
      if (size >= 4 && isCode(data, "strl") && depth < kMaxDepth &&
          !walk(list, pos + 12, pos + 8 + size, depth + 1, video))
        return false;
    } else if (isCode(chunk, "strh")) {
      if (size >= kStreamHeaderUsed && isCode(data, "vids")) {
        video.found = true;
        // Four bytes go into a five-byte array whose last byte stays 0, so handler can be used as
        // a C string.
        std::memcpy(video.handler, data + 4, 4);
        video.scale = le32(data + 20);
        video.rate = le32(data + 24);
        video.length = le32(data + 32);
      }
    }
    // An odd size has a pad byte: size 5 advances 14, size 4 advances 12. A missing final pad puts
    // pos just past end, which ends the loop.
    pos += 8 + size + (size & 1);
  }
  return true;
}

bool AVIImporter::import(FileMeta* record, i4_file* file, const char* extension) {
  if (std::strcmp(extension, "avi") != 0 && std::strcmp(extension, "divx") != 0) return false;
  uint8_t head[24];
  if (!readFully(file, 0, head, sizeof head)) return false;
  if (!isCode(head, "RIFF") || !isCode(head + 8, "AVI ") || !isCode(head + 12, "LIST") ||
      !isCode(head + 20, "hdrl"))
    return false;
  uint32_t listSize = le32(head + 16);
  uint64_t fileSize = file->size();
  // listSize also counts the "hdrl" already in head, hence the 4. Testing listSize < 4 first keeps
  // the subtraction from wrapping, and the file holds at least the 24 bytes just read.
  if (listSize < 4 || listSize - 4 > fileSize - sizeof head || listSize - 4 > kMaxHeaderList) return false;
  std::vector<uint8_t> list(listSize - 4);
  if (!list.empty() && !readFully(file, sizeof head, list.data(), static_cast<uint32_t>(list.size())))
    return false;
  VideoHeader video;
  if (!walk(list.data(), 0, list.size(), 0, video)) return false;
  addTypeAndFormat(record, "Video", extension);
  if (!video.found) return true;
  addString(record, "codec", video.handler);
  i4_str length = lengthText(video);
  if (!isEmptyString(length)) addString(record, "length", length.c_str());
  return true;
}

i4_str AVIImporter::lengthText(const VideoHeader& video) {
  if (video.rate == 0 || video.scale == 0) return i4_str("");
  // Rate over scale is frames per second: length 97500 at rate 25, scale 1 is 3900 seconds, 65
  // minutes, printed as "1: 5" because %2d pads with a space.
  long double seconds = static_cast<long double>(video.length) /
                        (static_cast<long double>(video.rate) / static_cast<long double>(video.scale));
  // Casting a value outside the int32_t range would be undefined, so such times give an empty text
  // and import adds no "length".
  if (!std::isfinite(seconds) || seconds < 0 || seconds >= 2147483648.0L) return i4_str("");
  int32_t minutes = static_cast<int32_t>(seconds) / 60;
  char text[32];
  std::snprintf(text, sizeof text, "%d:%2d", minutes / 60, minutes % 60);
  return i4_str(text);
}

i4_str AVIImporter::codecName(int32_t formatCode) {
  switch (formatCode) {
    case 1:
      return i4_str("PCM");
    case 80:
      return i4_str("MPEG");
    case 85:
      return i4_str("MP3");
    default: {
      char text[48];
      std::snprintf(text, sizeof text, "Unknown format (%d)", formatCode);
      return i4_str(text);
    }
  }
}
