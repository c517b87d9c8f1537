// The replies to this node's own overlay requests: lookups (Explorer, fed
// INODE_EXPLORE_NODES), hello, publish and search requesters (by lookup or
// at one node) and call-back requests, all started by the input and then
// fed hostile replies through the reply server, with time running between
// them. The node's parts are wired as the gateway wires them: one reply
// server, the lookup list, the routing tree, the contact refresher and the
// black list.
//
// Input: commands one after the other, each an opcode byte and an argument
// byte b; at most 96 commands.
//   op % 8 == 0  hello requester: target b & 3, wanting 1 + (b >> 2) % 4 nodes
//            1  publish requester of an entry under target b & 3, as above
//            2  search requester of target b & 3 through its lookup, as above
//            3  search requester of target b & 3 at the one node at address b
//            4  call-back request: a user of hash target b & 3 whose buddy is
//               at address b, or with b >= 0xC0 no buddy (a buddy search)
//            5  time runs: (b % 64) passes of 1,000 ms
//            6, 7  a reply: type kReplyTypes[b % 7], then a sender byte (an
//               address), a length byte and the payload. A payload starting
//               with 0xFF has its first 16 bytes replaced by target
//               payload[1] & 3, so that answers for the requests are found.
// An address byte x names 127.0.0.(1 + x % 3), port 5000 + (x >> 2) % 4, the
// addresses of the tree's first nodes; with its top bit set (and something
// sent) it names instead the (x & 0x3F)-th address this node sent to.
//
// Checks: everything sent fits a receiver and has an overlay type; an answer
// is taken only from the address it was asked of: a lookup's reply only from
// an address sent INODE_EXPLORE, results, ends and acknowledgements only from
// one sent the matching request, a call-back answer only from one sent
// INODE_CALLBACK, and a datagram from an address never sent anything changes
// nothing (awaited replies, tree, black list, call-backs awaited); the tree
// holds only qualifying nodes and stays within its buckets; the black list
// holds only addresses asked to search; every awaited reply was asked for;
// once time has run out every requester has ended (nothing leaks).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include "core/meta/UserMeta.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/overlay_fuzz_support.h"
#include "i4min/net/address.h"
#include "overlay/CallAsker.h"
#include "overlay/ContactList.h"
#include "overlay/ContactRefresher.h"
#include "overlay/Datagram.h"
#include "overlay/Explorer.h"
#include "overlay/FlockReplyServer.h"
#include "overlay/FlockUI.h"
#include "overlay/NodeList.h"
#include "overlay/Requester.h"
#include "overlay/Service.h"

namespace {

using fuzz::Bytes;

constexpr size_t kMaxCommands = 96;
constexpr uint8_t kReplyTypes[] = {INODE_HELLO_ACK,   INODE_EXPLORE_NODES, INODE_SEARCH_RESULT, INODE_SEARCH_END,
                                   INODE_PUBLISH_ACK, INODE_CALLBACK_ACK,  INODE_CALLBACK_NACK};

using fuzz::ipOfAddress;
using fuzz::ipWord;

UniqueID targetOf(uint8_t i) {
  UniqueID id;
  id.data[0] = static_cast<uint8_t>(0x18 + 0x20 * (i & 3));
  id.data[15] = static_cast<uint8_t>(i & 3);
  return id;
}

UDPDynamicAnnex* endpoint = nullptr;

// Where this node sent what: (ip, port, request type).
using Sent = std::tuple<uint32_t, uint16_t, uint8_t>;

struct Conversation {
  std::set<Sent> sent;
  std::vector<std::pair<uint32_t, uint16_t>> addresses;  // in order of first use
  size_t sentTotal = 0;
  // The sender of the datagram being handled, if one is (an answer may name
  // any address, 0.0.0.0:0 included, and be asked there).
  bool handling = false;
  uint32_t ip = 0;
  uint16_t port = 0;

  bool asked(uint32_t a, uint16_t p, uint8_t type) const { return sent.count({a, p, type}) != 0; }
  bool askedAnything(uint32_t a, uint16_t p) const {
    return std::find(addresses.begin(), addresses.end(), std::make_pair(a, p)) != addresses.end();
  }
  // A callback of an answer: only while a datagram from a node asked with
  // the request is handled.
  void answerFrom(uint8_t request, const char* what) const {
    fuzz::check(handling && asked(ip, port, request), what);
  }
};

Conversation* talk = nullptr;

// The front end: lookups' replies must come from the asked.
class WatchingUI : public FlockUI {
 public:
  void explorerReply(Explorer*, uint32_t ip, uint16_t port) override {
    fuzz::check(talk != nullptr && talk->handling && ip == talk->ip && port == talk->port,
                "a lookup's reply is the datagram's");
    talk->answerFrom(INODE_EXPLORE, "a lookup takes replies only from an address asked to explore");
  }
};

class Results : public ResultCallback, public PublishCallback {
 public:
  void onResult(Service*) override { talk->answerFrom(INODE_SEARCH, "results only from an address asked to search"); }
  void onFinished(ServiceSearch*, Node*, uint32_t, uint32_t) override {
    talk->answerFrom(INODE_SEARCH, "a search's end only from an address asked to search");
  }
  void published(Service*, int32_t, int32_t) override {
    talk->answerFrom(INODE_PUBLISH, "acknowledgements only from an address asked to publish");
  }
};

// One node's requesting side, wired as the gateway wires it.
struct OverlayNode : fuzz::OverlayCore {
  ExplorerList lookups;
  NodeList blackList;
  CallAsker callAsker;
  Results results;

  OverlayNode() : OverlayCore(endpoint, 12, 3) {
    ExplorerParts parts;
    parts.contacts = &contacts;
    parts.replies = &replies;
    parts.refresher = &refresher;
    parts.blackList = &blackList;
    lookups.setParts(parts);
    callAsker.setReplyServer(&replies);
    callAsker.setDoorPort([] { return uint16_t{4662}; });
    callAsker.setSearch([this](ServiceSearch* search, ResultCallback* callback) {
      (new SearchRequester(search, callback, 2, requesterParts()))->start();
    });
  }
  ~OverlayNode() {
    lookups.clear();
    blackList.deleteAll();
  }
  RequesterParts requesterParts() {
    RequesterParts parts;
    parts.lookups = &lookups;
    parts.replies = &replies;
    parts.own = &own;
    parts.blackList = &blackList;
    parts.contacts = &contacts;
    return parts;
  }
  void runTime(int passes, int32_t ms = 1000) {
    for (int i = 0; i < passes; i++) {
      replies.doTask(ms);
      refresher.doTask(ms);
    }
  }
};

// What the node queued, checked, noted and dropped.
void drain(Conversation& c) {
  while (UDPPacket* p = endpoint->takeQueued()) {
    std::unique_ptr<UDPPacket> packet(p);
    uint8_t type = fuzz::checkOverlayDatagram(*packet);
    fuzz::check(packet->destination() != nullptr, "sent datagrams have a destination");
    uint32_t ip = ipOfAddress(packet->destination());
    uint16_t port = static_cast<uint16_t>(packet->destination()->get_port());
    if (!c.askedAnything(ip, port)) c.addresses.emplace_back(ip, port);
    c.sent.insert({ip, port, type});
    c.sentTotal++;
  }
}

std::pair<uint32_t, uint16_t> addressOf(const Conversation& c, uint8_t x) {
  if ((x & 0x80) != 0 && !c.addresses.empty()) return c.addresses[(x & 0x3F) % c.addresses.size()];
  return {ipWord(static_cast<uint8_t>(1 + x % 3)), static_cast<uint16_t>(5000 + (x >> 2) % 4)};
}

// The black list holds only nodes asked to search.
void checkBlackList(OverlayNode& node, const Conversation& c) {
  LLNode* cursor = nullptr;
  while (auto* n = static_cast<Node*>(node.blackList.next(cursor)))
    fuzz::check(c.asked(n->ip, static_cast<uint16_t>(n->port), INODE_SEARCH),
                "only nodes asked to search are black-listed");
}

void start(OverlayNode& node, Conversation& c, uint8_t op, uint8_t b) {
  UniqueID target = targetOf(b);
  int32_t wanted = 1 + (b >> 2) % 4;
  switch (op % 8) {
    case 0:
      (new HelloRequester(target, wanted, node.requesterParts()))->start();
      break;
    case 1: {
      Service entry;
      entry.serviceId = target;
      entry.descId.data[0] = b;
      (new PublishRequester(entry, wanted, &node.results, node.requesterParts()))->start();
      break;
    }
    case 2: {
      auto* search = new ServiceSearch(target);
      // Held by the requester alone, which drops it at its end.
      (new SearchRequester(search, &node.results, wanted, node.requesterParts()))->start();
      break;
    }
    case 3: {
      auto [ip, port] = addressOf(c, b);
      Node at;
      at.id.data[0] = b;
      at.id.data[1] = 2;
      at.ip = ip;
      at.port = port;
      auto* search = new ServiceSearch(target);
      (new SearchRequester(at, search, &node.results, node.requesterParts()))->start();
      break;
    }
    case 4: {
      UserMeta user;
      user.hash = target;
      if (b < 0xC0) {
        auto [ip, port] = addressOf(c, b);
        user.buddyIP = ip;
        user.buddyPort = port;
      }
      node.callAsker.askSource(&user);
      break;
    }
    case 5:
      node.runTime(b % 64);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  endpoint = fuzz::openOverlayEndpoint();
  static WatchingUI ui;
  flockUI = &ui;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::fixedRandom();
  Conversation c;
  talk = &c;
  {
    OverlayNode node;
    size_t at = 0, commands = 0;
    while (at + 2 <= size && commands++ < kMaxCommands) {
      uint8_t op = data[at], b = data[at + 1];
      at += 2;
      if (op % 8 < 6) {
        start(node, c, op, b);
        drain(c);
      } else {
        if (at + 2 > size) break;
        uint8_t type = kReplyTypes[b % std::size(kReplyTypes)];
        auto [ip, port] = addressOf(c, data[at]);
        size_t length = std::min<size_t>(data[at + 1], size - at - 2);
        at += 2;
        Bytes payload(data + at, data + at + length);
        at += length;
        if (payload.size() >= 17 && payload[0] == 0xFF) {
          UniqueID id = targetOf(payload[1]);
          std::copy(id.data, id.data + 16, payload.begin());
        }
        uint32_t pendingBefore = node.replies.pendingCount(), treeBefore = node.treeSize();
        uint32_t blackBefore = node.blackList.count();
        size_t callsBefore = node.callAsker.asking();
        bool stranger = !c.askedAnything(ip, port);
        c.handling = true;
        c.ip = ip;
        c.port = port;
        fuzz::deliver(node.replies, endpoint, type, ip, port, payload);
        c.handling = false;
        if (stranger) {
          fuzz::check(node.replies.pendingCount() == pendingBefore && node.treeSize() == treeBefore &&
                          node.blackList.count() == blackBefore && node.callAsker.asking() == callsBefore,
                      "a datagram from an address never asked changes nothing");
        }
        if (node.callAsker.asking() < callsBefore)
          fuzz::check(c.asked(ip, port, INODE_CALLBACK),
                      "a call-back answer only from an address asked");
        drain(c);
      }
      fuzz::check(node.treeSize() <= ContactList::kBucketSize * 129, "the tree stays within its buckets");
      checkBlackList(node, c);
      fuzz::check(node.replies.pendingCount() <= c.sentTotal, "every awaited reply was asked for");
    }
    // Time runs out for every request: each requester ends on its own.
    for (int round = 0; round < 64 && node.replies.pendingCount() > 0; round++) {
      node.runTime(1, FlockReplyServer::kLifetimeMs + 1000);
      drain(c);
    }
    fuzz::check(node.replies.pendingCount() == 0, "every awaited reply ends");
  }
  talk = nullptr;
  return 0;
}
