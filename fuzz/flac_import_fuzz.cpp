// FLAC files as the hashing thread imports them: the input is the whole
// file, read through the FLAC importer as "flac".
//
// Beyond the shared checks (fuzz/import_fuzz_support.h): every file is
// taken with Type "Audio" and Format "flac" first; a misformatted one gets
// exactly one warning and nothing else; no comment becomes a tag whose name
// is empty, "n" or one character of code 1 to 32; the vendor keeps at most
// 127 bytes; a "Length" comes with a "Sample Rate".
#include <string>

#include "fuzz/import_fuzz_support.h"
#include "transfer/FlacImporter.h"

namespace {

using fuzz::Bytes;
using fuzz::check;

// STREAMINFO and a comment block with a vendor and two comments, imported
// between two imports of the input.
Bytes otherFile() {
  Bytes b = {'f', 'L', 'a', 'C', 0x00, 0, 0, 34};
  Bytes info(34, 0x22);
  info[10] = 0x0A, info[11] = 0xC4, info[12] = 0x42, info[13] = 0xF0;  // 44100 Hz, 2 channels, 16 bits
  b.insert(b.end(), info.begin(), info.end());
  const char comments[] = "\x06\0\0\0vendor\x02\0\0\0\x0B\0\0\0TITLE=Other\x0C\0\0\0ARTIST=Other";
  Bytes block(comments, comments + sizeof comments - 1);
  b.insert(b.end(), {0x84, 0, 0, static_cast<uint8_t>(block.size())});
  b.insert(b.end(), block.begin(), block.end());
  b.resize(b.size() + 200, 0xFF);
  return b;
}

void checkTags(const fuzz::ImportedTags& tags) {
  check(tags.size() >= 3, "type and format");
  check(tags[1].name == fuzz::typeName() && tags[1].text == "Audio", "Type Audio");
  check(tags[2].name == fuzz::formatName() && tags[2].text == "flac", "Format flac");
  int warnings = 0;
  for (size_t i = 3; i < tags.size(); ++i) {
    const std::string& n = tags[i].name;
    check(n.size() > 1 || (!n.empty() && n != "n" && static_cast<unsigned char>(n[0]) > 32),
          "no tag name that reads back as another tag");
    if (n == "Warning:") ++warnings;
    if (n == "Vendor") check(tags[i].text.size() <= VorbisTag::kMaxVendor, "the vendor is cut to 127 bytes");
  }
  if (warnings) check(warnings == 1 && tags.size() == 4, "a misformatted file gets one warning and nothing else");
  if (fuzz::findTag(tags, "Length")) check(fuzz::findTag(tags, "Sample Rate") != nullptr, "a length has a rate");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FlacImporter importer;
  static const Bytes other = otherFile();
  bool accepted = false;
  fuzz::ImportedTags tags = fuzz::importRepeatably(importer, Bytes(data, data + size), other, "flac", &accepted);
  check(accepted, "every flac file is taken");
  checkTags(tags);
  return 0;
}
