#include "overlay/BuddyList.h"

#include <algorithm>

#include "core/meta/UserMeta.h"
#include "core/net/Packet.h"
#include "core/report/UIGateway.h"
#include "overlay/Datagram.h"
#include "overlay/PeerSide.h"

BuddyList::BuddyList() = default;

void BuddyList::attach(UDPDynamicAnnex* endpoint) {
  endpoint_ = endpoint;
  if (endpoint == nullptr) return;
  for (uint8_t type : {INODE_CALLBACK, INODE_BUDDY, INODE_FIREWALL_TEST}) endpoint->setHandler(this, type);
}

void BuddyList::send(UDPPacket* packet) {
  if (endpoint_) endpoint_->queuePacket(packet);
  else delete packet;
}

void BuddyList::handleMessage(UDPMessageInfo& message) {
  if (!requests_.take(sourceIp(message), sourcePort(message), 1)) return;
  switch (message.type) {
    case INODE_CALLBACK: relayCallback(message); break;
    case INODE_BUDDY: acceptBuddy(message); break;
    case INODE_FIREWALL_TEST: testFirewall(message); break;
    default: break;
  }
}

bool BuddyList::hasTest(uint32_t ip, uint32_t tcpPort) const {
  return std::any_of(tests_.begin(), tests_.end(),
                     [&](const PendingFirewallTest& t) { return t.ip == ip && t.tcpPort == tcpPort; });
}

bool BuddyList::takeTest(uint32_t ip, uint32_t tcpPort, PendingFirewallTest& out) {
  auto it = std::find_if(tests_.begin(), tests_.end(),
                         [&](const PendingFirewallTest& t) { return t.ip == ip && t.tcpPort == tcpPort; });
  if (it == tests_.end()) return false;
  out = *it;
  tests_.erase(it);
  return true;
}

// The connect goes to whatever address the datagram shows, which anyone can
// forge: a test already under way for the address and port is not started
// again, each source ip has a budget of tests and all of them a total.
void BuddyList::testFirewall(UDPMessageInfo& message) {
  PortPayload request(INODE_FIREWALL_TEST);
  if (!request.read(message.file, message.length)) return;
  const uint32_t ip = sourceIp(message);
  const uint16_t udpPort = sourcePort(message);
  send(datagramTo(WordPayload(INODE_FIREWALL_IP, ip), ip, udpPort));
  if (hasTest(ip, request.port) || tests_.size() >= kMaxTests || !testBudget_.takeWithin(ip, testTotal_)) return;
  UserMeta target;
  target.id = ip;
  target.port = request.port;
  const int answer = peers_ ? peers_->connect(&target, nullptr) : PeerSide::kNoRoom;
  if (answer == PeerSide::kConnecting) {
    tests_.push_back({ip, udpPort, request.port, 0});
  } else if (answer == PeerSide::kBothLowID || answer == PeerSide::kUnreachable) {
    send(datagramTo(EmptyPayload(INODE_FIREWALL_CLOSED), ip, udpPort));
  }
  // Already connected or no room: no event will come, the tester's probe
  // times out.
}

void BuddyList::acceptBuddy(UDPMessageInfo& message) {
  NodePayload request(INODE_BUDDY);
  if (!request.read(message.file, message.length) || !acceptTotal_.take(sourceIp(message))) return;
  makeRoomForBuddy();
  auto entry = std::make_unique<BuddyEntry>();
  request.node.copyTo(entry->node);
  // A node that is connected already brings no new-peer event.
  if (Peer* connected = peers_ ? peers_->findPeerByHash(entry->node.id) : nullptr) attachPeer(*entry, connected);
  if (buddies_.size() < kMaxBuddies) buddies_.push_back(std::move(entry));
  send(datagramTo(PortPayload(INODE_BUDDY_ACK, doorPort()), sourceIp(message), sourcePort(message)));
}

// The oldest entry without a peer goes; connected buddies stay.
void BuddyList::makeRoomForBuddy() {
  if (buddies_.size() < kMaxBuddies) return;
  auto it = std::find_if(buddies_.begin(), buddies_.end(), [](const auto& e) { return e->peer == nullptr; });
  if (it != buddies_.end()) buddies_.erase(it);
}

void BuddyList::attachPeer(BuddyEntry& entry, Peer* peer) {
  entry.peer = peer;
  if (peers_) peers_->addRef(peer, "BuddyList::newPeer");
}

void BuddyList::relayCallback(UDPMessageInfo& message) {
  CallbackPayload request;
  if (!request.read(message.file, message.length)) return;
  const uint32_t ip = sourceIp(message);
  const uint16_t port = sourcePort(message);
  Peer* peer = peers_ ? peers_->findPeerByHash(request.id) : nullptr;
  // Past the source's budget the asker hears nothing and tries elsewhere.
  if (peer && !relayBudget_.takeWithin(ip, relayTotal_)) return;
  if (peer) {
    peers_->sendCallbackRequest(peer, ip, request.port);
    send(datagramTo(IdPayload(INODE_CALLBACK_ACK, request.id), ip, port));
  } else {
    send(datagramTo(IdPayload(INODE_CALLBACK_NACK, request.id), ip, port));
  }
}

bool BuddyList::doTask(int32_t elapsedMs) {
  const uint32_t elapsed = elapsedMs > 0 ? static_cast<uint32_t>(elapsedMs) : 0;
  for (auto& entry : buddies_) {
    if (entry->peer && peers_) peers_->setIdleTime(entry->peer, 1);
    else entry->ageMs += elapsed;
  }
  std::erase_if(buddies_, [](const auto& e) { return e->peer == nullptr && e->ageMs > kPeerlessLifeMs; });
  for (PendingFirewallTest& test : tests_) test.ageMs += elapsed;
  std::erase_if(tests_, [](const PendingFirewallTest& t) { return t.ageMs > kTestLifeMs; });
  return false;
}

void BuddyList::newPeer(Peer* peer) {
  if (peers_ == nullptr || peer == nullptr) return;
  PendingFirewallTest test;
  if (takeTest(peers_->addressOf(peer), peers_->portOf(peer), test)) {
    peers_->sendBuddyNotice(peer);
    send(datagramTo(EmptyPayload(INODE_FIREWALL_OPEN), test.ip, static_cast<uint16_t>(test.udpPort)));
    return;
  }
  const UniqueID hash = peers_->userHashOf(peer);
  for (auto& entry : buddies_) {
    if (entry->peer == nullptr && entry->node.id == hash) {
      attachPeer(*entry, peer);
      return;
    }
  }
}

// The node may be connected twice for a moment (a connection it gave up
// closing while its next one is listed): the entry then moves to the other
// connection. Without one it waits peerless, so that the node connecting
// again finds it; it ages out like any entry that never connected.
void BuddyList::peerDeleted(Peer* peer) {
  for (auto& entry : buddies_) {
    if (entry->peer != peer) continue;
    entry->peer = nullptr;
    entry->ageMs = 0;
    Peer* other = peers_ ? peers_->findPeerByHash(entry->node.id) : nullptr;
    if (other && other != peer) attachPeer(*entry, other);
  }
}

void BuddyList::connectFailed(uint32_t ip, uint16_t port) {
  PendingFirewallTest test;
  if (!takeTest(ip, port, test)) return;
  send(datagramTo(EmptyPayload(INODE_FIREWALL_CLOSED), test.ip, static_cast<uint16_t>(test.udpPort)));
}

void BuddyList::print() {
  mainUI->report("Buddies:");
  int number = 0;
  for (auto& entry : buddies_) {
    if (entry->peer && peers_) mainUI->report("%d) %s", number, peers_->userNameOf(entry->peer));
    else mainUI->report("%d) (null)", number);
    number++;
  }
}
