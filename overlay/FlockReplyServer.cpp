/*
 * Matches incoming replies to waiting requests and times out the silent ones. addPending appends
 * an entry, handleMessage offers datagrams to it, and doTask runs its two clocks. Listeners are
 * called in the middle of both walks, so the code goes by index and fetches the entry again after
 * each call.
 */
#include "overlay/FlockReplyServer.h"

#include "core/net/Packet.h"
#include "overlay/ContactRefresher.h"
#include "overlay/Datagram.h"

void FlockReplyServer::attach(UDPDynamicAnnex* endpoint) {
  endpoint_ = endpoint;
  if (endpoint_ == nullptr) return;
  for (uint8_t type : kReplyTypes) endpoint_->setHandler(this, type);
}

void FlockReplyServer::addPending(UDPPacket* packet, int32_t timeoutMs, const Node* node, ReplyListener* listener) {
  auto entry = std::make_unique<PendingReply>(PendingReply{timeoutMs, kLifetimeMs, listener, Node()});
  if (node != nullptr) entry->node = *node;
  // The entry is in place before the packet is handed over, so a reply cannot come ahead of it.
  pending_.push_back(std::move(entry));
  if (endpoint_ != nullptr)
    endpoint_->queuePacket(packet);
  else
    delete packet;
}

void FlockReplyServer::forgetListener(ReplyListener* listener) {
  for (auto& entry : pending_)
    if (entry->listener == listener) entry->listener = nullptr;
}

void FlockReplyServer::handleMessage(UDPMessageInfo& message) {
  // Too short to be what its type says: it answers nothing, not even a ping.
  if (message.length < minPayloadOf(static_cast<uint8_t>(message.type))) return;
  uint32_t ip = sourceIp(message);
  uint16_t port = sourcePort(message);
  size_t i = 0;
  while (i < pending_.size()) {
    PendingReply* entry = pending_[i].get();
    if (entry->node.ip != ip || entry->node.port != port) {
      i++;
      continue;
    }
    // Its listener was already told or has gone. A late datagram from the address still removes
    // the entry, so the node is not suspected for it. The index stays, as the erase moves the next
    // entry here.
    if (entry->listener == nullptr) {
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    int32_t answer = entry->listener->gotReply(&entry->node, message);
    // The call may have appended entries: look the entry up again by index.
    entry = pending_[i].get();
    if (answer == ReplyListener::kDone) {
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
    if (answer == ReplyListener::kMore) {
      // The listener may have called forgetListener from within gotReply, so it can be null by
      // now.
      entry->timeout = entry->listener != nullptr ? entry->listener->getTimeout() : 0;
      entry->lifetime = kLifetimeMs;
      return;
    }
    i++;
  }
}

bool FlockReplyServer::doTask(int32_t elapsedMs) {
  size_t i = 0;
  while (i < pending_.size()) {
    PendingReply* entry = pending_[i].get();
    entry->timeout -= elapsedMs;
    entry->lifetime -= elapsedMs;
    // Strictly below zero: a limit of 20,000 ms in steps of 1,000 stands at 0 after 20 steps and
    // is told on the 21st.
    if (entry->timeout < 0 && entry->listener != nullptr) {
      ReplyListener* listener = entry->listener;
      // Cleared before the call, so the listener is told once and may be gone when it returns.
      entry->listener = nullptr;
      listener->timedOut(&entry->node);
      entry = pending_[i].get();
    }
    if (entry->lifetime < 0) {
      // Taken out of the list first; gone keeps the node alive until suspect returns.
      std::unique_ptr<PendingReply> gone = std::move(pending_[i]);
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
      if (refresher_ != nullptr) refresher_->suspect(&gone->node);
      continue;
    }
    i++;
  }
  return false;
}
