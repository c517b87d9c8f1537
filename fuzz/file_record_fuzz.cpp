// File records read from arbitrary bytes. The first input byte picks the
// reader: 0 the disk form (the older form included), 1 the network form,
// 2 a hash-set block and 3 a part-hash block, each for a record whose size
// and file hash are the next 4 and 16 bytes, 4 a list of file records in the
// disk form (the known-files list).
//
// Whatever reads is dumped, written out and must read back to a record that
// writes the very same bytes; blocks must be as long as their sizes say, and
// a record only ever holds hash arrays that fit its size.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/meta/FileList.h"
#include "core/meta/FileMeta.h"
#include "fuzz/fuzz_support.h"

namespace {

using fuzz::Bytes;

// Looks at every part and crumb hash the record claims to have.
void inspect(FileMeta& record) {
  record.dump(true);
  uint32_t parts = record.partCount();
  uint32_t crumbs = record.crumbCount();
  for (uint32_t i = 0; i <= parts; ++i) record.partHash(i);
  for (uint32_t i = 0; i <= crumbs; ++i) record.crumbHash(i);
  record.hasPartHashes();
  record.hasCrumbs();
}

void diskRoundTrip(const Bytes& input) {
  FileMeta record;
  if (!fuzz::roundTrip(record, input, false)) return;
  inspect(record);
  FileMeta again;
  fuzz::readForm(again, fuzz::form(record, false), false);
  fuzz::check(again.hasPartHashes() == record.hasPartHashes() && again.hasCrumbs() == record.hasCrumbs(),
              "hash sets survive the round trip");
  FileMeta copy;
  copy.copyFrom(&record);
  fuzz::check(fuzz::form(copy, false) == fuzz::form(record, false), "copied file record writes the same bytes");
}

void networkRoundTrip(const Bytes& input) {
  FileMeta record;
  if (!fuzz::roundTrip(record, input, true)) return;
  inspect(record);
  record.stripTransientTags();
  fuzz::check(fuzz::form(record, true).size() <= record.byteSize(), "network form within its size");
}

// A record of the size and file hash at the front of the input; the rest
// of the input is left in rest.
bool sizedRecord(const Bytes& input, FileMeta& record, Bytes& rest) {
  if (input.size() < 20) return false;
  record.setFileSize(input[0] | input[1] << 8 | input[2] << 16 | uint32_t(input[3]) << 24);
  for (int i = 0; i < 16; ++i) record.fileHash.data[i] = input[4 + i];
  rest.assign(input.begin() + 20, input.end());
  return true;
}

void hashBlocks(const Bytes& input, bool partBlock) {
  FileMeta record;
  Bytes rest;
  if (!sizedRecord(input, record, rest)) return;
  auto read = [&](FileMeta& r, const Bytes& b) {
    fuzz::Input in(b);
    return partBlock ? r.readPartHashes(&in) : r.readHashSets(&in);
  };
  auto write = [&](FileMeta& r) {
    return fuzz::written(
        [&](i4_file* f) { return partBlock ? r.writePartHashes(f) : r.writeHashSets(f); }, "block write");
  };
  read(record, rest);
  inspect(record);
  Bytes first = write(record);
  fuzz::check(first.size() == (partBlock ? record.partBlockSize() : record.hashSetsSize()),
              "block as long as its size");
  FileMeta again;
  sizedRecord(input, again, rest);
  read(again, first);
  fuzz::check(write(again) == first, "block reads back equal");
}

void listRoundTrip(const Bytes& input) {
  FileList list;
  if (fuzz::roundTrip(list, input, false)) {
    if (auto* first = static_cast<FileMeta*>(list.get(0))) {
      fuzz::check(list.findByHash(first->fileHash) != nullptr, "a held hash is found");
      list.findBySizeDateName(first->fileSize(), first->date, first->name());
    }
  }
  list.deleteAll();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static void (*const modes[])(const Bytes&) = {
      diskRoundTrip,
      networkRoundTrip,
      [](const Bytes& b) { hashBlocks(b, false); },
      [](const Bytes& b) { hashBlocks(b, true); },
      listRoundTrip,
  };
  return fuzz::runMode(modes, data, size);
}
