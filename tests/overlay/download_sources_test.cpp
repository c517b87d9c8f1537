// Download-source discovery in virtual time: when a download's finder
// searches the index (the first ask, the sooner searches of downloads with
// few sources, the cap on the idle time, nothing while the firewall status
// is undecided), how location links are read (good and bad values, never a
// byte past the value), which entries become sources for which own status,
// and a search through the overlay whose answers reach the download side
// with the file's hash.
#include "overlay/FlockDownloadSources.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/meta/MetaTag.h"
#include "core/meta/UserMeta.h"
#include "core/net/SocketPool.h"
#include "core/settings/CoreOptions.h"
#include "overlay/ContactList.h"
#include "overlay/Datagram.h"
#include "overlay/FlockGateway.h"
#include "overlay/FlockLocal.h"
#include "overlay/FlockUI.h"
#include "overlay/LocationLink.h"
#include "tests/core/net/pool_fixture.h"
#include "tests/overlay/overlay_node_fixture.h"
#include "tests/overlay/overlay_test_support.h"
#include "tests/support/test_support.h"

namespace {

// What the gateway handed to its addSource hook: the download side's view
// of the peers found.
struct OfferedSource {
  UniqueID fileHash;
  uint32_t id;  // ID/IP
  uint16_t port;
  UniqueID userHash;
  uint32_t buddyIP;
  uint16_t buddyPort;
  uint32_t extra;
};

std::vector<OfferedSource> offeredSources;

void recordSource(const UniqueID& hash, UserMeta* source) {
  offeredSources.push_back({hash, source->id, source->port, source->hash, source->buddyIP, source->buddyPort, 0});
}

std::vector<OfferedSource> takeOfferedSources() {
  std::vector<OfferedSource> taken;
  taken.swap(offeredSources);
  return taken;
}

using overlaytest::Bytes;
using overlaytest::concat;
using overlaytest::idOf;
using overlaytest::ipOf;
using overlaytest::putLE;
using overlaytest::Sent;

constexpr uint8_t kOpen = FlockGateway::kOpen;
constexpr uint8_t kFirewalled = FlockGateway::kFirewalled;
constexpr uint8_t kUndecided = FlockGateway::kUndecided;

const char* const kIdText = "0123456789abcdefABCDEF0123456789";

UniqueID idFromText(const char* hex) {
  UniqueID id;
  EXPECT_TRUE(id.fromHex(hex));
  return id;
}

Bytes idBytes(const UniqueID& id) { return Bytes(id.data, id.data + 16); }

// Counts the searches that ended, by the searched hash: a search with no
// node to ask ends as soon as it starts.
class EndedSearches : public FlockUI {
 public:
  EndedSearches() : saved_(flockUI) { flockUI = this; }
  ~EndedSearches() { flockUI = saved_; }
  void searchEnded(const UniqueID* target) override { ended.push_back(*target); }
  size_t count(const UniqueID& hash) const {
    size_t n = 0;
    for (const UniqueID& id : ended) n += id == hash;
    return n;
  }
  std::vector<UniqueID> ended;

 private:
  FlockUI* saved_;
};

// A started gateway on a free loopback port whose sources go to a hook
// the test records (the application binds it to the download pool); its
// datagrams are queued, never sent. It is the process's flockGateway while it lives.
class DownloadSourcesTest : public nettest::PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    pool = std::make_unique<STSocketPool>();
    coreOptions.baseDir = dir.path().c_str();
    coreOptions.ownUser().hash = idOf({0xF0});
    coreOptions.setInt("annexPort", testsupport::freeUdpPort());
    FlockGateway::Host host;
    host.socketPool = [this] { return static_cast<SocketPool*>(pool.get()); };
    host.addSource = recordSource;
    gateway = std::make_unique<FlockGateway>(std::move(host));
    flockGateway = gateway.get();
    gateway->start();
    gateway->firewall().forceStatus(kOpen);
    takeOfferedSources();
  }
  void TearDown() override {
    gateway->stop();
    sent();
    flockGateway = nullptr;
    gateway.reset();
    pool.reset();
    takeOfferedSources();
    PoolTest::TearDown();
  }

  std::unique_ptr<FlockDownloadSources> newFinder() {
    return std::unique_ptr<FlockDownloadSources>(
        static_cast<FlockDownloadSources*>(gateway->createDownloadSources()));
  }
  // Everything queued so far, taken off the endpoint.
  std::vector<Sent> sent() {
    std::vector<Sent> out;
    while (UDPPacket* p = gateway->socket()->takeQueued()) {
      out.push_back({overlaytest::ipWordOf(p->destination()), p->destination()->get_port(),
                     Bytes(p->data() + 1, p->data() + p->length())});
      delete p;
    }
    return out;
  }
  std::vector<Sent> sentOf(uint8_t type) {
    std::vector<Sent> out;
    for (Sent& s : sent()) {
      if (s.type() == type) out.push_back(s);
    }
    return out;
  }
  void reply(uint8_t type, const Bytes& payload, const Node& from) {
    overlaytest::deliverDatagram(*gateway->replyServer(), gateway->socket(), type, payload, from.ip,
                                 static_cast<uint16_t>(from.port));
  }

  testsupport::ScratchDir dir;
  std::unique_ptr<STSocketPool> pool;
  std::unique_ptr<FlockGateway> gateway;
  EndedSearches searches;
};

// ------------------------------------------------------------------ intervals

TEST_F(DownloadSourcesTest, TheFirstAskSearchesOnceTheStatusIsKnownWhateverTheCount) {
  const uint32_t counts[] = {0, 2, 4, 5, 100, 0xFFFFFFFF};
  uint8_t n = 0;
  for (uint32_t count : counts) {
    SCOPED_TRACE(count);
    const UniqueID hash = idOf({0x20, n++});
    auto finder = newFinder();
    gateway->firewall().forceStatus(kUndecided);
    finder->askForSources(hash, count);
    EXPECT_EQ(searches.count(hash), 0u);
    gateway->firewall().forceStatus(n % 2 ? kOpen : kFirewalled);
    finder->askForSources(hash, count);
    EXPECT_EQ(searches.count(hash), 1u);
    finder->askForSources(hash, count);
    EXPECT_EQ(searches.count(hash), 1u) << "the time starts again from 0";
    EXPECT_EQ(finder->timer(), 0u);
  }
}

// Each source below five brings the next search 120000 ms closer: count 2
// waits 1200000 - 3 x 120000 ms, no source at all half the period.
TEST_F(DownloadSourcesTest, FewerSourcesSearchSooner) {
  struct Case {
    uint32_t count;
    uint32_t waitMs;
  };
  const Case cases[] = {{0, 600000}, {1, 720000}, {2, 840000}, {4, 1080000}, {5, 1200000}, {9, 1200000}};
  uint8_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    const UniqueID hash = idOf({0x30, n++});
    auto finder = newFinder();
    finder->askForSources(hash, c.count);
    ASSERT_EQ(searches.count(hash), 1u);
    finder->addTime(static_cast<int32_t>(c.waitMs - 1));
    finder->askForSources(hash, c.count);
    EXPECT_EQ(searches.count(hash), 1u) << "one millisecond short";
    finder->addTime(1);
    finder->askForSources(hash, c.count);
    EXPECT_EQ(searches.count(hash), 2u);
  }
}

// The download asks on every tick; without sources it searches every
// 600000 ms.
TEST_F(DownloadSourcesTest, ADownloadWithoutSourcesSearchesEveryTenMinutes) {
  const UniqueID hash = idOf({0x40});
  auto finder = newFinder();
  std::vector<int64_t> at;
  for (int64_t now = 0; now <= 3000000; now += 1000) {
    if (now > 0) finder->addTime(1000);
    size_t before = searches.count(hash);
    finder->askForSources(hash, 0);
    if (searches.count(hash) > before) at.push_back(now);
  }
  EXPECT_EQ(at, (std::vector<int64_t>{0, 600000, 1200000, 1800000, 2400000, 3000000}));
}

TEST_F(DownloadSourcesTest, ALongIdleTimeBringsOneSearchNotSeveral) {
  const UniqueID hash = idOf({0x50});
  auto finder = newFinder();
  finder->askForSources(hash, 9);
  finder->addTime(0x7FFFFFFF);
  finder->addTime(0x7FFFFFFF);
  EXPECT_EQ(finder->timer(), FlockDownloadSources::kPeriodMs);
  finder->addTime(-5000);
  EXPECT_EQ(finder->timer(), FlockDownloadSources::kPeriodMs) << "time never runs back";
  for (int i = 0; i < 3; ++i) finder->askForSources(hash, 9);
  EXPECT_EQ(searches.count(hash), 2u);
}

TEST_F(DownloadSourcesTest, WhileUndecidedNothingIsSearchedAndTheTimeIsKept) {
  const UniqueID hash = idOf({0x60});
  auto finder = newFinder();
  finder->askForSources(hash, 0);
  finder->addTime(700000);
  gateway->firewall().forceStatus(kUndecided);
  finder->askForSources(hash, 0);
  EXPECT_EQ(searches.count(hash), 1u);
  EXPECT_EQ(finder->timer(), 700000u);
  gateway->firewall().forceStatus(kFirewalled);
  finder->askForSources(hash, 0);
  EXPECT_EQ(searches.count(hash), 2u);
}

TEST_F(DownloadSourcesTest, AskNowMakesTheNextAskSearch) {
  const UniqueID hash = idOf({0x70});
  auto finder = newFinder();
  finder->askForSources(hash, 50);
  finder->askNow();
  finder->askForSources(hash, 50);
  EXPECT_EQ(searches.count(hash), 2u);
}

// ------------------------------------------------------------------ links

TEST(LocationLink, ReadsOnlyWellFormedLinks) {
  struct Case {
    std::string value;
    bool ok;
    bool firewalled = false;
    uint32_t ip = 0;
    uint16_t port = 0;
  };
  const std::string id = kIdText;
  const Case cases[] = {
      // Reachable peers.
      {"bcp://1.2.3.4:4662", true, false, ipOf(1, 2, 3, 4), 4662},
      {"bcp://255.255.255.255:65535", true, false, ipOf(255, 255, 255, 255), 65535},
      {"bcp://10.0.0.1:1", true, false, ipOf(10, 0, 0, 1), 1},
      {"bcp://001.02.3.004:04662", true, false, ipOf(1, 2, 3, 4), 4662},
      {"xyz://1.2.3.4:80", true, false, ipOf(1, 2, 3, 4), 80},  // the scheme is not compared
      // Firewalled peers: node ID, buddy address and UDP port.
      {"bcp://" + id + ":10.0.0.1:4672", true, true, ipOf(10, 0, 0, 1), 4672},
      {"bcp://" + id + ":9.8.7.0:1", true, true, ipOf(9, 8, 7, 0), 1},
      // Too short, too few or too many parts, empty parts.
      {"", false},
      {"bcp:/", false},
      {"bcp://", false},
      {"bcp://1.2.3.4", false},
      {"bcp://1.2.3.4:", false},
      {"bcp://:4662", false},
      {"bcp://:", false},
      {"bcp://1.2.3.4::4662", false},
      {"bcp://" + id + ":10.0.0.1:4672:", false},
      {"bcp://" + id + ":10.0.0.1:4672:1", false},
      {"bcp://::::::::", false},
      // Ports: decimal 1..65535 and nothing else.
      {"bcp://1.2.3.4:0", false},
      {"bcp://1.2.3.4:65536", false},
      {"bcp://1.2.3.4:99999", false},
      {"bcp://1.2.3.4:000080", false},
      {"bcp://1.2.3.4:+80", false},
      {"bcp://1.2.3.4:-1", false},
      {"bcp://1.2.3.4: 80", false},
      {"bcp://1.2.3.4:80 ", false},
      {"bcp://1.2.3.4:0x50", false},
      {"bcp://1.2.3.4:4294967377", false},  // 2^32 + 81
      // Addresses.
      {"bcp://1.2.3:4662", false},
      {"bcp://1.2.3.4.5:4662", false},
      {"bcp://256.1.1.1:4662", false},
      {"bcp://1..2.3:4662", false},
      {"bcp://1.2.3.4a:4662", false},
      {"bcp://.1.2.3:4662", false},
      {"bcp://1.2.3.4.:4662", false},
      {"bcp://1.2.3.0004:4662", false},
      {"bcp://host:4662", false},
      {"bcp://0.0.0.0:4662", false},     // the address of a node that does not know it yet
      {"bcp://1.2.3.0:4662", false},     // reads as a low ID
      // Node IDs and buddies.
      {"bcp://" + id.substr(1) + ":10.0.0.1:4672", false},
      {"bcp://" + id + "0:10.0.0.1:4672", false},
      {"bcp://" + id.substr(1) + "g:10.0.0.1:4672", false},
      {"bcp://" + id + ":0.0.0.0:0", false},  // firewalled without a buddy
      {"bcp://" + id + ":0.0.0.0:4672", false},
      {"bcp://" + id + ":10.0.0.1:0", false},
      {"bcp://" + id + ":10.0.0.1", false},
      // A NUL inside is a character like any other.
      {std::string("bcp://1.2.3.4:46\0" "62", 19), false},
      {std::string("bcp://1.2.3.4:4662\0", 19), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // An unterminated copy of exactly the value's size: a read past its end
    // is caught by the address sanitizer.
    std::unique_ptr<char[]> exact(new char[c.value.size() + 1]);
    std::memcpy(exact.get() + 1, c.value.data(), c.value.size());
    LocationLink link;
    link.port = 7;
    const bool ok = LocationLink::parse(std::string_view(exact.get() + 1, c.value.size()), link);
    ASSERT_EQ(ok, c.ok);
    if (!ok) {
      EXPECT_EQ(link.port, 7) << "a refused value changes nothing";
      continue;
    }
    EXPECT_EQ(link.firewalled, c.firewalled);
    EXPECT_EQ(c.firewalled ? link.buddyIp : link.ip, c.ip);
    EXPECT_EQ(c.firewalled ? link.buddyPort : link.port, c.port);
    EXPECT_EQ(link.nodeId, c.firewalled ? idFromText(kIdText) : UniqueID());
    if (c.firewalled) {
      EXPECT_EQ(link.ip, 0u);
    }
  }
}

TEST(LocationLink, ReadsOnlyTheBytesItIsGiven) {
  const char text[] = "bcp://1.2.3.4:46629999:8";
  LocationLink link;
  ASSERT_TRUE(LocationLink::parse(std::string_view(text, 18), link));
  EXPECT_EQ(link.port, 4662);
  ASSERT_TRUE(LocationLink::parse(std::string_view(text, 16), link));
  EXPECT_EQ(link.port, 46);
}

// ------------------------------------------------------------------ dispatcher

// Which entries name a source, for each own status, and how the source is
// filled.
TEST(SourcesDispatcher, EntriesNameSourcesByTheirLinkAndTheOwnStatus) {
  struct Case {
    const char* what;
    std::string loc;  // empty: no "loc" tag
    uint8_t status;
    bool taken;
    uint32_t id = 0;
    uint16_t port = 0;
    bool firewalled = false;
  };
  const std::string firewalled = std::string("bcp://") + kIdText + ":10.0.0.9:4672";
  const Case cases[] = {
      {"reachable, open", "bcp://192.168.1.20:4662", kOpen, true, ipOf(192, 168, 1, 20), 4662, false},
      {"reachable, firewalled", "bcp://192.168.1.20:4662", kFirewalled, true, ipOf(192, 168, 1, 20), 4662, false},
      {"reachable, undecided", "bcp://192.168.1.20:4662", kUndecided, true, ipOf(192, 168, 1, 20), 4662, false},
      {"firewalled peer, open", firewalled, kOpen, true, 0, 0, true},
      {"firewalled peer, firewalled", firewalled, kFirewalled, false},
      {"firewalled peer, undecided", firewalled, kUndecided, false},
      {"no loc tag", "", kOpen, false},
      {"too short", "bcp:", kOpen, false},
      {"one part", "bcp://192.168.1.20", kOpen, false},
      {"bad port", "bcp://192.168.1.20:x", kOpen, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Service entry;
    entry.set("Name", "file.bin", TAGTYPE_STRING);
    if (!c.loc.empty()) entry.set("loc", c.loc.c_str(), TAGTYPE_STRING);
    UserMeta source;
    ASSERT_EQ(SourcesDispatcher::sourceOf(entry, c.status, source), c.taken);
    EXPECT_EQ(source.id, c.id);
    EXPECT_EQ(source.port, c.port);
    EXPECT_EQ(source.hash, c.taken && c.firewalled ? idFromText(kIdText) : UniqueID());
    EXPECT_EQ(source.buddyIP, c.taken && c.firewalled ? ipOf(10, 0, 0, 9) : 0u);
    EXPECT_EQ(source.buddyPort, c.taken && c.firewalled ? 4672 : 0);
  }
  // A "loc" tag that holds no text names nothing.
  Service entry;
  uint32_t number = 4662;
  entry.set("loc", &number, TAGTYPE_INT);
  UserMeta source;
  EXPECT_FALSE(SourcesDispatcher::sourceOf(entry, kOpen, source));
}

// An INODE_SEARCH_RESULT carrying one entry under key, its tags written
// from the layout: u32 count, then each string tag as type 2, u16 name
// length, name, u16 text length, text.
Bytes resultWith(const UniqueID& key, uint8_t desc, const std::vector<std::pair<std::string, std::string>>& tags) {
  Bytes b = concat({idBytes(key), idBytes(idOf({desc}))});
  putLE(b, tags.size(), 4);
  for (const auto& [name, text] : tags) {
    b.push_back(TAGTYPE_STRING);
    putLE(b, name.size(), 2);
    b.insert(b.end(), name.begin(), name.end());
    putLE(b, text.size(), 2);
    b.insert(b.end(), text.begin(), text.end());
  }
  return b;
}

// A finder's search goes to the nodes closest to the file's hash; the
// entries they send back reach the download pool with the file's hash.
TEST_F(DownloadSourcesTest, FoundLocationsReachTheDownloadSideWithTheFilesHash) {
  const UniqueID hash = idOf({0x10});
  std::vector<Node> nodes;
  for (uint8_t i = 0; i < 3; ++i) {
    nodes.push_back(overlaytest::nodeOf(idOf({static_cast<uint8_t>(0x11 + i), 1}), ipOf(127, 0, 0, 1),
                                        static_cast<uint16_t>(5001 + i)));
    gateway->contacts()->addContact(&nodes.back());
  }
  sent();
  auto finder = newFinder();
  finder->askForSources(hash, 0);
  EXPECT_EQ(sentOf(INODE_EXPLORE).size(), 3u);
  for (int i = 0; i < 2; ++i) reply(INODE_EXPLORE_NODES, concat({idBytes(hash), {0}}), nodes[i]);

  // Two nodes are asked for the hash's entries: no expression, start 0, max 100.
  const std::vector<Sent> asked = sentOf(INODE_SEARCH);
  ASSERT_EQ(asked.size(), 2u);
  Bytes request = concat({idBytes(hash), {0}});
  putLE(request, 0, 2);
  putLE(request, 100, 2);
  for (const Sent& s : asked) EXPECT_EQ(Bytes(s.bytes.begin() + 1, s.bytes.end()), request);

  const std::string firewalled = std::string("bcp://") + kIdText + ":10.0.0.9:4672";
  reply(INODE_SEARCH_RESULT, resultWith(hash, 1, {{"Name", "a"}, {"loc", "bcp://192.168.1.20:4662"}}), nodes[0]);
  reply(INODE_SEARCH_RESULT, resultWith(hash, 2, {{"loc", firewalled}}), nodes[0]);
  reply(INODE_SEARCH_RESULT, resultWith(hash, 3, {{"Name", "no location"}}), nodes[0]);
  reply(INODE_SEARCH_RESULT, resultWith(hash, 4, {{"loc", "bcp://192.168.1.20"}}), nodes[0]);
  reply(INODE_SEARCH_RESULT, resultWith(hash, 5, {{"loc", "bcp:"}}), nodes[1]);
  Bytes end = idBytes(hash);
  putLE(end, 4, 2);
  putLE(end, 4, 2);
  reply(INODE_SEARCH_END, end, nodes[0]);

  const std::vector<OfferedSource> offered = takeOfferedSources();
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[0].fileHash, hash);
  EXPECT_EQ(offered[0].id, ipOf(192, 168, 1, 20));
  EXPECT_EQ(offered[0].port, 4662);
  EXPECT_EQ(offered[0].userHash, UniqueID());
  EXPECT_EQ(offered[0].extra, 0u);
  EXPECT_EQ(offered[1].fileHash, hash);
  EXPECT_EQ(offered[1].id, 0u);
  EXPECT_EQ(offered[1].port, 0);
  EXPECT_EQ(offered[1].userHash, idFromText(kIdText));
  EXPECT_EQ(offered[1].buddyIP, ipOf(10, 0, 0, 9));
  EXPECT_EQ(offered[1].buddyPort, 4672);

  // A firewalled node cannot have a firewalled peer call back.
  gateway->firewall().forceStatus(kFirewalled);
  reply(INODE_SEARCH_RESULT, resultWith(hash, 2, {{"loc", firewalled}}), nodes[1]);
  EXPECT_TRUE(takeOfferedSources().empty());
  // Without a gateway the dispatcher drops what it gets.
  flockGateway = nullptr;
  reply(INODE_SEARCH_RESULT, resultWith(hash, 1, {{"loc", "bcp://192.168.1.20:4662"}}), nodes[1]);
  EXPECT_TRUE(takeOfferedSources().empty());
}

}  // namespace
