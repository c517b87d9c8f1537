// The entries this node publishes in the index for itself: the keywords and
// locations of its shared files, its buddy entry and the console's test
// records. One entry goes out per step to the 4 nodes closest to its key,
// and each is published again once its period (weight x 5 hours) has run
// out. Nothing goes out while the own firewall status is undecided: a
// location published then would carry an address the node may not have.
//
// Threads: the task runs on the task thread; add, remove, setLocation and
// the copies may come from any thread (the download completion thread
// publishes the location of a finished download). One mutex guards the two
// lists; it is never held while a requester starts or runs, so a requester
// that ends at once and asks for its entry's republication does not
// deadlock.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "core/net/TaskThread.h"
#include "i4min/threads/linux/linux_threads.h"
#include "overlay/Requester.h"
#include "overlay/Service.h"

// One own entry: a copy of the published Service with its period, the
// callback of its first publication and the time it was last published.
class PublishService : public Service {
 public:
  // Published again once older than this (seconds).
  uint32_t period = 0;
  // Told of the first publication's acknowledgements, then cleared; not
  // owned.
  PublishCallback* callback = nullptr;
  // Seconds since the epoch of the last publication; 0 when it is due at
  // the next republish scan.
  int64_t publishedAt = 0;
};

class ServicePublisher : public TimeSliceTask {
 public:
  // Time between two publications.
  static constexpr int32_t kStepMs = 1000;
  // Time between two walks of the published entries for those due again.
  static constexpr int32_t kScanMs = 600000;
  // The nodes each entry is stored at.
  static constexpr int32_t kDestinations = 4;
  // A period of weight 1.0: 5 hours.
  static constexpr uint32_t kSecondsPerWeight = 300 * 60;
  // The firewall status during which nothing is published.
  static constexpr uint8_t kUndecided = 2;

  // Now, in seconds since the epoch.
  using Clock = std::function<int64_t()>;
  // The own firewall status: 0 open, 1 firewalled, 2 undecided.
  using FirewallStatus = std::function<uint8_t()>;
  // What a publish requester made now uses of the node; the publisher binds
  // the early republication to itself.
  using PartsSource = std::function<RequesterParts()>;

  // The wall clock, a status that is never undecided, and requesters without
  // any node parts (each ends at once) until the setters say otherwise.
  ServicePublisher();
  // Deletes every entry. Requesters it started call republishSoon when they
  // end: their lookups must be gone before the publisher.
  ~ServicePublisher() override;
  ServicePublisher(const ServicePublisher&) = delete;
  ServicePublisher& operator=(const ServicePublisher&) = delete;

  // Set before the task runs; task thread.
  void setClock(Clock clock) { clock_ = std::move(clock); }
  void setFirewallStatus(FirewallStatus status) { status_ = std::move(status); }
  void setRequesterParts(PartsSource parts) { parts_ = std::move(parts); }

  // Queues a copy of service (at the head when prepend, else at the tail)
  // with the period weight x 5 hours (a weight of 0 or below, or none at
  // all, gives 0: due again at every scan). callback may be null and must
  // outlive the first publication's requester. Any thread.
  void add(const Service& service, bool prepend, float weight, PublishCallback* callback);
  // Deletes the first published and the first queued entry with service's
  // ServiceID and DescID. Any thread.
  void remove(const Service& service);
  // Puts link into the "loc" tag of every entry that has one; each published
  // entry so changed joins the queue's tail again. Entries without a "loc"
  // tag are not touched. Any thread.
  void setLocation(const char* link);
  // The published entry with service's ServiceID and DescID is republished
  // at the next scan. Task thread (a publish requester that ended with too
  // few acknowledgements).
  void republishSoon(const Service& service);

  // Publishes the queue's head once per step while the firewall status is
  // decided (the step timer stands still while it is undecided), and every
  // scan requeues the published entries older than their period. Never
  // busy.
  bool doTask(int32_t elapsedMs) override;

  // Copies of the waiting entries, head first, and of the published ones in
  // list order, for the console and tests. Any thread.
  std::vector<PublishService> queued();
  std::vector<PublishService> published();

 private:
  using Entry = std::unique_ptr<PublishService>;
  using EntryList = std::list<Entry>;

  // Sends the queue's head, unless the same entry is published already.
  void publishNext();
  // Under the lock: takes entry over into an already published one and
  // answers false, or moves it to the published list, stamped now, and
  // answers true with what its requester needs.
  bool takePublication(Entry entry, Service& copy, PublishCallback*& callback);
  void startRequester(const Service& copy, PublishCallback* callback);
  void requeueExpired();
  static EntryList::iterator find(EntryList& list, const Service& service);
  static std::vector<PublishService> copiesOf(const EntryList& list);

  Clock clock_;
  FirewallStatus status_;
  PartsSource parts_;
  int64_t stepTimer_ = 0;
  int64_t scanTimer_ = 0;
  // Guards the two lists and every entry in them.
  i4_mutex_class lock_;
  EntryList published_;
  EntryList queue_;
};
