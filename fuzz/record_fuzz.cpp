// Record lists read from arbitrary bytes in the disk form (first input byte
// even) or the network form (odd). Whatever reads without failure must write
// out again, and that written form must read back and write out to the very
// same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/meta/Meta.h"
#include "core/settings/UIGateway.h"
#include "i4min/error/error.h"
#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"

namespace {

// Reads a whole list; false when it fails or raises.
bool readList(MetaList& list, const uint8_t* data, size_t size, bool network) {
  i4_ram_file_class in(const_cast<uint8_t*>(data), static_cast<uint32_t>(size), 0);
  try {
    return network ? list.fromNetwork(&in) : list.fromDisk(&in);
  } catch (i4_err&) {
    return false;
  }
}

std::vector<uint8_t> writeList(MetaList& list, bool network) {
  i4_ram_file_class out(nullptr, 0, 256);
  if (!(network ? list.toNetwork(&out) : list.toDisk(&out))) abort();
  std::vector<uint8_t> bytes(out.buffer(), out.buffer() + out.size());
  i4_free(out.buffer());
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static UIGateway quiet(fopen("/dev/null", "w"));
  mainUI = &quiet;
  WellKnownTagTable::fill();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool network = data[0] & 1;
  MetaList list;
  bool ok = readList(list, data + 1, size - 1, network);
  if (ok) {
    std::vector<uint8_t> first = writeList(list, network);
    MetaList again;
    if (!readList(again, first.data(), first.size(), network)) abort();
    if (writeList(again, network) != first) abort();
    again.deleteAll();
  }
  list.deleteAll();
  return 0;
}
