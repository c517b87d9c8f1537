// A whole overlay network grown and measured in one OverlaySimulation, as
// clients grow it: a few seeds start first, every other node boots from a
// contact file of the seeds at a steady rate, and nobody is handed a tree.
// Then lookups of random IDs and index searches of published keywords are
// measured against the truth (the live nodes closest by XOR, found by brute
// force), before and after churn: live nodes falling silent and new ones
// joining from the contact file that a random live node saves.
//
// Single-threaded, like the simulation it drives.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/util/UniqueID.h"
#include "tests/overlay/overlay_simulation.h"

namespace overlaytest {

// One lookup of a random ID from a random live node.
struct LookupOutcome {
  size_t asker = 0;
  UniqueID target;
  // The lookup gave its client what it wanted, or ran out of candidates.
  bool ended = false;
  // Its first destination is the live node closest to the target.
  bool closest = false;
  // INODE_EXPLORE the asker sent for the target (lost ones included).
  uint32_t requests = 0;
  // A datagram of this lookup to or from the closest live node was lost.
  bool closestExchangeLost = false;
  // The closest live node started less than a first greeting's time
  // (ContactRefresher::kGreetingMs - kFirstGreetingTimerMs) before the
  // lookup: only the few nodes it booted from know it yet.
  bool closestIsNew = false;
};

// One keyword published by one node through its publisher.
struct PublishOutcome {
  size_t publisher = 0;
  UniqueID key;
  // The nodes that an INODE_PUBLISH of the entry reached.
  std::vector<size_t> reached;
  // Of those, the ones that hold no entry under the key with its DescID.
  std::vector<size_t> notHolding;
  // Of the live nodes closest to the key (as many as a publication is sent
  // to, the publisher aside), the ones that hold no such entry although no
  // datagram of the publication to or from them was lost; none when cut off.
  std::vector<size_t> closestMissed;
  // As SearchOutcome::cutOff, for the publication's lookup.
  bool cutOff = false;
};

// One keyword published by several nodes and searched from another.
struct SearchOutcome {
  std::vector<size_t> publishers;
  size_t searcher = 0;
  UniqueID key;
  // At least one entry under the key came back.
  bool found = false;
  // The holders that the search reached without a loss (INODE_SEARCH sent,
  // nothing to or from them lost) of which some entry held as the search
  // began did not come back.
  std::vector<size_t> entriesMissedFrom;
  // The entries (DescIDs) the reached holders held; at least this many came back.
  size_t entriesHeld = 0;
  // One of the two live nodes closest to the key, the searcher aside, held
  // an entry under it when the search began (a holder).
  bool heldByClosest = false;
  // INODE_EXPLORE and INODE_SEARCH the searcher sent for the key.
  uint32_t requests = 0;
  // An INODE_SEARCH went to a holder, and no datagram of the search to or
  // from that holder was lost.
  bool reachedHolder = false;
  // A request of the search was lost on its way to a holder, or an answer
  // on its way from one.
  bool holderExchangeLost = false;
  // A request or answer was lost with a node closer to the key than one
  // that the search was sent to: the lookup failed a candidate ahead of
  // where it ended (no other node may have named the holders).
  bool cutOff = false;
};

class NetworkScenario {
 public:
  struct Settings {
    size_t nodes = 1000;
    size_t seeds = 4;
    // The nodes that are not seeds start at a steady rate over this time.
    int64_t joinMs = 300000;
    int32_t stepMs = 100;
    // The share (0 to 1) of datagrams lost.
    double loss = 0;
    uint32_t seed = 1;
    // Where the contact files are written (an existing directory).
    std::string directory;
  };

  explicit NetworkScenario(const Settings& settings);
  ~NetworkScenario();
  NetworkScenario(const NetworkScenario&) = delete;
  NetworkScenario& operator=(const NetworkScenario&) = delete;

  OverlaySimulation& sim() { return *sim_; }
  int64_t nowMs() const { return sim_->nowMs(); }

  // Starts the seeds, each booting from a contact file of the others, then
  // the other nodes over the join time, each from a contact file of the
  // seeds, and runs until every live node's routing tree holds at least a
  // leaf's worth (20) of contacts and the join time is over. Answers the
  // time from the first start until the trees were that full, or -1 when
  // they were not by limitMs.
  int64_t bootstrap(int64_t limitMs);
  // Runs ms of virtual time.
  void run(int64_t ms);

  // count lookups of random IDs, each from a random live node for a client
  // that wants `wanted` destinations, run together until all have ended
  // (at most limitMs).
  std::vector<LookupOutcome> lookups(size_t count, int32_t wanted, int64_t limitMs);
  // The same lookups again (same targets), each from a random live node.
  std::vector<LookupOutcome> lookupsAgain(const std::vector<LookupOutcome>& before, int32_t wanted,
                                          int64_t limitMs);
  // Publishes `keywords` keywords, each by `publishersEach` distinct random
  // live nodes through their publishers (each entry its own DescID), and runs
  // until every publisher's queue is empty and the last publication had time
  // to settle; answers what each publication stored.
  std::vector<PublishOutcome> publish(size_t keywords, size_t publishersEach);
  // Searches every published keyword (two destinations, as an index search
  // does) from a random live node other than its publishers, all together,
  // until every search has ended (at most limitMs).
  std::vector<SearchOutcome> searches(int64_t limitMs);
  // Over ms, `leave` live nodes fall silent and `join` new nodes start, each
  // at a steady rate; a new node boots from the contact file that a random
  // live node saves just before.
  void churn(size_t leave, size_t join, int64_t ms);

  // The number of other nodes in node i's routing tree.
  size_t treeSize(size_t i);
  size_t randomLive();

 private:
  class SearchClient;
  // What went between one node and the others about one target.
  struct Watch {
    uint32_t requests = 0;
    // The live node closest to the target (lookups only).
    size_t closest = SIZE_MAX;
    // The nodes to or from which a request or answer was lost.
    std::set<size_t> lostWith;
    // The nodes that an INODE_PUBLISH reached.
    std::set<size_t> published;
    // The nodes that an INODE_PUBLISH or INODE_SEARCH was sent to.
    std::set<size_t> sentTo;
  };

  void see(const SimDatagram& d);
  Watch* watched(size_t node, const UniqueID& target);
  void startNode(size_t i, const std::string& contactPath);
  bool treesFull();
  // The DescIDs of the entries node i holds under key.
  std::set<std::string> entriesOf(size_t i, const UniqueID& key);
  // Whether node i holds an entry under key (with descId, when given).
  bool holds(size_t i, const UniqueID& key, const UniqueID* descId = nullptr);
  // The live nodes closest to key other than `besides`, n of them.
  std::vector<size_t> closestLive(const UniqueID& key, size_t n, size_t besides);
  PublishOutcome publishOutcome(size_t publisher, const UniqueID& key, const UniqueID& descId);
  // One search outcome per published key, in the order first published,
  // with the key's publishers.
  std::vector<SearchOutcome> keyedSearches() const;
  // The closest live nodes to key (the searcher aside) that hold entries
  // under it, with the DescIDs each holds.
  using Holders = std::vector<std::pair<size_t, std::set<std::string>>>;
  // Fills what a search's datagrams tell from the holders as it began and
  // the DescIDs that came back.
  void judgeSearch(SearchOutcome& o, const Watch& watch, const Holders& holders, const std::set<std::string>& found);
  // Whether a datagram was lost with a node closer to key than one that the
  // watched publication or search was sent to.
  bool cutOff(const Watch& watch, const UniqueID& key);
  LookupOutcome lookupFrom(size_t asker, const UniqueID& target);
  std::vector<LookupOutcome> runLookups(const std::vector<std::pair<size_t, UniqueID>>& plan, int32_t wanted,
                                        int64_t limitMs);
  std::string pathOf(const std::string& name) const;

  Settings settings_;
  std::unique_ptr<OverlaySimulation> sim_;
  std::mt19937 random_;
  std::vector<size_t> live_;
  // When each node started, by index (-1: not yet).
  std::vector<int64_t> startedAt_;
  // Requests watched, by node and target.
  std::unordered_map<std::string, Watch> watches_;
  struct Published {
    size_t publisher;
    UniqueID key;
    UniqueID descId;
  };
  std::vector<Published> published_;
  // Kept until the simulation goes: a requester may still call them.
  std::vector<std::unique_ptr<SimLookupClient>> lookupClients_;
  std::vector<std::unique_ptr<SearchClient>> searchClients_;
};

}  // namespace overlaytest
