// The pool of peer connections as the overlay sees it (PeerSide): the
// overlay's firewall test, buddy list and call-back relay reach Peers
// through it without knowing the transfer side. One object over a pool.
// Task thread, except addListener (any thread).
#pragma once

#include "overlay/PeerSide.h"

class ClientPool;

class OverlayPeers : public PeerSide {
 public:
  // pool is not owned and must outlive this object's use.
  explicit OverlayPeers(ClientPool& pool) : pool_(pool) {}
  virtual ~OverlayPeers() = default;

  int connect(UserMeta* user, Peer** out) override;
  Peer* findPeerByHash(const UniqueID& hash) override;
  void addListener(PeerEventHandler* handler) override;
  void addRef(Peer* peer, const char* reason) override;
  void release(Peer* peer) override;
  void sendPing(Peer* peer) override;
  void sendCallbackRequest(Peer* peer, uint32_t ip, uint16_t port) override;
  void sendBuddyNotice(Peer* peer) override;
  uint32_t addressOf(Peer* peer) override;
  uint16_t portOf(Peer* peer) override;
  UniqueID userHashOf(Peer* peer) override;
  const char* userNameOf(Peer* peer) override;
  void setIdleTime(Peer* peer, uint32_t ms) override;

 private:
  ClientPool& pool_;
};
