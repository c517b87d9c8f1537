// The peer connections as the download sources see them: a ClientPool's
// listed Peers, reached through SourcePeers. Each pool owns one and the
// transfer gateway hands it to the download pool. Task thread.
#pragma once

#include "download/SourcePeers.h"

class ClientPool;

class PoolSourcePeers : public SourcePeers {
 public:
  explicit PoolSourcePeers(ClientPool* pool) : pool_(pool) {}

  int connect(UserMeta* user, Peer** out) override;
  Peer* findPeer(UserMeta* user) override;
  int32_t ownConnectionCount() override;
  Peer* findPeerBySerial(uint64_t serial) override;
  uint64_t serialOf(Peer* peer) override;
  void addRef(Peer* peer, const char* label) override;
  void release(Peer* peer) override;
  UserMeta* userOf(Peer* peer) override;
  bool dialedAddress(Peer* peer, uint32_t& ip, uint16_t& port) override;
  uint32_t prOf(Peer* peer) override;
  double receiveSpeed(Peer* peer) override;
  bool refusedFrame(Peer* peer) override;
  void sendFileNameRequest(Peer* peer, const UniqueID& hash) override;
  bool sendFileRequest(Peer* peer, Download* download) override;
  void sendRequestParts(Peer* peer, Download* download, const uint32_t starts[3], const uint32_t ends[3]) override;
  void sendStartUploadRequest(Peer* peer, const UniqueID& hash) override;
  void sendHashSetRequest(Peer* peer, const UniqueID& hash) override;
  void sendPartnerRequest(Peer* peer, const UniqueID& hash) override;
  void sendCancelTransfer(Peer* peer) override;
  void sendCrumbDone(Peer* peer, const UniqueID& hash, uint32_t crumb) override;
  void setPartner(Peer* peer, bool partner) override;

 private:
  ClientPool* pool_;
};
