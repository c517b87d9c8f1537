// Requesters: one request carried to the nodes responsible for an ID.
//
// A requester joins the lookup of its target, takes destinations from it
// until as many requests are outstanding or answered as it wants, sends its
// datagram to each and counts the answers. A destination that stays silent
// is handed back to the lookup as failed, and the lookup offers the next.
// A requester ends, deleting itself, when the wanted number of destinations
// answered, or when its lookup has no candidate left and none of its own
// requests is outstanding. It is made on the heap, started once, and never
// deleted by its creator.
//
// HelloRequester greets the nodes closest to an ID (INODE_HELLO),
// PublishRequester stores one index entry at the nodes closest to its key
// (INODE_PUBLISH), SearchRequester runs one index search (INODE_SEARCH) at
// the nodes closest to the searched hash or at one given node.
//
// Task thread only; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/util/UniqueID.h"
#include "overlay/Explorer.h"
#include "overlay/FlockReplyServer.h"
#include "overlay/NodeList.h"
#include "overlay/Service.h"

class ContactList;

// Told of the acknowledgements of an entry's first publication.
class PublishCallback {
 public:
  virtual ~PublishCallback() = default;
  // service: the requester's copy of the entry (borrowed for the call);
  // others: the acknowledging node's entry count under the key (0 when the
  // acknowledgement carries none); index: acknowledgements told before.
  virtual void published(Service* service, int32_t others, int32_t index) = 0;
};

// Told of an index search's hits and of each destination's end.
class ResultCallback {
 public:
  virtual ~ResultCallback() = default;
  // One hit under the searched hash; borrowed for the call only.
  virtual void onResult(Service* service) = 0;
  // node ended its answer with next and total as it sent them.
  virtual void onFinished(ServiceSearch* search, Node* node, uint32_t next, uint32_t total) = 0;
};

// What a requester uses of its node. Not owned; each may be null (no
// lookup: nothing is offered; no reply server: nothing is sent; no black
// list: nobody is black-listed).
struct RequesterParts {
  ExplorerList* lookups = nullptr;
  FlockReplyServer* replies = nullptr;
  // The own node, greeted with by the hello requester.
  const Node* own = nullptr;
  NodeList* blackList = nullptr;
  ContactList* contacts = nullptr;
  // The publisher's early republication of an entry; empty: nobody.
  std::function<void(const Service&)> republishSoon;
};

class Requester : public DestCallback, public ReplyListener {
 public:
  Requester(const UniqueID& target, int32_t wanted, const RequesterParts& parts);
  Requester(const Requester&) = delete;
  Requester& operator=(const Requester&) = delete;

  // Joins the lookup of the target; destinations follow through addDest.
  // Without a lookup list it ends at once. The requester may have ended
  // (and be gone) when this returns.
  virtual void start();

  // DestCallback.
  const UniqueID* getTarget() override { return &target_; }
  // Taken only while outstanding + done is below wanted: a copy is kept and
  // the request sent.
  void addDest(Node* node) override;
  int32_t remaining() override { return wanted_ - done_; }
  // The lookup goes (the overlay stops): the requester ends.
  void release() override { end(); }
  // No destination will come: the requester ends once nothing of its own
  // is outstanding.
  void lookupExhausted() override;

  // ReplyListener: the silent destination is given back to the lookup.
  void timedOut(Node* node) override;

  int32_t wanted() const { return wanted_; }
  int32_t outstanding() const { return outstanding_; }
  int32_t done() const { return done_; }

 protected:
  // Leaves the lookup and the reply server; deletes the pending copies.
  virtual ~Requester();

  // Sends the request to one destination.
  virtual void sendTo(const Node* node) = 0;
  // A pending destination answered; the requester ends when done reaches
  // wanted (deferred until the running entry point returns).
  void destDone(const Node* node);
  bool isPending(const Node* node) { return pending_.findById(node) != nullptr; }
  // Registers packet for node with the reply server (deleted without one).
  void sendRequest(UDPPacket* packet, int32_t timeoutMs, const Node* node);
  // Ends the requester: at once, or when the outermost entry point returns.
  void end();

  // Marks one entry point running; the requester is deleted when the last
  // returns after end.
  class Entry {
   public:
    explicit Entry(Requester* requester) : requester_(requester) { requester_->busy_++; }
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    Requester* requester_;
  };

  const RequesterParts& parts() const { return parts_; }

 private:
  void endWhenSettled();

  RequesterParts parts_;
  NodeList pending_;
  int32_t wanted_;
  int32_t outstanding_ = 0;
  int32_t done_ = 0;
  UniqueID target_;
  bool exhausted_ = false;
  bool ending_ = false;
  int32_t busy_ = 0;
};

class HelloRequester : public Requester {
 public:
  static constexpr int32_t kTimeoutMs = 15000;
  HelloRequester(const UniqueID& target, int32_t wanted, const RequesterParts& parts)
      : Requester(target, wanted, parts) {}

  const char* getName(i4_str& out) override;
  // An INODE_HELLO_ACK from a pending destination: kDone.
  int32_t gotReply(Node* node, UDPMessageInfo& message) override;

 protected:
  void sendTo(const Node* node) override;
};

class PublishRequester : public Requester {
 public:
  static constexpr int32_t kTimeoutMs = 30000;
  // Keeps a full copy of service; callback (not owned, may be null) must
  // outlive the requester.
  PublishRequester(const Service& service, int32_t wanted, PublishCallback* callback, const RequesterParts& parts);

  const char* getName(i4_str& out) override;
  // An INODE_PUBLISH_ACK for the key from a pending destination: the
  // callback is told and the destination done (kDone). Else kNotMine with
  // the reader untouched.
  int32_t gotReply(Node* node, UDPMessageInfo& message) override;

 protected:
  // With fewer than wanted - 1 acknowledgements the entry is republished
  // soon.
  ~PublishRequester() override;
  void sendTo(const Node* node) override;

 private:
  Service service_;
  int32_t index_ = 0;
  PublishCallback* callback_;
};

class SearchRequester : public Requester {
 public:
  static constexpr int32_t kTimeoutMs = 30000;
  // A search at the wanted nodes closest to the search's hash. The
  // requester takes a reference to search and releases it when it ends;
  // callback (not owned) must outlive it.
  SearchRequester(ServiceSearch* search, ResultCallback* callback, int32_t wanted, const RequesterParts& parts);
  // A search at node alone (copied), without a lookup: it ends once that
  // node has answered or stayed silent.
  SearchRequester(const Node& node, ServiceSearch* search, ResultCallback* callback, const RequesterParts& parts);

  void start() override;
  const char* getName(i4_str& out) override;
  // Results under the hash are handed on (kMore: the destination may send
  // more); the end of a destination's answer settles it (kDone). Anything
  // else, results for another hash among it, is kNotMine with the reader
  // untouched.
  int32_t gotReply(Node* node, UDPMessageInfo& message) override;
  // A destination that sent results and then fell silent counts as done.
  void timedOut(Node* node) override;
  // The destinations that sent at least one result, each once.
  uint32_t answeredCount() { return answered_.count(); }

 protected:
  // The user interface is told that the search ended.
  ~SearchRequester() override;
  void sendTo(const Node* node) override;

 private:
  int32_t gotResult(Node* node, UDPMessageInfo& message);
  int32_t gotEnd(Node* node, UDPMessageInfo& message);
  void blackList(Node* node);

  NodeList answered_;
  std::unique_ptr<Node> fixed_;
  ServiceSearch* search_;
  ResultCallback* callback_;
};
