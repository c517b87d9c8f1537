// Many overlay nodes in one process: each a real set of the overlay's parts
// (own node, routing tree, request and reply servers, refresher, lookups)
// around its own endpoint, whose queued datagrams the simulation takes off
// unsent and hands to the node of the destination ip and port one step
// later, or drops (lost at the given rate, or to or from a silent node).
// Time is virtual: run() moves every node's clocks in steps.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "core/net/UDPAnnex.h"
#include "core/util/UniqueID.h"
#include "overlay/ContactList.h"
#include "overlay/ContactRefresher.h"
#include "overlay/Explorer.h"
#include "overlay/FlockReplyServer.h"
#include "overlay/FlockServer.h"
#include "overlay/ServiceDirectory.h"
#include "tests/overlay/overlay_node_fixture.h"

namespace overlaytest {

// One simulated node: the wired parts and its lookups.
struct SimNode : NodeParts {
  SimNode(const Node& self, const BootAnswerBudget::Clock& clock);
  ~SimNode();

  // Hands a datagram (type, payload) from ip:port to the part that takes its type.
  void receive(uint8_t type, const std::vector<uint8_t>& payload, uint32_t ip, uint16_t port);

  bool silent = false;  // neither receives nor sends
  ExplorerList lookups;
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

  // count nodes with IDs drawn from seed, all at 127.0.0.1 on ports
  // kFirstPort, kFirstPort + 1, ... (nothing is ever sent to them). The
  // routing trees start empty. Needs the installed protocol (PoolTest).
  OverlaySimulation(size_t count, uint32_t seed);
  ~OverlaySimulation();
  OverlaySimulation(const OverlaySimulation&) = delete;
  OverlaySimulation& operator=(const OverlaySimulation&) = delete;

  size_t size() const { return nodes_.size(); }
  SimNode& node(size_t i) { return *nodes_[i]; }
  int64_t nowMs() const { return nowMs_; }
  // The node at ip:port, or size() for none.
  size_t indexOf(uint32_t ip, uint32_t port) const;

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

  std::vector<std::unique_ptr<SimNode>> nodes_;
  std::map<uint64_t, size_t> byAddress_;
  std::mt19937 random_;
  double loss_ = 0;
  int64_t nowMs_ = 0;
  std::function<void(const SimDatagram&)> observer_;
};

}  // namespace overlaytest
