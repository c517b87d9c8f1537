// Many overlay nodes in one process: each a real set of the overlay's parts
// (own node, routing tree, request and reply servers, refresher, lookups,
// index, publisher and booter) around its own endpoint, whose queued
// datagrams the simulation takes off unsent and hands to the node of the
// destination ip and port one step later, or drops (lost at the given rate,
// or to or from a silent node). Time is virtual: run() moves the clocks of
// every node that is not silent in steps.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/net/UDPAnnex.h"
#include "core/util/UniqueID.h"
#include "overlay/ContactList.h"
#include "overlay/ContactRefresher.h"
#include "overlay/Booter.h"
#include "overlay/Explorer.h"
#include "overlay/FlockReplyServer.h"
#include "overlay/FlockServer.h"
#include "overlay/Requester.h"
#include "overlay/ServiceDirectory.h"
#include "overlay/ServicePublisher.h"
#include "tests/overlay/overlay_node_fixture.h"

namespace overlaytest {

// One simulated node: the wired parts, its lookups, its booter and its
// publisher (which sees its firewall status as open).
struct SimNode : NodeParts {
  // clock: the simulation's time in ms.
  SimNode(const Node& self, const BootAnswerBudget::Clock& clock);
  ~SimNode();

  // Hands a datagram (type, payload) from ip:port to the part that takes its type.
  void receive(uint8_t type, const std::vector<uint8_t>& payload, uint32_t ip, uint16_t port);
  // Starts the node as a client starts its overlay: it leaves silence, loads
  // its boot list from the contact file at contactPath and boots from it at
  // once, and from then on greets its neighbourhood every 20 minutes.
  void start(const std::string& contactPath);
  // Runs the node's tasks for elapsedMs: the reply server, the refresher,
  // the publisher, and the booter while it boots (so a node saves no
  // contact file of its own).
  void tick(int32_t elapsedMs);
  // What a requester made now uses of this node.
  RequesterParts requesterParts();

  bool silent = false;  // neither receives nor sends, and its clocks stand still
  bool started = false;
  ExplorerList lookups;
  Booter booter;
  ServicePublisher publisher;
};

// A lookup's client that wants a number of destinations, keeps the first
// and knows when the lookup has ended for it.
class SimLookupClient final : public DestCallback {
 public:
  SimLookupClient(const UniqueID& target, int32_t wanted);
  const UniqueID* getTarget() override { return &target_; }
  void addDest(Node* node) override;
  int32_t remaining() override { return wanted_ - taken_; }
  const char* getName(i4_str& out) override;
  void lookupExhausted() override { exhausted_ = true; }
  // It has what it wanted, or the lookup ran out of candidates.
  bool ended() const { return taken_ >= wanted_ || exhausted_; }
  bool tookAny() const { return taken_ > 0; }

  Node first;  // the first destination offered

 private:
  UniqueID target_;
  int32_t wanted_;
  int32_t taken_ = 0;
  bool exhausted_ = false;
};

// One datagram handed over or dropped.
struct SimDatagram {
  int64_t atMs;
  size_t from;  // node indexes
  size_t to;
  uint8_t type;
  std::vector<uint8_t> payload;
  bool dropped;
};

class OverlaySimulation {
 public:
  static constexpr uint16_t kFirstPort = 20000;

  // Where the nodes are (nothing is ever sent to these addresses).
  enum class Addresses {
    // All at 127.0.0.1, on ports kFirstPort, kFirstPort + 1, ...
    kSharedIp,
    // Each at a loopback address of its own (127.x.y.z, no octet 0), all on
    // kFirstPort: what a node limits per source ip meets one node each.
    kOwnIp,
  };

  // count nodes with IDs drawn from seed. The routing trees start empty.
  // Needs the installed protocol (PoolTest).
  OverlaySimulation(size_t count, uint32_t seed, Addresses addresses = Addresses::kSharedIp);
  ~OverlaySimulation();
  OverlaySimulation(const OverlaySimulation&) = delete;
  OverlaySimulation& operator=(const OverlaySimulation&) = delete;

  size_t size() const { return nodes_.size(); }
  SimNode& node(size_t i) { return *nodes_[i]; }
  int64_t nowMs() const { return nowMs_; }
  // The node at ip:port, or size() for none.
  size_t indexOf(uint32_t ip, uint32_t port) const;
  // One more node, silent and unstarted, with an ID drawn from the seed;
  // answers its index.
  size_t addNode();
  // Nodes that are started and not silent.
  size_t liveCount() const;
  bool isLive(size_t i) const { return nodes_[i]->started && !nodes_[i]->silent; }

  // Writes a contact file at path holding the nodes of indexes.
  void writeContactFile(const std::string& path, const std::vector<size_t>& indexes);
  // Node donor saves its contact file at path as a client does every hour
  // (its boot list merged with its routing tree).
  void saveContactFile(size_t donor, const std::string& path);

  // Settled routing trees: every node is offered every other node, in an
  // order of its own.
  void fillTrees();
  // Trees grown as a network grows them instead: each node and seeds others
  // picked at random learn of each other (as a boot and a greeting would
  // teach them), then for rounds every node looks up its own ID and a random
  // one (each lookup wanting 20), every answer's nodes entering the asker's tree.
  void growTrees(size_t seeds, int rounds);
  // The share (0 to 1) of datagrams lost on the way.
  void setLoss(double rate) { loss_ = rate; }
  // Called for every datagram handed over or dropped, before it arrives.
  void setObserver(std::function<void(const SimDatagram&)> observer) { observer_ = std::move(observer); }

  // Runs ms of virtual time in steps of stepMs: each step hands over the
  // datagrams queued before it, then runs every node's clocks. until (when
  // given) is checked after every step; answers whether it held (true
  // without one).
  bool run(int32_t ms, int32_t stepMs = 10, const std::function<bool()>& until = nullptr);

  // The indexes of the n nodes closest to target by XOR over all IDs,
  // closest first; skip (when given) leaves nodes out.
  std::vector<size_t> closest(const UniqueID& target, size_t n,
                              const std::function<bool(size_t)>& skip = nullptr) const;

 private:
  void step(int32_t stepMs);

  Node addressOf(size_t i) const;

  std::vector<std::unique_ptr<SimNode>> nodes_;
  std::map<uint64_t, size_t> byAddress_;
  Addresses addresses_;
  std::mt19937 random_;
  double loss_ = 0;
  int64_t nowMs_ = 0;
  std::function<void(const SimDatagram&)> observer_;
};

}  // namespace overlaytest
