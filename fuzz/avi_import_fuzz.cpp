// AVI files as the hashing thread imports them: the input is the whole
// file, read through the AVI importer as "avi".
//
// Beyond the shared checks (fuzz/import_fuzz_support.h): a taken file gets
// Type "Video" and Format "avi", then at most "codec" and, only with it,
// "length"; the length is "%d:%2d" hours and minutes with minutes 0 to 59
// (no text from a division by zero or an out-of-range conversion). A file
// not taken gets no tag.
#include <string>

#include "fuzz/import_fuzz_support.h"
#include "transfer/AVIImporter.h"

namespace {

using fuzz::Bytes;
using fuzz::check;

void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void putText(Bytes& b, const char* text) { b.insert(b.end(), text, text + 4); }

// A header list with one video stream of 90 minutes, imported between two
// imports of the input.
Bytes otherFile() {
  Bytes strh;
  putText(strh, "vids");
  putText(strh, "XVID");
  strh.resize(20, 0);
  put32(strh, 1);       // scale
  put32(strh, 25);      // rate
  put32(strh, 0);       // start
  put32(strh, 135000);  // length
  strh.resize(56, 0);
  Bytes hdrl;
  putText(hdrl, "hdrl");
  putText(hdrl, "avih");
  put32(hdrl, 56);
  hdrl.resize(hdrl.size() + 56, 0);
  putText(hdrl, "LIST");
  put32(hdrl, 4 + 8 + 56);
  putText(hdrl, "strl");
  putText(hdrl, "strh");
  put32(hdrl, 56);
  hdrl.insert(hdrl.end(), strh.begin(), strh.end());
  Bytes b;
  putText(b, "RIFF");
  put32(b, static_cast<uint32_t>(hdrl.size() + 12));
  putText(b, "AVI ");
  putText(b, "LIST");
  put32(b, static_cast<uint32_t>(hdrl.size()));
  b.insert(b.end(), hdrl.begin(), hdrl.end());
  return b;
}

void checkTaken(const fuzz::ImportedTags& tags) {
  check(tags.size() >= 3 && tags.size() <= 5, "type, format, codec and length at most");
  check(tags[1].name == fuzz::typeName() && tags[1].text == "Video", "Type Video");
  check(tags[2].name == fuzz::formatName() && tags[2].text == "avi", "Format avi");
  if (tags.size() >= 4) check(tags[3].name == "codec" && tags[3].text.size() <= 4, "a codec of 4 bytes at most");
  if (tags.size() == 5) {
    check(tags[4].name == "length", "the length follows the codec");
    int hours = -1, minutes = -1;
    char rest = 0;
    check(std::sscanf(tags[4].text.c_str(), "%d:%d%c", &hours, &minutes, &rest) == 2, "hours:minutes");
    check(hours >= 0 && minutes >= 0 && minutes < 60, "hours and minutes in range");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static AVIImporter importer;
  static const Bytes other = otherFile();
  bool accepted = false;
  fuzz::ImportedTags tags = fuzz::importRepeatably(importer, Bytes(data, data + size), other, "avi", &accepted);
  if (accepted)
    checkTaken(tags);
  else
    check(tags.size() == 1, "a file not taken gets no tag");
  return 0;
}
