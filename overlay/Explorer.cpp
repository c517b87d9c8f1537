/*
 * Runs iterative lookups as a walk over a distance-sorted candidate list, with each candidate's
 * state kept in its failures field. A client enters through ExplorerList::route and addCallback,
 * which seeds the list and calls askNext. Requests go out through the reply server, which comes
 * back through gotReply or timedOut; both change one candidate's state and walk the list again.
 * The list must be sorted before each walk, since askNext reads position as distance. Callbacks to
 * clients can re-enter the list and drop the lookup, so the entry points that reach askNext hold a
 * Busy guard.
 */
#include "overlay/Explorer.h"

#include <algorithm>

#include "core/net/Packet.h"
#include "overlay/ContactList.h"
#include "overlay/ContactRefresher.h"
#include "overlay/Datagram.h"
#include "overlay/FlockUI.h"

NodeWithParents::NodeWithParents(const Node& node, const Node* parent) : Node(node) {
  // The base copy brings along the source node's failures. It must be overwritten, since a plain
  // count of 0 would read as kAsked and take up a request slot.
  failures = kNew;
  parents.addCopy(parent);
}

// Holds an Explorer through one entry point: a client may make it lose its
// last client from within, and it is then deleted only on the way out.
class Explorer::Busy {
 public:
  explicit Busy(Explorer* lookup) : lookup_(lookup) { lookup_->busy_++; }
  ~Busy() {
    if (--lookup_->busy_ == 0 && lookup_->orphaned_) delete lookup_;
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  Explorer* lookup_;
};

Explorer::Explorer(const UniqueID& target, const ExplorerParts& parts) : target_(target), parts_(parts) {
  flockUI->explorerCreated(this);
}

Explorer::~Explorer() {
  // Goes first, so that no pending request can call back into a lookup being torn down.
  if (parts_.replies != nullptr) parts_.replies->forgetListener(this);
  std::vector<DestCallback*> attached;
  // Emptied before the releases: a client that calls back from release() finds itself detached
  // already, and the loop runs over a list nobody else changes.
  attached.swap(clients_);
  for (DestCallback* client : attached) client->release();
  flockUI->explorerDeleted(this);
}

bool Explorer::hasClient(const DestCallback* client) const {
  return std::find(clients_.begin(), clients_.end(), client) != clients_.end();
}

void Explorer::addCallback(DestCallback* client) {
  Busy busy(this);
  clients_.push_back(client);
  // The largest need counts, not the sum, because each destination is offered to every client:
  // needs of 8 and then 3 keep 8, and a later 20 raises it to 20. It is not lowered when a client
  // leaves.
  wanted_ = std::max(wanted_, client->remaining());
  flockUI->explorerNodesAdded(this);
  if (seeded_) {
    LLNode* cursor = nullptr;
    while (auto* c = static_cast<NodeWithParents*>(candidates_.next(cursor))) {
      if (c->failures == NodeWithParents::kDestination) client->addDest(c);
    }
  } else {
    seeded_ = true;
    if (parts_.contacts != nullptr) {
      LL closest;
      // With wanted_ at 8 this asks for 10 seeds, with 20 for 20.
      parts_.contacts->getClosest(target_, std::max(wanted_, kMinSeeds), &closest);
      LLNode* cursor = nullptr;
      while (auto* node = static_cast<Node*>(closest.next(cursor))) addNode(*node, nullptr);
    }
    candidates_.sortByDistance(target_);
  }
  // A late client may want more than the lookup strove for so far.
  askNext();
}

bool Explorer::removeCallback(DestCallback* client) {
  flockUI->explorerNodeRemoved(this);
  clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
  return !clients_.empty();
}

void Explorer::forwardTimeout(const Node* node) {
  Busy busy(this);
  fail(node);
}

NodeWithParents* Explorer::findCandidate(const Node* node) {
  return static_cast<NodeWithParents*>(candidates_.findById(node));
}

void Explorer::addNode(const Node& node, const Node* parent) {
  // A known candidate gains only another parent and keeps its state, so a failed one named again
  // is not asked again.
  if (NodeWithParents* known = findCandidate(&node)) {
    known->parents.addCopy(parent);
    return;
  }
  if (parts_.blackList != nullptr && parts_.blackList->findByAddress(node.ip, node.port) != nullptr) return;
  auto* candidate = new NodeWithParents(node, parent);
  // Added without regard to distance; callers sort once after the whole batch.
  candidates_.add(candidate);
  flockUI->explorerNodeAdded(this, candidate);
}

int32_t Explorer::inFlight() {
  int32_t n = 0;
  LLNode* cursor = nullptr;
  while (auto* c = static_cast<Node*>(candidates_.next(cursor))) n += c->failures == NodeWithParents::kAsked;
  return n;
}

void Explorer::askNext() {
  // Requests already out count wherever their candidate now stands: closer
  // candidates arriving in front must not push a fourth one out.
  int32_t total = inFlight();
  // Candidates closer than the one walked that are still unsettled.
  int32_t closer = 0;
  int32_t destinations = 0;
  // Candidates closer than the one walked that have answered. An answer is
  // final, so a candidate behind wanted of them can never be among the
  // destinations: asking it would only cost a request.
  int32_t answered = 0;
  LLNode* cursor = nullptr;
  // Example with wanted_ 2 and states answered, asked, answered, new: the first becomes a
  // destination, the second blocks the third, and the new one is not asked because two closer ones
  // have answered. If the second then fails, the next walk makes the third a destination and
  // stops.
  while (auto* c = static_cast<NodeWithParents*>(candidates_.next(cursor))) {
    switch (c->failures) {
      case NodeWithParents::kNew:
        // Unasked and unaskable for now (or never worth asking): nothing
        // behind it can settle either.
        if (total >= kMaxInFlight || answered >= wanted_) return;
        ask(c);
        total++;
        [[fallthrough]];
      case NodeWithParents::kAsked:
        // A candidate asked just now counts here too. Behind three unsettled ones nothing can be
        // asked or handed out.
        if (++closer >= kMaxInFlight) return;
        break;
      case NodeWithParents::kAnswered:
        answered++;
        if (closer == 0) {
          destinations++;
          reachDestination(c);
        }
        break;
      case NodeWithParents::kDestination:
        answered++;
        destinations++;
        break;
      // Failed candidates neither block those behind them nor count towards the goal.
      default:
        break;
    }
    if (destinations >= wanted_) return;
  }
  // The walk reached the end short of the goal with nothing in flight. An empty candidate list
  // gets here too, within the client's own addCallback.
  if (total == 0) {
    // Set before the clients are told, so that one routing again from the callback gets a fresh
    // lookup instead of this one.
    exhausted_ = true;
    tellExhausted();
  }
}

void Explorer::tellExhausted() {
  // Clients may leave during the calls, so the loop runs over a copy and checks each pointer
  // against clients_ before using it.
  std::vector<DestCallback*> attached(clients_);
  for (DestCallback* client : attached) {
    if (hasClient(client)) client->lookupExhausted();
  }
}

void Explorer::ask(NodeWithParents* candidate) {
  candidate->failures = NodeWithParents::kAsked;
  flockUI->explorerNodeAsked(this, candidate);
  // Without a reply server the candidate still stays in kAsked and holds its slot.
  if (parts_.replies == nullptr) return;
  ExplorePayload request;
  // The request carries the count in one byte, so a wanted_ of 300 goes out as 255.
  request.wanted = static_cast<uint8_t>(std::clamp(wanted_, 0, 255));
  request.target = target_;
  parts_.replies->addPending(datagramTo(request, candidate->ip, static_cast<uint16_t>(candidate->port)),
                             kExploreTimeoutMs, candidate, this);
}

void Explorer::reachDestination(NodeWithParents* candidate) {
  candidate->failures = NodeWithParents::kDestination;
  flockUI->explorerDestination(this, candidate);
  // Runs over clients_ itself, which is why a client must not leave from addDest.
  for (DestCallback* client : clients_) client->addDest(candidate);
}

void Explorer::nodeAnswered(const Node* node) {
  NodeWithParents* candidate = findCandidate(node);
  // Only an awaited answer counts: a late one does not revive a failed candidate, and a second one
  // does not turn a destination back into an answered one.
  if (candidate == nullptr || candidate->failures != NodeWithParents::kAsked) return;
  candidate->failures = NodeWithParents::kAnswered;
  flockUI->explorerNodeAnswered(this, candidate);
  askNext();
}

void Explorer::reportBadNode(NodeWithParents* candidate) {
  UDPDynamicAnnex* endpoint = parts_.replies != nullptr ? parts_.replies->endpoint() : nullptr;
  if (endpoint == nullptr) return;
  NodeRecord record = NodeRecord::of(*candidate);
  // In a candidate this field holds the lookup state, which must not go out as a failure count.
  record.failures = 0;
  NodePayload suspect(INODE_SUSPECT_NODE, record);
  LLNode* cursor = nullptr;
  while (auto* parent = static_cast<Node*>(candidate->parents.next(cursor))) {
    endpoint->queuePacket(datagramTo(suspect, parent->ip, static_cast<uint16_t>(parent->port)));
  }
}

int32_t Explorer::gotReply(Node* node, UDPMessageInfo& message) {
  if (message.type != INODE_EXPLORE_NODES) return kNotMine;
  uint32_t start = message.file->tell();
  ExploreNodesPayload answer;
  if (!answer.read(message.file, message.length) || !(answer.target == target_)) {
    // Rewound so that another listener can read the same message from its start.
    message.file->seek(start);
    return kNotMine;
  }
  Busy busy(this);
  flockUI->explorerReply(this, sourceIp(message), sourcePort(message));
  for (const NodeRecord& record : answer.nodes) addNode(readAndOfferNode(record, parts_.refresher), node);
  // The new nodes must be merged and sorted before the sender is marked answered. Otherwise the
  // walk could make it a destination ahead of closer nodes it has just named, or find the lookup
  // exhausted too early.
  candidates_.sortByDistance(target_);
  nodeAnswered(node);
  return kDone;
}

void Explorer::timedOut(Node* node) {
  Busy busy(this);
  fail(node);
}

// Accepts any state but kFailed, so several clients forwarding the same silence cause one report.
// When a destination fails, the next walk counts one fewer, say 7 of 8, and goes on to find a
// replacement.
void Explorer::fail(const Node* node) {
  NodeWithParents* candidate = findCandidate(node);
  if (candidate == nullptr || candidate->failures == NodeWithParents::kFailed) return;
  reportBadNode(candidate);
  flockUI->explorerTimedOut(this, candidate);
  candidate->failures = NodeWithParents::kFailed;
  askNext();
}

ExplorerList::~ExplorerList() { clear(); }

Explorer* ExplorerList::find(const UniqueID& target) {
  for (Explorer* lookup : explorers_) {
    if (lookup->target() == target && !lookup->exhausted()) return lookup;
  }
  return nullptr;
}

Explorer* ExplorerList::lookupOf(const DestCallback* client) {
  for (Explorer* lookup : explorers_) {
    if (lookup->hasClient(client)) return lookup;
  }
  return nullptr;
}

Explorer* ExplorerList::unlink(Explorer* lookup) {
  auto at = std::find(explorers_.begin(), explorers_.end(), lookup);
  if (at == explorers_.end()) return nullptr;
  explorers_.erase(at);
  return lookup;
}

void ExplorerList::route(DestCallback* client) {
  if (closing_) {
    client->release();
    return;
  }
  Explorer* lookup = find(*client->getTarget());
  if (lookup == nullptr) {
    lookup = new Explorer(*client->getTarget(), parts_);
    // Listed before the client joins, because addCallback can exhaust the lookup at once and the
    // client may then call remove, which has to find it. For the same reason lookup is not touched
    // after addCallback.
    explorers_.push_back(lookup);
  }
  lookup->addCallback(client);
}

void ExplorerList::remove(DestCallback* client) {
  Explorer* lookup = lookupOf(client);
  if (lookup == nullptr || lookup->removeCallback(client)) return;
  unlink(lookup);
  // The client is leaving from inside one of the lookup's own calls; the outermost Busy deletes it
  // once that call has finished.
  if (lookup->busy_ > 0) {
    lookup->orphaned_ = true;
  } else {
    delete lookup;
  }
}

void ExplorerList::forwardTimeout(const Node* node, DestCallback* client) {
  if (Explorer* lookup = lookupOf(client)) lookup->forwardTimeout(node);
}

void ExplorerList::clear() {
  closing_ = true;
  while (!explorers_.empty()) {
    Explorer* lookup = explorers_.back();
    // Taken off the list before deletion, so a client calling remove from its release() finds no
    // lookup and cannot cause a second delete.
    explorers_.pop_back();
    delete lookup;
  }
  closing_ = false;
}
