// The firewall test: whether other nodes can open TCP connections to this
// one, and the own address as they see it. Three probes (random contacts)
// are asked to connect back to the door port; two that report the same
// address fix it, two that report the same result decide the status. A
// firewalled node then keeps a TCP connection to a buddy, which relays
// call-backs to it, and publishes a buddy entry naming it. Locations of
// shared files go out from here, since what they say depends on the
// decision.
//
// Task thread, except publishLocation (any thread) and status (any thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/meta/UserMeta.h"
#include "core/net/TaskThread.h"
#include "core/net/UDPAnnex.h"
#include "core/util/UniqueID.h"
#include "overlay/Node.h"
#include "overlay/PeerEventHandler.h"

class ContactList;
class PeerSide;
class Service;

// One contact asked to test this node.
class FirewallProbe {
 public:
  enum : uint32_t { kIdle = 0, kAsked = 2, kAnswered = 3 };
  enum : uint32_t { kReachable = 0, kUnreachable = 1, kNoResult = 2 };
  // An asked probe starts here, so it has 10,000 ms to report an address
  // before kSilentMs; the report restarts the timer at 0.
  static constexpr uint32_t kAskedStartMs = 40000;
  static constexpr uint32_t kSilentMs = 50000;

  // State idle, no node, timer 0, no address, no result.
  void reset() { *this = FirewallProbe(); }
  // Asked or answered by the node at ip and port.
  bool isFrom(uint32_t ip, uint32_t port) const { return state != kIdle && node.ip == ip && node.port == port; }

  uint32_t state = kIdle;
  Node node;
  uint32_t timer = 0;
  uint32_t reportedIp = 0;
  uint32_t result = kNoResult;
};

class FirewallTask : public TimeSliceTask, public UDPMessageHandler, public PeerEventHandler {
 public:
  enum : uint32_t { kWaiting = 0, kTesting = 1, kSeeking = 2, kConnecting = 3, kSettled = 4 };
  // Status as the gateway answers it.
  enum : uint8_t { kOpen = 0, kFirewalled = 1, kUndecided = 2 };
  static constexpr uint32_t kStartWaitMs = 10000;
  static constexpr uint32_t kSeekMs = 20000;
  // Random draws for a buddy candidate other than the one asked last.
  static constexpr int kCandidateDraws = 8;
  static constexpr uint32_t kConnectMs = 120000;
  static constexpr uint32_t kPingMs = 60000;
  // A lost buddy sets the timer here: the next tick asks a new contact.
  static constexpr uint32_t kAskAtOnceMs = 1200000;
  // Weights of the own entries: the buddy entry and the locations.
  static constexpr float kBuddyWeight = 1.0f;
  static constexpr float kLocationWeight = 0.2f;
  // The first DescID byte of a buddy entry.
  static constexpr uint8_t kBuddyDescMark = 0x40;

  // What the task does through the gateway; each may be empty (nothing).
  struct Hooks {
    std::function<void(uint32_t ip)> setOwnIp;
    std::function<void()> updateLink;
    // Publishes the own entry; located: with the gateway's callback of
    // locations.
    std::function<void(const Service& entry, bool prepend, float weight, bool located)> publish;
    std::function<void(const Service& entry)> unpublish;
    std::function<void()> helloRound;
    // The buddy's address for the peer hellos.
    std::function<void(uint32_t ip, uint16_t port)> setBuddy;
    std::function<void()> tellStatus;
    std::function<std::string()> ownLink;
    std::function<uint16_t()> doorPort;
  };

  FirewallTask();
  ~FirewallTask() override;
  FirewallTask(const FirewallTask&) = delete;
  FirewallTask& operator=(const FirewallTask&) = delete;

  // The parts it works with, none owned; each may be null (then what needs it
  // does nothing). own is the own node, read for its ID, ip and port.
  void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }
  void setContactList(ContactList* contacts) { contacts_ = contacts; }
  void setPeerSide(PeerSide* peers) { peers_ = peers; }
  void setTaskThread(TaskThread* thread) { thread_ = thread; }
  void setOwnNode(const Node* own) { own_ = own; }
  // Keeps the endpoint (null: none, nothing is sent) and registers for the
  // types 28, 29, 30, 22 and 23 on it.
  void attach(UDPDynamicAnnex* endpoint);

  // 2 undecided while waiting or testing, else 0 open or 1 firewalled. Any
  // thread.
  uint8_t status() const { return status_.load(); }
  // Tests again at once (in testing: nothing); the task joins the task
  // thread again. The status reads undecided until the next decision.
  void start();
  // A retest that a peer asked for (its address notice): starts one only
  // when none started within kPeerRetestGapMs, since nothing is published
  // while the status is undecided and any peer may send the notice. Answers
  // whether it started. Task thread.
  bool retestForPeer();
  static constexpr uint32_t kPeerRetestGapMs = 600000;
  // Decides as if two probes had agreed (1 firewalled, 0 reachable); open
  // without a known own address restarts the test instead.
  void setResult(uint8_t firewalled);
  // Sets the status outright, without a test or its consequences (tests of
  // the parts that read it): undecided is testing, open settled, firewalled
  // seeking a buddy.
  void forceStatus(uint8_t status);
  // The buddy connection's address word and the buddy's UDP port; 0 without
  // a buddy.
  uint32_t buddyIp();
  uint16_t buddyPort();
  // Publishes the location of the shared file with hash once the status
  // allows it (decided, not firewalled without a buddy, own address known).
  // Any thread: the hash is handed to the task thread, which publishes or
  // queues it at its next pass.
  void publishLocation(const UniqueID& hash);

  bool doTask(int32_t elapsedMs) override;
  void handleMessage(UDPMessageInfo& message) override;
  void newPeer(Peer* peer) override;
  void peerDeleted(Peer* peer) override;
  void connectFailed(uint32_t ip, uint16_t port) override;

  // For the views and tests.
  uint32_t state() const { return state_; }
  const FirewallProbe& probe(int i) const { return probes_[i]; }
  const Node& candidate() const { return candidate_; }
  Peer* buddy() const { return buddy_; }
  size_t pendingLocations() const { return pending_.size(); }

 private:
  void tickProbe(FirewallProbe& probe, uint32_t elapsed);
  bool isProbeNode(const Node& node) const;
  void gotAddress(uint32_t ip, uint32_t port, uint32_t reported);
  void testResult(uint32_t ip, uint32_t port, uint32_t result);
  void decide(bool firewalled, const Node* node);
  void stopProbes();
  bool anyProbeAsking() const;
  void resetProbes();
  void getBuddy(const Node* node);
  void buddyAck(uint32_t ip, uint32_t port, uint16_t tcpPort);
  void buddyConnected(Peer* peer);
  void buddyLost();
  void takeIncoming();
  void publishOrQueue(const UniqueID& hash);
  void publishFile(const UniqueID& hash);
  void publishQueued();
  void updateStatus();
  void send(UDPPacket* packet);
  uint32_t ownIp() const { return own_ ? own_->ip : 0; }

  uint32_t state_ = kWaiting;
  uint32_t timer_ = 0;
  uint32_t sinceStartMs_ = 0;  // since the last test started, saturating
  uint8_t result_ = 0;
  FirewallProbe probes_[3];
  Node candidate_;
  Node* nextCandidate();
  UserMeta record_;
  Peer* buddy_ = nullptr;
  // Byte order, so that a hash handed in twice (a republication while
  // undecided) waits once.
  struct ByBytes {
    bool operator()(const UniqueID& a, const UniqueID& b) const;
  };
  std::set<UniqueID, ByBytes> pending_;
  std::atomic<uint8_t> status_{kUndecided};
  // Hashes handed in from any thread, for the next pass.
  std::mutex incomingLock_;
  std::vector<UniqueID> incoming_;

  Hooks hooks_;
  ContactList* contacts_ = nullptr;
  PeerSide* peers_ = nullptr;
  TaskThread* thread_ = nullptr;
  const Node* own_ = nullptr;
  UDPDynamicAnnex* endpoint_ = nullptr;
};
