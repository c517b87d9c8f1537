// Reaching a firewalled peer: its buddy is asked (INODE_CALLBACK) to tell it
// to connect here. The buddy named in the peer's own record gets one chance;
// after its refusal or 15,000 ms of silence the index is searched for the
// peer's buddy entry, and the buddies found that way are asked without a
// further search.
//
// Task thread only; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "overlay/FlockReplyServer.h"
#include "overlay/Node.h"
#include "overlay/Requester.h"

class ServiceSearch;
class UserMeta;

// A buddy awaiting the answer to a call-back request: its ip and port (the
// node's own ID stays zero), how it was found and whom it is to call.
class AskedNode : public Node {
 public:
  bool foundBySearch = false;
  UniqueID target;
};

class CallAsker : public ResultCallback, public ReplyListener {
 public:
  static constexpr int32_t kAnswerMs = 15000;

  CallAsker() = default;
  // Forgets itself at the reply server.
  ~CallAsker() override;
  CallAsker(const CallAsker&) = delete;
  CallAsker& operator=(const CallAsker&) = delete;

  // The reply server the requests go through (not owned; null: nothing is
  // sent and nobody answers).
  void setReplyServer(FlockReplyServer* replies) { replies_ = replies; }
  // Starts an index search for a buddy entry (the gateway's search); empty:
  // none is started.
  void setSearch(std::function<void(ServiceSearch* search, ResultCallback* callback)> search) {
    search_ = std::move(search);
  }
  void setDoorPort(std::function<uint16_t()> doorPort) { doorPort_ = std::move(doorPort); }

  // Asks the record's buddy, or searches for one when the record names
  // none. False only for a null record.
  bool askSource(UserMeta* user);

  void onResult(Service* service) override;
  void onFinished(ServiceSearch*, Node*, uint32_t, uint32_t) override {}
  int32_t gotReply(Node* node, UDPMessageInfo& message) override;
  void timedOut(Node* node) override;

  size_t asking() const { return asked_.size(); }

 private:
  void searchBuddy(const UniqueID& id);
  void askCallback(std::unique_ptr<AskedNode> node);
  // The asked node at node's address, or end.
  std::vector<std::unique_ptr<AskedNode>>::iterator find(const Node* node);
  // The refusal or silence of a listed node: a buddy from the record is
  // followed by a search.
  void gaveUp(std::vector<std::unique_ptr<AskedNode>>::iterator it);

  std::vector<std::unique_ptr<AskedNode>> asked_;
  FlockReplyServer* replies_ = nullptr;
  std::function<void(ServiceSearch*, ResultCallback*)> search_;
  std::function<uint16_t()> doorPort_;
};
