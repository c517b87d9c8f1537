// The language file ("<language>.str") read from arbitrary bytes into the
// numbered message table, and the message texts laid over it at start.
//
// Each piece of the file lands in its entry, ending at its first line end,
// no longer than a piece; the table keeps its size, whatever the file holds.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/settings/XMLStringTable.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr uint32_t kPieceBytes = 1023;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::quiet();
  fuzz::enterScratchDir(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::writeFile("fuzz.str", data, size);
  StringTable table;
  table.allocate(kMessageCount);
  uint32_t pieces = table.loadFile("fuzz.str");
  fuzz::check(pieces <= size, "no more pieces than bytes");
  fuzz::check(table.count() == kMessageCount, "the table keeps its size");
  for (uint32_t i = 0; i < table.count(); ++i) {
    const char* text = table.at(i);
    fuzz::check(text != nullptr && std::strlen(text) <= kPieceBytes, "an entry is one piece");
    fuzz::check(std::strpbrk(text, "\r\n") == nullptr, "an entry holds no line end");
  }
  table.print();

  StringTable numbered;
  XMLStringTable keyed;
  i4_str* names = nullptr;
  initStringTables("fuzz.str", numbered, keyed, names);
  fuzz::check(names != nullptr, "the priority names exist");
  delete[] names;
  return 0;
}
