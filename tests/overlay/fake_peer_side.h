// A pool of peer connections scripted by the test: connect answers what the
// test sets, Peers are tokens the overlay never looks into, and every
// message and reference the overlay gives a Peer is recorded.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/meta/UserMeta.h"
#include "core/util/UniqueID.h"
#include "overlay/PeerEventHandler.h"
#include "overlay/PeerSide.h"

namespace overlaytest {

class FakePeerSide : public PeerSide {
 public:
  struct FakePeer {
    uint32_t address = 0;
    uint16_t port = 0;
    UniqueID hash;
    std::string name;
    uint32_t idle = 0;
    int refs = 0;
    bool connected = false;
    // What was sent on it: "ping", "buddy notice", "callback a.b.c.d:port"
    // as ip word and port.
    std::vector<std::string> sent;
  };
  struct Connect {
    uint32_t id;
    uint16_t port;
  };

  ~FakePeerSide() = default;

  // A new Peer at address and port with the user hash; connected: listed in
  // the pool (found by hash, answered by connect).
  Peer* makePeer(uint32_t address, uint16_t port, const UniqueID& hash = UniqueID(), const char* name = "peer",
                 bool connected = true) {
    Peer* token = reinterpret_cast<Peer*>(static_cast<uintptr_t>(nextToken_++) * 16);
    FakePeer& p = peers[token];
    p.address = address;
    p.port = port;
    p.hash = hash;
    p.name = name;
    p.connected = connected;
    return token;
  }
  FakePeer& of(Peer* peer) { return peers.at(peer); }

  int connect(UserMeta* user, Peer** out) override {
    connects.push_back({user->id, user->port});
    for (auto& [token, p] : peers) {
      if (p.connected && p.address == user->id && p.port == user->port) {
        if (out) *out = token;
        return kListed;
      }
    }
    return answer;
  }
  Peer* findPeerByHash(const UniqueID& hash) override {
    for (auto& [token, p] : peers)
      if (p.connected && p.hash == hash) return token;
    return nullptr;
  }
  void addListener(PeerEventHandler* handler) override { listeners.push_back(handler); }
  void addRef(Peer* peer, const char*) override { of(peer).refs++; }
  void release(Peer* peer) override { of(peer).refs--; }
  void sendPing(Peer* peer) override { of(peer).sent.push_back("ping"); }
  void sendCallbackRequest(Peer* peer, uint32_t ip, uint16_t port) override {
    of(peer).sent.push_back("callback " + std::to_string(ip) + ":" + std::to_string(port));
  }
  void sendBuddyNotice(Peer* peer) override { of(peer).sent.push_back("buddy notice"); }
  uint32_t addressOf(Peer* peer) override { return of(peer).address; }
  uint16_t portOf(Peer* peer) override { return of(peer).port; }
  UniqueID userHashOf(Peer* peer) override { return of(peer).hash; }
  const char* userNameOf(Peer* peer) override { return of(peer).name.c_str(); }
  void setIdleTime(Peer* peer, uint32_t ms) override { of(peer).idle = ms; }

  // What connect answers for an address no connected Peer has.
  int answer = kConnecting;
  std::vector<Connect> connects;
  std::vector<PeerEventHandler*> listeners;
  std::map<Peer*, FakePeer> peers;

 private:
  uintptr_t nextToken_ = 1;
};

}  // namespace overlaytest
