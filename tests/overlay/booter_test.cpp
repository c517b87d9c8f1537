// Bootstrapping: three boot-list nodes at once and three more every 6,000 ms
// (strictly more), success once the estimate exceeds 4, failure at the step
// that finds no node left; only answers from asked addresses count; the boot
// list loaded from and saved to the contact file.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "overlay/Datagram.h"
#include "tests/overlay/overlay_node_fixture.h"

namespace overlaytest {
namespace {

// An INODE_BOOT_NODES payload laid out by hand; claimed: the count written.
Bytes bootNodes(const std::vector<Node>& nodes, int claimed = -1) {
  Bytes out;
  putLE(out, claimed < 0 ? nodes.size() : static_cast<size_t>(claimed), 2);
  for (const Node& n : nodes) {
    Bytes r = recordBytes(n);
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

// n fresh nodes that qualify for the tree.
std::vector<Node> freshNodes(int n, uint8_t first = 0x20) {
  std::vector<Node> out;
  for (int i = 0; i < n; i++) out.push_back(nodeOf(idOf({static_cast<uint8_t>(first + i), 7}), ipOf(127, 0, 1, 1), 7000 + i));
  return out;
}

class BooterTest : public OverlayNodeTest {
 protected:
  void SetUp() override {
    OverlayNodeTest::SetUp();
    booter.setContactPath(dir.file("contact.dat").c_str());
    booter.setFinishedListener([this](bool ok) { results.push_back({ok, now}); });
  }
  // Boot-list nodes at 127.0.0.1 and ports 5000, 5001, ...
  void listNodes(int n) {
    for (int i = 0; i < n; i++) booter.bootList().addCopy(at(nodeOf(idOf({static_cast<uint8_t>(0x10 + i), 1}), kOwnIp, 5000 + i)));
  }
  // The ports of the boot requests queued since the last call.
  std::vector<uint16_t> bootsSent() {
    std::vector<uint16_t> ports;
    for (const Sent& s : sent()) {
      EXPECT_EQ(s.type(), INODE_BOOT);
      EXPECT_EQ(Bytes(s.bytes.begin() + 1, s.bytes.end()), recordBytes(own));
      ports.push_back(s.port);
    }
    return ports;
  }
  void pass(int32_t ms) {
    for (int32_t t = 0; t < ms; t += 10) {
      now += 10;
      booter.doTask(10);
    }
  }
  void answer(uint16_t fromPort, const Bytes& payload, uint32_t ip = kOwnIp) {
    deliver(booter, INODE_BOOT_NODES, payload, ip, fromPort);
  }

  struct Result {
    bool ok;
    int64_t at;
    bool operator==(const Result&) const = default;
  };
  testsupport::ScratchDir dir;
  std::vector<Result> results;
  int64_t now = 0;
};

TEST_F(BooterTest, AsksThreeAtOnceAndThreeMoreEverySixSecondsThenFails) {
  listNodes(7);
  booter.begin();
  EXPECT_EQ(bootsSent(), (std::vector<uint16_t>{5000, 5001, 5002}));
  pass(6000);
  EXPECT_TRUE(bootsSent().empty());  // 6,000 ms is not yet more than 6,000
  pass(10);
  EXPECT_EQ(bootsSent(), (std::vector<uint16_t>{5003, 5004, 5005}));
  pass(6010);
  EXPECT_EQ(bootsSent(), (std::vector<uint16_t>{5006}));
  EXPECT_TRUE(booter.booting());
  pass(6010);
  EXPECT_TRUE(bootsSent().empty());
  EXPECT_EQ(results, (std::vector<Result>{{false, 18030}}));
  EXPECT_FALSE(booter.booting());
  // Every request raised its node's count once.
  for (uint32_t i = 0; i < 7; i++) EXPECT_EQ(static_cast<Node*>(booter.bootList().get(i))->failures, 1);
}

TEST_F(BooterTest, EndsOnSuccessOnceAnAnswerBringsTheEstimateAboveFour) {
  struct Case {
    int nodes;
    bool succeeds;
  } cases[] = {{4, false}, {5, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nodes);
    contacts = std::make_unique<ContactList>(own.id);
    refresher.setContactList(contacts.get());
    booter.setContactList(contacts.get());
    results.clear();
    booter.bootList().deleteAll();
    listNodes(3);
    booter.begin();
    sent();
    answer(5001, bootNodes(freshNodes(c.nodes)));
    EXPECT_EQ(contacts->estimateSize(), static_cast<uint32_t>(c.nodes));
    EXPECT_EQ(booter.booting(), !c.succeeds);
    EXPECT_EQ(results.size(), c.succeeds ? 1u : 0u);
    EXPECT_EQ(static_cast<Node*>(booter.bootList().get(1))->failures, 0);
    EXPECT_EQ(static_cast<Node*>(booter.bootList().get(0))->failures, 1);
  }
  // A late answer after the boot ended reports success again.
  answer(5002, bootNodes(freshNodes(1, 0x60)));
  EXPECT_EQ(results.size(), 2u);
}

TEST_F(BooterTest, OnlyWholeAnswersFromAskedAddressesCount) {
  listNodes(3);
  booter.begin();
  sent();
  struct Case {
    const char* what;
    uint32_t ip;
    uint16_t port;
    Bytes payload;
  } cases[] = {
      {"an address not asked", ipOf(127, 0, 0, 2), 5000, bootNodes(freshNodes(6))},
      {"an asked ip from another port", kOwnIp, 5999, bootNodes(freshNodes(6))},
      {"a count beyond the records", kOwnIp, 5000, bootNodes(freshNodes(6), 7)},
      {"a cut count", kOwnIp, 5000, Bytes{6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    answer(c.port, c.payload, c.ip);
    EXPECT_EQ(contacts->estimateSize(), 0u);
    EXPECT_EQ(static_cast<Node*>(booter.bootList().get(0))->failures, 1);
    EXPECT_TRUE(booter.booting());
  }
  // An empty answer is an answer: the count is reset, nothing is added.
  answer(5000, bootNodes({}));
  EXPECT_EQ(static_cast<Node*>(booter.bootList().get(0))->failures, 0);
  EXPECT_TRUE(booter.booting());
}

TEST_F(BooterTest, BootFromAnAddressAsksItFirstAndTheListFollows) {
  listNodes(4);
  booter.begin();
  pass(6010);
  sent();
  booter.bootFrom(kOwnIp, 5001);  // known: moved to the head, nothing added
  EXPECT_EQ(booter.bootList().count(), 4u);
  EXPECT_EQ(bootsSent(), (std::vector<uint16_t>{5001, 5000, 5002}));
  booter.bootFrom(kOwnIp, 6000);
  EXPECT_EQ(booter.bootList().count(), 5u);
  EXPECT_EQ(bootsSent(), (std::vector<uint16_t>{6000, 5001, 5000}));
  pass(6010);
  EXPECT_EQ(bootsSent(), (std::vector<uint16_t>{5002, 5003}));
}

// Behind a long list of nodes that no longer answer, the named node is asked
// at once and its answer ends the boot with success.
TEST_F(BooterTest, BootFromANamedNodeBeforeThirtySilentOnes) {
  listNodes(30);
  booter.begin();
  sent();
  pass(100);
  booter.bootFrom(kOwnIp, 6000);
  std::vector<uint16_t> first = bootsSent();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0], 6000);
  answer(6000, bootNodes(freshNodes(8)));
  EXPECT_FALSE(booter.booting());
  ASSERT_FALSE(results.empty());
  EXPECT_TRUE(results.back().ok);
}

TEST_F(BooterTest, WithoutAnEndpointEachRequestSaysTheUdpPortIsNotOpen) {
  booter.attach(nullptr);
  listNodes(2);
  booter.begin();
  std::string text = out.text();
  size_t first = text.find("ERROR: UDP port not open.\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(text.find("ERROR: UDP port not open.\n", first + 1), std::string::npos);
  pass(6010);
  EXPECT_EQ(results, (std::vector<Result>{{false, 6010}}));
}

TEST_F(BooterTest, StartLoadsTheContactFileAndAMissingOneBootsNothing) {
  booter.load();
  booter.start(nullptr);
  EXPECT_EQ(out.text().find("contact"), std::string::npos);
  EXPECT_EQ(results, (std::vector<Result>{{false, 0}}));

  // A file from an earlier run, fewest failures first at the next start.
  NodeList saved;
  saved.addCopy(at(nodeOf(idOf({1, 1}), kOwnIp, 5000, 3)));
  saved.addCopy(at(nodeOf(idOf({2, 1}), kOwnIp, 5001, 0)));
  ASSERT_TRUE(saved.save(dir.file("contact.dat").c_str(), 500));
  Booter next;
  next.attach(endpoint.get());
  next.setOwnNode(&own);
  next.setContactPath(dir.file("contact.dat").c_str());
  next.load();
  next.start(nullptr);
  EXPECT_EQ(static_cast<Node*>(next.bootList().get(0))->port, 5001u);
  EXPECT_EQ(bootsSent(), (std::vector<uint16_t>{5001, 5000}));

  // A damaged file keeps what it held before the damage and says so.
  std::ofstream(dir.file("bad.dat"), std::ios::binary) << std::string("\x05\x00\x00\x00", 4) << std::string(30, 'x');
  Booter damaged;
  damaged.setContactPath(dir.file("bad.dat").c_str());
  damaged.load();
  damaged.start(nullptr);
  EXPECT_NE(out.text().find("Error loading contact list\n"), std::string::npos);
  EXPECT_EQ(damaged.bootList().count(), 1u);
}

TEST_F(BooterTest, SavingMergesTheTreeAndKeepsTheFiveHundredMostReliable) {
  ContactList big(own.id, 1000);
  for (int i = 0; i < 700; i++)
    big.addContact(at(nodeOf(idOf({static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 9}), kOwnIp, 10000 + i, i % 7)));
  for (int i = 0; i < 300; i++)
    booter.bootList().addCopy(at(nodeOf(idOf({0xF0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}), kOwnIp, 20000 + i, 2)));
  // Known to both: the tree's count wins.
  Node shared = nodeOf(idOf({0, 5, 9}), kOwnIp, 10005, 3);
  booter.bootList().addCopy(&shared);
  ASSERT_TRUE(booter.saveContacts(&big));
  NodeList file;
  ASSERT_TRUE(file.load(dir.file("contact.dat").c_str()));
  ASSERT_EQ(file.count(), 500u);
  int previous = -1, sharedSeen = 0;
  for (uint32_t i = 0; i < file.count(); i++) {
    auto* n = static_cast<Node*>(file.get(i));
    EXPECT_GE(n->failures, previous);
    previous = n->failures;
    if (n->id == shared.id) {
      sharedSeen++;
      EXPECT_EQ(n->failures, 5 % 7);
    }
  }
  EXPECT_LE(sharedSeen, 1);
  // The 700 + 300 fewest-failure order: counts 0 and 1 of the tree (200),
  // then count 2 (100 of the tree and 300 of the list) fill the 500.
  EXPECT_EQ(previous, 2);
}

TEST_F(BooterTest, AnIdleBooterSavesEveryHour) {
  listNodes(1);
  booter.begin();
  pass(6010);  // the boot fails at the next step
  ASSERT_FALSE(booter.booting());
  // The hour runs from the boot's last request, at 0.
  pass(3600000 - 6010);
  std::ifstream none(dir.file("contact.dat"));
  EXPECT_FALSE(none.good());
  pass(10);
  NodeList file;
  ASSERT_TRUE(file.load(dir.file("contact.dat").c_str()));
  EXPECT_EQ(file.count(), 1u);
}

// One node of an in-process swarm: its parts wired as the gateway wires
// them, on an endpoint of its own on an ephemeral port of 127.0.0.1.
struct SwarmNode {
  explicit SwarmNode(uint8_t idByte) : endpoint(0, 0), contacts(idOf({idByte, 0x5A})) {
    own.id = idOf({idByte, 0x5A});
    own.ip = ipOf(127, 0, 0, 1);
    std::unique_ptr<i4_address> local(endpoint.socket()->local_address());
    own.port = local->get_port();
    replies.attach(&endpoint);
    replies.setRefresher(&refresher);
    refresher.setContactList(&contacts);
    refresher.setReplyServer(&replies);
    refresher.setOwnNode(&own);
    server.attach(&endpoint);
    server.setContactList(&contacts);
    server.setRefresher(&refresher);
    server.setOwnNode(&own);
    booter.attach(&endpoint);
    booter.setContactList(&contacts);
    booter.setRefresher(&refresher);
    booter.setOwnNode(&own);
    booter.setFinishedListener([this](bool ok) { booted = ok; });
  }
  UDPMessageHandler& handlerOf(uint8_t type) {
    if (type == INODE_BOOT_NODES) return booter;
    return type == INODE_HELLO_ACK ? static_cast<UDPMessageHandler&>(replies) : server;
  }

  UDPDynamicAnnex endpoint;
  Node own;
  ContactList contacts;
  FlockReplyServer replies;
  ContactRefresher refresher;
  FlockServer server;
  Booter booter;
  bool booted = false;
};

class SwarmTest : public nettest::PoolTest {
 protected:
  // Carries every queued datagram to the node on its port, until none is left.
  void carry(std::vector<std::unique_ptr<SwarmNode>>& nodes) {
    std::map<uint16_t, SwarmNode*> byPort;
    for (auto& n : nodes) byPort[static_cast<uint16_t>(n->own.port)] = n.get();
    for (bool moved = true; moved;) {
      moved = false;
      for (auto& n : nodes) {
        while (UDPPacket* p = n->endpoint.takeQueued()) {
          std::unique_ptr<UDPPacket> packet(p);
          moved = true;
          auto to = byPort.find(packet->destination()->get_port());
          if (to == byPort.end()) continue;
          Bytes bytes(packet->data() + 2, packet->data() + packet->length());
          uint8_t type = packet->data()[1];
          SwarmNode& target = *to->second;
          deliverDatagram(target.handlerOf(type), &target.endpoint, type, bytes, n->own.ip, static_cast<uint16_t>(n->own.port));
        }
      }
    }
  }
};

TEST_F(SwarmTest, AHundredClientsBehindOneAddressAllBootAtOnce) {
  const int kSeeds = 6, kClients = 100;
  struct Case {
    const char* what;
    uint32_t burst;
    bool allBoot;
  } cases[] = {
      {"the boot-answer budget as built", BootAnswerBudget::kBurst, true},
      {"a budget too small for the crowd", 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<SwarmNode>> nodes;
    for (int i = 0; i < kSeeds + kClients; i++) nodes.push_back(std::make_unique<SwarmNode>(static_cast<uint8_t>(i + 1)));
    // The seeds know one another; every client knows the seeds alone. No
    // time passes: the budgets do not refill.
    for (int i = 0; i < kSeeds; i++) {
      nodes[i]->server.setBootBudget(BootAnswerBudget([] { return int64_t{0}; }, c.burst));
      for (int j = 0; j < kSeeds; j++)
        if (i != j) nodes[i]->contacts.addContact(&nodes[j]->own);
    }
    for (int n = kSeeds; n < kSeeds + kClients; n++)
      for (int s = 0; s < kSeeds; s++) nodes[n]->booter.bootList().addCopy(&nodes[s]->own);
    for (int n = kSeeds; n < kSeeds + kClients; n++) nodes[n]->booter.begin();
    carry(nodes);
    int booted = 0;
    for (int n = kSeeds; n < kSeeds + kClients; n++) booted += nodes[n]->booted ? 1 : 0;
    if (c.allBoot)
      EXPECT_EQ(booted, kClients);
    else
      EXPECT_LT(booted, kClients);
  }
}

}  // namespace
}  // namespace overlaytest
