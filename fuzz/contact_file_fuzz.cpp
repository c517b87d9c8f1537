// The contact file: a node list's file form (u32 count, then count 23-byte
// node records) read from the input, from memory and from a file on disk.
//
// Checks: both readers agree on the nodes and on success (read to the last
// byte); a file that did not load whole is kept aside as it was; the records read
// are the input's bytes; what was read writes a form that reads back without
// fault to a list writing the very same bytes; a save of it loads back alike.
#include <algorithm>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "i4min/error/error.h"
#include "overlay/NodeList.h"

namespace {

// Reads the file form from bytes; answers whether it read without fault and
// to its last byte (a count that says fewer records than follow lies too).
bool readList(NodeList& list, const fuzz::Bytes& bytes) {
  fuzz::Input in(bytes);
  try {
    list.read(&in);
    return in.atEnd();
  } catch (const i4_err&) {
    return false;
  }
}

fuzz::Bytes formOf(NodeList& list) {
  return fuzz::written([&](i4_file* f) { return list.write(f, 0xFFFFFFFF); }, "node list write");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::quiet();
  fuzz::enterScratchDir(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes input(data, data + size);
  NodeList fromMemory;
  bool whole = readList(fromMemory, input);
  fuzz::Bytes first = formOf(fromMemory);
  uint32_t n = fromMemory.size();
  fuzz::check(first.size() == 4 + 23 * static_cast<size_t>(n), "form size");
  fuzz::check(n == 0 || (size >= first.size() && std::equal(first.begin() + 4, first.end(), input.begin() + 4)),
              "records read are the input's bytes");

  NodeList again;
  fuzz::check(readList(again, first), "written form reads back");
  fuzz::check(formOf(again) == first, "written form reads back equal");

  fuzz::writeFile("contact.dat", data, size);
  NodeList fromFile;
  fuzz::check(fromFile.load("contact.dat") == whole, "load agrees on success");
  fuzz::check(formOf(fromFile) == first, "load agrees on the nodes");
  // A file that did not load whole went aside, bytes and all.
  fuzz::check(whole || fuzz::readFile("contact.dat.bad") == std::string(input.begin(), input.end()), "a damaged file is kept aside whole");
  std::remove("contact.dat.bad");

  fuzz::check(again.save("contact.dat", 0xFFFFFFFF), "save");
  NodeList saved;
  fuzz::check(saved.load("contact.dat") && formOf(saved) == first, "a save loads back alike");
  return 0;
}
