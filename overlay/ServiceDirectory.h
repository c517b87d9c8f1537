// The index this node keeps for others: entries filed under their
// ServiceID, merged by DescID, dropped when not refreshed for six hours, and
// handed out a page at a time. Publications come from forgeable datagrams,
// so every key, every source and the whole index have a cap, in entries and
// in the memory they take; searches come from them too, so one search does
// a bounded amount of matching.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/net/TaskThread.h"
#include "core/util/HashTable.h"
#include "core/util/UniqueID.h"

class LL;
class Service;
class ServiceSearch;

// Hashes an identifier with a seed drawn once per process: keys and DescIDs
// come from strangers, who could otherwise choose ones that share a bucket.
struct UniqueIDHash {
  size_t operator()(const UniqueID& id) const;
};

// The entries under one key, in arrival order (the order of a search's
// pages), with an index by DescID and, per source ip, its entries in the
// order they came. The sources stand in line by the arrival of the oldest
// entry each holds there: what a key holds has seniority over what comes
// later, however many sources send it. Owns its entries: they go with the
// list.
class ServiceKeyList {
 public:
  ServiceKeyList() = default;
  // Deletes every held entry.
  ~ServiceKeyList();
  ServiceKeyList(const ServiceKeyList&) = delete;
  ServiceKeyList& operator=(const ServiceKeyList&) = delete;

  uint32_t count() const { return static_cast<uint32_t>(order_.size()); }
  // The entries in arrival order; they stay the list's.
  const std::vector<Service*>& entries() const { return order_; }
  // The entry with this DescID, or null.
  Service* find(const UniqueID& descId) const;
  // Takes a Service whose DescID is not held, filed as the newest of its
  // source (service->source) and the last in arrival order.
  void append(Service* service);
  // The held entry was stored again, now by its service->source (formerly
  // by formerSource). Refreshed by its own source it keeps its place in
  // line; taken over by another it becomes that one's newest. Its place in
  // the pages stays.
  void restored(Service* held, uint32_t formerSource);
  // The entry that a new one from source pushes out when the key holds cap
  // entries, or null: the new one is refused. A source pushes out entries
  // only of itself and of those that came after it, from the one holding
  // the most (a tie goes against the one that came last), its oldest entry,
  // but its own only once it holds its share (below it, what it holds was
  // acknowledged as held and stays); a source new to the key pushes out
  // none. Before that, the source holding
  // the most (the same tie) gives way to any that came after it while it
  // holds more than its share: the cap divided among the sources in line up
  // to it and one more, so that no number of later sources can shrink it.
  Service* evictionFor(uint32_t source, uint32_t cap) const;
  // Unlinks the held entry and hands it to the caller.
  void remove(Service* service);
  // Unlinks every entry for which stale answers true and hands them to the
  // caller: one pass over the array, however many go.
  std::vector<Service*> removeWhere(const std::function<bool(const Service&)>& stale);

 private:
  // A held entry and its arrival, in its source's order.
  struct Filed {
    uint64_t arrival;
    Service* service;
  };
  using SourceOrder = std::list<Filed>;
  struct Held {
    Service* service;
    SourceOrder::iterator inSource;
  };
  // The entries a source holds and its place in line (kLast: none held).
  struct Standing {
    size_t count;
    uint64_t place;
  };
  static constexpr uint64_t kLast = UINT64_MAX;

  // Files the held entry last in its source's order, as the newest arrival.
  SourceOrder::iterator fileUnder(Service* service);
  // Takes the entry out of the order of source.
  void unfile(uint32_t source, SourceOrder::iterator at);
  Standing standingOf(uint32_t source) const;
  // Moves source in the ranking and in line from where it stood before.
  void restand(uint32_t source, Standing before);
  // What the source of this standing holds against the cap: its entries
  // times one more than its place in line. Over the cap, it holds more than
  // its share.
  uint64_t claimOf(Standing standing) const;
  // The 1-based position in line of the source at this place.
  size_t positionInLine(uint64_t place) const;
  Service* oldestOf(uint32_t source) const { return bySource_.at(source).front().service; }

  uint64_t arrivals_ = 0;
  std::vector<Service*> order_;
  std::unordered_map<UniqueID, Held, UniqueIDHash> byDesc_;
  // Each source's entries, the earliest arrival first.
  std::unordered_map<uint32_t, SourceOrder> bySource_;
  // (entries held, place, source) of every source holding any: the last
  // holds the most and, of those, came last.
  std::set<std::tuple<size_t, uint64_t, uint32_t>> ranking_;
  // The places of the sources holding any, the earliest first.
  std::set<uint64_t> line_;
};

// Task thread only; no lock.
class ServiceDirectory {
 public:
  // Where the directory reads the time: seconds since the epoch.
  class Clock {
   public:
    virtual ~Clock() = default;
    virtual uint32_t nowSeconds() = 0;
  };
  // Told the stored counter after every store and every expiry pass; the
  // front end shows it (bound by whoever owns the directory).
  using CountListener = std::function<void(uint32_t storedCount)>;

  // Entries delivered by one search request at most.
  static constexpr uint32_t kPageLimit = 100;
  // At the cap a new DescID pushes out an entry under its key or is refused
  // (ServiceKeyList::evictionFor): entries held have seniority, so neither
  // one publisher nor many forged ones push out those that came first. Kept
  // below 65,536 so that the next and total of a page (u16 on the wire)
  // never wrap.
  static constexpr uint32_t kMaxEntriesPerKey = 5000;
  static_assert(kMaxEntriesPerKey < 65536);
  // At the cap nothing new is stored (a known DescID is still refreshed).
  // Like every refused entry, it is not acknowledged: its publisher then
  // asks the next node near the key. (The publisher counts the silence as
  // one failure of this node, which its next greeting answered clears.)
  static constexpr uint32_t kMaxEntries = 100000;
  // The memory the entries may take, as chargeOf counts it, and what the
  // entries stored last by one source ip may take. A node holds the keys
  // near its own ID, a few thousand entries of a few hundred bytes for a
  // network of typical sharers; the caps leave ample room above that and
  // refuse like kMaxEntries.
  static constexpr uint64_t kMaxBytes = uint64_t{64} << 20;
  static constexpr uint64_t kMaxBytesPerSource = uint64_t{4} << 20;
  // What a held tag and a held entry take beyond their network form (the
  // objects, their list and index nodes and the allocator's share).
  static constexpr uint32_t kTagCharge = 96;
  static constexpr uint32_t kEntryCharge = 288;
  // The matching one search may do: an upper bound on the bytes compared,
  // counted as the expression's size times each examined entry's network
  // size. A few milliseconds of the task thread at worst (see the search
  // cost bench); a page that fills stops matching early.
  static constexpr uint64_t kSearchBudget = 6000000;

  struct Limits {
    uint32_t entriesPerKey = kMaxEntriesPerKey;
    uint32_t entries = kMaxEntries;
    uint64_t bytes = kMaxBytes;
    uint64_t bytesPerSource = kMaxBytesPerSource;
  };

  // clock null: the system clock. The clock is not owned. The caps are for
  // tests; the defaults are the ones above.
  explicit ServiceDirectory(Clock* clock = nullptr, uint32_t maxEntriesPerKey = kMaxEntriesPerKey,
                            uint32_t maxEntries = kMaxEntries);
  ServiceDirectory(Clock* clock, const Limits& limits);
  // Deletes every stored entry.
  ~ServiceDirectory() = default;
  ServiceDirectory(const ServiceDirectory&) = delete;
  ServiceDirectory& operator=(const ServiceDirectory&) = delete;

  void setCountListener(CountListener listener) { countListener_ = std::move(listener); }

  // What became of an entry handed to store: kept (stored anew, or
  // refreshing the one held) or refused, and the entries now under its key.
  struct Stored {
    bool kept;
    uint32_t count;
    bool operator==(const Stored&) const = default;
  };
  // Takes the entry (it belongs to the directory from here on, even when it
  // is merged away or refused at a cap), stamps it with the current time
  // and files it under its ServiceID, charged to source (an ip; 0: this
  // node). A new entry beyond the entry, byte or source caps is refused, and
  // so is one at a full key that may push out none (see evictionFor), and a
  // refresh that would grow past the byte caps (the held entry stays, with
  // its old time). Only a kept entry is acknowledged to its publisher, with
  // the count.
  Stored store(Service* service, uint32_t source = 0);
  // The count that store answers, whatever became of the entry.
  uint32_t add(Service* service, uint32_t source = 0) { return store(service, source).count; }
  // One page of the search: the matching entries from the search's start on,
  // at most min(max, 100) of them and at least the first match, appended to
  // sink (they stay the directory's). next receives where a further request
  // should start; answers the total: the entries under the key, or start
  // when that lies beyond them. A key without entries gives 0 and 0.
  // The matching is paid from budget (see kSearchBudget), which is lowered
  // by what it cost; an entry it cannot pay for ends the walk there, and
  // the page answers as if the key's list ended before that entry (next =
  // total = that position), never claiming entries it did not send.
  // Reaching start costs nothing: the entries are held by position.
  uint32_t search(ServiceSearch* search, uint32_t& next, LL* sink, uint64_t& budget);
  // The same with a budget of kSearchBudget.
  uint32_t search(ServiceSearch* search, uint32_t& next, LL* sink);
  // Deletes the entries stored more than maxAge seconds ago, and the keys
  // left without entries.
  void expire(uint32_t maxAge);
  // The console listing of every entry, through the reporter.
  void dump();
  // The number of entries held.
  uint32_t count() const { return entries_; }
  // The memory the held entries are charged for, in all and of one source.
  uint64_t bytes() const { return bytes_; }
  uint64_t bytesOf(uint32_t source) const;
  // An entry's charge: its network size, kTagCharge per tag and
  // kEntryCharge.
  static uint32_t chargeOf(Service* service);
  // The stores made (a refresh included) less the entries expired; what the
  // count listener is told.
  uint32_t storedCount() const { return stored_; }

  // Shows every stored entry (a Service) to visitor, key by key (in no
  // set order); the entries stay whatever it answers. Must not change the
  // directory.
  void visit(ElementFunctor* visitor);

 private:
  ServiceKeyList* listOf(const UniqueID& key);
  void tellCount();
  // Whether an entry of this charge from source stays within the byte caps
  // once replaced (null: none) is given back.
  bool fits(uint32_t charge, uint32_t source, const Service* replaced) const;
  // Charges a stored entry to source, and gives back what an entry held.
  void hold(Service* service, uint32_t source);
  void release(const Service* service);

  // Unlinks, gives back and deletes a held entry.
  void drop(ServiceKeyList& list, Service* service);
  // Gives back and deletes an entry already unlinked.
  void forget(Service* service);

  Clock* clock_;
  std::unordered_map<UniqueID, std::unique_ptr<ServiceKeyList>, UniqueIDHash> keys_;
  uint32_t stored_ = 0;
  uint32_t entries_ = 0;
  Limits limits_;
  uint64_t bytes_ = 0;
  // The charge held per source ip; a source holding nothing has no entry.
  std::unordered_map<uint32_t, uint64_t> bytesBySource_;
  CountListener countListener_;
};

// Drops stale index entries: every 1,200,000 ms of elapsed time, the entries
// older than six hours. Task thread.
class ServiceCleaner : public TimeSliceTask {
 public:
  static constexpr int64_t kIntervalMs = 1200000;
  static constexpr uint32_t kMaxAgeSeconds = 21600;

  // The directory is not owned and must outlive the task's scheduling.
  explicit ServiceCleaner(ServiceDirectory* directory) : directory_(directory) {}
  ~ServiceCleaner() override = default;

  // Runs a pass once more than the interval has passed since the last one.
  // Never busy: answers false.
  bool doTask(int32_t elapsedMs) override;

 private:
  ServiceDirectory* directory_;
  int64_t elapsedMs_ = 0;
};
