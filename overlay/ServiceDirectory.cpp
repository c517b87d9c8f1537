#include "overlay/ServiceDirectory.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/meta/MetaTag.h"
#include "core/report/UIGateway.h"
#include "i4min/threads/linux/linux_threads.h"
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

// held takes over arriving (the Availability tags averaged) and keeps its
// place; arriving is deleted.
void merge(Service* held, Service* arriving) {
  mergeAvailability(held, arriving);
  held->copyAll(*arriving);
  delete arriving;
}

}  // namespace

size_t UniqueIDHash::operator()(const UniqueID& id) const {
  static const uint64_t seed = i4_hash_seed();
  // Each half mixed with the seed through a 64-bit finalizer.
  auto mix = [](uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    return x ^ (x >> 33);
  };
  uint64_t low = 0, high = 0;
  memcpy(&low, id.data, 8);
  memcpy(&high, id.data + 8, 8);
  return static_cast<size_t>(mix(mix(low ^ seed) ^ high ^ (seed << 1)));
}

ServiceKeyList::~ServiceKeyList() {
  for (Service* service : order_) delete service;
}

Service* ServiceKeyList::find(const UniqueID& descId) const {
  auto it = byDesc_.find(descId);
  return it == byDesc_.end() ? nullptr : it->second.service;
}

ServiceKeyList::SourceOrder::iterator ServiceKeyList::fileUnder(Service* service) {
  const Standing before = standingOf(service->source);
  SourceOrder& own = bySource_[service->source];
  own.push_back({++arrivals_, service});
  restand(service->source, before);
  return std::prev(own.end());
}

void ServiceKeyList::unfile(uint32_t source, SourceOrder::iterator at) {
  const Standing before = standingOf(source);
  auto it = bySource_.find(source);
  it->second.erase(at);
  if (it->second.empty()) bySource_.erase(it);
  restand(source, before);
}

ServiceKeyList::Standing ServiceKeyList::standingOf(uint32_t source) const {
  auto it = bySource_.find(source);
  if (it == bySource_.end()) return {0, kLast};
  return {it->second.size(), it->second.front().arrival};
}

void ServiceKeyList::restand(uint32_t source, Standing before) {
  const Standing after = standingOf(source);
  if (before.count > 0) {
    ranking_.erase({before.count, before.place, source});
    line_.erase(before.place);
  }
  if (after.count > 0) {
    ranking_.insert({after.count, after.place, source});
    line_.insert(after.place);
  }
}

size_t ServiceKeyList::positionInLine(uint64_t place) const {
  // Walked from both ends at once: the source holding the most, and of
  // those the last to come, mostly stands near one of them.
  auto front = line_.begin();
  auto back = line_.end();
  for (size_t steps = 1;; ++steps, ++front) {
    if (*front == place) return steps;
    if (*--back == place) return line_.size() + 1 - steps;
  }
}

uint64_t ServiceKeyList::claimOf(Standing standing) const {
  return uint64_t{standing.count} * (positionInLine(standing.place) + 1);
}

void ServiceKeyList::append(Service* service) {
  order_.push_back(service);
  byDesc_.emplace(service->descId, Held{service, fileUnder(service)});
}

void ServiceKeyList::restored(Service* held, uint32_t formerSource) {
  if (held->source == formerSource) return;
  Held& entry = byDesc_.at(held->descId);
  unfile(formerSource, entry.inSource);
  entry.inSource = fileUnder(held);
}

Service* ServiceKeyList::evictionFor(uint32_t source, uint32_t cap) const {
  if (ranking_.empty()) return nullptr;
  const Standing own = standingOf(source);
  const auto& [most, mostPlace, mostSource] = *ranking_.rbegin();
  if (mostPlace < own.place && claimOf({most, mostPlace}) > cap) return oldestOf(mostSource);
  if (own.count == 0) return nullptr;
  // Count by count from the most down: the last to come of each count is
  // the first seen, and when it came before source all of that count did.
  // At source's own count the last to come is source or came after it.
  for (auto it = ranking_.rbegin(); it != ranking_.rend();) {
    const auto& [count, place, holder] = *it;
    // Below its share a source's own entries, each acknowledged as held, stay.
    if (place >= own.place) return holder != source || claimOf(own) >= cap ? oldestOf(holder) : nullptr;
    it = std::make_reverse_iterator(ranking_.lower_bound({count, 0, 0}));
  }
  return nullptr;
}

void ServiceKeyList::remove(Service* service) {
  auto held = byDesc_.find(service->descId);
  unfile(service->source, held->second.inSource);
  byDesc_.erase(held);
  // A scan of a flat array of pointers: microseconds for a full key.
  order_.erase(std::find(order_.begin(), order_.end(), service));
}

std::vector<Service*> ServiceKeyList::removeWhere(const std::function<bool(const Service&)>& isStale) {
  std::vector<Service*> stale;
  auto kept = std::remove_if(order_.begin(), order_.end(), [&](Service* service) {
    if (!isStale(*service)) return false;
    stale.push_back(service);
    return true;
  });
  order_.erase(kept, order_.end());
  for (Service* service : stale) {
    auto held = byDesc_.find(service->descId);
    unfile(service->source, held->second.inSource);
    byDesc_.erase(held);
  }
  return stale;
}

ServiceDirectory::ServiceDirectory(Clock* clock, uint32_t maxEntriesPerKey, uint32_t maxEntries)
    : ServiceDirectory(clock, Limits{maxEntriesPerKey, maxEntries}) {}

ServiceDirectory::ServiceDirectory(Clock* clock, const Limits& limits)
    : clock_(clock), limits_(limits) {
  static SystemClock systemClock;
  if (!clock_) clock_ = &systemClock;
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

ServiceKeyList* ServiceDirectory::listOf(const UniqueID& key) {
  auto it = keys_.find(key);
  return it == keys_.end() ? nullptr : it->second.get();
}

void ServiceDirectory::tellCount() {
  if (countListener_) countListener_(stored_);
}

void ServiceDirectory::drop(ServiceKeyList& list, Service* service) {
  list.remove(service);
  forget(service);
}

void ServiceDirectory::forget(Service* service) {
  release(service);
  delete service;
  --entries_;
}

ServiceDirectory::Stored ServiceDirectory::store(Service* service, uint32_t source) {
  if (!service) return {false, 0};
  service->time = clock_->nowSeconds();
  ServiceKeyList* list = listOf(service->serviceId);
  Service* held = list ? list->find(service->descId) : nullptr;
  uint32_t count = list ? list->count() : 0;
  const bool fullKey = list && !held && count >= limits_.entriesPerKey;
  Service* pushed = fullKey ? list->evictionFor(source, limits_.entriesPerKey) : nullptr;
  if ((!held && entries_ >= limits_.entries) || (fullKey && !pushed) || !fits(chargeOf(service), source, held)) {
    delete service;
    return {false, count};
  }
  ++stored_;
  if (held) {
    const uint32_t formerSource = held->source;
    release(held);
    merge(held, service);
    hold(held, source);
    list->restored(held, formerSource);
    tellCount();
    return {true, count};
  }
  if (!list) list = keys_.emplace(service->serviceId, std::make_unique<ServiceKeyList>()).first->second.get();
  if (pushed) drop(*list, pushed);
  ++entries_;
  hold(service, source);
  list->append(service);
  tellCount();
  return {true, list->count()};
}

uint32_t ServiceDirectory::search(ServiceSearch* search, uint32_t& next, LL* sink) {
  uint64_t budget = kSearchBudget;
  return this->search(search, next, sink, budget);
}

uint32_t ServiceDirectory::search(ServiceSearch* search, uint32_t& next, LL* sink, uint64_t& budget) {
  ServiceKeyList* list = search ? listOf(search->hash) : nullptr;
  if (!list) {
    next = 0;
    return 0;
  }
  const uint32_t limit = search->max < kPageLimit ? search->max : kPageLimit;
  // Matching an entry compares at most each term's bytes against each of
  // the entry's; the tree's size bounds the first.
  const uint64_t perEntryByte = search->getRoot() ? search->Search::byteSize() : 1;
  const std::vector<Service*>& entries = list->entries();
  const uint32_t total = list->count();
  uint32_t hits = 0;
  // The start is reached without a walk: the entries sit in an array.
  for (uint32_t position = search->start; position < total; ++position) {
    Service* service = entries[position];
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
        return total;
      }
    }
  }
  next = total > search->start ? total : search->start;
  return next;
}

void ServiceDirectory::expire(uint32_t maxAge) {
  const uint32_t now = clock_->nowSeconds();
  for (auto key = keys_.begin(); key != keys_.end();) {
    ServiceKeyList& list = *key->second;
    for (Service* service : list.removeWhere([&](const Service& s) { return now - s.time > maxAge; })) {
      if (stored_ > 0) --stored_;
      forget(service);
    }
    key = list.count() == 0 ? keys_.erase(key) : std::next(key);
  }
  tellCount();
}

void ServiceDirectory::dump() {
  mainUI->report("\nService Directory:");
  for (auto& [key, list] : keys_)
    for (Service* service : list->entries()) service->dump();
}

void ServiceDirectory::visit(ElementFunctor* visitor) {
  if (visitor == nullptr) return;
  for (auto& [key, list] : keys_)
    for (Service* service : list->entries()) visitor->apply(service, 0);
}

bool ServiceCleaner::doTask(int32_t elapsedMs) {
  elapsedMs_ += elapsedMs;
  if (elapsedMs_ > kIntervalMs) {
    elapsedMs_ = 0;
    directory_->expire(kMaxAgeSeconds);
  }
  return false;
}
