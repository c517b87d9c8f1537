// The contact refresher keeps the routing tree honest. A node against which
// the tree counts its fifth failure is dropped there and taken over here:
// it is pinged with INODE_HELLO after growing pauses (5,000 ms x the square
// of its failures) and goes back into the tree the moment it answers, or is
// forgotten after its fifth failed ping. While a node is under refresh,
// nothing other nodes say about it brings it back. Every node that arrives
// in a datagram enters the tree through offer.
//
// A report that a node is silent (INODE_SUSPECT_NODE) comes from any
// sender, so it is taken as a hint only: the named node is greeted once and
// pays a failure only when that greeting goes unanswered.
//
// The same task reports the network's estimated size at growing intervals
// and greets the own neighbourhood every 1,200,000 ms.
//
// Task thread only; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>

#include "core/net/TaskThread.h"
#include "overlay/FlockReplyServer.h"
#include "overlay/NodeList.h"

class ContactList;
struct NodeRecord;

class ContactRefresher : public TimeSliceTask, public ReplyListener {
 public:
  // A dropped node is forgotten at this many failed pings.
  static constexpr int32_t kMaxFailures = 5;
  static constexpr int32_t kPauseUnitMs = 5000;
  static constexpr int32_t kPingTimeoutMs = 35000;
  static constexpr int32_t kFirstReportMs = 5000;
  static constexpr int32_t kReportStepMs = 6000;
  static constexpr int32_t kMaxReportMs = 360000;
  static constexpr int32_t kGreetingMs = 1200000;
  static constexpr int32_t kFirstGreetingTimerMs = 600000;

  // What the refresher asks of its owner; an unset hook answers 0 or does
  // nothing.
  struct Hooks {
    std::function<uint64_t()> estimateUsers;      // the users estimate
    std::function<uint64_t()> estimateIndexSize;  // the index-entries estimate
    std::function<void(uint32_t users, uint32_t index)> networkSize;  // to the front end
    std::function<void()> helloRound;             // greet the own neighbourhood
  };

  // An estimate as a 32-bit figure: 4,294,967,295 for anything larger.
  static uint32_t saturate(uint64_t value) {
    return value > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                        : static_cast<uint32_t>(value);
  }

  ContactRefresher();
  // Forgets itself at the reply server.
  ~ContactRefresher() override;
  ContactRefresher(const ContactRefresher&) = delete;
  ContactRefresher& operator=(const ContactRefresher&) = delete;

  // The parts it works with, none owned; each may be null (then what needs
  // it does nothing) and may be replaced at any time on the task thread.
  void setContactList(ContactList* contacts) { contacts_ = contacts; }
  void setReplyServer(FlockReplyServer* replies);
  // The own node, read at every ping (its ip and port may change).
  void setOwnNode(const Node* own) { own_ = own; }
  void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }

  // Puts a copy of node into the tree unless a node of its ID is under refresh.
  void offer(const Node* node);
  // Counts a failure against the tree's node of node's ID (an awaited
  // request to it expired); when that drops it, takes it under refresh.
  void suspect(const Node* node);
  // Another node reports node as silent: when the tree holds a node of that
  // ID, ip and port that is neither under refresh nor already greeted for
  // such a report, it is greeted once; its failure is counted (suspect) only
  // when that greeting goes unanswered.
  void checkReported(const Node* node);
  // Schedules a ping of a copy of node after 5,000 ms x failures squared.
  void reschedule(const Node* node);
  // INODE_HELLO with the own node to node, awaited 35,000 ms by this
  // refresher. A null node sends nothing.
  void ping(const Node* node);

  // Answers to its pings: a node under refresh that answers goes back into
  // the tree with no failures (kDone); anything else is kNotMine.
  int32_t gotReply(Node* node, UDPMessageInfo& message) override;
  // A ping unanswered: one more failure; at the fifth the node is forgotten
  // (and taken out of the tree, in case it came back another way).
  void timedOut(Node* node) override;

  // Nodes under refresh plus nodes scheduled (the contact view shows it).
  uint32_t pendingCount() { return underRefresh_.count() + schedule_.count(); }
  // Whether a node of node's ID is under refresh.
  bool isUnderRefresh(const Node* node);
  // Nodes greeted for a report and not yet settled.
  uint32_t reportedCount() { return reported_.count(); }

  // Reports, greetings and due pings; answers false (never busy).
  bool doTask(int32_t elapsedMs) override;

 private:
  // Greets a reported node and settles the report: an answer clears it, the
  // reply server's expiry of the greeting counts the failure.
  class ReportCheck : public ReplyListener {
   public:
    explicit ReportCheck(ContactRefresher& owner) : owner_(owner) {}
    int32_t gotReply(Node* node, UDPMessageInfo& message) override;
    void timedOut(Node* node) override;

   private:
    ContactRefresher& owner_;
  };

  // INODE_HELLO with the own node to node, awaited by listener.
  void greet(const Node* node, int32_t timeoutMs, ReplyListener* listener);
  void report();
  void runSchedule(int32_t elapsedMs);

  ContactList* contacts_ = nullptr;
  FlockReplyServer* replies_ = nullptr;
  const Node* own_ = nullptr;
  Hooks hooks_;
  ReportCheck reportCheck_{*this};
  // Copies waiting for their ping; failures holds the ms left.
  NodeList schedule_;
  // Copies of the dropped nodes; failures holds their failed pings.
  NodeList underRefresh_;
  // Copies of reported nodes being greeted.
  NodeList reported_;
  int32_t reportTimer_ = 0;
  int32_t reportInterval_ = kFirstReportMs;
  int32_t greetingTimer_ = kFirstGreetingTimerMs;
};

// Makes a node of record and offers it to the tree through refresher
// (null: the node is only made). Answers the node, which the caller keeps.
Node readAndOfferNode(const NodeRecord& record, ContactRefresher* refresher);
