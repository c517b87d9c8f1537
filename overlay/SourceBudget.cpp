#include "overlay/SourceBudget.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iterator>


namespace {

int64_t steadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t threadCpuUs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

SourceBudget::SourceBudget(Clock clock, uint32_t burst, int64_t refillMs, uint32_t maxSources)
    : clock_(clock ? std::move(clock) : Clock(steadyMs)),
      burst_(burst),
      refillMs_(refillMs > 0 ? refillMs : 1),
      maxSources_(maxSources > 0 ? maxSources : 1) {}

void SourceBudget::refill(Entry& entry, int64_t now) const {
  if (now <= entry.since) return;
  int64_t gained = (now - entry.since) / refillMs_;
  if (entry.left + gained >= burst_) {
    entry.left = burst_;
    entry.since = now;
    return;
  }
  entry.left += static_cast<uint32_t>(gained);
  entry.since += gained * refillMs_;
}

void SourceBudget::makeRoom(int64_t now) {
  auto fullest = entries_.end();
  auto looked = order_.begin();
  for (uint32_t n = 0; n < kRoomLooks && looked != order_.end(); n++, ++looked) {
    auto it = entries_.find(*looked);
    refill(it->second, now);
    if (fullest == entries_.end() || it->second.left > fullest->second.left) fullest = it;
    if (fullest->second.left >= burst_) break;
  }
  order_.erase(fullest->second.place);
  entries_.erase(fullest);
}

SourceBudget::Entry& SourceBudget::entryOf(uint64_t source) {
  int64_t now = clock_();
  auto it = entries_.find(source);
  if (it != entries_.end()) {
    order_.splice(order_.end(), order_, it->second.place);
    refill(it->second, now);
    return it->second;
  }
  if (entries_.size() >= maxSources_) makeRoom(now);
  order_.push_back(source);
  return entries_.emplace(source, Entry{burst_, now, std::prev(order_.end())}).first->second;
}

bool SourceBudget::take(uint64_t source, uint32_t units) {
  if (burst_ == 0 || burst_ < units) return false;
  Entry& entry = entryOf(source);
  if (entry.left == 0 || entry.left < units) return false;
  entry.left -= units;
  return true;
}

uint32_t SourceBudget::left(uint64_t source) {
  auto it = entries_.find(source);
  if (it == entries_.end()) return burst_;
  refill(it->second, clock_());
  return it->second.left;
}

bool SourceBudget::takeWithin(uint64_t source, SharedTotal& total) {
  if (total.ask(source) < 1 || !take(source)) return false;
  total.spend(source, 1);
  return true;
}

void SourceBudget::spend(uint64_t source, uint32_t amount) {
  Entry& entry = entryOf(source);
  entry.left -= amount < entry.left ? amount : entry.left;
}

bool RequestShare::take(uint32_t ip, uint16_t port, uint32_t cost) {
  return address.left(ip) >= cost && socket.take((uint64_t{ip} << 16) | port, cost) && address.take(ip, cost);
}

// ---- the totals shared among their sources ----

SharedTotal::SharedTotal(Clock clock, int64_t burst, int64_t perSecond, uint32_t maxSources)
    : clock_(clock ? std::move(clock) : Clock(steadyMs)),
      burst_(burst * kScale),
      reserve_(burst / kReservePart * kScale),
      // Scaled units a ms: perSecond * kScale / 1000.
      shareRate_(perSecond * kSharePercent / 100),
      poolRate_(perSecond - perSecond * kSharePercent / 100),
      maxSources_(maxSources > 0 ? maxSources : 1),
      pool_(burst * kScale),
      since_(clock_()) {}

void SharedTotal::advance(int64_t now) {
  if (now > since_) {
    const int64_t elapsed = now - since_;
    pool_ = std::min(burst_, pool_ + elapsed * poolRate_);
    const int64_t sharing = std::max<int64_t>(1, static_cast<int64_t>(entries_.size()));
    const int64_t grown = elapsed * shareRate_ + fairRest_;
    fair_ += grown / sharing;
    fairRest_ = grown % sharing;
    since_ = now;
  }
  // A few of the least recently asked at a time: the table stays bounded
  // by those that asked lately, and a debtor stays until it has repaid.
  for (uint32_t n = 0; n < SourceBudget::kRoomLooks && !order_.empty(); n++) {
    auto it = entries_.find(order_.front());
    if (now - it->second.lastAsk <= kWindowMs) break;
    if (inDebt(it->second)) {
      order_.splice(order_.end(), order_, it->second.place);
      continue;
    }
    order_.pop_front();
    entries_.erase(it);
  }
}

bool SharedTotal::inDebt(const Entry& entry) const { return fair_ - entry.base < 0; }

// A debtor looked at moves to the back, so the next newcomer looks at
// others; one that goes would come back owing nothing.
bool SharedTotal::makeRoom() {
  for (uint32_t n = 0; n < SourceBudget::kRoomLooks; n++) {
    auto it = entries_.find(order_.front());
    if (!inDebt(it->second)) {
      order_.pop_front();
      entries_.erase(it);
      return true;
    }
    order_.splice(order_.end(), order_, it->second.place);
  }
  return false;
}

SharedTotal::Entry* SharedTotal::entryOf(uint64_t source, int64_t now) {
  auto it = entries_.find(source);
  if (it != entries_.end()) {
    order_.splice(order_.end(), order_, it->second.place);
    it->second.lastAsk = now;
    return &it->second;
  }
  if (entries_.size() >= maxSources_ && !makeRoom()) return nullptr;
  order_.push_back(source);
  return &entries_.emplace(source, Entry{fair_, now, -1, true, std::prev(order_.end())}).first->second;
}

int64_t SharedTotal::windowPart() const {
  return shareRate_ * kWindowMs / std::max<int64_t>(1, static_cast<int64_t>(entries_.size()));
}

int64_t SharedTotal::credit(Entry& entry) const {
  const int64_t cap = std::max(windowPart(), entry.cost);
  if (fair_ - entry.base > cap) entry.base = fair_ - cap;
  return fair_ - entry.base;
}

// A source never served has held its part of a whole window (and a unit)
// first: a thousand new sources cannot each overrun their part at once.
bool SharedTotal::withinShare(Entry& entry) const {
  const int64_t have = credit(entry);
  return have > 0 && have >= (entry.cost >= 0 ? entry.cost : std::max(windowPart(), kScale));
}

SharedTotal::Entry* SharedTotal::asked(uint64_t source) {
  const int64_t now = clock_();
  advance(now);
  return entryOf(source, now);
}

int64_t SharedTotal::poolFor(Entry& entry) const {
  const int64_t floor = entry.fresh ? -reserve_ : 0;
  entry.fresh = false;
  return pool_ - floor;
}

// Work begun within a share may overrun it, and the pool pays the overrun;
// such work begins while the pool is above a reserve below nothing for a
// source never served, two reserves for the others: a newcomer's first
// work waits until the pool has made up the overruns before it, and
// newcomers' overruns never hold back a source that has been served.
int64_t SharedTotal::lendingFloor(const Entry& entry) const {
  return entry.cost < 0 ? -reserve_ : -2 * reserve_;
}

int64_t SharedTotal::ask(uint64_t source) {
  Entry* entry = asked(source);
  if (entry == nullptr) return 0;
  const int64_t pool = poolFor(*entry);
  return std::max(credit(*entry), pool) / kScale;
}

bool SharedTotal::mayBegin(uint64_t source) {
  Entry* entry = asked(source);
  if (entry == nullptr) return false;
  const int64_t pool = poolFor(*entry);
  return pool > 0 || (withinShare(*entry) && pool_ >= lendingFloor(*entry));
}

void SharedTotal::spend(uint64_t source, int64_t units) {
  Entry* entry = asked(source);
  const int64_t scaled = units * kScale;
  if (entry == nullptr) {
    pool_ -= scaled;
    return;
  }
  const int64_t have = credit(*entry);
  if (have >= scaled) {
    entry->base += scaled;
  } else if (withinShare(*entry)) {
    // All of it is the source's debt, which keeps it from beginning again
    // before its part has covered the work; the overrun comes out of the
    // pool as well, so that what any number of sources overrun together
    // is bounded by the pool's floor, not by what each would repay.
    entry->base += scaled;
    pool_ -= scaled - have;
  } else {
    pool_ -= scaled;
  }
  entry->cost = scaled;
}

bool SharedTotal::take(uint64_t source, int64_t units) {
  if (ask(source) < units) return false;
  spend(source, units);
  return true;
}

// ---- the searches' time ----

SearchTimeBudget::SearchTimeBudget(Clock clock, int64_t burstUs, int64_t sharePercent)
    : work_(clock ? clock : Clock(threadCpuUs)),
      total_(clock ? SharedTotal::Clock([clock] { return clock() / 1000; }) : nullptr, burstUs,
             sharePercent * 10000) {}

void SearchTimeBudget::spendSince(uint64_t source, int64_t began) {
  const int64_t now = work_();
  total_.spend(source, now > began ? now - began : 0);
}
