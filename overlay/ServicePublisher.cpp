/*
 * Keeps a node's own entries circulating between a waiting queue and a published list. Each due
 * step of the task takes the queue's head, files it as published and starts a requester on a
 * separate copy; a slower scan moves entries past their period back to the queue's tail. Calls
 * from other threads only edit the two lists under the mutex, so their effect goes out with a
 * later step.
 */
#include "overlay/ServicePublisher.h"

#include <cmath>

#include "core/meta/MetaTag.h"
#include "i4min/time/time.h"

namespace {

constexpr const char* kLocationTag = "loc";

// weight x 5 hours in whole seconds; a weight that is not a positive number
// gives 0, one beyond the 32-bit range the largest period.
uint32_t periodFor(float weight) {
  const double seconds = std::floor(static_cast<double>(weight) * ServicePublisher::kSecondsPerWeight);
  // Written as a negated test so that NaN, which fails every comparison, also gives 0.
  if (!(seconds > 0)) return 0;
  // Converting a double beyond the target's range is undefined, so it is capped first. Weight 0.5
  // gives 9000, while 300000 would give 5.4 billion and is capped.
  if (seconds >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(seconds);
}

bool hasLocation(Service& service) { return service.findTag(kLocationTag) != nullptr; }

}  // namespace

ServicePublisher::ServicePublisher()
    : clock_([] { return i4_time_stamp().seconds; }), status_([] { return uint8_t{0}; }),
      parts_([] { return RequesterParts(); }) {}

ServicePublisher::~ServicePublisher() = default;

void ServicePublisher::add(const Service& service, bool prepend, float weight, PublishCallback* callback) {
  auto entry = std::make_unique<PublishService>();
  entry->copyAll(service);
  entry->period = periodFor(weight);
  entry->callback = callback;
  // No search for duplicates here: an entry already published is recognised only when its turn
  // comes, in takePublication.
  i4_lock hold(lock_);
  if (prepend) queue_.push_front(std::move(entry));
  else queue_.push_back(std::move(entry));
}

void ServicePublisher::remove(const Service& service) {
  i4_lock hold(lock_);
  auto published = find(published_, service);
  if (published != published_.end()) published_.erase(published);
  // An entry added again while published stands in both lists, so finding it in one does not end
  // the search.
  auto queued = find(queue_, service);
  if (queued != queue_.end()) queue_.erase(queued);
}

void ServicePublisher::setLocation(const char* link) {
  if (link == nullptr) return;
  i4_lock hold(lock_);
  for (Entry& entry : queue_) {
    if (hasLocation(*entry)) entry->set(kLocationTag, link, TAGTYPE_STRING);
  }
  for (auto it = published_.begin(); it != published_.end();) {
    // Stepped on before the splice: afterwards current belongs to queue_, and advancing it would
    // continue there.
    auto current = it++;
    if (!hasLocation(**current)) continue;
    (*current)->set(kLocationTag, link, TAGTYPE_STRING);
    queue_.splice(queue_.end(), published_, current);
  }
}

void ServicePublisher::republishSoon(const Service& service) {
  i4_lock hold(lock_);
  auto published = find(published_, service);
  if (published != published_.end()) (*published)->publishedAt = 0;
}

bool ServicePublisher::doTask(int32_t elapsedMs) {
  if (status_() != kUndecided) {
    stepTimer_ += elapsedMs;
    if (stepTimer_ > kStepMs) {
      // Any excess is dropped: ticks of 300 ms publish at 1200 ms, and the next step counts from
      // 0.
      stepTimer_ = 0;
      publishNext();
    }
  }
  scanTimer_ += elapsedMs;
  if (scanTimer_ > kScanMs) {
    scanTimer_ = 0;
    requeueExpired();
  }
  return false;
}

void ServicePublisher::publishNext() {
  Service copy;
  PublishCallback* callback = nullptr;
  {
    i4_lock hold(lock_);
    if (queue_.empty()) return;
    Entry head = std::move(queue_.front());
    queue_.pop_front();
    if (!takePublication(std::move(head), copy, callback)) return;
  }
  startRequester(copy, callback);
}

bool ServicePublisher::takePublication(Entry entry, Service& copy, PublishCallback*& callback) {
  // A requeued entry has left published_, so it finds no match here and goes out again.
  auto held = find(published_, *entry);
  if (held != published_.end()) {
    // Re-added while published: the new data waits for the held entry's own
    // period.
    const int64_t publishedAt = (*held)->publishedAt;
    (*held)->copyAll(*entry);
    (*held)->publishedAt = publishedAt;
    (*held)->period = entry->period;
    return false;
  }
  copy.copyAll(*entry);
  callback = entry->callback;
  // Later publications of the entry tell nobody.
  entry->callback = nullptr;
  // Listed before its requester starts: one that ends at once finds its
  // entry to mark for an early republication.
  entry->publishedAt = clock_();
  published_.push_back(std::move(entry));
  return true;
}

void ServicePublisher::startRequester(const Service& copy, PublishCallback* callback) {
  RequesterParts parts = parts_();
  parts.republishSoon = [this](const Service& service) { republishSoon(service); };
  (new PublishRequester(copy, kDestinations, callback, parts))->start();
}

void ServicePublisher::requeueExpired() {
  const int64_t now = clock_();
  i4_lock hold(lock_);
  for (auto it = published_.begin(); it != published_.end();) {
    auto current = it++;
    // Strictly older: with weight 1.0, an entry published at 100000 is due from 118001. The signed
    // difference keeps an entry waiting when the clock was set back.
    if (now - (*current)->publishedAt > static_cast<int64_t>((*current)->period)) {
      queue_.splice(queue_.end(), published_, current);
    }
  }
}

// Call with the lock held, and use the iterator only while it is.
ServicePublisher::EntryList::iterator ServicePublisher::find(EntryList& list, const Service& service) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it)->serviceId == service.serviceId && (*it)->descId == service.descId) return it;
  }
  return list.end();
}

std::vector<PublishService> ServicePublisher::queued() {
  i4_lock hold(lock_);
  return copiesOf(queue_);
}

std::vector<PublishService> ServicePublisher::published() {
  i4_lock hold(lock_);
  return copiesOf(published_);
}

std::vector<PublishService> ServicePublisher::copiesOf(const EntryList& list) {
  std::vector<PublishService> out;
  out.reserve(list.size());
  for (const Entry& entry : list) out.push_back(*entry);
  return out;
}
