// The other side of the firewall test and of buddyship, on every node:
// answers INODE_FIREWALL_TEST (reports the tester's address and tries a TCP
// connection to its door), accepts INODE_BUDDY (becomes the sender's buddy:
// the firewalled node then keeps a TCP connection here) and relays
// INODE_CALLBACK to the connected peer it names.
//
// Both lists are bounded and age: a test whose connection brings no event
// and a buddy that never connects go away by themselves. Tests are limited
// to one per tester address and door port, and to a budget per source ip
// generous enough for many clients behind one address; relayed call-backs
// (each a frame to a connected peer) to a budget per source ip of the same
// size; both, and the buddies accepted, within the source ip's share of a
// total for all sources together (overlay/SourceBudget.h). Every datagram it
// takes is acted on, and answered, only within the request share of its
// source ip and port, as at the request server.
//
// Task thread only; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/net/TaskThread.h"
#include "core/net/UDPAnnex.h"
#include "overlay/Node.h"
#include "overlay/PeerEventHandler.h"
#include "overlay/SourceBudget.h"

class PeerSide;

// One accepted firewalled node; peer is held with a reference once it
// connects.
struct BuddyEntry {
  Peer* peer = nullptr;
  Node node;
  // Since acceptance, while without a peer.
  uint32_t ageMs = 0;
};

// One test carried out for another node.
struct PendingFirewallTest {
  uint32_t ip = 0;
  uint32_t udpPort = 0;
  uint32_t tcpPort = 0;
  uint32_t ageMs = 0;
};

class BuddyList : public TimeSliceTask, public UDPMessageHandler, public PeerEventHandler {
 public:
  // A test whose connect brought no event by then is dropped (a connect
  // gives up well before).
  static constexpr uint32_t kTestLifeMs = 120000;
  // An accepted node that has not connected by then is forgotten: it gives
  // up its own connect after 120,000 ms.
  static constexpr uint32_t kPeerlessLifeMs = 180000;
  static constexpr size_t kMaxTests = 256;
  static constexpr size_t kMaxBuddies = 256;

  BuddyList();
  ~BuddyList() override = default;
  BuddyList(const BuddyList&) = delete;
  BuddyList& operator=(const BuddyList&) = delete;

  // The parts, none owned; null: nothing needs them is done.
  void setPeerSide(PeerSide* peers) { peers_ = peers; }
  // The own door port, announced in acknowledgements.
  void setDoorPort(std::function<uint16_t()> doorPort) { doorPort_ = std::move(doorPort); }
  // The per-source budgets of tests, relays and requests (tests: their
  // clock).
  void setTestBudget(BootAnswerBudget budget) { testBudget_ = std::move(budget); }
  void setRelayBudget(BootAnswerBudget budget) { relayBudget_ = std::move(budget); }
  void setRequestBudget(RequestBudget budget) { requests_.socket = std::move(budget); }
  void setAddressBudget(AddressBudget budget) { requests_.address = std::move(budget); }
  void setTestTotal(FirewallTestTotal budget) { testTotal_ = std::move(budget); }
  void setRelayTotal(RelayTotal budget) { relayTotal_ = std::move(budget); }
  void setAcceptTotal(BuddyAcceptTotal budget) { acceptTotal_ = std::move(budget); }
  // Keeps the endpoint (null: none, nothing is sent) and registers for the
  // types 24, 21 and 27 on it.
  void attach(UDPDynamicAnnex* endpoint);

  void handleMessage(UDPMessageInfo& message) override;
  // Keeps every buddy's connection from idling out; ages both lists.
  bool doTask(int32_t elapsedMs) override;
  void newPeer(Peer* peer) override;
  // The entries of peer move to another connection of the same node, else
  // wait peerless for it to connect again (or age out).
  void peerDeleted(Peer* peer) override;
  void connectFailed(uint32_t ip, uint16_t port) override;

  // "Buddies:", then "%d) %s" per entry with its peer's user name, or
  // "%d) (null)" without a peer.
  void print();
  uint32_t count() const { return static_cast<uint32_t>(buddies_.size()); }
  const std::vector<std::unique_ptr<BuddyEntry>>& buddies() const { return buddies_; }
  const std::vector<PendingFirewallTest>& tests() const { return tests_; }

 private:
  void relayCallback(UDPMessageInfo& message);
  void acceptBuddy(UDPMessageInfo& message);
  void testFirewall(UDPMessageInfo& message);
  bool hasTest(uint32_t ip, uint32_t tcpPort) const;
  // Takes the first test for ip and tcpPort out into out; false when none.
  bool takeTest(uint32_t ip, uint32_t tcpPort, PendingFirewallTest& out);
  void makeRoomForBuddy();
  void attachPeer(BuddyEntry& entry, Peer* peer);
  void send(UDPPacket* packet);
  uint16_t doorPort() const { return doorPort_ ? doorPort_() : 0; }

  std::vector<std::unique_ptr<BuddyEntry>> buddies_;
  std::vector<PendingFirewallTest> tests_;
  PeerSide* peers_ = nullptr;
  std::function<uint16_t()> doorPort_;
  BootAnswerBudget testBudget_;
  BootAnswerBudget relayBudget_;
  RequestShare requests_;
  FirewallTestTotal testTotal_;
  RelayTotal relayTotal_;
  BuddyAcceptTotal acceptTotal_;
  UDPDynamicAnnex* endpoint_ = nullptr;
};
