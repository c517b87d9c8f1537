/*
 * Drives a simulated overlay in steps of virtual time and judges lookups, publications and
 * searches from two sides: the datagrams that pass, and the nodes' own state read directly. Each
 * measurement clears watches_, adds a Watch per requester and target before time moves on, steps
 * the simulation, and turns the watches into outcomes before clearing them again; see() fills them
 * from the simulation's observer. The measurements and churn draw on the same live_ and random_,
 * so the order of calls shapes what is drawn. bootstrap() has to come first, since live_ is empty
 * until then, and searches() covers the keys that publish() recorded.
 */
#include "tests/overlay/network_scenario.h"

#include <algorithm>

#include "core/util/LL.h"
#include "overlay/Datagram.h"
#include "overlay/FlockGateway.h"
#include "overlay/Keywords.h"
#include "overlay/Service.h"

namespace overlaytest {

namespace {

// A node greets its neighbourhood for the first time this long after it
// starts; until then only the nodes it booted from know it.
constexpr int64_t kAnnouncedAfterMs = ContactRefresher::kGreetingMs - ContactRefresher::kFirstGreetingTimerMs;

// Reads 16 bytes at offset. A payload too short for them leaves the ID as constructed: at offset 1
// a payload of 17 bytes is enough and one of 16 is not.
UniqueID idAt(const std::vector<uint8_t>& payload, size_t offset) {
  UniqueID id;
  if (payload.size() >= offset + 16) std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(offset), 16, id.data);
  return id;
}

// The target a request or answer of a lookup, publication or search is
// about, and whether it has one.
bool targetOf(const SimDatagram& d, UniqueID& target) {
  // One byte precedes the target in an INODE_EXPLORE; the other types listed here begin with it.
  // For any other type target is left untouched, and see() skips the datagram.
  switch (d.type) {
    case INODE_EXPLORE: target = idAt(d.payload, 1); return true;
    case INODE_EXPLORE_NODES:
    case INODE_PUBLISH:
    case INODE_PUBLISH_ACK:
    case INODE_SEARCH:
    case INODE_SEARCH_RESULT:
    case INODE_SEARCH_END: target = idAt(d.payload, 0); return true;
    default: return false;
  }
}

// Tells which end of a datagram is the asker: the sender of a request, the receiver of an answer.
// see() needs this to find the watch.
bool isRequest(uint8_t type) { return type == INODE_EXPLORE || type == INODE_PUBLISH || type == INODE_SEARCH; }

std::string idText(const UniqueID& id) { return std::string(reinterpret_cast<const char*>(id.data), 16); }

// Joins the raw bytes of the index and the 16 bytes of the ID. Both parts have a fixed width, so
// two different pairs cannot give the same key and no separator is needed. The key means something
// only within this process.
std::string watchKey(size_t node, const UniqueID& target) {
  std::string key(reinterpret_cast<const char*>(&node), sizeof node);
  key.append(reinterpret_cast<const char*>(target.data), 16);
  return key;
}

// Adds up the contacts of the leaves below a bucket; an inner bucket holds two children and is not
// counted itself.
size_t leafCount(const Bucket& bucket) {
  if (bucket.isLeaf()) return static_cast<size_t>(bucket.count());
  return leafCount(*bucket.child0()) + leafCount(*bucket.child1());
}

}  // namespace

// Keeps what one index search brings.
class NetworkScenario::SearchClient final : public ResultCallback {
 public:
  // A set, so an entry that several nodes return counts once. judgeSearch() also relies on its
  // sorted order.
  void onResult(Service* entry) override { descIds.insert(idText(entry->descId)); }
  void onFinished(ServiceSearch*, Node*, uint32_t, uint32_t) override { finished++; }
  std::set<std::string> descIds;
  uint32_t finished = 0;
};

NetworkScenario::NetworkScenario(const Settings& settings)
    : settings_(settings),
      sim_(std::make_unique<OverlaySimulation>(settings.nodes, settings.seed, OverlaySimulation::Addresses::kOwnIp)),
      random_(settings.seed) {
  sim_->setLoss(settings.loss);
  // The observer holds this object's address for as long as sim_ lives, so the scenario must not
  // be copied or moved.
  sim_->setObserver([this](const SimDatagram& d) { see(d); });
}

NetworkScenario::~NetworkScenario() {
  // The lookups' clients and the searches' callbacks outlive every requester.
  sim_.reset();
}

std::string NetworkScenario::pathOf(const std::string& name) const { return settings_.directory + "/" + name; }

void NetworkScenario::run(int64_t ms) {
  // Advances in whole steps, so ms is rounded up: with a step of 100, run(250) advances by 300.
  for (int64_t t = 0; t < ms; t += settings_.stepMs) sim_->run(settings_.stepMs, settings_.stepMs);
}

void NetworkScenario::startNode(size_t i, const std::string& contactPath) {
  sim_->node(i).start(contactPath);
  live_.push_back(i);
  // Indexes skipped by the resize get -1, which marks a node that has not started.
  if (startedAt_.size() <= i) startedAt_.resize(i + 1, -1);
  startedAt_[i] = sim_->nowMs();
}

// Needs at least one live node: with live_ empty, size() - 1 would wrap round. Each call advances
// random_, so an added or removed call changes every later draw of the run.
size_t NetworkScenario::randomLive() { return live_[std::uniform_int_distribution<size_t>(0, live_.size() - 1)(random_)]; }

size_t NetworkScenario::treeSize(size_t i) {
  SimNode& node = sim_->node(i);
  // An answer that names the node itself puts it into its own tree.
  return leafCount(node.contacts->root()) - (node.contacts->root().findById(node.own.id) != nullptr ? 1 : 0);
}

bool NetworkScenario::treesFull() {
  for (size_t i : live_) {
    if (treeSize(i) < ContactList::kBucketSize) return false;
  }
  return true;
}

int64_t NetworkScenario::bootstrap(int64_t limitMs) {
  // Seeds take the indexes 0 to seeds - 1 and the joiners those that follow, which is why next
  // starts at seeds.
  const size_t seeds = std::min(settings_.seeds, settings_.nodes);
  for (size_t s = 0; s < seeds; s++) {
    std::vector<size_t> others;
    for (size_t o = 0; o < seeds; o++) {
      if (o != s) others.push_back(o);
    }
    const std::string path = pathOf("seed" + std::to_string(s) + ".dat");
    sim_->writeContactFile(path, others);
    startNode(s, path);
  }
  std::vector<size_t> all(seeds);
  for (size_t s = 0; s < seeds; s++) all[s] = s;
  const std::string seedsPath = pathOf("seeds.dat");
  sim_->writeContactFile(seedsPath, all);

  const int64_t begin = sim_->nowMs();
  const size_t joiners = settings_.nodes - seeds;
  size_t next = seeds;
  // The trees are checked every so often: a full check walks every tree.
  constexpr int64_t kCheckMs = 5000;
  int64_t checked = 0;
  while (sim_->nowMs() - begin < limitMs) {
    const int64_t elapsed = sim_->nowMs() - begin;
    // Joiner k, counted from 0, is due at k * joinMs / joiners. With 1000 nodes, 4 seeds and 60000
    // ms there are 996 joiners: the first is due at once, number 498 at 30000 ms and the last at
    // 59939 ms. The loop starts all that became due during one step, and a joinMs of 0 or less
    // starts them all together.
    while (next < settings_.nodes &&
           (settings_.joinMs <= 0 ||
            static_cast<int64_t>((next - seeds) * settings_.joinMs / std::max<size_t>(joiners, 1)) <= elapsed)) {
      startNode(next++, seedsPath);
    }
    sim_->run(settings_.stepMs, settings_.stepMs);
    // Checked only once every node has started, since treesFull() looks at live_ alone and could
    // be true of the seeds and early joiners. The time returned is that of the check, so it may
    // lie some seconds after the trees filled.
    if (next == settings_.nodes && sim_->nowMs() - checked >= kCheckMs) {
      checked = sim_->nowMs();
      if (treesFull()) return sim_->nowMs() - begin;
    }
  }
  return -1;
}

void NetworkScenario::see(const SimDatagram& d) {
  UniqueID target;
  if (!targetOf(d, target)) return;
  const bool request = isRequest(d.type);
  // Both directions of an exchange land in the asker's watch. Datagrams of targets or nodes that
  // nobody watches end here, so the background traffic of the overlay is not counted.
  Watch* watch = watched(request ? d.from : d.to, target);
  if (watch == nullptr) return;
  if (request) watch->requests++;
  // Recorded whether or not the datagram is dropped, as are the requests above; published below
  // takes only those that arrived. An INODE_EXPLORE does not count as sent to, because sentTo
  // stands for the destinations the lookup ended with.
  if (d.type == INODE_PUBLISH || d.type == INODE_SEARCH) watch->sentTo.insert(d.to);
  if (d.dropped) {
    watch->lostWith.insert(request ? d.to : d.from);
  } else if (d.type == INODE_PUBLISH) {
    watch->published.insert(d.to);
  }
}

NetworkScenario::Watch* NetworkScenario::watched(size_t node, const UniqueID& target) {
  auto at = watches_.find(watchKey(node, target));
  // The pointer stays good while other watches are added, as an unordered_map does not move its
  // elements, but not past watches_.clear().
  return at == watches_.end() ? nullptr : &at->second;
}

std::vector<LookupOutcome> NetworkScenario::lookups(size_t count, int32_t wanted, int64_t limitMs) {
  std::vector<std::pair<size_t, UniqueID>> plan;
  std::uniform_int_distribution<int> byte(0, 255);
  for (size_t i = 0; i < count; i++) {
    UniqueID target;
    for (uint8_t& b : target.data) b = static_cast<uint8_t>(byte(random_));
    // The target's bytes are drawn before the asker. The plan is complete before any lookup
    // starts, so the draws do not depend on how the lookups go.
    plan.emplace_back(randomLive(), target);
  }
  return runLookups(plan, wanted, limitMs);
}

std::vector<LookupOutcome> NetworkScenario::lookupsAgain(const std::vector<LookupOutcome>& before, int32_t wanted,
                                                         int64_t limitMs) {
  std::vector<std::pair<size_t, UniqueID>> plan;
  for (const LookupOutcome& b : before) plan.emplace_back(randomLive(), b.target);
  return runLookups(plan, wanted, limitMs);
}

std::vector<LookupOutcome> NetworkScenario::runLookups(const std::vector<std::pair<size_t, UniqueID>>& plan,
                                                       int32_t wanted, int64_t limitMs) {
  watches_.clear();
  std::vector<SimLookupClient*> clients;
  for (const auto& [asker, target] : plan) {
    // The watch must exist before route(), or see() would ignore whatever is sent before it is
    // added.
    Watch& watch = watches_[watchKey(asker, target)];
    // The truth is taken as the lookup starts, from the nodes live at that moment; at(0) throws
    // when there is none.
    watch.closest = sim_->closest(target, 1, [this](size_t i) { return !sim_->isLive(i); }).at(0);
    lookupClients_.push_back(std::make_unique<SimLookupClient>(target, wanted));
    clients.push_back(lookupClients_.back().get());
    sim_->node(asker).lookups.route(clients.back());
  }
  const int64_t begin = sim_->nowMs();
  while (sim_->nowMs() - begin < limitMs &&
         !std::all_of(clients.begin(), clients.end(), [](const SimLookupClient* c) { return c->ended(); })) {
    sim_->run(settings_.stepMs, settings_.stepMs);
  }
  std::vector<LookupOutcome> out;
  for (size_t i = 0; i < plan.size(); i++) {
    const auto& [asker, target] = plan[i];
    const Watch& watch = watches_[watchKey(asker, target)];
    LookupOutcome o;
    o.asker = asker;
    o.target = target;
    o.ended = clients[i]->ended();
    // first is read only when the client took a destination, so a lookup that found nothing counts
    // as not closest.
    o.closest = clients[i]->tookAny() && clients[i]->first.id == sim_->node(watch.closest).own.id;
    o.requests = watch.requests;
    o.closestExchangeLost = watch.lostWith.count(watch.closest) > 0;
    // Measured against the start of the lookups, not their end. A node that started exactly
    // kAnnouncedAfterMs before begin no longer counts as new.
    o.closestIsNew = startedAt_[watch.closest] > begin - kAnnouncedAfterMs;
    out.push_back(o);
    sim_->node(asker).lookups.remove(clients[i]);
  }
  watches_.clear();
  return out;
}

std::vector<PublishOutcome> NetworkScenario::publish(size_t keywords, size_t publishersEach) {
  watches_.clear();
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<size_t> publishers;
  // published_ keeps growing over calls, so this marks where the entries of this call begin.
  const size_t first = published_.size();
  for (size_t k = 0; k < keywords; k++) {
    // The keywords depend on the seed and the number alone: with seed 39 the first is
    // "keyword39x0". A second call therefore publishes further entries under the same keys.
    const UniqueID key = keywordID("keyword" + std::to_string(settings_.seed) + "x" + std::to_string(k));
    std::set<size_t> ofKey;
    while (ofKey.size() < std::min(publishersEach, live_.size())) ofKey.insert(randomLive());
    for (size_t publisher : ofKey) {
      Service entry;
      entry.serviceId = key;
      for (uint8_t& b : entry.descId.data) b = static_cast<uint8_t>(byte(random_));
      entry.set("Name", ("file " + std::to_string(k)).c_str(), TAGTYPE_STRING);
      sim_->node(publisher).publisher.add(entry, false, 1.0f, nullptr);
      published_.push_back({publisher, entry.serviceId, entry.descId});
      publishers.push_back(publisher);
      // Creates an empty watch, so that publishOutcome() finds one even for a publication that
      // sent nothing.
      watches_[watchKey(publisher, entry.serviceId)];
    }
  }
  auto queued = [&] {
    return std::any_of(publishers.begin(), publishers.end(),
                       [this](size_t p) { return !sim_->node(p).publisher.queued().empty(); });
  };
  while (queued()) run(ServicePublisher::kStepMs);
  // The last publication's lookup and its four requests, each of which may
  // time out once and be replaced.
  run(2 * PublishRequester::kTimeoutMs);
  std::vector<PublishOutcome> out;
  for (size_t k = first; k < published_.size(); k++) {
    const Published& p = published_[k];
    out.push_back(publishOutcome(p.publisher, p.key, p.descId));
  }
  watches_.clear();
  return out;
}

PublishOutcome NetworkScenario::publishOutcome(size_t publisher, const UniqueID& key, const UniqueID& descId) {
  // Dereferenced unchecked: publish() has made a watch for each of its entries and clears them
  // only after the last outcome.
  const Watch& watch = *watched(publisher, key);
  PublishOutcome o;
  o.publisher = publisher;
  o.key = key;
  o.reached.assign(watch.published.begin(), watch.published.end());
  for (size_t i : o.reached) {
    if (!holds(i, key, &descId)) o.notHolding.push_back(i);
  }
  o.cutOff = cutOff(watch, key);
  // With a closer node lost, the lookup may never have heard of the closest ones, so nothing can
  // be held against them and closestMissed stays empty.
  if (o.cutOff) return o;
  for (size_t i : closestLive(key, ServicePublisher::kDestinations, publisher)) {
    if (!holds(i, key, &descId) && watch.lostWith.count(i) == 0) o.closestMissed.push_back(i);
  }
  return o;
}

std::vector<SearchOutcome> NetworkScenario::searches(int64_t limitMs) {
  watches_.clear();
  std::vector<SearchOutcome> out;
  std::vector<SearchClient*> clients;
  // By search, as it begins.
  std::vector<Holders> holders;
  for (SearchOutcome& o : keyedSearches()) {
    const auto isPublisher = [&o](size_t i) { return std::find(o.publishers.begin(), o.publishers.end(), i) != o.publishers.end(); };
    // Redraws until the searcher is not a publisher. The size check ends the loop when there are
    // no more live nodes than publishers; then a publisher may search for its own key.
    o.searcher = randomLive();
    while (isPublisher(o.searcher) && live_.size() > o.publishers.size()) o.searcher = randomLive();
    watches_[watchKey(o.searcher, o.key)];
    // What the closest nodes hold is read before the search starts, so entries stored while it
    // runs are not expected back.
    Holders held;
    for (size_t i : closestLive(o.key, FlockGateway::kSearchNodes, o.searcher)) {
      std::set<std::string> entries = entriesOf(i, o.key);
      if (!entries.empty()) held.emplace_back(i, std::move(entries));
    }
    o.heldByClosest = !held.empty();
    holders.push_back(std::move(held));
    searchClients_.push_back(std::make_unique<SearchClient>());
    clients.push_back(searchClients_.back().get());
    auto* search = new SearchRequester(new ServiceSearch(o.key), clients.back(), FlockGateway::kSearchNodes,
                                       sim_->node(o.searcher).requesterParts());
    search->start();
    out.push_back(o);
  }
  // A search has ended when onFinished() has come kSearchNodes times; one that gets fewer calls is
  // waited for until limitMs.
  auto ended = [&](const SearchClient* c) { return c->finished >= static_cast<uint32_t>(FlockGateway::kSearchNodes); };
  const int64_t begin = sim_->nowMs();
  while (sim_->nowMs() - begin < limitMs && !std::all_of(clients.begin(), clients.end(), ended)) {
    sim_->run(settings_.stepMs, settings_.stepMs);
  }
  for (size_t i = 0; i < out.size(); i++) {
    out[i].found = !clients[i]->descIds.empty();
    if (const Watch* watch = watched(out[i].searcher, out[i].key))
      judgeSearch(out[i], *watch, holders[i], clients[i]->descIds);
  }
  watches_.clear();
  return out;
}

std::vector<SearchOutcome> NetworkScenario::keyedSearches() const {
  std::vector<SearchOutcome> out;
  for (const Published& p : published_) {
    // A linear search keeps the keys in the order first published. Twelve keywords by three
    // publishers give 36 records but 12 outcomes with three publishers each.
    auto at = std::find_if(out.begin(), out.end(), [&p](const SearchOutcome& o) { return o.key == p.key; });
    if (at == out.end()) at = out.insert(out.end(), SearchOutcome{});
    at->key = p.key;
    at->publishers.push_back(p.publisher);
  }
  return out;
}

void NetworkScenario::judgeSearch(SearchOutcome& o, const Watch& watch, const Holders& holders,
                                  const std::set<std::string>& found) {
  o.requests = watch.requests;
  std::set<std::string> reachedEntries;
  for (const auto& [h, entries] : holders) {
    const bool lost = watch.lostWith.count(h) > 0;
    const bool reached = !lost && watch.sentTo.count(h) > 0;
    o.holderExchangeLost |= lost;
    o.reachedHolder |= reached;
    if (!reached) continue;
    reachedEntries.insert(entries.begin(), entries.end());
    // std::includes needs both ranges sorted, which the sets provide. Entries that came back
    // beyond those held at the start do no harm.
    if (!std::includes(found.begin(), found.end(), entries.begin(), entries.end())) o.entriesMissedFrom.push_back(h);
  }
  // Counts distinct DescIDs: two reached holders with {a, b} and {b, c} make 3, not 4.
  o.entriesHeld = reachedEntries.size();
  o.cutOff = cutOff(watch, o.key);
}

bool NetworkScenario::cutOff(const Watch& watch, const UniqueID& key) {
  auto closer = [&](size_t a, size_t b) { return isCloser(key, sim_->node(a).own.id, sim_->node(b).own.id); };
  // True if any lost node is closer than any node sent to. With destinations at distances 3 and 9,
  // a loss at 5 counts because 5 is less than 9, and one at 12 does not. When nothing was sent to,
  // the answer is false.
  return std::any_of(watch.lostWith.begin(), watch.lostWith.end(), [&](size_t lost) {
    return std::any_of(watch.sentTo.begin(), watch.sentTo.end(), [&](size_t at) { return closer(lost, at); });
  });
}

std::set<std::string> NetworkScenario::entriesOf(size_t i, const UniqueID& key) {
  auto* search = new ServiceSearch(key);
  // This reference keeps the search alive through the directory's call; release() gives it up
  // again.
  search->addRef();
  uint32_t next = 0;
  LL hits;
  sim_->node(i).directory.search(search, next, &hits);
  search->release();
  std::set<std::string> out;
  // The hits stay the directory's.
  for (LLIterator it(&hits); it.hasMore();) out.insert(idText(static_cast<const Service*>(it.next())->descId));
  return out;
}

bool NetworkScenario::holds(size_t i, const UniqueID& key, const UniqueID* descId) {
  std::set<std::string> entries = entriesOf(i, key);
  return descId == nullptr ? !entries.empty() : entries.count(idText(*descId)) > 0;
}

std::vector<size_t> NetworkScenario::closestLive(const UniqueID& key, size_t n, size_t besides) {
  return sim_->closest(key, n, [this, besides](size_t i) { return i == besides || !sim_->isLive(i); });
}

void NetworkScenario::churn(size_t leave, size_t join, int64_t ms) {
  const int64_t begin = sim_->nowMs();
  size_t left = 0;
  size_t joined = 0;
  const std::string path = pathOf("joiner.dat");
  for (int64_t elapsed = 0; elapsed < ms; elapsed = sim_->nowMs() - begin) {
    // Departure k is due at k * ms / leave: 100 departures over 600000 ms come 6000 ms apart, the
    // first at once and the last at 594000 ms. Testing left < leave first also keeps a leave of 0
    // from being divided by.
    while (left < leave && static_cast<int64_t>(left * ms / leave) <= elapsed) {
      auto at = live_.begin() + static_cast<std::ptrdiff_t>(std::uniform_int_distribution<size_t>(0, live_.size() - 1)(random_));
      sim_->node(*at).silent = true;
      // Taken out of live_ so that it is not drawn again as asker, donor or leaver. Its records in
      // published_ stay, so later searches still cover its keywords.
      live_.erase(at);
      left++;
    }
    while (joined < join && static_cast<int64_t>(joined * ms / join) <= elapsed) {
      const size_t donor = randomLive();
      // All joiners share one path, so each save replaces the file of the joiner before and has to
      // come right before the start that uses it.
      sim_->saveContactFile(donor, path);
      startNode(sim_->addNode(), path);
      joined++;
    }
    sim_->run(settings_.stepMs, settings_.stepMs);
  }
}

}  // namespace overlaytest
