// Download-source discovery: each download's finder searches the index for
// location entries under its file's hash, at most once per 20 minutes and
// sooner while the download knows fewer than 5 sources; every answer of
// every such search goes to the one SourcesDispatcher, which reads the
// entry's location link and hands the peer it names to the download side.
//
// Task thread only; no locks.
#pragma once

#include <cstdint>

#include "core/net/NetworkGateway.h"
#include "overlay/Requester.h"

class FlockGateway;
class UserMeta;

class FlockDownloadSources : public DownloadSources {
 public:
  // The longest time between two searches of one download.
  static constexpr uint32_t kPeriodMs = 1200000;
  // How much sooner the next search comes for each source below kFewSources.
  static constexpr uint32_t kBonusPerMissingMs = 120000;
  static constexpr uint32_t kFewSources = 5;

  // Searches through gateway (not owned), which must outlive every call.
  // The first askForSources searches at once.
  explicit FlockDownloadSources(FlockGateway& gateway) : gateway_(gateway) {}

  // Searches for the hash's location entries (at the gateway's two closest
  // nodes, answers to sourcesDispatcher) when the time since the last search
  // plus (5 - count) x 120000 ms, for count below 5, reaches 1200000 ms; the
  // time then starts again from 0. While the own firewall status is
  // undecided nothing happens, and the time is kept.
  void askForSources(const UniqueID& hash, uint32_t count) override;
  // The time since the last search grows by elapsedMs (a negative value
  // counts as 0), up to 1200000 ms.
  void addTime(int32_t elapsedMs) override;
  // The next askForSources searches, whatever the count.
  void askNow() override { timer_ = kPeriodMs; }

  uint32_t timer() const { return timer_; }

 private:
  FlockGateway& gateway_;
  uint32_t timer_ = kPeriodMs;
};

// Turns the location entries that source searches find into sources of the
// downloads of their hashes.
class SourcesDispatcher : public ResultCallback {
 public:
  // One entry (borrowed for the call): when it names a usable source for the
  // own status of flockGateway, the gateway's Host::addSource gets the
  // entry's ServiceID (the file's hash) and the source. Without a gateway,
  // or without a hook, nothing happens.
  void onResult(Service* service) override;
  void onFinished(ServiceSearch*, Node*, uint32_t, uint32_t) override {}

  // The source an entry's "loc" link names, into source (an empty record):
  // ID/IP and TCP port for a reachable peer; user hash, buddy IP and buddy
  // port for a firewalled one, whom only a node whose ownStatus is open (0)
  // can ask to call back. False, with source untouched, for an entry without
  // "loc", with a link that does not read, or with a firewalled peer while
  // the own status is not open.
  static bool sourceOf(Service& entry, uint8_t ownStatus, UserMeta& source);
};

// The one dispatcher; it outlives every search that uses it.
extern SourcesDispatcher sourcesDispatcher;
