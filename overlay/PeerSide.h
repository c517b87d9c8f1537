// What the overlay uses of the pool of peer connections, which lives above it
// (the transfer side implements this and the application hands it to the
// gateway). A Peer stays opaque here: the overlay only passes it back.
// Task thread, except where an operation says otherwise.
#pragma once

#include <cstdint>

class Peer;
class PeerEventHandler;
class UniqueID;
class UserMeta;

class PeerSide {
 public:
  // Answers of connect.
  enum ConnectResult : int {
    kListed = 0,       // a connected Peer of the user is handed back
    kConnecting = 1,   // newPeer or connectFailed will tell
    kBothLowID = 2,    // both sides firewalled
    kUnreachable = 3,  // oneself, or no call-back
    kNoRoom = 4,       // the connection limit is reached
  };

  // How to reach user (without the keep flag); out is written only for
  // kListed, without a reference for the caller.
  virtual int connect(UserMeta* user, Peer** out) = 0;
  // The connected Peer whose user hash is hash, or null.
  virtual Peer* findPeerByHash(const UniqueID& hash) = 0;
  // Appends a listener (not owned). Any thread.
  virtual void addListener(PeerEventHandler* handler) = 0;

  // A holder takes or lets go of the Peer; reason is not kept.
  virtual void addRef(Peer* peer, const char* reason) = 0;
  virtual void release(Peer* peer) = 0;
  // Queue ICLT_PING, ICLT_CALLBACK_REQUEST (ip word, TCP port) and
  // ICLT_BUDDY_NOTICE on the Peer.
  virtual void sendPing(Peer* peer) = 0;
  virtual void sendCallbackRequest(Peer* peer, uint32_t ip, uint16_t port) = 0;
  virtual void sendBuddyNotice(Peer* peer) = 0;

  // The connection's IPv4 address word and TCP port.
  virtual uint32_t addressOf(Peer* peer) = 0;
  virtual uint16_t portOf(Peer* peer) = 0;
  virtual UniqueID userHashOf(Peer* peer) = 0;
  // The user's name ("????" without one); valid while the Peer lives.
  virtual const char* userNameOf(Peer* peer) = 0;
  virtual void setIdleTime(Peer* peer, uint32_t ms) = 0;

 protected:
  ~PeerSide() = default;
};
