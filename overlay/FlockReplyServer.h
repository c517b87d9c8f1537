// The reply server: the waiting half of every request this node sends.
// A sender registers the destination, a time limit and a listener together
// with the packet; every reply-type datagram that then arrives from the
// destination's ip and port is offered to the listeners waiting on that
// address, in order of registration, until one claims it. Datagrams carry
// no request identifier, so the address is the only match; the listener
// decides from type and content. A silent destination is told to its
// listener at its time limit and suspected (one failure in the routing
// tree) once its entry's lifetime of 60,000 ms runs out.
//
// Task thread only; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/net/TaskThread.h"
#include "core/net/UDPAnnex.h"
#include "overlay/Node.h"

class ContactRefresher;
class UDPPacket;

// What waits for the answers to a request. Listeners may register new
// requests, or forget themselves and go, from within both calls.
class ReplyListener {
 public:
  // What gotReply answers.
  enum : int32_t {
    kNotMine = 0,   // not for this listener; the reader must be back where it was
    kDone = 1,      // the awaited reply: the wait is over
    kMore = 2,      // part of the answer: more datagrams are awaited
  };
  static constexpr int32_t kDefaultMoreTimeoutMs = 20000;

  // node: the server's copy of the destination asked; message: the datagram,
  // its reader at the first payload byte.
  virtual int32_t gotReply(Node* node, UDPMessageInfo& message) = 0;
  // The destination did not answer within the time limit. Told once.
  virtual void timedOut(Node* node) = 0;
  // The time limit for the next datagram after an answer of kMore.
  virtual int32_t getTimeout() { return kDefaultMoreTimeoutMs; }

 protected:
  ~ReplyListener() = default;
};

// One awaited destination.
struct PendingReply {
  int32_t timeout;               // ms left until the listener is told
  int32_t lifetime;              // ms left until the entry expires
  ReplyListener* listener;       // null once told of its time-out or gone
  Node node;                     // copy of the destination
};

class FlockReplyServer : public UDPMessageHandler, public TimeSliceTask {
 public:
  // An entry lives this long after it was made or last renewed.
  static constexpr int32_t kLifetimeMs = 60000;
  // The reply types it takes from the endpoint.
  static constexpr uint8_t kReplyTypes[] = {15, 13, 17, 18, 20, 25, 26};

  FlockReplyServer() = default;
  // Deletes every entry without telling anyone.
  ~FlockReplyServer() override = default;
  FlockReplyServer(const FlockReplyServer&) = delete;
  FlockReplyServer& operator=(const FlockReplyServer&) = delete;

  // Keeps the endpoint (not owned; null: none) and registers for the reply
  // types on it.
  void attach(UDPDynamicAnnex* endpoint);
  // Who is told of an expired entry (not owned; null: nobody).
  void setRefresher(ContactRefresher* refresher) { refresher_ = refresher; }

  // Takes the packet and queues it on the endpoint, and waits timeoutMs for
  // an answer from node's ip and port for listener. Without an endpoint the
  // packet is deleted unsent and the wait runs all the same (it ends in a
  // time-out). node is copied; listener is not owned.
  void addPending(UDPPacket* packet, int32_t timeoutMs, const Node* node, ReplyListener* listener);
  // Clears the listener of every entry that holds it: a listener calls it
  // before it goes. The entries stay and expire as usual.
  void forgetListener(ReplyListener* listener);

  // Offers a reply-type datagram to the entries of its source address; one
  // shorter than its type's layout is dropped.
  void handleMessage(UDPMessageInfo& message) override;
  // Runs the clocks of every entry; answers false (never busy).
  bool doTask(int32_t elapsedMs) override;

  // Entries waiting (for the views and tests).
  uint32_t pendingCount() const { return static_cast<uint32_t>(pending_.size()); }
  UDPDynamicAnnex* endpoint() const { return endpoint_; }

 private:
  UDPDynamicAnnex* endpoint_ = nullptr;
  ContactRefresher* refresher_ = nullptr;
  // In order of registration. Walked by index: a listener called from a
  // walk may append entries, never remove them.
  std::vector<std::unique_ptr<PendingReply>> pending_;
};
