/*
 * Gives nodes that failed out of the routing tree further chances, and greets nodes that others
 * report. suspect puts a dropped node into underRefresh_ and schedule_; doTask counts the pauses
 * down and pings the due nodes, and gotReply returns a node to the tree while timedOut schedules
 * it again or gives it up. The failures field means a count in underRefresh_ but the milliseconds
 * left in schedule_. Reported nodes take a separate path through reported_ and reportCheck_.
 */
#include "overlay/ContactRefresher.h"

#include <algorithm>

#include "overlay/ContactList.h"
#include "overlay/Datagram.h"

ContactRefresher::ContactRefresher() = default;

ContactRefresher::~ContactRefresher() {
  if (replies_ == nullptr) return;
  // Greetings are queued under two listeners, this object and reportCheck_, and both must be
  // withdrawn before they vanish.
  replies_->forgetListener(this);
  replies_->forgetListener(&reportCheck_);
}

void ContactRefresher::setReplyServer(FlockReplyServer* replies) {
  if (replies_ != nullptr) {
    replies_->forgetListener(this);
    replies_->forgetListener(&reportCheck_);
    // The old server will no longer settle these checks; left in the list, the entries would keep
    // checkReported from greeting those nodes again.
    reported_.deleteAll();
  }
  replies_ = replies;
}

bool ContactRefresher::isUnderRefresh(const Node* node) { return underRefresh_.findById(node) != nullptr; }

void ContactRefresher::offer(const Node* node) {
  // A node under refresh is not taken from hearsay; it has to answer a ping itself, and gotReply
  // then adds it.
  if (node == nullptr || contacts_ == nullptr || isUnderRefresh(node)) return;
  contacts_->addContact(node);
}

void ContactRefresher::suspect(const Node* node) {
  if (node == nullptr || contacts_ == nullptr || isUnderRefresh(node)) return;
  // False as long as the tree still holds the node, or when it never did; only the failure that
  // removes it starts a refresh.
  if (!contacts_->contactFailed(node)) return;
  Node* copy = underRefresh_.addCopy(node);
  copy->failures = 1;
  reschedule(copy);
}

void ContactRefresher::checkReported(const Node* node) {
  if (node == nullptr || contacts_ == nullptr || replies_ == nullptr) return;
  if (isUnderRefresh(node) || reported_.findById(node) != nullptr) return;
  Node* known = contacts_->root().findById(node->id);
  // Only a node the tree holds at the very same address is checked.
  if (known == nullptr || known->ip != node->ip || known->port != node->port) return;
  Node* copy = reported_.addCopy(known);
  // The greeting waits as long as its entry lives, so the report settles in
  // the same pass in which the reply server counts the failure.
  greet(copy, FlockReplyServer::kLifetimeMs, &reportCheck_);
}

void ContactRefresher::reschedule(const Node* node) {
  if (node == nullptr) return;
  Node* copy = schedule_.addCopy(node);
  int64_t f = node->failures;
  // The pause grows with the square of the failures: 1, 4, then 9 units. The product is formed in
  // 64 bits and capped to fit the field; the count itself stays in underRefresh_.
  copy->failures = static_cast<int32_t>(std::min<int64_t>(kPauseUnitMs * f * f, INT32_MAX));
}

void ContactRefresher::ping(const Node* node) {
  if (node == nullptr) return;
  greet(node, kPingTimeoutMs, this);
}

void ContactRefresher::greet(const Node* node, int32_t timeoutMs, ReplyListener* listener) {
  if (replies_ == nullptr) return;
  NodePayload hello(INODE_HELLO, own_ != nullptr ? NodeRecord::of(*own_) : NodeRecord());
  replies_->addPending(datagramTo(hello, node->ip, static_cast<uint16_t>(node->port)), timeoutMs, node, listener);
}

int32_t ContactRefresher::gotReply(Node* node, UDPMessageInfo&) {
  if (!underRefresh_.removeById(node)) return kNotMine;
  // Enters the tree with a clean count, so in a full leaf it can displace a node that has
  // failures.
  node->failures = 0;
  if (contacts_ != nullptr) contacts_->addContact(node);
  return kDone;
}

void ContactRefresher::timedOut(Node* node) {
  // Counts on the listed copy, because the node that was pinged from the schedule carries a spent
  // countdown in failures.
  Node* copy = underRefresh_.findById(node);
  if (copy == nullptr) return;
  copy->failures++;
  if (copy->failures < kMaxFailures) {
    reschedule(copy);
    return;
  }
  // copy belongs to underRefresh_, so it is used here before the next line takes it off that list.
  if (contacts_ != nullptr) contacts_->removeContact(copy);
  underRefresh_.removeById(copy);
}

// An answer or a timeout merely closes the check, so the node can be reported anew; neither
// touches the tree here.
int32_t ContactRefresher::ReportCheck::gotReply(Node* node, UDPMessageInfo&) {
  owner_.reported_.removeById(node);
  return kDone;
}

void ContactRefresher::ReportCheck::timedOut(Node* node) { owner_.reported_.removeById(node); }

bool ContactRefresher::doTask(int32_t elapsedMs) {
  reportTimer_ += elapsedMs;
  if (reportTimer_ > reportInterval_) {
    // Each report lengthens the wait for the next by one step, up to the maximum.
    reportInterval_ = std::min(reportInterval_ + kReportStepMs, kMaxReportMs);
    reportTimer_ = 0;
    report();
  }
  greetingTimer_ += elapsedMs;
  if (greetingTimer_ > kGreetingMs) {
    greetingTimer_ = 0;
    if (hooks_.helloRound) hooks_.helloRound();
  }
  runSchedule(elapsedMs);
  return false;
}

void ContactRefresher::report() {
  // Without a receiver the estimates are not computed; a missing estimator counts as 0.
  if (!hooks_.networkSize) return;
  uint64_t users = hooks_.estimateUsers ? hooks_.estimateUsers() : 0;
  uint64_t index = hooks_.estimateIndexSize ? hooks_.estimateIndexSize() : 0;
  hooks_.networkSize(saturate(users), saturate(index));
}

void ContactRefresher::runSchedule(int32_t elapsedMs) {
  // Due nodes are taken off first and pinged after the walk: a ping may
  // reach back into the schedule.
  NodeList due;
  for (uint32_t i = 0; i < schedule_.count();) {
    auto* node = static_cast<Node*>(schedule_.get(i));
    node->failures -= elapsedMs;
    // A node due in 1000 ms stands at 0 after a slice of 1000 and goes out in the next slice
    // longer than 0 ms. After a removal the index stays put, because the following node has moved
    // into its place.
    if (node->failures < 0) {
      schedule_.remove(node);
      due.add(node);
      continue;
    }
    i++;
  }
  for (uint32_t i = 0; i < due.count(); i++) ping(static_cast<Node*>(due.get(i)));
}

Node readAndOfferNode(const NodeRecord& record, ContactRefresher* refresher) {
  Node node;
  record.copyTo(node);
  // The tree stores its own copy, so offering a local is fine. The caller gets the decoded node
  // whether or not it was accepted.
  if (refresher != nullptr) refresher->offer(&node);
  return node;
}
