// The pool of peer connections: the one registry of listed Peers (those whose
// hello exchange completed), the one place that decides how another user is
// reached, and the list of PeerEventHandler listeners it tells of new, gone
// and failed peers, in the order they registered.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "core/util/LL.h"
#include "overlay/PeerSide.h"
#include "transfer/PoolSourcePeers.h"

class DLPool;
class MessageQ;
class Packet;
class PeerEventHandler;
class PendingConnectList;
class Peer;
class UniqueID;
class UserMeta;

class ClientPool {
 public:
  // What the pool uses of the core: the socket pool's connection count, the
  // list of connects in flight and the queue connect failures are posted
  // to. Empty parts mean: no connections open, nothing can be connected,
  // failures go nowhere.
  struct Host {
    std::function<int32_t()> connectionCount;
    std::function<PendingConnectList*()> pendingConnects;
    MessageQ* messages = nullptr;
  };

  // Answers of connect, as the overlay knows them.
  using ConnectResult = PeerSide::ConnectResult;
  static constexpr ConnectResult kListed = PeerSide::kListed, kConnecting = PeerSide::kConnecting,
                                 kBothLowID = PeerSide::kBothLowID, kUnreachable = PeerSide::kUnreachable,
                                 kNoRoom = PeerSide::kNoRoom;

  ClientPool() = default;
  ClientPool(const ClientPool&) = delete;
  ClientPool& operator=(const ClientPool&) = delete;

  // Main thread, before the task thread uses the pool.
  void setHost(Host host) { host_ = std::move(host); }
  const Host& host() const { return host_; }
  // The downloads the listed Peers' frames go to: the program's pool unless
  // set (tests give their own; not owned). Main thread, before use.
  // The download pool's sources reach this pool's Peers from then on.
  void setDownloads(DLPool* downloads);
  DLPool& downloads();

  // Appends a listener (not owned; it must outlive the pool's use). Any thread.
  void addListener(PeerEventHandler* handler);
  // How to reach user (see ConnectResult); out is written only for kListed,
  // without a reference for the caller. keep is given to a new Peer. A null
  // user is unreachable. Task thread.
  int connect(UserMeta* user, Peer** out, bool keep);
  // Whether the record is this client (own ID and door port, or for a low
  // own ID, own ID and buddy IP). False for null.
  bool isSelf(UserMeta* user);
  // True when the socket pool's connections and the connects in flight are
  // fewer than "maxCon"; otherwise closes droppable Peers, in list order,
  // until the excess is gone, and answers whether it is, or whether the
  // connections this pool opened are still fewer than "maxCon": incoming
  // ones have the door's own limit and never hold the user's connects
  // back. Task thread.
  bool makeRoom();
  // The first listed Peer whose user equals the record (UserMeta::equals on
  // the Peer's record) and that wanted accepts (none: any), or null. Any
  // thread.
  Peer* lookupPeer(UserMeta* user, const std::function<bool(Peer*)>& wanted = nullptr);
  Peer* findPeer(UserMeta* user) { return lookupPeer(user); }
  // The listed Peer of the user whose close is not on its way (the one
  // connect hands out), or null. Any thread.
  Peer* findOpenPeer(UserMeta* user);
  Peer* findPeerByHash(const UniqueID& userHash);
  // The Peer itself while it is listed, else null.
  Peer* findPeerByPointer(Peer* peer);
  // The listed Peer that got the serial at its creation, or null: serials
  // are never reused, so a Peer deleted meanwhile is never mistaken for a
  // new one at the same address. Any thread.
  Peer* findPeerBySerial(uint64_t serial);
  // What the download sources use of this pool.
  PoolSourcePeers& sourcePeers() { return sourcePeers_; }
  // The socket pool's connections and the connects in flight.
  int32_t connectionCount();
  // The Peers connect made that are not deleted yet: connecting, in their
  // hello or listed. Any thread.
  int32_t ownConnectionCount();
  // Lists a Peer whose hello exchange completed and, holding a reference,
  // tells every listener newPeer; a Peer listed already is left alone.
  // Task thread.
  void addPeer(Peer* peer);
  // Unlists a Peer; when it was listed every listener hears peerDeleted.
  // Called by the Peer's destructor, on any thread.
  void removePeer(Peer* peer);
  // Every listener hears of the failed connect. Task thread.
  void connectFailed(uint32_t ip, uint16_t port);
  // Queues a copy of the packet on every listed Peer and deletes it.
  void broadcast(Packet* packet);
  // The listed Peers, for numbered listings; walk it under its lock.
  LLsafe& getPeers() { return peers_; }
  // Calls visit with every listed Peer under the list's lock (visit must not
  // list or unlist a Peer). Any thread.
  void forEachPeer(const std::function<void(Peer*)>& visit);
  // Nothing to do: the peers go with the socket pool.
  void stop() {}

 private:
  std::vector<Peer*> peerSnapshot();
  std::vector<PeerEventHandler*> listenerSnapshot();

  Host host_;
  DLPool* downloads_ = nullptr;
  LLsafe listeners_;
  LLsafe peers_;
  PoolSourcePeers sourcePeers_{this};
  std::mutex ownLock_;
  std::unordered_set<Peer*> own_;  // made by connect, guarded by ownLock_
};

// The one pool of the program.
extern ClientPool clientPool;
