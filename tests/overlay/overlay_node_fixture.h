// One overlay node's request side assembled for a test: a routing tree, the
// refresher, the reply server, the request server and the booter, wired as
// the gateway wires them, around a datagram endpoint on a free loopback port.
// Datagrams go in through the handlers directly (from any address the test
// names: nothing is sent to it), and what the node queues to send is taken
// off the endpoint's queue unsent. Time runs only when the test runs it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/net/Packet.h"
#include "core/net/UDPAnnex.h"
#include "i4min/file/file.h"
#include "i4min/net/address.h"
#include "overlay/Booter.h"
#include "overlay/ContactList.h"
#include "overlay/ContactRefresher.h"
#include "overlay/Explorer.h"
#include "overlay/FlockReplyServer.h"
#include "overlay/FlockServer.h"
#include "overlay/Requester.h"
#include "overlay/ServiceDirectory.h"
#include "tests/core/net/pool_fixture.h"
#include "tests/overlay/overlay_test_support.h"
#include "tests/support/test_support.h"

namespace overlaytest {

using Bytes = std::vector<uint8_t>;

// A datagram the node queued: where to and its bytes after the marker.
struct Sent {
  uint32_t ip;
  uint16_t port;
  Bytes bytes;  // type byte, then payload
  uint8_t type() const { return bytes.empty() ? 0 : bytes[0]; }
};

inline void putLE(Bytes& out, uint64_t value, int size) {
  for (int i = 0; i < size; i++) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes idBytes(const UniqueID& id) { return Bytes(id.data, id.data + 16); }

// An INODE_SEARCH_END payload: the search hash, next and total.
inline Bytes searchEndFor(const UniqueID& key, uint16_t next, uint16_t total) {
  Bytes b = idBytes(key);
  putLE(b, next, 2);
  putLE(b, total, 2);
  return b;
}

// The ip word of an address as the endpoint would see it.
inline uint32_t ipWordOf(i4_address* address) {
  uint8_t b[4] = {};
  i4_ram_file_class f(b, 4, 0);
  address->write_ip(&f);
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

// Hands type and payload, as from ip:port through annex, to handler, as the
// endpoint would: the reader over the payload with stale bytes beyond it.
inline void deliverDatagram(UDPMessageHandler& handler, UDPDynamicAnnex* annex, uint8_t type, const Bytes& payload,
                            uint32_t ip, uint16_t port) {
  Bytes buffer(payload);
  buffer.resize(payload.size() + 8, 0xEE);
  i4_ram_file_class file(buffer.data(), static_cast<uint32_t>(buffer.size()), 0);
  // The sender in network order: the ip word's bytes as they lie in memory.
  i4_tcpip_address sender(ip, port);
  UDPMessageInfo info;
  info.type = type;
  info.annex = annex;
  info.file = &file;
  info.sender = &sender;
  info.length = static_cast<uint32_t>(payload.size());
  handler.handleMessage(info);
}

// Records what a publish requester tells its callback.
class RecordingPublished : public PublishCallback {
 public:
  void published(Service* service, int32_t others, int32_t index) override {
    calls.push_back({service->serviceId, others, index});
  }
  struct Call {
    UniqueID key;
    int32_t others, index;
  };
  std::vector<Call> calls;
};

// The request side of one node: its parts, wired as the gateway wires them
// by wire(), around an endpoint whose queue nobody sends.
struct NodeParts {
  // Wires every part around an endpoint on port; clock feeds the budgets.
  void wire(uint16_t port, BootAnswerBudget::Clock clock) {
    endpoint = std::make_unique<UDPDynamicAnnex>(port, 0);
    contacts = std::make_unique<ContactList>(own.id);
    replies.attach(endpoint.get());
    replies.setRefresher(&refresher);
    refresher.setContactList(contacts.get());
    refresher.setReplyServer(&replies);
    refresher.setOwnNode(&own);
    server.attach(endpoint.get());
    server.setContactList(contacts.get());
    server.setRefresher(&refresher);
    server.setDirectory(&directory);
    server.setOwnNode(&own);
    server.setRequestBudget(RequestBudget(clock));
    server.setSearchWorkBudget(SearchWorkBudget(clock));
    server.setSearchTimeBudget(SearchTimeBudget([clock] { return clock() * 1000; }));
    server.setSearchAnswerBudget(SearchAnswerBudget(clock));
    server.setAddressBudget(AddressBudget(clock));
    server.setExploreAnswerBudget(ExploreAnswerBudget(clock));
    server.setExploreAnswerTotal(ExploreAnswerTotal(clock));
    server.setBootAnswerTotal(BootAnswerTotal(clock));
    server.setSuspectCheckTotal(SuspectCheckTotal(clock));
    server.setBootBudget(BootAnswerBudget(std::move(clock)));
  }
  // What this node's lookups use; blackList may be null.
  ExplorerParts lookupParts(NodeList* blackList = nullptr) {
    ExplorerParts parts;
    parts.contacts = contacts.get();
    parts.replies = &replies;
    parts.refresher = &refresher;
    parts.blackList = blackList;
    return parts;
  }
  // What a requester of this node uses, with its lookups.
  RequesterParts requesterParts(ExplorerList* lookups) {
    RequesterParts parts;
    parts.lookups = lookups;
    parts.replies = &replies;
    parts.own = &own;
    parts.contacts = contacts.get();
    return parts;
  }

  Node own;
  std::unique_ptr<UDPDynamicAnnex> endpoint;
  std::unique_ptr<ContactList> contacts;
  ServiceDirectory directory;
  FlockReplyServer replies;
  ContactRefresher refresher;
  FlockServer server;
};

class OverlayNodeTest : public nettest::PoolTest, protected NodeParts {
 protected:
  static constexpr uint32_t kOwnIp = ipOf(127, 0, 0, 1);

  void SetUp() override {
    PoolTest::SetUp();
    own.id = idOf({0x80});
    own.ip = kOwnIp;
    own.port = 4000;
    wire(testsupport::freeUdpPort(), [this] { return nowMs; });
    booter.attach(endpoint.get());
    booter.setContactList(contacts.get());
    booter.setRefresher(&refresher);
    booter.setOwnNode(&own);
  }
  void TearDown() override {
    while (UDPPacket* p = endpoint->takeQueued()) delete p;
    PoolTest::TearDown();
  }

  // Hands type and payload, as from ip:port, to handler.
  void deliver(UDPMessageHandler& handler, uint8_t type, const Bytes& payload, uint32_t ip, uint16_t port) {
    deliverDatagram(handler, endpoint.get(), type, payload, ip, port);
  }
  // Takes everything queued so far.
  std::vector<Sent> sent() {
    std::vector<Sent> out;
    while (UDPPacket* p = endpoint->takeQueued()) {
      Sent s{ipWordOf(p->destination()), p->destination()->get_port(), Bytes(p->data() + 1, p->data() + p->length())};
      out.push_back(s);
      delete p;
    }
    return out;
  }
  // Runs the reply server and the refresher for ms in passes of step.
  void run(int32_t ms, int32_t step = 10) {
    for (int32_t t = 0; t < ms; t += step) {
      replies.doTask(step);
      refresher.doTask(step);
      nowMs += step;
    }
  }
  // A contact in the tree at 127.0.0.1 and the port.
  Node addContact(uint8_t idByte, uint16_t port, int32_t failures = 0) {
    Node n = nodeOf(idOf({idByte, 1}), kOwnIp, port, failures);
    contacts->addContact(&n);
    return n;
  }
  Node* inTree(const Node& n) { return contacts->root().findById(n.id); }

  int64_t nowMs = 0;
  Booter booter;
};

}  // namespace overlaytest
