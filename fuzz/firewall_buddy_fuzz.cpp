// The firewall test and the buddy list of one node fed a conversation of
// datagrams, peer events and time, straight into their handlers.
//
// Input: messages one after the other, each
//   u8 pick    -- 0xFF: no datagram, time runs (the next byte x 1,000 ms);
//                 0xFE: a peer event: the next byte picks newPeer,
//                 peerDeleted or connectFailed (% 3) and one of eight Peers
//                 ((byte >> 2) % 8: address 127.0.0.(1 + i % 3), port
//                 5000 + i % 4 or, for the Peers the test opened, the port
//                 the test named);
//                 otherwise the type, kTypes[pick % count]
//   u8 from    -- the sender: 127.0.0.(1 + from % 3), port 5000 + (from >> 2) % 4
//   u8 length  -- the payload's length (fewer when the input ends)
//   payload
// at most 64 messages. The node has six contacts at those addresses; its
// test is under way from the start.
//
// Checked: a datagram shorter than its type's layout has no effect at all
// (nothing sent, no connect, both lists and the status unchanged); the lists
// stay within their bounds; every Peer holds exactly the references of its
// holders (the buddy and the buddy entries); the status is 0, 1 or 2; what
// is sent has an overlay type and fits a receiver.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/net/ProtocolHolder.h"
#include "core/net/UDPAnnex.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/overlay_fuzz_support.h"
#include "i4min/net/address.h"
#include "overlay/BuddyList.h"
#include "overlay/ContactList.h"
#include "overlay/Datagram.h"
#include "overlay/FirewallTask.h"
#include "tests/overlay/fake_peer_side.h"

namespace {

using fuzz::Bytes;

constexpr size_t kMaxMessages = 64;
constexpr uint8_t kTypes[] = {INODE_FIREWALL_TEST, INODE_BUDDY,           INODE_CALLBACK,
                              INODE_FIREWALL_IP,   INODE_FIREWALL_OPEN,   INODE_FIREWALL_CLOSED,
                              INODE_BUDDY_ACK,     INODE_BUDDY_NACK};

using fuzz::ipWord;

UDPDynamicAnnex* endpoint = nullptr;

struct Node2 {
  Node own;
  ContactList contacts;
  overlaytest::FakePeerSide peers;
  FirewallTask firewall;
  BuddyList buddies;
  std::vector<Peer*> tokens;

  Node2() : contacts(ownId()) {
    own.id = ownId();
    own.ip = ipWord(9);
    own.port = 4000;
    FirewallTask::Hooks hooks;
    hooks.setOwnIp = [this](uint32_t ip) { own.ip = ip; };
    hooks.doorPort = [] { return uint16_t{4662}; };
    firewall.setHooks(std::move(hooks));
    firewall.setContactList(&contacts);
    firewall.setPeerSide(&peers);
    firewall.setOwnNode(&own);
    firewall.attach(endpoint);
    buddies.setPeerSide(&peers);
    buddies.attach(endpoint);
    for (uint8_t i = 0; i < 6; i++) {
      Node n;
      n.id.data[0] = static_cast<uint8_t>(0x10 * (i + 1));
      n.id.data[1] = 1;
      n.ip = ipWord(static_cast<uint8_t>(1 + i % 3));
      n.port = 5000 + i % 4;
      contacts.addContact(&n);
    }
    for (uint8_t i = 0; i < 8; i++) {
      UniqueID hash;
      hash.data[0] = static_cast<uint8_t>(0x10 * (1 + i % 6));
      hash.data[1] = 1;
      tokens.push_back(peers.makePeer(ipWord(static_cast<uint8_t>(1 + i % 3)), static_cast<uint16_t>(5000 + i % 4),
                                      hash, "p", false));
    }
    firewall.start();
  }
  static UniqueID ownId() {
    UniqueID id;
    id.data[0] = 0x80;
    return id;
  }
  void peerEvent(uint8_t what) {
    Peer* peer = tokens[(what >> 2) % tokens.size()];
    auto& p = peers.of(peer);
    // Opened connects name their own ports: a new Peer takes the last one.
    if (!peers.connects.empty() && what & 0x80) p.port = peers.connects.back().port;
    switch (what % 3) {
      case 0:
        if (p.connected) return;
        p.connected = true;
        firewall.newPeer(peer);
        buddies.newPeer(peer);
        break;
      case 1:
        if (!p.connected) return;
        p.connected = false;
        firewall.peerDeleted(peer);
        buddies.peerDeleted(peer);
        p.refs = 0;  // a deleted Peer's references go with it
        break;
      default:
        firewall.connectFailed(p.address, p.port);
        buddies.connectFailed(p.address, p.port);
        break;
    }
  }
  void checkReferences() {
    for (Peer* peer : tokens) {
      int holders = firewall.buddy() == peer ? 1 : 0;
      for (const auto& entry : buddies.buddies()) holders += entry->peer == peer ? 1 : 0;
      fuzz::check(peers.of(peer).refs == holders, "each holder holds one reference");
    }
    fuzz::check(buddies.tests().size() <= BuddyList::kMaxTests, "tests bounded");
    fuzz::check(buddies.count() <= BuddyList::kMaxBuddies, "buddies bounded");
    fuzz::check(firewall.status() <= FirewallTask::kUndecided, "a status");
  }
};

size_t drainChecked() {
  size_t n = 0;
  while (UDPPacket* p = endpoint->takeQueued()) {
    std::unique_ptr<UDPPacket> packet(p);
    n++;
    fuzz::checkOverlayDatagram(*packet);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  endpoint = fuzz::openOverlayEndpoint();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::fixedRandom();
  Node2 node;
  size_t at = 0, messages = 0;
  while (at + 2 <= size && messages++ < kMaxMessages) {
    uint8_t pick = data[at], from = data[at + 1];
    at += 2;
    if (pick == 0xFF || pick == 0xFE) {
      if (pick == 0xFE) node.peerEvent(from);
      for (int i = 0; pick == 0xFF && i < from; i++) {
        node.firewall.doTask(1000);
        node.buddies.doTask(1000);
      }
      drainChecked();
      node.checkReferences();
      continue;
    }
    if (at >= size) break;
    size_t length = data[at++];
    if (length > size - at) length = size - at;
    Bytes payload(data + at, data + at + length);
    at += length;
    uint8_t type = kTypes[pick % std::size(kTypes)];
    uint32_t ip = ipWord(static_cast<uint8_t>(1 + from % 3));
    uint16_t port = static_cast<uint16_t>(5000 + (from >> 2) % 4);

    const size_t connectsBefore = node.peers.connects.size();
    const size_t testsBefore = node.buddies.tests().size();
    const uint32_t buddiesBefore = node.buddies.count();
    const uint8_t statusBefore = node.firewall.status();
    const bool firewallType = type != INODE_FIREWALL_TEST && type != INODE_BUDDY && type != INODE_CALLBACK;
    UDPMessageHandler& handler = firewallType ? static_cast<UDPMessageHandler&>(node.firewall) : node.buddies;
    fuzz::deliver(handler, endpoint, type, ip, port, payload);

    size_t sent = drainChecked();
    if (length < minPayloadOf(type)) {
      fuzz::check(sent == 0, "a short datagram is not answered");
      fuzz::check(node.peers.connects.size() == connectsBefore, "a short datagram connects nowhere");
      fuzz::check(node.buddies.tests().size() == testsBefore && node.buddies.count() == buddiesBefore,
                  "a short datagram adds no entry");
      fuzz::check(node.firewall.status() == statusBefore, "a short datagram decides nothing");
    }
    node.checkReferences();
  }
  return 0;
}
