// What the peer sources of the downloads use of the peer connections, which
// live above the download engine (the transfer side implements this over its
// pool of Peers and binds it to the download pool). A Peer stays opaque here:
// the sources keep the pointer only while they know it is listed, and pass it
// back. Task thread, except where an operation says otherwise.
#pragma once

#include <cstdint>

#include "overlay/PeerSide.h"

class Download;
class Peer;
class UniqueID;
class UserMeta;

class SourcePeers {
 public:
  // Answers of connect: the peer pool's, as the overlay knows them.
  using ConnectResult = PeerSide::ConnectResult;
  static constexpr ConnectResult kListed = PeerSide::kListed, kConnecting = PeerSide::kConnecting,
                                 kBothLowID = PeerSide::kBothLowID, kUnreachable = PeerSide::kUnreachable,
                                 kNoRoom = PeerSide::kNoRoom;

  // How to reach user, without the keep flag; out is written only for
  // kListed, without a reference for the caller.
  virtual int connect(UserMeta* user, Peer** out) = 0;
  // The listed Peer of the user whose close is not on its way (the one
  // connect answers kListed with), or null.
  virtual Peer* findPeer(UserMeta* user) = 0;
  // The connections this client opened that are still open or connecting
  // (incoming ones have the door's own limit).
  virtual int32_t ownConnectionCount() = 0;
  // The listed Peer that was given this serial at its creation, or null
  // (serials are never reused, so a gone Peer is never mistaken for a new one).
  virtual Peer* findPeerBySerial(uint64_t serial) = 0;
  virtual uint64_t serialOf(Peer* peer) = 0;

  // A holder takes or lets go of the Peer; label is not kept.
  virtual void addRef(Peer* peer, const char* label) = 0;
  virtual void release(Peer* peer) = 0;
  // The remote user's record (valid while the Peer lives), its hello's "pr"
  // tag (0 when absent) and its receive rate in bytes per millisecond.
  virtual UserMeta* userOf(Peer* peer) = 0;
  virtual uint32_t prOf(Peer* peer) = 0;
  virtual double receiveSpeed(Peer* peer) = 0;
  // Whether we dropped the Peer for a frame it broke the protocol with.
  virtual bool refusedFrame(Peer* peer) = 0;
  // The address our outgoing connection was made to, whatever address its
  // hello names; false (ip and port untouched) for one that came in.
  virtual bool dialedAddress(Peer* peer, uint32_t& ip, uint16_t& port) = 0;
  // Whether the Peer is our outgoing connection made to ip:port.
  bool dialedTo(Peer* peer, uint32_t ip, uint16_t port) {
    uint32_t dialedIp = 0;
    uint16_t dialedPort = 0;
    return dialedAddress(peer, dialedIp, dialedPort) && dialedIp == ip && dialedPort == port;
  }

  // Frames to the Peer (queued; never fail).
  virtual void sendFileNameRequest(Peer* peer, const UniqueID& hash) = 0;
  // ICLT_FILE_REQUEST for the download's file, only when it is above one
  // part (above one crumb for a "pr" 1 peer); false, nothing sent, otherwise.
  virtual bool sendFileRequest(Peer* peer, Download* download) = 0;
  virtual void sendRequestParts(Peer* peer, Download* download, const uint32_t starts[3],
                                const uint32_t ends[3]) = 0;
  virtual void sendStartUploadRequest(Peer* peer, const UniqueID& hash) = 0;
  // ICLT_CRUMBSET_REQUEST to a "pr" 1 peer, else ICLT_HASHSET_REQUEST.
  virtual void sendHashSetRequest(Peer* peer, const UniqueID& hash) = 0;
  virtual void sendPartnerRequest(Peer* peer, const UniqueID& hash) = 0;
  virtual void sendCancelTransfer(Peer* peer) = 0;
  // ICLT_CRUMB_DONE: the crumb of the file is here now.
  virtual void sendCrumbDone(Peer* peer, const UniqueID& hash, uint32_t crumb) = 0;
  // The Peer serves a horde partner or trial source (it never idles out).
  virtual void setPartner(Peer* peer, bool partner) = 0;

 protected:
  ~SourcePeers() = default;
};

// No peers at all (a pool that the transfer side has not bound): every
// connect answers kNoRoom, so sources wait unasked; nothing is found.
class NoSourcePeers : public SourcePeers {
 public:
  int connect(UserMeta*, Peer**) override { return kNoRoom; }
  Peer* findPeer(UserMeta*) override { return nullptr; }
  int32_t ownConnectionCount() override { return 0; }
  Peer* findPeerBySerial(uint64_t) override { return nullptr; }
  uint64_t serialOf(Peer*) override { return 0; }
  void addRef(Peer*, const char*) override {}
  void release(Peer*) override {}
  UserMeta* userOf(Peer*) override { return nullptr; }
  uint32_t prOf(Peer*) override { return 0; }
  double receiveSpeed(Peer*) override { return 0.0; }
  bool refusedFrame(Peer*) override { return false; }
  bool dialedAddress(Peer*, uint32_t&, uint16_t&) override { return false; }
  void sendFileNameRequest(Peer*, const UniqueID&) override {}
  bool sendFileRequest(Peer*, Download*) override { return false; }
  void sendRequestParts(Peer*, Download*, const uint32_t*, const uint32_t*) override {}
  void sendStartUploadRequest(Peer*, const UniqueID&) override {}
  void sendHashSetRequest(Peer*, const UniqueID&) override {}
  void sendPartnerRequest(Peer*, const UniqueID&) override {}
  void sendCancelTransfer(Peer*) override {}
  void sendCrumbDone(Peer*, const UniqueID&, uint32_t) override {}
  void setPartner(Peer*, bool) override {}
};
