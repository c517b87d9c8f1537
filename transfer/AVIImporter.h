// The AVI importer: codec and playing time of a video from its header list.
//
// RIFF file := "RIFF", u32 size, "AVI ", "LIST", u32 n, "hdrl", chunk* (n - 4 bytes), ...
// chunk     := 4-character code, u32 size, size bytes, one pad byte when size is odd
// LIST      := "LIST", u32 size, 4-character list type, chunk* (size - 4 bytes)
// In "hdrl": "avih" (exactly 56 bytes) and one "LIST" "strl" per stream,
// holding "strh", the stream header:
//   type (4, "vids" for video), handler (4), u32 flags, u16 priority,
//   u16 language, u32 initial frames, u32 scale (offset 20), u32 rate (24),
//   u32 start (28), u32 length (32), ...
// All integers little-endian.
#pragma once

#include <cstdint>

#include "i4min/string/string.h"
#include "transfer/Importer.h"

// "avi", "divx": Type "Video", Format = the extension, and from the last
// video stream header of the header list "codec" (its handler) and "length"
// (hours and minutes, "%d:%2d"). Declines a file whose header list cannot be
// read or whose "avih" is not 56 bytes ("AVI header not correct size!\n" is
// printed). Every size is checked against what is left of its list and of
// the file before anything is read; the header list is bounded. Nothing is
// kept between files.
class AVIImporter : public Importer {
 public:
  // Larger header lists are not read (real ones hold a few KiB).
  static constexpr uint32_t kMaxHeaderList = 16u << 20;
  // How deep "strl" lists are entered.
  static constexpr int kMaxDepth = 4;

  bool import(FileMeta* record, i4_file* file, const char* extension) override;
  // 1 "PCM", 80 "MPEG", 85 "MP3", else "Unknown format (%d)".
  static i4_str codecName(int32_t formatCode);

  // The parts of a video stream header that become tags.
  struct VideoHeader {
    bool found = false;
    char handler[5] = {};
    uint32_t scale = 0;
    uint32_t rate = 0;
    uint32_t length = 0;
  };
  // "%d:%2d" hours and minutes of length ÷ (rate ÷ scale) seconds; empty
  // when rate or scale is 0 or the time is not a finite number of seconds
  // below 2^31.
  static i4_str lengthText(const VideoHeader& video);

 private:
  // Walks the chunks of [begin, end) of the header list; false when an
  // "avih" has the wrong size.
  static bool walk(const uint8_t* list, uint64_t begin, uint64_t end, int depth, VideoHeader& video);
};
