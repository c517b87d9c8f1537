// Search expressions in their wire form, read from arbitrary bytes; the bytes
// after the expression, when they read as a record, are matched against it.
//
// An expression that reads is as long as its size says, prints, writes out
// and reads back to an expression that writes the very same bytes; its copy
// writes them too and matches the record alike; preparing the copy for the
// index (which takes the keyword out) leaves a tree that still writes,
// prints and matches.
#include <cstddef>
#include <cstdint>

#include "core/search/Search.h"
#include "fuzz/fuzz_support.h"

namespace {

using fuzz::Bytes;

Bytes wire(Search& search) {
  return fuzz::written([&](i4_file* f) { return search.write(f); }, "search write");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  Search* search = new Search();
  if (!search->read(&in)) {
    fuzz::check(search->getRoot() == nullptr, "a refused expression leaves no tree");
    search->release();
    return 0;
  }
  Meta record;
  fuzz::readsFrom(Bytes(data + in.tell(), data + size), [&](i4_file* f) { return record.fromNetwork(f); });

  Bytes first = wire(*search);
  fuzz::check(first.size() == search->byteSize(), "expression as long as its size");
  i4_str text;
  search->print(text);
  search->getRoot()->weight();
  bool verdict = search->matches(&record);

  Search* again = new Search();
  fuzz::check(fuzz::readsFrom(first, [&](i4_file* f) { return again->read(f); }), "written expression reads back");
  fuzz::check(wire(*again) == first, "expression reads back equal");
  fuzz::check(again->matches(&record) == verdict, "read-back expression matches alike");
  again->release();

  Search* copy = new Search();
  copy->setRoot(search->getRoot()->clone());
  fuzz::check(wire(*copy) == first, "copied expression writes the same bytes");
  fuzz::check(copy->matches(&record) == verdict, "copied expression matches alike");
  copy->prepare();
  i4_str prepared;
  copy->print(prepared);
  copy->matches(&record);
  if (copy->getRoot() != nullptr) {
    Bytes rest = wire(*copy);
    fuzz::check(rest.size() == copy->byteSize(), "prepared expression as long as its size");
  }
  copy->release();
  search->release();
  return 0;
}
