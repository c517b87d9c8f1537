// One overlay node's request side (request server, reply server, contact
// refresher, booter) fed a conversation of datagrams straight into its
// handlers, with time running between them.
//
// Input: messages one after the other, each
//   u8 pick    -- 0xFF: no datagram, time runs (the next byte x 1,000 ms);
//                 otherwise the type, kTypes[pick % count]
//   u8 from    -- the sender: 127.0.0.(1 + from % 3), port 5000 + (from >> 2) % 4
//   u8 length  -- the payload's length (fewer when the input ends)
//   payload
// at most 64 messages. The node starts with six contacts at 127.0.0.1 to 3
// and the four ports, and boots from those addresses.
//
// Checked: a datagram shorter than its type's layout has no effect at all
// (nothing sent, the tree and the pending replies unchanged); everything
// sent fits a received datagram and has a type of the overlay; every answer
// to a request goes back to its sender; the tree holds only nodes that may
// enter it; the reply server's entries stay bounded by what was sent.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/net/ProtocolHolder.h"
#include "core/net/UDPAnnex.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/overlay_fuzz_support.h"
#include "i4min/net/address.h"
#include "overlay/Booter.h"
#include "overlay/ContactList.h"
#include "overlay/ContactRefresher.h"
#include "overlay/Datagram.h"
#include "overlay/FlockReplyServer.h"
#include "overlay/FlockServer.h"
#include "overlay/ServiceDirectory.h"

namespace {

using fuzz::Bytes;

constexpr size_t kMaxMessages = 64;
constexpr uint8_t kTypes[] = {INODE_BOOT,          INODE_BOOT_NODES, INODE_HELLO,        INODE_HELLO_ACK,
                              INODE_EXPLORE,       INODE_EXPLORE_NODES, INODE_SEARCH,    INODE_SEARCH_RESULT,
                              INODE_SEARCH_END,    INODE_PUBLISH,    INODE_PUBLISH_ACK,  INODE_CALLBACK_ACK,
                              INODE_CALLBACK_NACK, INODE_STAMPED_PING, INODE_STAMPED_PONG, INODE_SUSPECT_NODE,
                              INODE_GETNUMBUDDIES};

using fuzz::ipOfAddress;
using fuzz::ipWord;

UDPDynamicAnnex* endpoint = nullptr;

// The node's parts, wired as the gateway wires them.
struct OverlayNode : fuzz::OverlayCore {
  ServiceDirectory directory;
  FlockServer server;
  Booter booter;

  OverlayNode() : OverlayCore(endpoint, 0, 1) {
    server.attach(endpoint);
    server.setContactList(&contacts);
    server.setRefresher(&refresher);
    server.setDirectory(&directory);
    server.setOwnNode(&own);
    booter.attach(endpoint);
    booter.setContactList(&contacts);
    booter.setRefresher(&refresher);
    booter.setOwnNode(&own);
    for (uint8_t i = 0; i < 6; i++) {
      std::unique_ptr<Node> n = seed(i, 1);
      contacts.addContact(n.get());
      booter.bootList().addCopy(n.get());
    }
  }
  UDPMessageHandler& handlerOf(uint8_t type) {
    switch (type) {
      case INODE_BOOT_NODES: return booter;
      case INODE_HELLO_ACK:
      case INODE_EXPLORE_NODES:
      case INODE_SEARCH_RESULT:
      case INODE_SEARCH_END:
      case INODE_PUBLISH_ACK:
      case INODE_CALLBACK_ACK:
      case INODE_CALLBACK_NACK: return replies;
      default: return server;
    }
  }
};

// What the node queued, checked and dropped; answers how many.
size_t drainChecked(uint32_t ip, uint16_t port, uint8_t askedType) {
  size_t n = 0;
  while (UDPPacket* p = endpoint->takeQueued()) {
    std::unique_ptr<UDPPacket> packet(p);
    n++;
    uint8_t type = fuzz::checkOverlayDatagram(*packet);
    fuzz::check(packet->destination() != nullptr, "sent datagrams have a destination");
    bool greeting = type == INODE_HELLO || type == INODE_BOOT;
    if (!greeting && askedType != 0) {
      fuzz::check(ipOfAddress(packet->destination()) == ip && packet->destination()->get_port() == port,
                  "answers go back to the asker");
    }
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
  OverlayNode node;
  size_t at = 0, messages = 0, sentTotal = 0;
  while (at + 2 <= size && messages++ < kMaxMessages) {
    uint8_t pick = data[at], from = data[at + 1];
    at += 2;
    if (pick == 0xFF) {
      for (int i = 0; i < from; i++) {
        node.replies.doTask(1000);
        node.refresher.doTask(1000);
        node.booter.doTask(1000);
      }
      sentTotal += drainChecked(0, 0, 0);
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

    uint32_t treeBefore = node.treeSize();
    uint32_t pendingBefore = node.replies.pendingCount();
    fuzz::deliver(node.handlerOf(type), endpoint, type, ip, port, payload);

    size_t sent = drainChecked(ip, port, type);
    sentTotal += sent;
    if (length < minPayloadOf(type)) {
      fuzz::check(sent == 0, "a short datagram is not answered");
      fuzz::check(node.treeSize() == treeBefore, "a short datagram adds no node");
      fuzz::check(node.replies.pendingCount() == pendingBefore, "a short datagram awaits nothing");
    }
    fuzz::check(node.replies.pendingCount() <= sentTotal, "every awaited reply was asked for");
  }
  return 0;
}
