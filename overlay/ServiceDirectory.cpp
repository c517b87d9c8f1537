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
  merge(held, arriving);
}

void HashServicesList::merge(Service* held, Service* arriving) {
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

Service* HashServicesList::takeOldest() {
  Service* oldest = nullptr;
  LLNode* cursor = nullptr;
  while (void* item = next(cursor)) {
    auto* service = static_cast<Service*>(item);
    if (!oldest || service->time < oldest->time) oldest = service;
  }
  if (oldest) remove(oldest);
  return oldest;
}

ServiceDirectory::ServiceDirectory(Clock* clock, uint32_t maxEntriesPerKey, uint32_t maxEntries)
    : ServiceDirectory(clock, Limits{maxEntriesPerKey, maxEntries}) {}

ServiceDirectory::ServiceDirectory(Clock* clock, const Limits& limits)
    : clock_(clock), table_(new HashServicesList), limits_(limits) {
  static SystemClock systemClock;
  if (!clock_) clock_ = &systemClock;
  table_.setBucketCount(kBuckets);
}

uint32_t ServiceDirectory::chargeOf(Service* service) {
  // A record read from a datagram is a few KiB at most, so this stays far
  // below 2^32.
  return service->byteSize() + kTagCharge * service->tagList()->count() + kEntryCharge;
}

uint64_t ServiceDirectory::bytesOf(uint32_t source) const {
  auto it = bytesBySource_.find(source);
  return it == bytesBySource_.end() ? 0 : it->second;
}

bool ServiceDirectory::fits(uint32_t charge, uint32_t source, const Service* replaced) const {
  uint64_t freed = replaced ? replaced->charge : 0;
  uint64_t freedOfSource = replaced && replaced->source == source ? freed : 0;
  return bytes_ - freed + charge <= limits_.bytes && bytesOf(source) - freedOfSource + charge <= limits_.bytesPerSource;
}

void ServiceDirectory::hold(Service* service, uint32_t source) {
  service->size = service->byteSize();
  service->charge = chargeOf(service);
  service->source = source;
  bytes_ += service->charge;
  bytesBySource_[source] += service->charge;
}

void ServiceDirectory::release(const Service* service) {
  bytes_ -= service->charge;
  auto it = bytesBySource_.find(service->source);
  if (it == bytesBySource_.end()) return;
  it->second -= service->charge;
  if (it->second == 0) bytesBySource_.erase(it);
}

HashServicesList* ServiceDirectory::listOf(const UniqueID& key) {
  return static_cast<HashServicesList*>(table_.find(key));
}

void ServiceDirectory::tellCount() {
  if (countListener_) countListener_(stored_);
}

uint32_t ServiceDirectory::add(Service* service, uint32_t source) {
  if (!service) return 0;
  service->time = clock_->nowSeconds();
  // Each walk of a key's list costs up to kMaxEntriesPerKey steps for every
  // publication: the list is walked for the DescID and for the count once.
  HashServicesList* list = listOf(service->serviceId);
  Service* held = list ? list->findByDesc(service->descId) : nullptr;
  uint32_t count = list ? list->count() : 0;
  if ((!held && entries_ >= limits_.entries) || !fits(chargeOf(service), source, held)) {
    delete service;
    return count;
  }
  if (held) {
    release(held);
    HashServicesList::merge(held, service);
  } else {
    if (list && count >= limits_.entriesPerKey) {
      if (Service* oldest = list->takeOldest()) {
        release(oldest);
        delete oldest;
        --entries_;
        --count;
      }
    }
    ++entries_;
    ++count;
    if (list)
      list->LL::add(service);
    else
      table_.add(service->serviceId, service);
  }
  ++stored_;
  tellCount();
  hold(held ? held : service, source);
  return count;
}

uint32_t ServiceDirectory::search(ServiceSearch* search, uint32_t& next, LL* sink) {
  uint64_t budget = kSearchBudget;
  return this->search(search, next, sink, budget);
}

uint32_t ServiceDirectory::search(ServiceSearch* search, uint32_t& next, LL* sink, uint64_t& budget) {
  HashServicesList* list = search ? listOf(search->hash) : nullptr;
  if (!list) {
    next = 0;
    return 0;
  }
  const uint32_t limit = search->max < kPageLimit ? search->max : kPageLimit;
  // Matching an entry compares at most each term's bytes against each of
  // the entry's; the tree's size bounds the first.
  const uint64_t perEntryByte = search->getRoot() ? search->Search::byteSize() : 1;
  uint32_t index = 0, position = search->start, hits = 0;
  LLNode* cursor = nullptr;
  while (void* item = list->next(cursor)) {
    if (index++ < search->start) continue;
    auto* service = static_cast<Service*>(item);
    const uint64_t cost = perEntryByte * service->size;
    if (cost > budget) {
      next = position;
      return position;
    }
    budget -= cost;
    if (search->matches(service)) {
      if (sink) sink->add(service);
      // Counted before the test, so a max of 0 still delivers one entry.
      if (++hits >= limit) {
        next = position + 1;
        const uint32_t total = list->count();
        return total > search->start ? total : search->start;
      }
    }
    ++position;
  }
  next = position;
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
  release(service);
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
