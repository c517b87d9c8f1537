/*
 * Turns index entries and searches into their datagram records and back. Writers, readers and
 * byteSize must agree on the fields and their order, because PublishRequester sizes its packet
 * from byteSize before it writes the entry.
 */
#include "overlay/Service.h"

#include <cstdlib>

#include "core/report/UIGateway.h"
#include "core/util/Digest.h"
#include "i4min/file/file.h"

namespace {

constexpr uint32_t kIdSize = 16;

void reportId(const char* label, const UniqueID& id) {
  char* text = id.toHex();
  mainUI->report(label, text);
  free(text);
}

}  // namespace

bool Service::toNetwork(i4_file* s) {
  if (!s || !serviceId.write(s) || !descId.write(s)) return false;
  return Meta::toNetwork(s);
}

bool Service::fromNetwork(i4_file* s) {
  if (!s || !serviceId.read(s) || !descId.read(s)) return false;
  return Meta::fromNetwork(s);
}

uint32_t Service::byteSize() { return Meta::byteSize() + 2 * kIdSize; }

// source, size and charge keep their old values, as they describe how a directory holds its own
// entry.
void Service::copyAll(const Service& other) {
  if (&other == this) return;
  copyFrom(&other);
  serviceId = other.serviceId;
  descId = other.descId;
  time = other.time;
}

void Service::dump() {
  reportId("ServiceID: %s", serviceId);
  reportId("DescID: %s", descId);
  print();
}

ServiceSearch::ServiceSearch(const char* keyword) {
  text = keyword ? keyword : "";
  // Lower-cased before hashing, so texts that differ only in case share one key.
  text.to_lower();
  md4OfString(&hash, text.c_str());
}

ServiceSearch::ServiceSearch(const UniqueID& key) : hash(key) {}

bool ServiceSearch::write(i4_file* f) {
  if (!f || !hash.write(f)) return false;
  const uint8_t hasExpression = root ? 1 : 0;
  if (f->write_8(hasExpression) != 1) return false;
  if (root && !root->write(f)) return false;
  return f->write_16(static_cast<uint16_t>(start)) == 2 && f->write_16(static_cast<uint16_t>(max)) == 2;
}

bool ServiceSearch::read(i4_file* f) {
  if (!f) return false;
  // Cleared first so that an object read into again keeps no earlier expression when the new
  // record has none.
  setRoot(nullptr);
  f->readAll(hash.data, sizeof hash.data);
  if (f->read_8() != 0) {
    setRoot(readNode(f));
    // 32 terms pass and 33 fail. On failure the hash is already replaced, while start and max keep
    // their old values.
    if (!root || termCount() > kMaxTerms) {
      setRoot(nullptr);
      return false;
    }
  }
  start = f->read_16();
  max = f->read_16();
  return true;
}

uint32_t ServiceSearch::byteSize() { return kFixedSize + Search::byteSize(); }
