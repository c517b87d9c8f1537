// The listening socket of the peer protocol: it admits connections while the
// socket pool holds fewer than min(2 x "maxCon", "maxCon" + 10) and makes a
// Peer of each. When the pool is full, a connection of its pool that asks
// for nothing gives way to the new one: first the oldest that has not had
// its hello taken, then the oldest listed Peer that nobody holds and that is
// no partner. Connections that stay silent, or say hello and then nothing,
// cannot keep honest peers out for the minutes they may wait. A connection
// admitted less than kGraceMs ago never gives way: while only such could,
// the next one waits among the door's newcomers (TCPDoor), so a peer whose
// hello comes a moment after its connect is not pushed out before it
// arrives; a newcomer whose hello came is let in before the silent ones,
// and one source address holds at most kAddressSharePercent of the
// admission limit here.
#pragma once

#include <cstdint>

#include "core/net/TCPConnection.h"

class ClientPool;
class Peer;

class PeerDoor : public TCPDoor {
 public:
  static constexpr uint16_t kDefaultPort = 4662;
  // How long a new connection is spared. A flood of re-opened connections
  // then turns the door's places over every kGraceMs at most, and a peer
  // whose hello came waits among the door's newcomers, ahead of the flood,
  // until the next place frees.
  static constexpr uint32_t kGraceMs = 1000;
  // The share of the admission limit one source address may hold at the
  // door, let in and waiting: many users behind one router still come in,
  // yet one address never holds all the places.
  static constexpr uint32_t kAddressSharePercent = 50;

  // A door on the port whose Peers belong to pool (not owned); it becomes
  // the current door, peerDoor.
  PeerDoor(uint16_t port, ClientPool* pool);
  // No longer the current door.
  ~PeerDoor() override;

  // Whether the socket pool it is in holds fewer connections than the
  // admission limit of "maxCon", or one of them gave way (makeWay). Task
  // thread.
  bool acceptAllowed() override;
  // Full, none may give way now, but one admitted within kGraceMs will
  // once its grace is over. Task thread.
  bool admitLater() override;
  // kAddressSharePercent of the admission limit of "maxCon", at least 1.
  // Task thread.
  uint32_t mostPerAddress() const override;
  // A newcomer has spoken once its whole hello came: Peer::kMaxHelloLength.
  uint32_t firstFrameLimit() const override;
  // A new Peer for the accepted socket (owned by the Peer).
  TCPConnection* createConnection(i4_socket* socket) override;

  // min(2 x maxCon, maxCon + 10), without overflow; 0 and below admit nothing.
  static int64_t admissionLimit(int32_t maxCon);
  // The "doorPort" setting (kDefaultPort when missing or out of range).
  static uint16_t configuredPort();

 private:
  // Who may give way: the first to go now (null when none), and whether
  // one may once its grace is over.
  struct Giving {
    Peer* now = nullptr;
    bool later = false;
  };
  Giving whoGivesWay();
  // Whether the socket pool is at the admission limit (above 0).
  bool full();
  // Closes the first connection that may give way, leaving the socket pool
  // at the end of this slice; false when there is none. Task thread.
  bool makeWay();

  ClientPool* pool_;
};

// The current door, or null. Task thread (main thread at start and stop).
extern PeerDoor* peerDoor;
