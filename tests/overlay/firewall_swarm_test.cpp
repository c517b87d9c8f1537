// Real clients in network namespaces learn whether they can be reached: four
// open clients and a client F whose namespace turns inbound TCP to its peer
// door away (with a reset, or by dropping the packets). The open ones settle
// on "(open)" at their own addresses; F decides it is firewalled, keeps a
// buddy among them, publishes its buddy entry, finds another buddy when its
// buddy dies, and calls back a node that asks through the buddy. The test
// itself is that asking node, in a sixth namespace. Needs root: skipped for
// anyone else, failed when root lacks "ip" or "nft". The run with the reset
// also keeps quiet for longer than 120,000 ms, and the buddy connection must
// live through it on its keep-alive pings.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "i4min/threads/linux/linux_threads.h"
#include "tests/support/client_swarm.h"
#include "tests/support/net_topology.h"
#include "tests/support/test_support.h"

namespace {

using netsim::NetTopology;
using swarm::ClientSwarm;
using swarm::SwarmClient;
using testsupport::ScratchDir;
using testsupport::lines;

constexpr size_t kOpenClients = 4;
constexpr size_t kF = 4;         // the client behind the rule
constexpr size_t kAsker = 5;     // the test's own node
constexpr size_t kHosts = 6;
// Generous: a decision needs the 10,000 ms start wait and, with dropped
// packets, the 8,000 ms connect limit, on a loaded machine.
constexpr int kPatienceMs = 60000;
constexpr int kPollMs = 500;
// The clients' clocks run this many times fast, so that their minutes of
// keep-alive and idle timers pass in a fraction of the real time.
constexpr int kClockSpeedUp = 3;
// Longer than the 120,000 ms after which an idle connection goes, on the
// clients' clocks.
constexpr int kQuietMs = 125000;
constexpr int kAnswerMs = 20000;
const char* const kFName = "fclient";

// What a "g" shows of the firewall: status word and the line
// "<own ip>:<port>  (<buddy ip>:<buddy port>)".
struct Stats {
  std::string status;
  std::string buddyIp;
  int buddyPort = 0;
  std::string text;
};

Stats stats(SwarmClient& client) {
  Stats s;
  s.text = client.settle("g");
  for (const char* word : {"(open)", "(firewalled)", "(unclear)"})
    if (s.text.find(word) != std::string::npos) s.status = word;
  std::smatch m;
  static const std::regex buddy(R"(\((\d+\.\d+\.\d+\.\d+):(\d+)\))");
  if (std::regex_search(s.text, m, buddy)) {
    s.buddyIp = m[1];
    s.buddyPort = std::stoi(m[2]);
  }
  return s;
}

// Asks "g" until done holds; answers the last answer.
template <typename Done>
Stats pollStats(SwarmClient& client, Done done) {
  Stats s;
  for (testsupport::Deadline patience(kPatienceMs); !patience.passed();) {
    s = stats(client);
    if (done(s)) break;
    i4_sleep_ms(kPollMs);
  }
  return s;
}

// The line of a command's answer that starts with text.
std::string lineOf(SwarmClient& client, const std::string& line, const std::string& text) {
  std::string answer = client.settle(line);
  size_t at = answer.find(text);
  if (at == std::string::npos) return answer;
  return answer.substr(at, answer.find('\n', at) - at);
}

// Asks line until its answer holds text; false after the deadline.
bool pollFor(SwarmClient& client, const std::string& line, const std::string& text) {
  for (testsupport::Deadline patience(kPatienceMs); !patience.passed();) {
    if (client.settle(line).find(text) != std::string::npos) return true;
    i4_sleep_ms(kPollMs);
  }
  return false;
}

uint32_t distance(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, size_t byte) {
  return a[byte] ^ b[byte];
}

// The open clients, nearest to target's ID first (XOR distance).
std::vector<size_t> byDistanceTo(ClientSwarm& swarm, const std::array<uint8_t, 16>& target) {
  std::vector<size_t> open;
  for (size_t i = 0; i < kOpenClients; ++i) open.push_back(i);
  std::sort(open.begin(), open.end(), [&](size_t x, size_t y) {
    for (size_t byte = 0; byte < 16; ++byte) {
      uint32_t dx = distance(swarm[x].id(), target, byte), dy = distance(swarm[y].id(), target, byte);
      if (dx != dy) return dx < dy;
    }
    return false;
  });
  return open;
}

// The open client at ip, if any.
std::optional<size_t> openClientAt(ClientSwarm& swarm, const std::string& ip) {
  for (size_t i = 0; i < kOpenClients; ++i)
    if (swarm[i].running() && swarm[i].ip() == ip) return i;
  return std::nullopt;
}

sockaddr_in addressOf(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

uint16_t boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

bool readable(int fd, int waitMs) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, waitMs) == 1;
}

// Reads n bytes, each wait up to kAnswerMs; fewer when the stream ends.
std::vector<uint8_t> readBytes(int fd, size_t n) {
  std::vector<uint8_t> got(n);
  size_t have = 0;
  while (have < n && readable(fd, kAnswerMs)) {
    ssize_t r = read(fd, got.data() + have, n - have);
    if (r <= 0) break;
    have += static_cast<size_t>(r);
  }
  got.resize(have);
  return got;
}

// The open node of the test in its own host: asks F's buddy for a call-back
// to its listener and checks the answer and F's hello on the connection.
void callBackThroughBuddy(const NetTopology& net, SwarmClient& f, const SwarmClient& buddy) {
  int listener = net.socketIn(kAsker, SOCK_STREAM);
  sockaddr_in here = addressOf(net.address(kAsker), 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&here), sizeof here), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  const uint16_t tcpPort = boundPort(listener);
  int udp = net.socketIn(kAsker, SOCK_DGRAM);
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&here), sizeof here), 0);

  // INODE_CALLBACK := 0xE3, 24, id, u16 TCP port (little-endian)
  std::vector<uint8_t> request{0xE3, 24};
  request.insert(request.end(), f.id().begin(), f.id().end());
  request.push_back(tcpPort & 0xFF);
  request.push_back(tcpPort >> 8);
  sockaddr_in to = addressOf(buddy.ip(), buddy.port());
  ASSERT_EQ(sendto(udp, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(request.size()));

  // INODE_CALLBACK_ACK := 0xE3, 25, id
  ASSERT_TRUE(readable(udp, kAnswerMs)) << "no answer from the buddy";
  uint8_t answer[64];
  ssize_t n = recv(udp, answer, sizeof answer, 0);
  std::vector<uint8_t> expected{0xE3, 25};
  expected.insert(expected.end(), f.id().begin(), f.id().end());
  EXPECT_EQ(std::vector<uint8_t>(answer, answer + std::max<ssize_t>(n, 0)), expected);

  // F calls: its first frame is its hello, 0xE3, u32 length, 0x01 0x10,
  // then its user hash (its ID).
  ASSERT_TRUE(readable(listener, kAnswerMs)) << "F did not call back";
  int call = accept(listener, nullptr, nullptr);
  ASSERT_GE(call, 0);
  std::vector<uint8_t> head = readBytes(call, 1 + 4 + 2 + 16);
  ASSERT_EQ(head.size(), 23u);
  EXPECT_EQ(head[0], 0xE3);
  const uint32_t length = head[1] | head[2] << 8 | head[3] << 16 | static_cast<uint32_t>(head[4]) << 24;
  EXPECT_GT(length, 2u + 16 + 4 + 2 + 4 + 4 + 2 + 4);  // opcodes, user record, buddy, stamp
  EXPECT_LT(length, 4096u);
  EXPECT_EQ(head[5], 1);
  EXPECT_EQ(head[6], 0x10);
  EXPECT_TRUE(std::equal(f.id().begin(), f.id().end(), head.begin() + 7));
  close(call);
  close(udp);
  close(listener);
}

class FirewallSwarm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root (CI runs as root)";
    ASSERT_EQ(NetTopology::unavailableReason(), "");
  }

  // The whole story for one way of turning F's inbound TCP away; with
  // quietSpell, the buddy connection is also left without traffic of the
  // test's making for longer than the 120,000 ms a silent peer is allowed.
  void run(NetTopology::Block how, bool quietSpell);
};

// F's established TCP connections to ip:port as "ss" prints them inside its
// namespace, one per line, local port first; empty when ss fails.
std::string connectionsTo(const NetTopology& net, const std::string& ip, int port) {
  std::string out;
  const std::string cmd = "ss -Htn state established dst " + ip + ":" + std::to_string(port);
  if (net.run(kF, cmd, &out) != 0) return "";
  return out;
}

void FirewallSwarm::run(NetTopology::Block how, bool quietSpell) {
  NetTopology net(kHosts);
  ScratchDir dir;
  ClientSwarm swarm(dir.path(), net, kOpenClients + 1, swarm::fastClock(kClockSpeedUp));
  for (size_t i = 0; i < swarm.size(); ++i) swarm.seedWithOthers(i);
  SwarmClient& f = swarm[kF];
  net.blockTcp(kF, f.doorPort(), how);
  swarm.startAll();
  // Named before its first hello, so that its buddy's "vbud" can name it.
  f.settle("name " + std::string(kFName));

  // Before the probes go out nobody knows.
  for (size_t i = 0; i < swarm.size(); ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    EXPECT_EQ(stats(swarm[i]).status, "(unclear)");
  }
  ASSERT_TRUE(swarm.meetAll());

  for (size_t i = 0; i < kOpenClients; ++i) {
    SCOPED_TRACE("open client " + std::to_string(i));
    SwarmClient& c = swarm[i];
    Stats s = pollStats(c, [](const Stats& s) { return s.status != "(unclear)" && !s.status.empty(); });
    EXPECT_EQ(s.status, "(open)") << s.text;
    EXPECT_NE(s.text.find(c.ip() + ":" + std::to_string(c.doorPort()) + "  ("), std::string::npos) << s.text;
    EXPECT_EQ(lineOf(c, "getloc", "bcp://"), "bcp://" + c.ip() + ":" + std::to_string(c.doorPort()));
  }

  auto hasBuddy = [&](const Stats& s) { return s.status == "(firewalled)" && openClientAt(swarm, s.buddyIp); };
  Stats s = pollStats(f, hasBuddy);
  ASSERT_TRUE(hasBuddy(s)) << s.text;
  size_t buddy = *openClientAt(swarm, s.buddyIp);
  EXPECT_EQ(s.buddyPort, swarm[buddy].port());
  const std::string fId = swarm::hexId(f.id());
  EXPECT_EQ(lineOf(f, "getloc", "bcp://"),
            "bcp://" + fId + ":" + s.buddyIp + ":" + std::to_string(swarm[buddy].port()));
  // On a loaded machine a slow candidate can be passed over for another
  // before F settles: the buddy is the one F names when that one lists F.
  bool listed = false;
  for (testsupport::Deadline patience(kPatienceMs); !listed && !patience.passed();) {
    Stats now = stats(f);
    if (hasBuddy(now)) {
      buddy = *openClientAt(swarm, now.buddyIp);
      s = now;
      listed = swarm[buddy].settle("vbud").find(kFName) != std::string::npos;
    }
    if (!listed) i4_sleep_ms(kPollMs);
  }
  EXPECT_TRUE(listed) << s.text << swarm[buddy].sinceMark() << "buddy's connections:\n"
                      << swarm[buddy].settle("vp") << "F's connections:\n" << f.settle("vp");

  if (quietSpell) {
    // A connection from before (same local port) is still up after the
    // silence and none is new: F has kept its buddy rather than found it
    // again. A second connection F gave up on while seeking may idle out.
    const std::vector<std::string> before = lines(connectionsTo(net, s.buddyIp, swarm[buddy].doorPort()));
    ASSERT_FALSE(before.empty()) << "F holds no connection to its buddy's door";
    i4_sleep_ms(kQuietMs / kClockSpeedUp);
    const std::vector<std::string> kept = lines(connectionsTo(net, s.buddyIp, swarm[buddy].doorPort()));
    EXPECT_FALSE(kept.empty()) << "the buddy connection went in the silence";
    for (const std::string& connection : kept)
      EXPECT_NE(std::find(before.begin(), before.end(), connection), before.end()) << "new: " << connection;
    Stats after = stats(f);
    EXPECT_EQ(after.buddyIp, s.buddyIp) << after.text;
    EXPECT_TRUE(pollFor(swarm[buddy], "vbud", kFName)) << swarm[buddy].sinceMark() << "buddy's connections:\n"
                                                       << swarm[buddy].settle("vp");
  }

  // The buddy entry goes to the nodes nearest F's ID: at least one of the
  // two nearest holds it.
  std::vector<size_t> nearest = byDistanceTo(swarm, f.id());
  for (size_t i : {nearest[0], nearest[1]})
    EXPECT_NE(swarm[i].settle("master").find("Master mode on."), std::string::npos);
  // A buddy entry's DescID has only bit 1 set.
  const std::string entry = "ServiceID: " + fId + "\nDescID: 40" + std::string(30, '0');
  bool published = false;
  for (testsupport::Deadline patience(kPatienceMs); !published && !patience.passed();) {
    for (size_t i : {nearest[0], nearest[1]})
      published = published || swarm[i].settle("dir").find(entry) != std::string::npos;
    if (!published) i4_sleep_ms(kPollMs);
  }
  EXPECT_TRUE(published) << "buddy entry of " << fId << " at neither of the two nearest";

  // A retest decides again, the same way; the buddy stays.
  f.settle("verbose");
  f.mark();
  f.type("retest");
  EXPECT_TRUE(f.waitFor("Retesting the firewall...\n"));
  EXPECT_TRUE(f.waitFor("Trying to get two buddies")) << f.sinceMark();
  s = pollStats(f, hasBuddy);
  EXPECT_TRUE(hasBuddy(s)) << s.text;
  f.settle("verbose -");

  // A dead buddy is replaced by another open client.
  swarm[buddy].kill9();
  const std::string deadIp = swarm[buddy].ip();
  s = pollStats(f, [&](const Stats& s) { return hasBuddy(s) && s.buddyIp != deadIp; });
  ASSERT_TRUE(hasBuddy(s) && s.buddyIp != deadIp) << s.text;
  size_t second = *openClientAt(swarm, s.buddyIp);
  EXPECT_EQ(lineOf(f, "getloc", "bcp://"),
            "bcp://" + fId + ":" + s.buddyIp + ":" + std::to_string(swarm[second].port()));

  callBackThroughBuddy(net, f, swarm[second]);
  // The survivors end in order ("q"), each with its own exit code.
  EXPECT_TRUE(swarm.quitAll());
}

// The silence is two minutes of plain waiting, which the sanitizer build
// would only repeat; its connection handling is the same in both builds.
const bool kQuietSpell = !testsupport::underAddressSanitizer();

TEST_F(FirewallSwarm, ARejectingClientIsFirewalledKeepsABuddyThroughSilenceAndIsCalledBackThroughIt) {
  run(NetTopology::Block::reject, kQuietSpell);
}

TEST_F(FirewallSwarm, ADroppingClientIsFirewalledKeepsABuddyAndIsCalledBackThroughIt) {
  run(NetTopology::Block::drop, false);
}

}  // namespace
