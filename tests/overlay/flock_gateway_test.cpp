// The overlay gateway in one process, in virtual time: its estimates, the
// hourly statistics in the log, the size reports to the front end, the own
// node and link, the boot message, and a start and stop without a socket.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/meta/Meta.h"
#include "core/meta/MetaTag.h"
#include "core/net/MessageQ.h"
#include "core/settings/CoreOptions.h"
#include "core/util/TextUtil.h"
#include "overlay/ContactList.h"
#include "overlay/FlockGateway.h"
#include "overlay/FlockHandler.h"
#include "overlay/FlockLocal.h"
#include "overlay/FlockUI.h"
#include "tests/core/net/reporter_capture.h"
#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"

namespace {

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

// The settings as a fresh client in dir has them: base directory, own hash,
// and the UDP port (0: no "annexPort").
void freshSettings(const std::string& dir, int32_t annexPort) {
  coreOptions.baseDir = dir.c_str();
  coreOptions.ownUser().hash.randomize();
  coreOptions.settings().removeTag("annexPort");
  if (annexPort) coreOptions.setInt("annexPort", annexPort);
  coreOptions.setOwnId(0);
}

// A gateway without task thread, queue or socket pool: the test runs its
// tasks itself. It is the process's flockGateway while it lives.
struct OfflineOverlay {
  explicit OfflineOverlay(const std::string& dir, int32_t annexPort = 4000) {
    freshSettings(dir, annexPort);
    flockGateway = &gateway;
  }
  ~OfflineOverlay() { flockGateway = nullptr; }
  FlockGateway gateway{FlockGateway::Host{}};
};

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
  // then the request server, bootstrapping, the black list, the index and
  // the refresher.
  std::vector<const void*> order = {&g.statLogger(), &g.server(), &g.booter(), &g.blackList(), &g.ownLink(),
                                    &g.directory(), &g.refresher()};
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
  uint32_t changes = g.linkChanges();
  g.updateLink();
  EXPECT_EQ(g.linkChanges(), changes) << "an unchanged link touches nothing";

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

  // The same port again does nothing: no socket is tried.
  flockLocal.setPort(4000);
  EXPECT_EQ(reporter.text(), startText);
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

}  // namespace
