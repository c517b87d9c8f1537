// Lookups: finding the nodes of the whole overlay closest to one ID.
//
// An Explorer runs one iterative lookup for a target. It seeds its
// candidates from the own routing tree, asks the closest unsettled ones for
// their contacts nearest the target (INODE_EXPLORE, at most three in flight,
// never to a candidate behind as many answered ones as the lookup wants),
// merges every answer into one candidate list kept in order of distance, and
// declares a candidate a destination once it has answered and every closer
// candidate has answered or failed. Destinations go, as they are found, to
// the lookup's clients (DestCallback), each taking as many as it needs. A
// candidate that stays silent is reported (INODE_SUSPECT_NODE) to every node
// that named it. When no candidate is left to ask and nothing is in flight,
// the lookup is exhausted: its clients are told, and it takes no new client
// (the next client of that target starts a fresh lookup).
//
// The ExplorerList keeps one running Explorer per target, shared by every
// client of that target, and deletes it when its last client leaves.
//
// Task thread only; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/util/UniqueID.h"
#include "overlay/FlockReplyServer.h"
#include "overlay/Node.h"
#include "overlay/NodeList.h"

class ContactList;
class ContactRefresher;
class ExplorerList;
class i4_str;

// A lookup's client: a requester or anything else that wants destinations.
// A client joins with ExplorerList::route and leaves with
// ExplorerList::remove (it must leave before it goes).
class DestCallback {
 public:
  // The 16-byte ID to look up; stays valid while the client is attached.
  virtual const UniqueID* getTarget() = 0;
  // A destination is offered (borrowed for the call; copy what you keep).
  // The client takes it or ignores it. It must not leave the lookup here.
  virtual void addDest(Node* node) = 0;
  // How many destinations the client still needs.
  virtual int32_t remaining() = 0;
  // The client's class name for display, written into out; answers out's text.
  virtual const char* getName(i4_str& out) = 0;
  // The lookup is going away (the list is torn down) while the client is
  // still attached; the client may delete itself here (it need not leave).
  virtual void release() {}
  // The lookup has no candidate left and nothing in flight: no further
  // destination will come. Told every time the lookup finds itself so (a
  // client settles its own outstanding requests first). The client may leave
  // the lookup, and delete itself, from within this call.
  virtual void lookupExhausted() {}

 protected:
  ~DestCallback() = default;
};

// A lookup candidate: the node, its lookup state in failures, and copies of
// the nodes whose answers named it (none for a seed from the own tree).
class NodeWithParents : public Node {
 public:
  // The lookup states held in failures.
  enum : int32_t {
    kNew = -1,          // known, not asked yet
    kAsked = 0,         // INODE_EXPLORE sent, answer awaited
    kAnswered = -2,     // answered, not yet handed out
    kDestination = -3,  // answered and handed to the clients
    kFailed = -4,       // did not answer in time
  };

  // A copy of node in state new, with a copy of parent (when not null) as
  // its first parent.
  NodeWithParents(const Node& node, const Node* parent);
  ~NodeWithParents() override = default;

  NodeList parents;
};

// What a lookup uses of its node. Not owned; each may be null (no contacts:
// no seeds; no reply server: nothing is sent and nothing times out; no
// refresher: reported nodes are not offered to the tree; no black list).
struct ExplorerParts {
  ContactList* contacts = nullptr;
  FlockReplyServer* replies = nullptr;
  ContactRefresher* refresher = nullptr;  // offered every node an answer names
  NodeList* blackList = nullptr;
};

class Explorer : public ReplyListener {
 public:
  // Time limit of one INODE_EXPLORE.
  static constexpr int32_t kExploreTimeoutMs = 10000;
  // Requests in flight at most.
  static constexpr int32_t kMaxInFlight = 3;
  // Seeds taken from the tree at least.
  static constexpr int32_t kMinSeeds = 10;

  // Made by ExplorerList::route, which owns it; parts are not owned.
  Explorer(const UniqueID& target, const ExplorerParts& parts);
  // The reply server forgets this lookup; every client still attached is
  // released; the candidates are deleted.
  virtual ~Explorer();
  Explorer(const Explorer&) = delete;
  Explorer& operator=(const Explorer&) = delete;

  // A client joins: a new lookup seeds itself from the tree and starts
  // asking; a running one offers the destinations found so far, and goes on
  // asking when the client wants more than it strove for.
  void addCallback(DestCallback* client);
  // The client leaves (one not attached: nothing leaves); answers whether
  // any client remains. The owner deletes a lookup left without clients.
  bool removeCallback(DestCallback* client);
  // A destination the client took did not answer its request: it becomes
  // failed, as if its own request had timed out, and the lookup goes on.
  void forwardTimeout(const Node* node);

  // ReplyListener: an INODE_EXPLORE_NODES for this target from the asked
  // candidate (kDone), else kNotMine with the reader untouched.
  int32_t gotReply(Node* node, UDPMessageInfo& message) override;
  void timedOut(Node* node) override;

  const UniqueID& target() const { return target_; }
  int32_t wanted() const { return wanted_; }
  // No candidate to ask and nothing in flight.
  bool exhausted() const { return exhausted_; }
  bool hasClient(const DestCallback* client) const;
  size_t clientCount() const { return clients_.size(); }
  // The candidates, closest first (for the views and tests).
  NodeList& candidates() { return candidates_; }
  // INODE_EXPLORE requests awaited now.
  int32_t inFlight();

 private:
  friend class ExplorerList;
  class Busy;

  void addNode(const Node& node, const Node* parent);
  void askNext();
  void ask(NodeWithParents* candidate);
  void reachDestination(NodeWithParents* candidate);
  void nodeAnswered(const Node* node);
  void reportBadNode(NodeWithParents* candidate);
  void fail(const Node* node);
  void tellExhausted();
  NodeWithParents* findCandidate(const Node* node);

  UniqueID target_;
  ExplorerParts parts_;
  int32_t wanted_ = 0;
  bool exhausted_ = false;
  // Entry points running now; an Explorer whose last client left during one
  // is deleted when the outermost returns.
  int32_t busy_ = 0;
  bool orphaned_ = false;
  bool seeded_ = false;
  NodeList candidates_;
  std::vector<DestCallback*> clients_;
};

// The lookups of one node: at most one running Explorer per target.
class ExplorerList {
 public:
  ExplorerList() = default;
  // clear().
  ~ExplorerList();
  ExplorerList(const ExplorerList&) = delete;
  ExplorerList& operator=(const ExplorerList&) = delete;

  // What new lookups use (not owned). Lookups already running keep theirs.
  void setParts(const ExplorerParts& parts) { parts_ = parts; }

  // The running (not exhausted) lookup of target, or null.
  Explorer* find(const UniqueID& target);
  // Attaches client to the running lookup of its target, starting one when
  // there is none (an exhausted one is not reused).
  void route(DestCallback* client);
  // Detaches client from its lookup; the lookup goes when it was the last.
  // A client not attached: nothing.
  void remove(DestCallback* client);
  // A destination client took did not answer: its lookup marks it failed
  // and goes on. A client not attached: nothing.
  void forwardTimeout(const Node* node, DestCallback* client);
  // Deletes every lookup, releasing the clients still attached (a requester
  // deletes itself then). A client routed while this runs is released at
  // once. Call it before anything those clients use goes.
  void clear();

  size_t size() const { return explorers_.size(); }

 private:
  friend class Explorer;
  Explorer* lookupOf(const DestCallback* client);
  // Unlinks the lookup; answers it (owned by the caller), or null.
  Explorer* unlink(Explorer* lookup);

  ExplorerParts parts_;
  std::vector<Explorer*> explorers_;
  bool closing_ = false;
};
