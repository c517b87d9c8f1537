// The overlay gateway in one process, in virtual time: its estimates, the
// hourly statistics in the log, the size reports to the front end, the own
// node and link (and the location entries a new link requeues), the boot
// message, a start and stop without a socket, the keywords published at a
// location's first acknowledgement, and its end while a publication waits.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/meta/FileList.h"
#include "core/meta/Meta.h"
#include "core/meta/MetaTag.h"
#include "core/net/MessageQ.h"
#include "core/net/ProtocolHolder.h"
#include "core/settings/CoreOptions.h"
#include "core/util/TextUtil.h"
#include "overlay/ContactList.h"
#include "overlay/Datagram.h"
#include "overlay/FlockGateway.h"
#include "overlay/FlockHandler.h"
#include "overlay/FlockLocal.h"
#include "overlay/FlockUI.h"
#include "overlay/Keywords.h"
#include "tests/core/net/reporter_capture.h"
#include "tests/overlay/fake_peer_side.h"
#include "tests/overlay/offline_overlay.h"
#include "tests/overlay/overlay_node_fixture.h"
#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"

namespace {

using overlaytest::OfflineOverlay;
using testsupport::ScratchDir;

constexpr uint32_t kMax32 = std::numeric_limits<uint32_t>::max();

// A node whose ID starts with the given bits (the rest random) at
// 127.0.0.1 and the port.
Node nodeWithPrefix(const std::vector<int>& bits, uint16_t port) {
  Node n;
  n.id.randomize();
  for (size_t i = 0; i < bits.size(); ++i) n.id.setBit(static_cast<uint32_t>(i), bits[i] != 0);
  n.ip = parseIP("127.0.0.1");
  n.port = port;
  return n;
}

// The front end's overlay interface, recording the size reports with the
// time at which they came.
struct SizeReports : FlockUI {
  SizeReports() : saved(flockUI) { flockUI = this; }
  ~SizeReports() { flockUI = saved; }
  void networkSize(uint32_t users, uint32_t index) override { calls.push_back({now, users, index}); }
  struct Call {
    int64_t atMs;
    uint32_t users;
    uint32_t index;
  };
  FlockUI* saved;
  int64_t now = 0;
  std::vector<Call> calls;
};

TEST(FlockGateway, EstimatesFollowTheTreeAndStopAtTheLargest32BitNumber) {
  struct Case {
    const char* what;
    uint32_t size;
    uint32_t entries;
    uint64_t users;
    uint32_t index;
  };
  const std::vector<Case> cases = {
      {"empty", 0, 1000, 0, 0},
      {"own leaf at depth 3 with 7 nodes", 56, 1000, 196, 5600},
      {"half users are cut", 5, 0, 17, 0},
      {"a product beyond 32 bits does not wrap", 70000, 70000, 245000, 490000000},
      {"the largest estimates", kMax32, kMax32, 15032385532ull, kMax32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FlockGateway::usersFor(c.size), c.users);
    EXPECT_EQ(FlockGateway::indexSizeFor(c.size, c.entries), c.index);
  }
  EXPECT_EQ(FlockGateway::saturate(15032385532ull), kMax32);
  EXPECT_EQ(FlockGateway::saturate(196), 196u);

  // A tree whose own leaf lies at depth 3 and holds 7 nodes: 2^3 x 7 = 56.
  UniqueID own;
  ContactList tree(own);
  uint16_t port = 1;
  for (int i = 0; i < 7; ++i) {
    Node n = nodeWithPrefix({0, 0, 0}, port++);
    tree.addContact(&n);
  }
  for (int i = 0; i < 14; ++i) {
    Node n = nodeWithPrefix({0, 0, 1}, port++);
    tree.addContact(&n);
  }
  ASSERT_EQ(tree.ownLeaf()->depth(), 3u);
  ASSERT_EQ(tree.estimateSize(), 56u);
  EXPECT_EQ(FlockGateway::usersFor(tree.estimateSize()), 196u);
}

TEST(FlockGateway, StartsWithoutASocketAndStopsSavingContactsAndPort) {
  ScratchDir dir;
  nettest::CapturedReporter reporter;
  {
    OfflineOverlay overlay(dir.path(), 0);
    FlockGateway& g = overlay.gateway;
    g.start();
    // No socket could be made: the overlay runs without one.
    EXPECT_EQ(reporter.text(), "ERROR: Couldn't create UDP socket.\nPlease check your proxy settings.\n");
    EXPECT_EQ(g.socket(), nullptr);
    ASSERT_NE(g.contacts(), nullptr);
    ASSERT_NE(g.replyServer(), nullptr);
    // A first start draws its port.
    uint16_t drawn = flockLocal.udpPort();
    EXPECT_GE(drawn, 3000);
    EXPECT_LT(drawn, 13000);
    EXPECT_EQ(std::string(flockLocal.contactPath.c_str()), dir.file("contact.dat"));
    EXPECT_EQ(flockLocal.id(), coreOptions.ownUser().hash);

    for (int i = 0; i < 5; ++i) {
      Node n = nodeWithPrefix({}, static_cast<uint16_t>(5000 + i));
      g.contacts()->addContact(&n);
    }
    g.stop();
    EXPECT_EQ(g.contacts(), nullptr);
    EXPECT_EQ(g.replyServer(), nullptr);
    int32_t stored = 0;
    ASSERT_TRUE(coreOptions.getInt("annexPort", stored));
    EXPECT_EQ(stored, drawn);
    EXPECT_EQ(swarm::readContactFile(dir.file("contact.dat")).size(), 5u);
  }
  // The next start takes the stored port and the saved contacts.
  OfflineOverlay again(dir.path(), 0);
  coreOptions.setInt("annexPort", 4321);
  again.gateway.start();
  EXPECT_EQ(flockLocal.udpPort(), 4321);
  EXPECT_EQ(again.gateway.booter().bootList().count(), 5u);
  again.gateway.stop();
}

TEST(FlockGateway, MembersAreBuiltInTheOverlaysOrder) {
  ScratchDir dir;
  OfflineOverlay overlay(dir.path());
  FlockGateway& g = overlay.gateway;
  // Built in declaration order, destroyed in reverse: the statistics first,
  // then the call-back asker, the request server, bootstrapping, the buddy
  // list, the black list, the lookups, the index, the firewall test, the
  // publisher and the refresher.
  std::vector<const void*> order = {&g.statLogger(), &g.callAsker(), &g.server(),   &g.booter(),
                                    &g.buddies(),    &g.blackList(), &g.ownLink(),  &g.lookups(),
                                    &g.directory(),  &g.firewall(),  &g.publisher(), &g.refresher()};
  for (size_t i = 1; i < order.size(); ++i) EXPECT_LT(order[i - 1], order[i]) << i;
}

TEST(FlockGateway, TheHourlyStatisticsReachTheLog) {
  ScratchDir dir;
  nettest::CapturedReporter reporter;
  reporter.ui().setLogFile(dir.file("log.txt").c_str());
  OfflineOverlay overlay(dir.path());
  FlockGateway& g = overlay.gateway;
  g.start();
  for (int i = 0; i < 5; ++i) {
    Node n = nodeWithPrefix({}, static_cast<uint16_t>(6000 + i));
    g.contacts()->addContact(&n);
  }
  coreOptions.currentDownSpeed = 2.5;
  coreOptions.currentUpSpeed = 1.25;

  StatLogger& logger = g.statLogger();
  for (int i = 0; i < 6; ++i) logger.doTask(600000);
  EXPECT_FALSE(std::filesystem::exists(dir.file("log.txt"))) << "an hour exactly is not yet more than an hour";
  logger.doTask(1);
  std::string log = testsupport::readFile(dir.file("log.txt"));
  EXPECT_NE(log.find("]: Users: 17, Indexing: 0\n"), std::string::npos) << log;
  EXPECT_NE(log.find("]: Down: 2.500000, Up: 1.250000\n"), std::string::npos) << log;
  // The next pair comes after another hour.
  logger.doTask(3600000);
  EXPECT_EQ(testsupport::readFile(dir.file("log.txt")), log);
  logger.doTask(1);
  EXPECT_EQ(testsupport::readFile(dir.file("log.txt")).size(), 2 * log.size());
  g.stop();
  coreOptions.currentDownSpeed = 0;
  coreOptions.currentUpSpeed = 0;
}

TEST(FlockGateway, TheNetworkSizeIsReportedAtGrowingIntervals) {
  ScratchDir dir;
  nettest::CapturedReporter reporter;
  OfflineOverlay overlay(dir.path());
  FlockGateway& g = overlay.gateway;
  g.start();
  for (int i = 0; i < 5; ++i) {
    Node n = nodeWithPrefix({}, static_cast<uint16_t>(7000 + i));
    g.contacts()->addContact(&n);
  }
  SizeReports reports;
  while (reports.calls.size() < 4) {
    reports.now += 10;
    g.refresher().doTask(10);
  }
  // The first after just over 5,000 ms, each gap 6,000 ms longer.
  std::vector<int64_t> at;
  for (const auto& c : reports.calls) at.push_back(c.atMs);
  EXPECT_EQ(at, (std::vector<int64_t>{5010, 16020, 33030, 56040}));
  EXPECT_EQ(reports.calls[0].users, 17u);
  EXPECT_EQ(reports.calls[0].index, 0u);
  g.stop();
}

TEST(FlockGateway, OwnNodeAndLink) {
  ScratchDir dir;
  nettest::CapturedReporter reporter;
  OfflineOverlay overlay(dir.path(), 4000);
  FlockGateway& g = overlay.gateway;
  g.start();
  const std::string startText = reporter.text();

  // Undecided: the open form with the own ip, 0 until known, and the door port.
  g.updateLink();
  EXPECT_EQ(std::string(g.ownLink().c_str()), "bcp://0.0.0.0:4662");
  // A published location entry, and a keyword entry without a location.
  Service location;
  location.serviceId.randomize();
  location.set("loc", g.ownLink().c_str(), TAGTYPE_STRING);
  Service keyword;
  keyword.serviceId.randomize();
  g.publishService(location, true, 0.2f, nullptr);
  g.publishService(keyword, false, 1.0f, nullptr);
  g.publisher().doTask(ServicePublisher::kStepMs + 1);
  EXPECT_EQ(g.publisher().queued().size(), 2u) << "nothing goes out while the status is undecided";
  g.firewall().forceStatus(FlockGateway::kOpen);
  for (int i = 0; i < 2; ++i) g.publisher().doTask(ServicePublisher::kStepMs + 1);
  ASSERT_EQ(g.publisher().published().size(), 2u);
  g.updateLink();
  EXPECT_TRUE(g.publisher().queued().empty()) << "an unchanged link touches no entry";

  struct Case {
    const char* what;
    uint32_t settingsId;
    uint32_t ip;
    uint32_t expectedSettingsId;
  };
  const uint32_t real = parseIP("127.0.0.7");
  const std::vector<Case> cases = {
      {"a marker keeps a known own ID", real, 1, real},
      {"the no-buddy marker too", real, 0, real},
      {"a real address overwrites it", parseIP("127.0.0.8"), real, real},
      {"without an own ID even the marker is stored", 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    coreOptions.setOwnId(c.settingsId);
    flockLocal.setIp(c.ip);
    EXPECT_EQ(flockLocal.node.ip, c.ip);
    EXPECT_EQ(coreOptions.ownId(), c.expectedSettingsId);
    EXPECT_EQ(g.getOwnIP(), c.ip);
  }
  flockLocal.setIp(real);
  EXPECT_EQ(std::string(g.ownLink().c_str()), "bcp://127.0.0.7:4662");
  // Each change went into the location entry, which waits to go out again.
  std::vector<PublishService> waiting = g.publisher().queued();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].serviceId, location.serviceId);
  EXPECT_STREQ(static_cast<const char*>(waiting[0].getValue("loc", TAGTYPE_STRING)), "bcp://127.0.0.7:4662");
  ASSERT_EQ(g.publisher().published().size(), 1u);
  EXPECT_EQ(g.publisher().published()[0].serviceId, keyword.serviceId);

  // The same port again does nothing: no socket is tried.
  flockLocal.setPort(4000);
  EXPECT_EQ(reporter.text(), startText);
  g.stop();
}

// The whole road of a firewalled node: two probes cannot reach it, the
// probe asked first accepts it as a buddy, and the gateway then announces
// the buddy, publishes the buddy entry and links its files through it.
TEST(FlockGateway, AFirewalledNodeLinksThroughItsBuddy) {
  // Datagram senders are addresses of the installed protocol.
  if (!protocolHolder.get()) protocolHolder.install(nullptr);
  ScratchDir dir;
  nettest::CapturedReporter reporter;
  overlaytest::FakePeerSide peers;
  FlockGateway::Host host;
  host.peers = &peers;
  OfflineOverlay overlay(dir.path(), 4000, std::move(host));
  FlockGateway& g = overlay.gateway;
  g.start();
  EXPECT_EQ(peers.listeners, (std::vector<PeerEventHandler*>{&g.firewall(), &g.buddies()}));
  for (int i = 0; i < 3; ++i) {
    Node n = overlaytest::nodeOf(overlaytest::idOf({static_cast<uint8_t>(0x10 + i), 1}), parseIP("127.0.0.1"),
                                 static_cast<uint32_t>(6000 + i));
    g.contacts()->addContact(&n);
  }
  FirewallTask& task = g.firewall();
  task.doTask(FirewallTask::kStartWaitMs + 1);
  auto allAsked = [&] {
    for (int i = 0; i < 3; ++i)
      if (task.probe(i).state != FirewallProbe::kAsked) return false;
    return true;
  };
  for (int i = 0; i < 1000 && !allAsked(); ++i) task.doTask(0);
  ASSERT_TRUE(allAsked());
  for (int i = 0; i < 2; ++i) {
    const Node& probe = task.probe(i).node;
    overlaytest::deliverDatagram(task, nullptr, INODE_FIREWALL_CLOSED, {}, probe.ip, static_cast<uint16_t>(probe.port));
  }
  ASSERT_EQ(g.getFirewallStatus(), FlockGateway::kFirewalled);
  const Node buddy = task.candidate();
  Peer* connection = peers.makePeer(buddy.ip, 7000);
  overlaytest::deliverDatagram(task, nullptr, INODE_BUDDY_ACK, {0x58, 0x1B}, buddy.ip, static_cast<uint16_t>(buddy.port));
  ASSERT_EQ(task.buddy(), connection);
  EXPECT_EQ(g.getBuddyIP(), buddy.ip);
  EXPECT_EQ(g.getBuddyPort(), buddy.port);
  EXPECT_EQ(coreOptions.ownBuddyIp(), buddy.ip) << "the hellos announce the buddy";
  EXPECT_EQ(g.getOwnIP(), FlockLocal::kBuddyMarker);
  char* id = flockLocal.id().toHex();
  EXPECT_EQ(std::string(g.ownLink().c_str()),
            std::string("bcp://") + id + ":127.0.0.1:" + std::to_string(buddy.port));
  free(id);
  ASSERT_FALSE(g.publisher().queued().empty());
  g.stop();
}

TEST(FlockGateway, TheBootMessageBootsFromTheGivenNode) {
  ScratchDir dir;
  nettest::CapturedReporter reporter;
  OfflineOverlay overlay(dir.path());
  FlockGateway& g = overlay.gateway;
  g.start();
  const size_t before = reporter.text().size();

  auto post = [](const char* ip, uint32_t port) {
    Meta* request = new Meta();
    request->set("ipStr", ip, TAGTYPE_STRING);
    request->set("port", &port, TAGTYPE_INT);
    MessageQ::Message m{IMSG_BOOTFROM, reinterpret_cast<uintptr_t>(request)};
    flockHandler.handleMessage(&m);  // deletes the record
  };
  post("127.0.0.5", 4005);
  Node* added = g.booter().bootList().findByAddress(parseIP("127.0.0.5"), 4005);
  ASSERT_NE(added, nullptr);
  EXPECT_TRUE(added->id.isZero());
  EXPECT_TRUE(g.booter().booting());
  // Without a socket the request cannot go out.
  EXPECT_EQ(reporter.text().substr(before), "ERROR: UDP port not open.\n");

  // The same address again adds nothing and starts over.
  post("127.0.0.5", 4005);
  EXPECT_EQ(g.booter().bootList().count(), 1u);
  g.stop();
}

// The gateway's shared files are a list the test fills.
class KeywordChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    WellKnownTagTable::fill();
    FlockGateway::Host host;
    host.sharedFiles = [this] { return &shared; };
    overlay = std::make_unique<OfflineOverlay>(dir.path(), 4000, std::move(host));
  }
  void TearDown() override {
    overlay.reset();
    shared.deleteAll();
  }
  FlockGateway& gateway() { return overlay->gateway; }

  // A shared file with the name, a random hash and transient tags.
  FileMeta* share(const char* name) {
    auto* file = new FileMeta();
    file->setName(name);
    file->setFileSize(1234);
    file->fileHash.randomize();
    const uint32_t value = 3;
    file->setById(TAG_PRIORITY, &value);
    file->set("# Sent", &value, TAGTYPE_INT);
    shared.add(file);
    return file;
  }
  // The location entry of a file as its publish requester holds it.
  static Service locationOf(const UniqueID& fileHash) {
    Service entry;
    entry.serviceId = fileHash;
    entry.descId.randomize();
    entry.set("loc", "bcp://127.0.0.1:4662", TAGTYPE_STRING);
    return entry;
  }
  // The keyword entries handed to the publisher, in order.
  std::vector<PublishService> handedOver() { return gateway().publisher().queued(); }
  static bool hasAvailability(FileMeta* file) { return file->findTagById(TAG_AVAILABILITY) != nullptr; }

  ScratchDir dir;
  nettest::CapturedReporter reporter;
  FileList shared;
  std::unique_ptr<OfflineOverlay> overlay;
};

TEST_F(KeywordChoice, TheFirstAcknowledgementPublishesTheWordsOfTheName) {
  FileMeta* file = share("The Best of Pop.mp3");
  Service location = locationOf(file->fileHash);
  gateway().published(&location, 3, 0);

  std::vector<PublishService> entries = handedOver();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].serviceId, keywordID("best"));
  EXPECT_EQ(entries[1].serviceId, keywordID("pop"));
  for (PublishService& entry : entries) {
    EXPECT_EQ(entry.descId, file->fileHash);
    EXPECT_EQ(entry.period, 18000u);
    EXPECT_EQ(entry.callback, nullptr);
    EXPECT_EQ(entry.getIntById(TAG_AVAILABILITY), 3u);
    EXPECT_EQ(entry.getIntById(TAG_SIZE), 1234u);
    char name[64];
    EXPECT_STREQ(entry.tagToStringById(TAG_NAME, name, sizeof name), "The Best of Pop.mp3");
    EXPECT_EQ(entry.findTagById(TAG_PRIORITY), nullptr);
    EXPECT_EQ(entry.findTag("# Sent"), nullptr);
  }
  // The shared record keeps its own tags and learns the count.
  EXPECT_EQ(file->getIntById(TAG_AVAILABILITY), 3u);
  EXPECT_NE(file->findTagById(TAG_PRIORITY), nullptr);
  EXPECT_EQ(reporter.text(), "");
}

TEST_F(KeywordChoice, OnlyTheFirstAcknowledgementOfASharedNamedFileCounts) {
  struct Case {
    const char* what;
    const char* name;  // null: the file is not shared
    int32_t others;
    int32_t index;
    size_t keywords;
  };
  const Case cases[] = {
      {"a later acknowledgement", "Rain Song.ogg", 3, 1, 0},
      {"a file no longer shared", nullptr, 3, 0, 0},
      {"a file without a name", "", 3, 0, 0},
      {"ten words: the first six", "one two three four five six seven eight nine ten.avi", 2, 0, 6},
      {"a word twice counts twice", "Rock Rock Rock.ogg", 0, 0, 3},
      {"4 others never skip", "Rain Song.ogg", 4, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileMeta* file = share(c.name ? c.name : "Elsewhere.txt");
    Service location = locationOf(c.name ? file->fileHash : UniqueID());
    gateway().published(&location, c.others, c.index);
    std::vector<PublishService> entries = handedOver();
    EXPECT_EQ(entries.size(), c.keywords);
    EXPECT_EQ(hasAvailability(file), c.keywords > 0);
    for (const PublishService& entry : entries) gateway().unpublishService(entry);
  }
  // Up to 4 others no draw is made at all: never a skip.
  for (int32_t others = 0; others <= 4; ++others) {
    FileMeta* file = share("Rain Song.ogg");
    Service location = locationOf(file->fileHash);
    for (int i = 0; i < 50; ++i) gateway().published(&location, others, 0);
    EXPECT_EQ(handedOver().size(), 100u) << others;
    for (const PublishService& entry : handedOver()) gateway().unpublishService(entry);
  }
  EXPECT_EQ(reporter.text(), "");
}

TEST_F(KeywordChoice, AWidelySharedFileSkipsItsKeywordsAndSaysSo) {
  // With this many others the chance of skipping is 1 - 9e-9.
  const int32_t others = std::numeric_limits<int32_t>::max();
  FileMeta* file = share("The Best of Pop.mp3");
  Service location = locationOf(file->fileHash);
  gateway().published(&location, others, 0);
  EXPECT_TRUE(handedOver().empty());
  EXPECT_FALSE(hasAvailability(file));
  EXPECT_EQ(reporter.text(), "Not publishing desc: The Best of Pop.mp3 (2147483647 others)\n\n");

  Service unknown = locationOf(UniqueID());
  gateway().published(&unknown, others, 0);
  EXPECT_NE(reporter.text().find("Not publishing desc:  (2147483647 others)\n"), std::string::npos);
  EXPECT_TRUE(handedOver().empty());
}

// The whole road: the location entry goes out with the gateway as its
// callback, and the node's acknowledgement brings the keywords.
TEST_F(KeywordChoice, AnAcknowledgedLocationBringsTheKeywords) {
  FileMeta* file = share("Rain Song.ogg");
  FlockGateway& g = gateway();
  g.start();
  g.firewall().forceStatus(FlockGateway::kOpen);
  const uint32_t ip = parseIP("127.0.0.1");
  Node node = nodeWithPrefix({}, 8100);
  g.contacts()->addContact(&node);
  Service location = locationOf(file->fileHash);
  g.publishService(location, true, 0.2f, &g);
  g.publisher().doTask(ServicePublisher::kStepMs + 1);
  auto reply = [&](uint8_t type, const overlaytest::Bytes& payload) {
    overlaytest::deliverDatagram(*g.replyServer(), nullptr, type, payload, ip, 8100);
  };
  const overlaytest::Bytes key = overlaytest::idBytes(file->fileHash);
  reply(INODE_EXPLORE_NODES, overlaytest::concat({key, {0}}));
  EXPECT_TRUE(handedOver().empty());
  reply(INODE_PUBLISH_ACK, overlaytest::concat({key, {2}}));
  std::vector<PublishService> entries = handedOver();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].serviceId, keywordID("rain"));
  EXPECT_EQ(entries[1].serviceId, keywordID("song"));
  EXPECT_EQ(file->getIntById(TAG_AVAILABILITY), 2u);
  g.stop();
}

// The gateway goes while a publish requester still waits for its lookup:
// the requester ends first and marks its entry in the living publisher.
TEST(FlockGateway, GoesWhileAPublicationIsUnderWay) {
  for (bool stopFirst : {true, false}) {
    SCOPED_TRACE(stopFirst ? "stopped, then destroyed" : "destroyed while running");
    ScratchDir dir;
    nettest::CapturedReporter reporter;
    auto overlay = std::make_unique<OfflineOverlay>(dir.path());
    FlockGateway& g = overlay->gateway;
    g.start();
    for (int i = 0; i < 3; ++i) {
      Node n = nodeWithPrefix({}, static_cast<uint16_t>(8000 + i));
      g.contacts()->addContact(&n);
    }
    Service entry;
    entry.serviceId.randomize();
    g.publishService(entry, false, 1.0f, nullptr);
    g.firewall().forceStatus(FlockGateway::kOpen);
    g.publisher().doTask(ServicePublisher::kStepMs + 1);
    ASSERT_EQ(g.lookups().size(), 1u) << "the lookup waits for its nodes";
    ASSERT_EQ(g.publisher().published().size(), 1u);
    EXPECT_NE(g.publisher().published()[0].publishedAt, 0);
    if (stopFirst) {
      g.stop();
      EXPECT_EQ(g.lookups().size(), 0u);
      EXPECT_EQ(g.publisher().published()[0].publishedAt, 0) << "due again at the next scan";
    }
    overlay.reset();
  }
}

}  // namespace
