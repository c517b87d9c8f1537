/*
 * Sends one datagram to each destination it accepts and settles that destination by its reply or
 * its timeout. addDest counts a request as outstanding and keeps a copy of the node in the pending
 * list; destDone and timedOut lower the count only if they can still remove that copy, so no
 * request is settled twice. Since a requester can end while its own methods are still on the
 * stack, the entry points hold an Entry that delays the deletion.
 */
#include "overlay/Requester.h"

#include <cstdio>

#include "core/report/UIGateway.h"
#include "i4min/file/file.h"
#include "overlay/BlackUDPAnnex.h"
#include "overlay/Datagram.h"
#include "overlay/FlockUI.h"

// ---- Requester ----

Requester::Requester(const UniqueID& target, int32_t wanted, const RequesterParts& parts)
    : parts_(parts), wanted_(wanted), target_(target) {}

Requester::~Requester() {
  if (parts_.lookups != nullptr) parts_.lookups->remove(this);
  if (parts_.replies != nullptr) parts_.replies->forgetListener(this);
  pending_.deleteAll();
}

// Entries nest: SearchRequester::timedOut calls Requester::timedOut, so busy_ goes 1, 2, 1, 0 and
// only the drop to 0 may delete. After the outermost Entry is gone, nothing may touch the
// requester.
Requester::Entry::~Entry() {
  if (--requester_->busy_ == 0 && requester_->ending_) delete requester_;
}

void Requester::end() {
  // While an entry point runs, only this flag is set, and the code after the call may still use
  // members.
  ending_ = true;
  if (busy_ == 0) delete this;
}

void Requester::start() {
  Entry entry(this);
  if (parts_.lookups != nullptr) parts_.lookups->route(this);
  else lookupExhausted();  // nothing will ever be offered
}

void Requester::addDest(Node* node) {
  // Answered and outstanding requests share one limit: with wanted 3, done 1 and outstanding 2, a
  // further node is ignored until one of those two times out.
  if (node == nullptr || ending_ || outstanding_ + done_ >= wanted_) return;
  Entry entry(this);
  outstanding_++;
  pending_.addCopy(node);
  sendTo(node);
}

void Requester::sendRequest(UDPPacket* packet, int32_t timeoutMs, const Node* node) {
  if (parts_.replies == nullptr) {
    delete packet;
    return;
  }
  parts_.replies->addPending(packet, timeoutMs, node, this);
}

void Requester::destDone(const Node* node) {
  // The removal doubles as the guard against counting a node twice. No Entry is taken here, so a
  // caller that goes on using the object must hold one.
  if (!pending_.removeById(node)) return;
  outstanding_--;
  done_++;
  if (done_ >= wanted_) end();
  else endWhenSettled();
}

void Requester::timedOut(Node* node) {
  Entry entry(this);
  if (!pending_.removeById(node)) return;
  // The slot is freed before the lookup hears of the failure, so that a replacement offered during
  // forwardTimeout passes the limit in addDest. If this was the last request of an exhausted
  // lookup, ending_ is set by then and the lookup is not told.
  outstanding_--;
  endWhenSettled();
  if (!ending_ && parts_.lookups != nullptr) parts_.lookups->forwardTimeout(node, this);
}

void Requester::lookupExhausted() {
  Entry entry(this);
  exhausted_ = true;
  endWhenSettled();
}

// Either condition may come true last: if the lookup runs out with one request outstanding, the
// requester lives on until that one answers or times out.
void Requester::endWhenSettled() {
  if (exhausted_ && outstanding_ == 0) end();
}

// ---- HelloRequester ----

const char* HelloRequester::getName(i4_str& out) {
  out = "HelloRequester";
  return out.c_str();
}

void HelloRequester::sendTo(const Node* node) {
  const Node* own = parts().own;
  NodePayload hello(INODE_HELLO, own != nullptr ? NodeRecord::of(*own) : NodeRecord());
  sendRequest(datagramTo(hello, node->ip, static_cast<uint16_t>(node->port)), kTimeoutMs, node);
}

int32_t HelloRequester::gotReply(Node* node, UDPMessageInfo& message) {
  if (message.type != INODE_HELLO_ACK || !isPending(node)) return kNotMine;
  Entry entry(this);
  destDone(node);
  return kDone;
}

// ---- PublishRequester ----

PublishRequester::PublishRequester(const Service& service, int32_t wanted, PublishCallback* callback,
                                   const RequesterParts& parts)
    : Requester(service.serviceId, wanted, parts), callback_(callback) {
  service_.copyAll(service);
}

PublishRequester::~PublishRequester() {
  // One missing acknowledgement is tolerated: with wanted 3, two suffice (2 + 1 < 3 is false),
  // while one alone asks for republication. It is done here because service_ still exists.
  if (done() + 1 < wanted() && parts().republishSoon) parts().republishSoon(service_);
}

const char* PublishRequester::getName(i4_str& out) {
  out = "PublishRequester";
  return out.c_str();
}

void PublishRequester::sendTo(const Node* node) {
  auto* packet = new UDPPacket(1 + service_.byteSize(), node->ip, static_cast<uint16_t>(node->port));
  packet->file()->write_8(INODE_PUBLISH);
  service_.toNetwork(packet->file());
  sendRequest(packet, kTimeoutMs, node);
}

int32_t PublishRequester::gotReply(Node* node, UDPMessageInfo& message) {
  if (message.type != INODE_PUBLISH_ACK || !isPending(node)) return kNotMine;
  const uint32_t mark = message.file->tell();
  PublishAckPayload ack;
  if (!ack.read(message.file, message.length) || ack.serviceId != *getTarget()) {
    // A refused message goes back with the reader where it was found, even when the payload parsed
    // but named another key.
    message.file->seek(mark);
    return kNotMine;
  }
  Entry entry(this);
  if (callback_ != nullptr) callback_->published(&service_, ack.count, index_++);
  destDone(node);
  return kDone;
}

// ---- SearchRequester ----

SearchRequester::SearchRequester(ServiceSearch* search, ResultCallback* callback, int32_t wanted,
                                 const RequesterParts& parts)
    : Requester(search->hash, wanted, parts), search_(search), callback_(callback) {
  search_->addRef();
}

SearchRequester::SearchRequester(const Node& node, ServiceSearch* search, ResultCallback* callback,
                                 const RequesterParts& parts)
    : SearchRequester(search, callback, 1, parts) {
  fixed_ = std::make_unique<Node>(node);
}

SearchRequester::~SearchRequester() {
  if (flockUI != nullptr) flockUI->searchEnded(getTarget());
  answered_.deleteAll();
  search_->release();
}

void SearchRequester::start() {
  if (fixed_ == nullptr) {
    Requester::start();
    return;
  }
  Entry entry(this);
  // addDest must come first: with nothing outstanding, lookupExhausted would end the requester and
  // addDest would then refuse the node.
  addDest(fixed_.get());
  // No lookup: the fixed node is the only destination there will be.
  lookupExhausted();
}

const char* SearchRequester::getName(i4_str& out) {
  out = "SearchRequester";
  return out.c_str();
}

void SearchRequester::sendTo(const Node* node) {
  SearchPayload payload(search_);
  sendRequest(datagramTo(payload, node->ip, static_cast<uint16_t>(node->port)), kTimeoutMs, node);
}

int32_t SearchRequester::gotReply(Node* node, UDPMessageInfo& message) {
  if (!isPending(node)) return kNotMine;
  Entry entry(this);
  if (message.type == INODE_SEARCH_RESULT) return gotResult(node, message);
  if (message.type == INODE_SEARCH_END) return gotEnd(node, message);
  return kNotMine;
}

int32_t SearchRequester::gotResult(Node* node, UDPMessageInfo& message) {
  const uint32_t mark = message.file->tell();
  ServicePayload result(INODE_SEARCH_RESULT);
  if (!result.read(message.file, message.length) || result.service->serviceId != *getTarget()) {
    message.file->seek(mark);
    return kNotMine;
  }
  if (callback_ != nullptr) callback_->onResult(result.service.get());
  // Once per node: a destination streaming results must not grow the list.
  if (answered_.findById(node) == nullptr) answered_.addCopy(node);
  // The node stays pending, so further results and the closing message are still accepted from it.
  return kMore;
}

int32_t SearchRequester::gotEnd(Node* node, UDPMessageInfo& message) {
  const uint32_t mark = message.file->tell();
  SearchEndPayload end;
  if (!end.read(message.file, message.length) || end.hash != *getTarget()) {
    message.file->seek(mark);
    return kNotMine;
  }
  // For example, next 0 of total 5 without a single result is caught here, while next 0 of total 0
  // is an empty answer and goes on to onFinished.
  if (end.next != end.total && answered_.findById(node) == nullptr) {
    // Claims entries it never sent: treated as silent, and never asked again.
    blackList(node);
    timedOut(node);
    return kDone;
  }
  if (callback_ != nullptr) callback_->onFinished(search_, node, end.next, end.total);
  destDone(node);
  return kDone;
}

void SearchRequester::blackList(Node* node) {
  if (mainUI != nullptr) {
    char ip[16];
    snprintf(ip, sizeof ip, "%u.%u.%u.%u", node->ip & 0xFF, (node->ip >> 8) & 0xFF, (node->ip >> 16) & 0xFF,
             node->ip >> 24);
    mainUI->debug("Black Listing: (%s:%d)\n", ip, static_cast<int>(node->port));
  }
  if (parts().blackList != nullptr) blackListNode(*parts().blackList, parts().contacts, node);
}

void SearchRequester::timedOut(Node* node) {
  Entry entry(this);
  // A node that sent results counts toward wanted and is not reported to the lookup as failed;
  // onFinished is not called for it.
  if (answered_.findById(node) != nullptr) destDone(node);
  else Requester::timedOut(node);
}
