// What the pool of peer connections tells its listeners about TCP peers.
// The overlay defines the interface because two of its objects listen (the
// firewall test and the buddy list); the transfer side's pools listen too.
// The pool calls its listeners in the order they registered, on the thread
// that saw the event; every operation does nothing unless overridden.
#pragma once

#include <cstdint>

class Peer;

class PeerEventHandler {
 public:
  // The peer has left the pool.
  virtual void peerDeleted(Peer* peer) { (void)peer; }
  // An outgoing TCP connect to ip (an address word) and port failed.
  virtual void connectFailed(uint32_t ip, uint16_t port) { (void)ip, (void)port; }
  // The peer completed its hello and joined the pool, which holds a
  // reference on it for the duration of the call.
  virtual void newPeer(Peer* peer) { (void)peer; }

 protected:
  // Listeners are never deleted through the interface.
  ~PeerEventHandler() = default;
};
