// Hand-made media files for the importer tests: MP3 frames with or without
// a "Xing" header, FLAC metadata blocks, AVI header lists, each with its
// sizes and counts open to any value; and the hostile files of all three.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/transfer/media_samples.h"

namespace mediatest {

using Bytes = std::vector<uint8_t>;

// --- MP3 ---

// MPEG 1 Layer III 128 kbit/s 44100 Hz joint stereo, then zeros up to size.
inline Bytes mp3Bytes(size_t size, size_t at = 0) {
  Bytes b(size, 0);
  const uint8_t h[4] = {0xFF, 0xFB, 0x90, 0x64};
  for (size_t i = 0; i < 4 && at + i < size; ++i) b[at + i] = h[i];
  return b;
}

// The same header with a "Xing" header holding count and flags.
inline Bytes xingBytes(uint32_t frames, uint32_t flags) {
  Bytes b = mp3Bytes(4096);
  std::copy_n("Xing", 4, b.begin() + 36);
  put32be(b, 40, flags);
  put32be(b, 44, frames);
  return b;
}

// --- FLAC ---

// One metadata block; length, when set, replaces the real data length in
// the block header.
struct Block {
  uint8_t type;
  Bytes data;
  int64_t length = -1;
};

// "fLaC", the blocks (the last one marked last unless open), then audio
// bytes so that the file is longer than an ID3v1 record.
inline Bytes flacFile(const std::vector<Block>& blocks, bool open = false) {
  Bytes f;
  append(f, "fLaC");
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    uint32_t n = b.length >= 0 ? static_cast<uint32_t>(b.length) : static_cast<uint32_t>(b.data.size());
    bool last = i + 1 == blocks.size() && !open;
    f.push_back(static_cast<uint8_t>((last ? 0x80 : 0) | b.type));
    f.push_back(static_cast<uint8_t>(n >> 16));
    f.push_back(static_cast<uint8_t>(n >> 8));
    f.push_back(static_cast<uint8_t>(n));
    f.insert(f.end(), b.data.begin(), b.data.end());
  }
  f.resize(f.size() + 200, 0xA5);
  return f;
}

inline Block streamInfo(uint32_t rate, uint32_t channels, uint32_t bits, uint64_t total, uint8_t md5Byte = 0x11) {
  Bytes d(34, 0);
  uint32_t packed = (rate << 12) | ((channels - 1) << 9) | ((bits - 1) << 4) | uint32_t(total >> 32);
  put32be(d, 10, packed);
  put32be(d, 14, static_cast<uint32_t>(total));
  for (int i = 18; i < 34; ++i) d[i] = md5Byte;
  return {0, d};
}

// A comment block; lengths given as -1 are the real ones.
inline Block comments(const std::string& vendor, const std::vector<std::string>& texts, int64_t vendorLength = -1,
               int64_t count = -1) {
  Bytes d;
  append32le(d, vendorLength >= 0 ? uint32_t(vendorLength) : uint32_t(vendor.size()));
  append(d, vendor);
  append32le(d, count >= 0 ? uint32_t(count) : uint32_t(texts.size()));
  for (const std::string& t : texts) {
    append32le(d, uint32_t(t.size()));
    append(d, t);
  }
  return {4, d};
}

inline Block padding(uint32_t n) { return {1, Bytes(n, 0)}; }

// --- AVI ---

// A chunk: code, size (the data's unless given), data, a pad byte when odd.
inline Bytes chunk(const std::string& code, const Bytes& data, int64_t size = -1) {
  Bytes b;
  append(b, code);
  append32le(b, size >= 0 ? uint32_t(size) : uint32_t(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  if (data.size() & 1) b.push_back(0);
  return b;
}

inline Bytes list(const std::string& type, const Bytes& body, int64_t size = -1) {
  Bytes data;
  append(data, type);
  data.insert(data.end(), body.begin(), body.end());
  return chunk("LIST", data, size >= 0 ? size : int64_t(data.size()));
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

inline Bytes avih(uint32_t size = 56) { return chunk("avih", Bytes(size, 0)); }

// A stream header of the type with handler, scale, rate and length, of size bytes.
inline Bytes strh(const std::string& type, const std::string& handler, uint32_t scale, uint32_t rate, uint32_t length,
           uint32_t size = 56) {
  Bytes d(56, 0);
  std::copy(type.begin(), type.end(), d.begin());
  std::copy(handler.begin(), handler.end(), d.begin() + 4);
  put32le(d, 20, scale);
  put32le(d, 24, rate);
  put32le(d, 32, length);
  d.resize(size);
  return chunk("strh", d);
}

inline Bytes strl(const Bytes& header) { return list("strl", cat({header, chunk("strf", Bytes(40, 0))})); }

// "RIFF" .. "AVI " with the header list of that body, then a movie list.
inline Bytes avi(const Bytes& hdrlBody, int64_t hdrlSize = -1) {
  Bytes body = cat({list("hdrl", hdrlBody, hdrlSize), list("movi", Bytes(64, 0))});
  Bytes b;
  append(b, "RIFF");
  append32le(b, uint32_t(body.size() + 4));
  append(b, "AVI ");
  return cat({b, body});
}

// --- hostile files ---

struct HostileFile {
  const char* name;
  Bytes bytes;
};

// One of each kind of hostile file the importers meet, named with its
// extension; no two alike (a pass shares a copy under a new name as the
// file it copies).
inline std::vector<HostileFile> hostileFiles() {
  Bytes lastThree = mp3Bytes(103, 100);
  Bytes freeFormat;
  for (int i = 0; i < 500; ++i) freeFormat.insert(freeFormat.end(), {0xFF, 0xFB, 0x00, 0x64});
  Bytes id3v2 = mp3Bytes(2048, 1024);
  std::copy_n("ID3\x04\x00\x00\x7F\x7F\x7F\x7F", 10, id3v2.begin());  // a tag of 256 MiB
  Block tenBytes = streamInfo(44100, 2, 16, 1);
  tenBytes.data.resize(10);
  Block longBlock = streamInfo(44100, 2, 16, 1);
  longBlock.length = 0xFFFFFF;
  Block pastBlock = comments("v", {"TITLE=x"});
  put32le(pastBlock.data, pastBlock.data.size() - 11, 200);
  Bytes vids = strh("vids", "XVID", 1, 25, 135000);
  Bytes body = cat({avih(), strl(vids)});
  return {
      {"empty.mp3", {}},
      {"three.mp3", mp3Bytes(3)},
      {"short.mp3", mp3Bytes(127)},
      {"last-three.mp3", lastThree},
      {"free-format.mp3", freeFormat},
      {"xing-zero.mp3", xingBytes(0, 1)},
      {"xing-one.mp3", xingBytes(1, 1)},
      {"xing-clear.mp3", xingBytes(500, 0)},
      {"id3v2-256mib.mp3", id3v2},
      {"streaminfo-10.flac", flacFile({tenBytes})},
      {"block-ffffff.flac", flacFile({longBlock})},
      {"vendor-ffffffff.flac", flacFile({comments("v", {"TITLE=x"}, 0xFFFFFFFF)})},
      {"count-ffffffff.flac", flacFile({comments("v", {"TITLE=x"}, -1, 0xFFFFFFFF)})},
      {"comment-past.flac", flacFile({pastBlock})},
      {"no-equals.flac", flacFile({comments("v", {"NOEQUALS", "TITLE=x"})})},
      {"posing-names.flac", flacFile({comments("v", {"\x02=size", "n=none"})})},
      {"vendor-200.flac", flacFile({comments(std::string(200, 'v'), {})})},
      {"hdrl-0.avi", avi(body, 0)},
      {"hdrl-2.avi", avi(body, 2)},
      {"hdrl-ffffffff.avi", avi(body, 0xFFFFFFFF)},
      {"chunk-fffffff8.avi", avi(cat({avih(), chunk("JUNK", Bytes(8, 0), 0xFFFFFFF8), strl(vids)}))},
      {"strh-8-last.avi", avi(cat({avih(), list("strl", strh("vids", "XVID", 1, 25, 100, 8))}))},
      {"rate-0.avi", avi(cat({avih(), strl(strh("vids", "XVID", 1, 0, 100))}))},
      {"scale-0.avi", avi(cat({avih(), strl(strh("vids", "XVID", 0, 25, 100))}))},
      {"no-vids.avi", avi(cat({avih(), strl(strh("auds", "", 1, 44100, 100))}))},
  };
}

}  // namespace mediatest
