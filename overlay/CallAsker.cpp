/*
 * Sends call-back requests to buddies and follows each one to its answer or timeout. askSource and
 * onResult both build an AskedNode for askCallback, which lists it in asked_ and queues the
 * datagram. gotReply and timedOut later look the entry up by address and take it off; on a refusal
 * or timeout gaveUp reads foundBySearch to decide whether a search follows.
 */
#include "overlay/CallAsker.h"

#include <algorithm>

#include "core/meta/UserMeta.h"
#include "core/net/Packet.h"
#include "overlay/Datagram.h"
#include "overlay/Service.h"

CallAsker::~CallAsker() {
  if (replies_) replies_->forgetListener(this);
}

bool CallAsker::askSource(UserMeta* user) {
  if (user == nullptr) return false;
  if (user->buddyIP != 0 && user->buddyPort != 0) {
    auto node = std::make_unique<AskedNode>();
    node->ip = user->buddyIP;
    node->port = user->buddyPort;
    node->target = user->hash;
    askCallback(std::move(node));
  } else {
    searchBuddy(user->hash);
  }
  return true;
}

void CallAsker::searchBuddy(const UniqueID& id) {
  if (search_) search_(new ServiceSearch(id), this);
}

void CallAsker::onResult(Service* service) {
  if (service == nullptr) return;
  const uint32_t ip = service->getInt("ip");
  const uint32_t port = service->getInt("port");
  // askCallback narrows the port to 16 bits: 65537 would go out as port 1 if it passed here.
  if (ip == 0 || port == 0 || port > UINT16_MAX) return;
  auto node = std::make_unique<AskedNode>();
  node->ip = ip;
  node->port = port;
  node->foundBySearch = true;
  node->target = service->serviceId;
  askCallback(std::move(node));
}

// Compares addresses, not pointers, so node need not be the listed object; a null node gives end.
std::vector<std::unique_ptr<AskedNode>>::iterator CallAsker::find(const Node* node) {
  return std::find_if(asked_.begin(), asked_.end(),
                      [node](const auto& a) { return node && a->ip == node->ip && a->port == node->port; });
}

void CallAsker::askCallback(std::unique_ptr<AskedNode> node) {
  // One open request per address: a further one is dropped until the first is settled.
  if (find(node.get()) != asked_.end()) return;
  CallbackPayload request;
  request.id = node->target;
  request.port = doorPort_ ? doorPort_() : 0;
  UDPPacket* packet = datagramTo(request, node->ip, static_cast<uint16_t>(node->port));
  const AskedNode* asked = node.get();
  // Listed before the request is queued, so a reply or timeout finds its entry. The raw pointer is
  // taken first because the move empties node.
  asked_.push_back(std::move(node));
  if (replies_) replies_->addPending(packet, kAnswerMs, asked, this);
  else delete packet;
}

void CallAsker::gaveUp(std::vector<std::unique_ptr<AskedNode>>::iterator it) {
  // Taken off the list before the search: a result delivered during the search call enters
  // askCallback, which would drop the same buddy as already asked and whose push_back could
  // invalidate the iterator.
  std::unique_ptr<AskedNode> node = std::move(*it);
  asked_.erase(it);
  if (!node->foundBySearch) searchBuddy(node->target);
}

int32_t CallAsker::gotReply(Node* node, UDPMessageInfo& message) {
  auto it = find(node);
  if (it == asked_.end()) return kNotMine;
  if (message.type == INODE_CALLBACK_ACK) {
    asked_.erase(it);
    return kDone;
  }
  if (message.type == INODE_CALLBACK_NACK) {
    gaveUp(it);
    return kDone;
  }
  return kNotMine;
}

void CallAsker::timedOut(Node* node) {
  auto it = find(node);
  if (it != asked_.end()) gaveUp(it);
}
