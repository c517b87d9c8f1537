/*
 * Runs the boot in steps driven by doTask: a step sends requests to the next boot-list nodes, and
 * their answers arrive through handleMessage. An answer can end the boot as succeeded, while
 * running off the end of the list ends it as failed. One timer paces both the boot steps and the
 * later saves. The failure counts link the two, since they order the saved file and the list the
 * next load boots from.
 */
#include "overlay/Booter.h"

#include "core/report/UIGateway.h"
#include "overlay/ContactList.h"
#include "overlay/ContactRefresher.h"
#include "overlay/Datagram.h"
#include "overlay/Node.h"

bool Booter::lessFailures(void* a, void* b) {
  if (a == nullptr) return false;
  return b == nullptr || static_cast<Node*>(a)->failures < static_cast<Node*>(b)->failures;
}

bool Booter::writeContactFile(NodeList& list, const char* path) {
  // Sorting has to come before trimming, so that the nodes cut are those with the most failures.
  list.sortBy(lessFailures);
  list.trim(kMaxContacts);
  return list.save(path, kMaxContacts);
}

void Booter::attach(UDPDynamicAnnex* endpoint) {
  endpoint_ = endpoint;
  if (endpoint_ != nullptr) endpoint_->setHandler(this, INODE_BOOT_NODES);
}

void Booter::load() {
  if (!bootList_.load(contactPath_.c_str())) mainUI->reportError("Error loading contact list\n");
  // Shuffled first, so that nodes of equal counts come in random order.
  bootList_.shuffle();
  bootList_.sortBy(lessFailures);
}

void Booter::start(TaskThread* thread) {
  if (thread == nullptr) {
    begin();
    return;
  }
  // The first boot requests go out from the task thread, which also takes
  // their answers: no boot state is ever shared with the starting thread.
  beginPending_ = true;
  thread->addTask(this);
}

void Booter::begin() {
  next_ = 0;
  timer_ = 0;
  booting_ = true;
  pingNext();
}

// With four nodes in the list, the first step asks 0 to 2, the second asks 3, and the third finds
// none and fails the boot. The last nodes asked thus still get a full step's time to answer.
void Booter::pingNext() {
  Node* step[kPerStep];
  bool any = false;
  for (uint32_t i = 0; i < kPerStep; i++) {
    step[i] = static_cast<Node*>(bootList_.get(next_ + i));
    any = any || step[i] != nullptr;
  }
  next_ += kPerStep;
  if (!any) {
    finish(false);
    return;
  }
  timer_ = 0;
  for (Node* node : step) {
    if (node == nullptr) continue;
    // Counted before an answer can come: handleMessage sets it back to 0, so a silent node keeps
    // the extra failure and sorts further back.
    node->failures++;
    sendBoot(node->ip, static_cast<uint16_t>(node->port));
  }
}

void Booter::sendBoot(uint32_t ip, uint16_t port) {
  if (endpoint_ == nullptr) {
    mainUI->reportError("ERROR: UDP port not open.\n");
    return;
  }
  NodePayload request(INODE_BOOT, own_ != nullptr ? NodeRecord::of(*own_) : NodeRecord());
  endpoint_->queuePacket(datagramTo(request, ip, port));
}

void Booter::handleMessage(UDPMessageInfo& message) {
  Node* asked = bootList_.findByAddress(sourceIp(message), sourcePort(message));
  if (asked == nullptr || message.type != INODE_BOOT_NODES) return;
  BootNodesPayload answer;
  if (!answer.read(message.file, message.length)) return;
  asked->failures = 0;
  readNodes(answer);
}

void Booter::readNodes(const BootNodesPayload& answer) {
  if (answer.nodes.empty()) return;
  for (const NodeRecord& record : answer.nodes) readAndOfferNode(record, refresher_);
  if (contacts_ != nullptr && contacts_->estimateSize() > kEnoughNodes) finish(true);
}

void Booter::finish(bool success) {
  booting_ = false;
  succeeded_ = success;
  if (finished_) finished_(success);
}

void Booter::bootFrom(uint32_t ip, uint16_t port) {
  // The named node goes to the head of the list: a long list of nodes that
  // no longer answer must not stand between the user and the node named.
  Node* named = bootList_.findByAddress(ip, port);
  if (named != nullptr) {
    bootList_.remove(named);
  } else {
    Node added;
    added.ip = ip;
    added.port = port;
    named = bootList_.addCopy(&added);
    // Taken out again at once so that addFirst can put the list's copy at the head; the local node
    // ends with this block.
    bootList_.remove(named);
  }
  bootList_.addFirst(named);
  begin();
}

bool Booter::doTask(int32_t elapsedMs) {
  if (beginPending_) {
    beginPending_ = false;
    begin();
    return false;
  }
  timer_ += elapsedMs;
  if (booting_) {
    if (timer_ > kStepMs) pingNext();
  } else if (timer_ > kSaveMs) {
    saveContacts(contacts_);
    // Reset whether or not the save worked, so after a failure the next try comes an hour later.
    timer_ = 0;
  }
  return false;
}

bool Booter::saveContacts(ContactList* contacts) {
  if (contacts != nullptr) {
    LL all;
    contacts->collectAll(&all);
    for (uint32_t i = 0; i < all.count(); i++) bootList_.addOrUpdateFirst(static_cast<Node*>(all.get(i)));
  }
  if (writeContactFile(bootList_, contactPath_.c_str())) return true;
  mainUI->reportError("Error saving contact list\n");
  return false;
}
