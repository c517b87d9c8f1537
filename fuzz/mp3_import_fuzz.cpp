// MP3 files as the hashing thread imports them: the input is the whole
// file, read through the MP3 importer as "mp3".
//
// Beyond the shared checks (fuzz/import_fuzz_support.h): the importer takes
// the file exactly when a scan finds a frame header, and no valid header
// lies before the one found; a taken file gets Type "Audio", Format "mp3",
// optional ID3v1 texts, "length" and "bitrate" in that order; the bit rate
// is the header's table rate or lies within the rates its table allows
// (never a rate from an undefined count), and the length is the file's bits
// over that rate in 64 bits.
#include <algorithm>
#include <string>

#include "fuzz/import_fuzz_support.h"
#include "transfer/MP3Info.h"

namespace {

using fuzz::Bytes;
using fuzz::check;

// A variable-rate file with a "Xing" count and an ID3v1 record, imported
// between two imports of the input.
Bytes otherFile() {
  Bytes b(3000, 0);
  const uint8_t header[] = {0xFF, 0xFB, 0x90, 0x64};
  std::copy(header, header + 4, b.begin());
  std::copy_n("Xing\0\0\0\x01\0\0\0\x07", 12, b.begin() + 36);
  Bytes tag(128, 0);
  std::copy_n("TAGOther Title", 14, tag.begin());
  b.insert(b.end(), tag.begin(), tag.end());
  return b;
}

std::string clockText(uint64_t seconds) {
  char text[64];
  if (seconds >= 3600)
    std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu", (unsigned long long)(seconds / 3600),
                  (unsigned long long)(seconds / 60 % 60), (unsigned long long)(seconds % 60));
  else
    std::snprintf(text, sizeof text, "%02llu:%02llu", (unsigned long long)(seconds / 60),
                  (unsigned long long)(seconds % 60));
  return text;
}

void checkTaken(const Bytes& input, const fuzz::ImportedTags& tags, const MP3Info& info) {
  check(tags.size() >= 5, "type, format, length and bit rate");
  check(tags[1].name == fuzz::typeName() && tags[1].text == "Audio", "Type Audio");
  check(tags[2].name == fuzz::formatName() && tags[2].text == "mp3", "Format mp3");
  for (size_t i = 3; i + 2 < tags.size(); ++i) {
    const std::string& n = tags[i].name;
    check(n == "Artist" || n == "Album" || n == "Title", "only ID3v1 texts between format and length");
    check(!tags[i].text.empty() && tags[i].text.size() <= 30, "ID3v1 texts are not empty and fit their field");
  }
  const fuzz::ImportedTag& length = tags[tags.size() - 2];
  const fuzz::ImportedTag& bitrate = tags.back();
  check(length.name == "length" && length.type == TAGTYPE_STRING, "length is a string");
  check(bitrate.name == "bitrate" && bitrate.type == TAGTYPE_INT, "bitrate is a u32");
  uint32_t rate = static_cast<uint32_t>(std::stoul(bitrate.text));
  const MP3Header& h = info.header();
  check(rate == h.getBitrate() || (rate >= h.minBitrate() && rate <= h.maxBitrate()),
        "the bit rate is one the header's table allows");
  check(rate > 0, "a taken file has a bit rate");
  check(length.text == clockText(uint64_t{input.size()} * 8 / 1000 / rate), "the length is the bits over the rate");
  for (uint32_t at = 0; at < info.headerOffset(); ++at)
    check(!MP3Header::fromBytes(&input[at]).isValid(), "no valid header before the one found");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MP3Importer importer;
  static const Bytes other = otherFile();
  Bytes input(data, data + size);
  bool accepted = false;
  fuzz::ImportedTags tags = fuzz::importRepeatably(importer, input, other, "mp3", &accepted);
  MP3Info info;
  fuzz::Input in(input);
  check((info.scan(&in, "") == MP3Info::kFound) == accepted, "taken exactly when a frame header is found");
  if (accepted)
    checkTaken(input, tags, info);
  else
    check(tags.size() == 1, "a file not taken gets no tag");
  return 0;
}
