#include "overlay/ServiceDirectory.h"

#include "core/meta/MetaTag.h"
#include "core/report/UIGateway.h"
#include "i4min/time/time.h"
#include "overlay/Service.h"

namespace {

class SystemClock : public ServiceDirectory::Clock {
 public:
  uint32_t nowSeconds() override { return static_cast<uint32_t>(i4_time_stamp().seconds); }
};

// The integer Availability tag of an entry, or null.
MetaTag* availabilityOf(Service* service) {
  MetaTag* tag = service->findTagById(TAG_AVAILABILITY);
  return tag && tag->type() == TAGTYPE_INT ? tag : nullptr;
}

uint32_t intOf(MetaTag* tag) { return tag ? *static_cast<uint32_t*>(tag->getValue()) : 0; }

// A republished entry carries the publisher's count of sources; the stored
// one the average with what was known before (0 when nothing was).
void mergeAvailability(Service* held, Service* arriving) {
  MetaTag* heldTag = availabilityOf(held);
  if (MetaTag* arrivingTag = availabilityOf(arriving)) {
    int64_t sum = static_cast<int32_t>(intOf(heldTag)) + static_cast<int64_t>(static_cast<int32_t>(intOf(arrivingTag)));
    uint32_t average = static_cast<uint32_t>(static_cast<int32_t>(sum / 2));
    arrivingTag->setValue(&average);
  } else if (heldTag) {
    uint32_t kept = intOf(heldTag);
    arriving->setById(TAG_AVAILABILITY, &kept);
  }
}

}  // namespace

HashServicesList::~HashServicesList() {
  LLNode* cursor = nullptr;
  while (void* item = next(cursor)) delete static_cast<Service*>(item);
}

void HashServicesList::add(void* item) {
  auto* arriving = static_cast<Service*>(item);
  if (!arriving) return;
  Service* held = findByDesc(arriving->descId);
  if (!held) {
    LL::add(arriving);
    return;
  }
  mergeAvailability(held, arriving);
  held->copyAll(*arriving);
  delete arriving;
}

Service* HashServicesList::findByDesc(const UniqueID& descId) {
  LLNode* cursor = nullptr;
  while (void* item = next(cursor)) {
    auto* service = static_cast<Service*>(item);
    if (service->descId == descId) return service;
  }
  return nullptr;
}

bool HashServicesList::removeOldest() {
  Service* oldest = nullptr;
  LLNode* cursor = nullptr;
  while (void* item = next(cursor)) {
    auto* service = static_cast<Service*>(item);
    if (!oldest || service->time < oldest->time) oldest = service;
  }
  if (!oldest) return false;
  remove(oldest);
  delete oldest;
  return true;
}

ServiceDirectory::ServiceDirectory(Clock* clock, uint32_t maxEntriesPerKey, uint32_t maxEntries)
    : clock_(clock), table_(new HashServicesList), maxEntriesPerKey_(maxEntriesPerKey), maxEntries_(maxEntries) {
  static SystemClock systemClock;
  if (!clock_) clock_ = &systemClock;
  table_.setBucketCount(kBuckets);
}

HashServicesList* ServiceDirectory::listOf(const UniqueID& key) {
  return static_cast<HashServicesList*>(table_.find(key));
}

void ServiceDirectory::tellCount() {
  if (countListener_) countListener_(stored_);
}

uint32_t ServiceDirectory::add(Service* service) {
  if (!service) return 0;
  service->time = clock_->nowSeconds();
  HashServicesList* list = listOf(service->serviceId);
  const bool refresh = list && list->findByDesc(service->descId);
  if (!refresh) {
    if (entries_ >= maxEntries_) {
      delete service;
      return list ? list->count() : 0;
    }
    if (list && list->count() >= maxEntriesPerKey_ && list->removeOldest()) --entries_;
    ++entries_;
  }
  ++stored_;
  tellCount();
  return table_.add(service->serviceId, service)->count();
}

uint32_t ServiceDirectory::search(ServiceSearch* search, uint32_t& next, LL* sink) {
  HashServicesList* list = search ? listOf(search->hash) : nullptr;
  if (!list) {
    next = 0;
    return 0;
  }
  const uint32_t limit = search->max < kPageLimit ? search->max : kPageLimit;
  uint32_t index = 0, position = search->start, hits = 0;
  bool full = false;
  LLNode* cursor = nullptr;
  while (void* item = list->next(cursor)) {
    if (index++ < search->start) continue;
    auto* service = static_cast<Service*>(item);
    if (!full && search->matches(service)) {
      if (sink) sink->add(service);
      // Counted before the test, so a max of 0 still delivers one entry.
      if (++hits >= limit) {
        full = true;
        next = position + 1;
      }
    }
    ++position;
  }
  if (!full) next = position;
  return position;
}

void ServiceDirectory::expire(uint32_t maxAge) {
  now_ = clock_->nowSeconds();
  maxAge_ = maxAge;
  listing_ = false;
  thinnedKeys_.clear();
  table_.removeIf(this, 0);
  // The table keeps inner lists that the walk emptied; a key that expired
  // whole is forgotten here.
  for (const UniqueID& key : thinnedKeys_) {
    HashServicesList* list = listOf(key);
    if (list && list->count() == 0) table_.removeAll(key);
  }
  thinnedKeys_.clear();
  tellCount();
}

void ServiceDirectory::dump() {
  listing_ = true;
  mainUI->report("\nService Directory:");
  table_.removeIf(this, 0);
  listing_ = false;
}

namespace {

// Shows each entry to a visitor and keeps it, whatever the visitor says.
class KeepingVisit final : public ElementFunctor {
 public:
  explicit KeepingVisit(ElementFunctor* visitor) : visitor_(visitor) {}
  bool apply(void* item, uintptr_t context) override {
    visitor_->apply(item, context);
    return true;
  }

 private:
  ElementFunctor* visitor_;
};

}  // namespace

void ServiceDirectory::visit(ElementFunctor* visitor) {
  if (visitor == nullptr) return;
  KeepingVisit keeping(visitor);
  table_.removeIf(&keeping, 0);
}

bool ServiceDirectory::apply(void* item, uintptr_t) {
  auto* service = static_cast<Service*>(item);
  if (listing_) {
    service->dump();
    return true;
  }
  const uint32_t age = now_ - service->time;
  if (age <= maxAge_) return true;
  if (stored_ > 0) --stored_;
  --entries_;
  // The walk goes key by key, so one entry per run of a key is enough.
  if (thinnedKeys_.empty() || thinnedKeys_.back() != service->serviceId) thinnedKeys_.push_back(service->serviceId);
  delete service;
  return false;
}

bool ServiceCleaner::doTask(int32_t elapsedMs) {
  elapsedMs_ += elapsedMs;
  if (elapsedMs_ > kIntervalMs) {
    elapsedMs_ = 0;
    directory_->expire(kMaxAgeSeconds);
  }
  return false;
}
