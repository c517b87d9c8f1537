// Tags, records and record lists read from arbitrary bytes. The first input
// byte picks the reader: 0 one tag record, 1 a record in the disk form, 2 a
// record in the network form, 3 a record list in the disk form, 4 a record
// list in the network form; the rest is what it reads.
//
// Whatever reads without failure is printed and shown as text, written out,
// and the written form must read back to a value that writes the very same
// bytes. Each size computation must match what is written (an empty bit
// array is sized 3 bytes but written as 2).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace {

using fuzz::Bytes;

// Tags whose size counts one byte more than they write.
uint32_t emptyBitArrays(LL* tags) {
  uint32_t n = 0;
  LLNode* cursor = nullptr;
  while (auto* tag = static_cast<MetaTag*>(tags->next(cursor))) {
    if (tag->type() == TAGTYPE_BOOLARRAY && static_cast<BoolArray*>(tag->getValue())->size() == 0) ++n;
  }
  return n;
}

void checkSize(uint32_t claimed, size_t written, uint32_t slack, const char* what) {
  fuzz::check(claimed == written + slack, what);
}

void showTag(MetaTag* tag) {
  char small[8];
  char large[512];
  tag->toString(small, sizeof small);
  tag->toString(large, sizeof large);
  tag->getName();
}

void tagRoundTrip(const Bytes& input) {
  fuzz::Input in(input);
  std::unique_ptr<MetaTag> tag(MetaTag::readTag(&in));
  if (!tag) return;
  showTag(tag.get());
  Bytes first = fuzz::written([&](i4_file* f) { return tag->toBytes(f); }, "tag write");
  LL one;
  one.add(tag.get());
  checkSize(tag->byteSize(), first.size(), emptyBitArrays(&one), "tag size");
  one.clear();
  std::unique_ptr<MetaTag> clone(tag->clone());
  fuzz::check(fuzz::written([&](i4_file* f) { return clone->toBytes(f); }, "clone write") == first,
              "clone writes the same bytes");
  fuzz::Input again(first);
  std::unique_ptr<MetaTag> reread(MetaTag::readTag(&again));
  fuzz::check(reread != nullptr && again.atEnd(), "written tag reads back whole");
  fuzz::check(reread->id() == tag->id() && reread->type() == tag->type(), "tag id and type");
  fuzz::check(fuzz::written([&](i4_file* f) { return reread->toBytes(f); }, "tag rewrite") == first,
              "tag reads back equal");
}

void recordRoundTrip(const Bytes& input, bool network) {
  Meta record;
  if (!fuzz::roundTrip(record, input, network)) return;
  record.print();
  LLNode* cursor = nullptr;
  while (auto* tag = static_cast<MetaTag*>(record.tagList()->next(cursor))) showTag(tag);
  Bytes first = fuzz::form(record, network);
  checkSize(record.byteSize(), first.size(), emptyBitArrays(record.tagList()), "record size");
  Meta copy(record);
  fuzz::check(fuzz::form(copy, network) == first, "copied record writes the same bytes");
}

void listRoundTrip(const Bytes& input, bool network) {
  MetaList list;
  if (fuzz::roundTrip(list, input, network)) {
    MetaList copy;
    copy.copyFrom(&list);
    fuzz::check(fuzz::form(copy, network) == fuzz::form(list, network), "copied list writes the same bytes");
    copy.deleteAll();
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
      tagRoundTrip,
      [](const Bytes& b) { recordRoundTrip(b, false); },
      [](const Bytes& b) { recordRoundTrip(b, true); },
      [](const Bytes& b) { listRoundTrip(b, false); },
      [](const Bytes& b) { listRoundTrip(b, true); },
  };
  return fuzz::runMode(modes, data, size);
}
