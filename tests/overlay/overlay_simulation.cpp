/*
 * Runs a network of overlay nodes in one process on virtual time. Each step empties the nodes'
 * endpoint queues, decides which datagrams are lost, passes the others to the nodes at their
 * destination addresses and then ticks the nodes that are not silent. The nodes read one shared
 * millisecond counter, and IDs, shuffles, picks and losses come from one seeded generator, so the
 * order of calls affects later draws. Routing trees can be filled directly or grown through real
 * lookups, which advance the virtual time.
 */
#include "tests/overlay/overlay_simulation.h"

#include <algorithm>

#include "core/net/Packet.h"
#include "i4min/string/string.h"
#include "overlay/Datagram.h"
#include "tests/overlay/overlay_node_fixture.h"
#include "tests/overlay/overlay_test_support.h"

namespace overlaytest {

namespace {

constexpr uint32_t kSimIp = ipOf(127, 0, 0, 1);

// The port takes the low 16 bits and the ip the bits above them, so nodes sharing an ip still get
// distinct keys.
uint64_t addressKey(uint32_t ip, uint32_t port) { return (static_cast<uint64_t>(ip) << 16) | (port & 0xFFFF); }

bool takes(const uint8_t* types, size_t n, uint8_t type) { return std::find(types, types + n, type) != types + n; }

}  // namespace

SimNode::SimNode(const Node& self, const BootAnswerBudget::Clock& clock) {
  own = self;
  wire(0, clock);
  lookups.setParts(lookupParts());
  booter.attach(endpoint.get());
  booter.setContactList(contacts.get());
  booter.setRefresher(&refresher);
  booter.setOwnNode(&own);
  // The overlay clock counts milliseconds and is divided down to seconds here: 61500 becomes 61.
  // The lambda holds its own copy, as the constructor's reference may not outlive the call.
  publisher.setClock([clock] { return clock() / 1000; });
  publisher.setRequesterParts([this] { return requesterParts(); });
}

SimNode::~SimNode() {
  // The lookups' clients go before the parts they use.
  lookups.clear();
}

RequesterParts SimNode::requesterParts() { return NodeParts::requesterParts(&lookups); }

// The request server's types are tested first, then the reply server's, then the boot answer; a
// datagram of another type is ignored.
void SimNode::receive(uint8_t type, const std::vector<uint8_t>& payload, uint32_t ip, uint16_t port) {
  if (takes(FlockServer::kRequestTypes, std::size(FlockServer::kRequestTypes), type)) {
    deliverDatagram(server, endpoint.get(), type, payload, ip, port);
  } else if (takes(FlockReplyServer::kReplyTypes, std::size(FlockReplyServer::kReplyTypes), type)) {
    deliverDatagram(replies, endpoint.get(), type, payload, ip, port);
  } else if (type == INODE_BOOT_NODES) {
    deliverDatagram(booter, endpoint.get(), type, payload, ip, port);
  }
}

void SimNode::start(const std::string& contactPath) {
  silent = false;
  started = true;
  ContactRefresher::Hooks hooks;
  hooks.helloRound = [this] {
    (new HelloRequester(own.id, static_cast<int32_t>(ContactList::kBucketSize), requesterParts()))->start();
  };
  refresher.setHooks(std::move(hooks));
  booter.setContactPath(contactPath.c_str());
  booter.load();
  booter.start(nullptr);
}

void SimNode::tick(int32_t elapsedMs) {
  replies.doTask(elapsedMs);
  refresher.doTask(elapsedMs);
  publisher.doTask(elapsedMs);
  if (booter.booting()) booter.doTask(elapsedMs);
}

OverlaySimulation::OverlaySimulation(size_t count, uint32_t seed, Addresses addresses)
    : addresses_(addresses), random_(seed) {
  for (size_t i = 0; i < count; i++) addNode();
  // The first nodes can exchange datagrams at once, but they do not count as live until start()
  // sets started.
  for (auto& n : nodes_) n->silent = false;
}

Node OverlaySimulation::addressOf(size_t i) const {
  Node at;
  if (addresses_ == Addresses::kSharedIp) {
    at.ip = kSimIp;
    at.port = static_cast<uint32_t>(kFirstPort + i);
    return at;
  }
  constexpr size_t kOctet = 254;  // 1 to 254
  at.ip = ipOf(127, static_cast<uint8_t>(1 + i / (kOctet * kOctet)), static_cast<uint8_t>(1 + i / kOctet % kOctet),
               static_cast<uint8_t>(1 + i % kOctet));
  at.port = kFirstPort;
  return at;
}

size_t OverlaySimulation::addNode() {
  const size_t i = nodes_.size();
  Node self = addressOf(i);
  std::uniform_int_distribution<int> byte(0, 255);
  for (uint8_t& b : self.id.data) b = static_cast<uint8_t>(byte(random_));
  nodes_.push_back(std::make_unique<SimNode>(self, [this] { return nowMs_; }));
  nodes_.back()->silent = true;
  byAddress_[addressKey(self.ip, self.port)] = i;
  return i;
}

size_t OverlaySimulation::liveCount() const {
  size_t n = 0;
  for (size_t i = 0; i < nodes_.size(); i++) n += isLive(i);
  return n;
}

void OverlaySimulation::writeContactFile(const std::string& path, const std::vector<size_t>& indexes) {
  NodeList list;
  for (size_t i : indexes) list.addCopy(&nodes_[i]->own);
  Booter::writeContactFile(list, path.c_str());
}

void OverlaySimulation::saveContactFile(size_t donor, const std::string& path) {
  Booter& booter = nodes_[donor]->booter;
  booter.setContactPath(path.c_str());
  booter.saveContacts(nodes_[donor]->contacts.get());
  booter.setContactPath("");
}

OverlaySimulation::~OverlaySimulation() {
  // Clears the lookups of all nodes while every node still exists, before the first one is
  // destroyed.
  for (auto& n : nodes_) n->lookups.clear();
}

size_t OverlaySimulation::indexOf(uint32_t ip, uint32_t port) const {
  auto at = byAddress_.find(addressKey(ip, port));
  // size() stands for an unknown address; step() relies on it to drop such datagrams.
  return at == byAddress_.end() ? nodes_.size() : at->second;
}

void OverlaySimulation::fillTrees() {
  std::vector<size_t> order(nodes_.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  for (size_t i = 0; i < nodes_.size(); i++) {
    std::shuffle(order.begin(), order.end(), random_);
    for (size_t j : order) {
      if (j != i) nodes_[i]->contacts->addContact(&nodes_[j]->own);
    }
  }
}

SimLookupClient::SimLookupClient(const UniqueID& target, int32_t wanted) : target_(target), wanted_(wanted) {}

void SimLookupClient::addDest(Node* node) {
  // Only the first offer is copied; later ones just raise the count, duplicates included.
  if (taken_ == 0) first = *node;
  taken_++;
}

const char* SimLookupClient::getName(i4_str& out) {
  out = "SimLookupClient";
  return out.c_str();
}

void OverlaySimulation::growTrees(size_t seeds, int rounds) {
  // Needs at least one node, since size() - 1 would wrap around at zero.
  std::uniform_int_distribution<size_t> pick(0, nodes_.size() - 1);
  for (size_t i = 0; i < nodes_.size(); i++) {
    for (size_t s = 0; s < seeds; s++) {
      size_t j = pick(random_);
      // A self pick is skipped without a new draw, so a node may get fewer than seeds neighbours.
      if (j == i) continue;
      nodes_[i]->contacts->addContact(&nodes_[j]->own);
      nodes_[j]->contacts->addContact(&nodes_[i]->own);
    }
  }
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < rounds; round++) {
    std::vector<std::unique_ptr<SimLookupClient>> clients;
    for (size_t i = 0; i < nodes_.size(); i++) {
      UniqueID somewhere;
      for (uint8_t& b : somewhere.data) b = static_cast<uint8_t>(byte(random_));
      for (const UniqueID& target : {nodes_[i]->own.id, somewhere}) {
        clients.push_back(std::make_unique<SimLookupClient>(target, static_cast<int32_t>(ContactList::kBucketSize)));
        nodes_[i]->lookups.route(clients.back().get());
      }
    }
    // Waits at most 120000 ms of virtual time; the result is ignored, so a round ends then even
    // with lookups unfinished.
    run(120000, 10, [&] {
      return std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c->ended(); });
    });
    // Each node added two clients in a row, so client 5 belongs to node 2. They are removed before
    // the vector frees them, as the lookups were given raw pointers.
    for (size_t i = 0; i < clients.size(); i++) nodes_[i / 2]->lookups.remove(clients[i].get());
  }
}

// The time is rounded up to whole steps: 25 ms in steps of 10 runs three. stepMs must be positive
// or the loop would not end.
bool OverlaySimulation::run(int32_t ms, int32_t stepMs, const std::function<bool()>& until) {
  for (int32_t t = 0; t < ms; t += stepMs) {
    step(stepMs);
    if (until && until()) return true;
  }
  return !until;
}

void OverlaySimulation::step(int32_t stepMs) {
  // All queues are emptied before anything is delivered, so an answer queued during delivery waits
  // for the next step.
  std::vector<SimDatagram> inFlight;
  for (size_t i = 0; i < nodes_.size(); i++) {
    // Silent nodes are drained too, so what they queued is dropped now instead of going out when
    // they wake.
    while (UDPPacket* p = nodes_[i]->endpoint->takeQueued()) {
      SimDatagram d{nowMs_, i, indexOf(ipWordOf(p->destination()), p->destination()->get_port()), 0, {}, false};
      // Byte 1 is the type and the payload starts at byte 2, so 10 bytes carry 8 of payload. A
      // shorter packet keeps type 0 and an empty payload.
      if (p->length() > 1) {
        d.type = p->data()[1];
        d.payload.assign(p->data() + 2, p->data() + p->length());
      }
      delete p;
      inFlight.push_back(std::move(d));
    }
  }
  std::uniform_real_distribution<double> chance(0, 1);
  for (SimDatagram& d : inFlight) {
    // The bounds test must come before nodes_[d.to] is read. A random number is drawn only when
    // loss is set and nothing else has dropped the datagram.
    d.dropped = d.to >= nodes_.size() || nodes_[d.from]->silent || nodes_[d.to]->silent ||
                (loss_ > 0 && chance(random_) < loss_);
    if (observer_) observer_(d);
    if (d.dropped) continue;
    const Node& from = nodes_[d.from]->own;
    nodes_[d.to]->receive(d.type, d.payload, from.ip, static_cast<uint16_t>(from.port));
  }
  for (auto& n : nodes_) {
    if (!n->silent) n->tick(stepMs);
  }
  nowMs_ += stepMs;
}

std::vector<size_t> OverlaySimulation::closest(const UniqueID& target, size_t n,
                                               const std::function<bool(size_t)>& skip) const {
  std::vector<size_t> all;
  for (size_t i = 0; i < nodes_.size(); i++) {
    if (!skip || !skip(i)) all.push_back(i);
  }
  // Capping n keeps the sort's middle iterator in range; the result is shorter when too few nodes
  // remain after skip.
  n = std::min(n, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                    [&](size_t a, size_t b) { return isCloser(target, nodes_[a]->own.id, nodes_[b]->own.id); });
  all.resize(n);
  return all;
}

}  // namespace overlaytest
