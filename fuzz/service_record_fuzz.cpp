// Index entries and index searches read from arbitrary bytes, and the index
// fed with them. The first input byte picks the mode: 0 an entry
// (ServiceRecord), 1 a search (ServiceSearchRecord), 2 the index; the rest is
// what it reads.
//
// Entries and searches that read write a form that reads back to one
// writing the very same bytes; a search is as long as its size says, an
// entry at most as long (an empty bit array is sized a byte more than it
// writes). The index takes a run of steps, each a control byte and then an
// entry record: the control byte moves the clock (low bits, in minutes),
// expires (bit 6) or searches the entry's key from a start and for a max
// taken from its DescID (bit 7). It never holds more than its caps, answers a
// store with at most its per-key cap, and a page holds at most
// max(1, min(max, 100)) entries, all under the key searched, with next and
// total as the page rules say.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/util/LL.h"
#include "fuzz/fuzz_support.h"
#include "overlay/Service.h"
#include "overlay/ServiceDirectory.h"

namespace {

using fuzz::Bytes;

void entry(const Bytes& input) {
  Service service;
  if (!fuzz::roundTrip(service, input, true)) return;
  fuzz::check(fuzz::form(service, true).size() <= service.byteSize(), "an entry within its size");
}

void search(const Bytes& input) {
  auto* first = new ServiceSearch();
  first->addRef();
  if (fuzz::readsFrom(input, [&](i4_file* f) { return first->read(f); })) {
    Bytes written = fuzz::written([&](i4_file* f) { return first->write(f); }, "search write");
    fuzz::check(written.size() == first->byteSize(), "a search as long as its size");
    auto* again = new ServiceSearch();
    again->addRef();
    fuzz::check(fuzz::readsFrom(written, [&](i4_file* f) { return again->read(f); }), "written search reads back");
    fuzz::check(fuzz::written([&](i4_file* f) { return again->write(f); }, "search write") == written,
                "written search reads back equal");
    again->release();
  }
  first->release();
}

class Clock : public ServiceDirectory::Clock {
 public:
  uint32_t nowSeconds() override { return now; }
  uint32_t now = 1000000;
};

constexpr uint32_t kPerKey = 6;
constexpr uint32_t kTotal = 20;

void checkPage(ServiceDirectory& directory, Service& probe) {
  auto* query = new ServiceSearch(probe.serviceId);
  query->addRef();
  query->start = probe.descId.data[0] % 10;
  query->max = probe.descId.data[1] % 8;
  LL sink;
  uint32_t next = 0;
  const uint32_t total = directory.search(query, next, &sink);
  const uint32_t limit = query->max < 100 ? query->max : 100;
  fuzz::check(sink.count() <= (limit > 0 ? limit : 1), "a page within its limit");
  fuzz::check(next <= total, "next within the total");
  fuzz::check(total == 0 || total >= query->start, "the total counts the skipped entries");
  LLNode* cursor = nullptr;
  while (auto* found = static_cast<Service*>(sink.next(cursor))) {
    fuzz::check(found->serviceId == probe.serviceId, "only entries under the key");
  }
  query->release();
}

void index(const Bytes& input) {
  Clock clock;
  ServiceDirectory directory(&clock, kPerKey, kTotal);
  fuzz::Input in(input);
  while (!in.atEnd()) {
    const uint8_t control = in.read_8();
    clock.now += (control & 0x3F) * 60u;
    if (control & 0x40) directory.expire(ServiceCleaner::kMaxAgeSeconds);
    auto service = std::make_unique<Service>();
    if (!service->fromNetwork(&in)) break;
    if (control & 0x80) {
      checkPage(directory, *service);
      continue;
    }
    // A few sources, so that a full key chooses among them what goes.
    const uint32_t source = service->descId.data[15] % 4;
    const uint32_t under = directory.add(service.release(), source);
    fuzz::check(under <= kPerKey, "a key within its cap");
    fuzz::check(directory.count() <= kTotal, "the index within its cap");
  }
}

void (*const modes[])(const Bytes&) = {entry, search, index};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
  fuzz::fixedAddresses(*argv);
  fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The index hashes keys and DescIDs with a seed drawn at random, unless
  // fixed: a fixed one keeps an input in the same buckets at every run.
  fuzz::fixedRandom();
  return fuzz::runMode(modes, data, size);
}
