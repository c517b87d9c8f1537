// What the overlay fuzz targets share: one overlay endpoint in a private
// network namespace, whose queued datagrams the target takes and checks
// instead of sending them.
#pragma once

#include <cstdint>
#include <memory>

#include "core/net/Packet.h"
#include "core/net/ProtocolHolder.h"
#include "core/net/UDPAnnex.h"
#include "fuzz/fuzz_support.h"
#include "i4min/net/address.h"
#include "overlay/ContactList.h"
#include "overlay/ContactRefresher.h"
#include "overlay/Datagram.h"
#include "overlay/FlockReplyServer.h"

namespace fuzz {

// The quiet reporter, a network of the process's own and an endpoint on a
// port of it; once, from LLVMFuzzerInitialize. The endpoint is never freed.
inline UDPDynamicAnnex* openOverlayEndpoint() {
  quiet();
  enterPrivateNetwork();
  protocolHolder.install(nullptr);
  return new UDPDynamicAnnex(0, 1000);
}

// A datagram the overlay queued fits a receiver and has an overlay type;
// answers that type.
inline uint8_t checkOverlayDatagram(UDPPacket& packet) {
  check(packet.length() >= 2 && packet.length() <= UDPAnnex::kReceiveSize, "sent datagrams fit a receiver");
  const uint8_t type = packet.data()[1];
  check(type >= INODE_BOOT && type <= INODE_NUMBUDDIES, "sent datagrams have an overlay type");
  return type;
}

// 127.0.0.d as the overlay keeps addresses.
constexpr uint32_t ipWord(uint8_t d) { return 127u | (static_cast<uint32_t>(d) << 24); }

inline uint32_t ipOfAddress(i4_address* a) {
  UDPMessageInfo m;
  m.sender = a;
  return sourceIp(m);
}

// Hands payload to handler as a datagram of type from ip:port, with stale
// bytes after it as in the receive buffer.
inline void deliver(UDPMessageHandler& handler, UDPDynamicAnnex* endpoint, uint8_t type, uint32_t ip,
                    uint16_t port, Bytes payload) {
  const size_t length = payload.size();
  payload.resize(length + 8, 0xEE);
  Input file(payload.data(), payload.size());
  i4_tcpip_address sender(ip, port);
  UDPMessageInfo info;
  info.type = type;
  info.annex = endpoint;
  info.file = &file;
  info.sender = &sender;
  info.length = static_cast<uint32_t>(length);
  handler.handleMessage(info);
}

// The own node at 127.0.0.1:4000 with its routing tree, reply server and
// contact refresher, wired as the gateway wires them; the tree starts with
// `seeds` nodes at 127.0.0.1 to 3, ports 5000 to 5003 (node i at
// 127.0.0.(1 + i % 3), port 5000 + (i / spread) % 4).
struct OverlayCore {
  Node own;
  ContactList contacts;
  FlockReplyServer replies;
  ContactRefresher refresher;

  OverlayCore(UDPDynamicAnnex* endpoint, uint8_t seeds, uint8_t spread) : contacts(ownId()) {
    own.id = ownId();
    own.ip = ipWord(1);
    own.port = 4000;
    replies.attach(endpoint);
    replies.setRefresher(&refresher);
    refresher.setContactList(&contacts);
    refresher.setReplyServer(&replies);
    refresher.setOwnNode(&own);
    for (uint8_t i = 0; i < seeds; i++) contacts.addContact(seed(i, spread).get());
  }
  static UniqueID ownId() {
    UniqueID id;
    id.data[0] = 0x80;
    return id;
  }
  static std::unique_ptr<Node> seed(uint8_t i, uint8_t spread) {
    auto n = std::make_unique<Node>();
    n->id.data[0] = static_cast<uint8_t>(0x10 * (i + 1) + (spread > 1 ? i : 0));
    n->id.data[1] = 1;
    n->ip = ipWord(static_cast<uint8_t>(1 + i % 3));
    n->port = 5000 + i / spread % 4;
    return n;
  }
  // The tree's size; only qualifying nodes are in it.
  uint32_t treeSize() {
    LL all;
    contacts.collectAll(&all);
    for (uint32_t i = 0; i < all.count(); i++) {
      auto* n = static_cast<Node*>(all.get(i));
      check(n->ip > 0xFFFFFF && !n->id.isZero(), "only qualifying nodes in the tree");
    }
    return all.count();
  }
};

}  // namespace fuzz
