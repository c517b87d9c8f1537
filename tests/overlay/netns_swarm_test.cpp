// Clients run in network namespaces joined by a bridge, each at its own
// address of a private /24, and find each other across it; a firewall rule
// in one namespace turns TCP to that client's peer door away with a reset or
// drops it, while the others stay reachable. Needs root: skipped for anyone
// else, failed when root lacks "ip" or "nft".
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <set>
#include <string>

#include "tests/support/client_swarm.h"
#include "tests/support/net_topology.h"
#include "tests/support/test_support.h"

namespace {

using netsim::NetTopology;
using swarm::ClientSwarm;
using testsupport::ScratchDir;

// Far above a connect across the bridge, which is answered at once unless
// the packets are dropped.
constexpr int kAnswerMs = 10000;
// How long a dropped connect is watched: no answer comes, however long.
constexpr int kDroppedMs = 500;
constexpr int kPatienceMs = 60000;
constexpr int kPollMs = 100;

enum class Outcome { connected, refused, noAnswer, otherError };

const char* name(Outcome o) {
  switch (o) {
    case Outcome::connected: return "connected";
    case Outcome::refused: return "refused";
    case Outcome::noAnswer: return "no answer";
    default: return "other error";
  }
}

// A TCP connect from host `from`'s namespace to ip:port, watched for waitMs.
Outcome connectFrom(const NetTopology& net, size_t from, const std::string& ip, uint16_t port, int waitMs) {
  int fd = net.socketIn(from, SOCK_STREAM | SOCK_NONBLOCK);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  int error = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  if (error == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, waitMs) == 0) {
      close(fd);
      return Outcome::noAnswer;
    }
    socklen_t len = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
  }
  close(fd);
  return error == 0 ? Outcome::connected : error == ECONNREFUSED ? Outcome::refused : Outcome::otherError;
}

// The client's door opens once its overlay has started: waits until a
// connect gets through.
Outcome connectOnceOpen(const NetTopology& net, size_t from, const std::string& ip, uint16_t port) {
  Outcome o = Outcome::otherError;
  for (testsupport::Deadline patience(kPatienceMs); !patience.passed();) {
    o = connectFrom(net, from, ip, port, kAnswerMs);
    if (o == Outcome::connected) break;
    usleep(kPollMs * 1000);
  }
  return o;
}

std::string namespacesOf(pid_t pid) {
  std::string all = testsupport::runCommand("ip netns list 2>&1");
  std::string mine;
  const std::string prefix = "tessmar-" + std::to_string(pid) + "-";
  for (size_t at = all.find(prefix); at != std::string::npos; at = all.find(prefix, at + 1))
    mine += all.substr(at, all.find('\n', at) - at) + "\n";
  return mine;
}

class NetnsSwarm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root (CI runs as root)";
    ASSERT_EQ(NetTopology::unavailableReason(), "");
  }
};

TEST_F(NetnsSwarm, TheTopologyLivesInItsNamespacesOnlyAndLeavesNothingBehind) {
  // What a killed test process left is removed by the next topology.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string stale = "tessmar-" + std::to_string(gone) + "-0-h0";
  ASSERT_EQ(system(("ip netns add " + stale).c_str()), 0);
  {
    NetTopology net(2);
    EXPECT_EQ(namespacesOf(gone), "");
    EXPECT_EQ(net.subnet().substr(net.subnet().size() - 5), ".0/24");
    EXPECT_EQ(net.address(1).substr(0, net.address(1).size() - 2),
              net.subnet().substr(0, net.subnet().size() - 5));
    // The network exists inside the hosts, never in the machine's namespace.
    std::string inside;
    ASSERT_EQ(net.run(1, "ip -4 -o addr show dev eth0", &inside), 0);
    EXPECT_NE(inside.find(net.address(1) + "/24"), std::string::npos) << inside;
    EXPECT_EQ(testsupport::runCommand("ip -4 -o addr show").find(net.subnet().substr(0, net.subnet().size() - 4)),
              std::string::npos);
    EXPECT_EQ(net.run(0, "exit 3"), 3);
  }
  EXPECT_EQ(namespacesOf(getpid()), "");
}

TEST_F(NetnsSwarm, FiveClientsMeetAcrossTheBridgeAndARuleRejectsOrDropsTcpToOnesDoor) {
  {
    NetTopology net(5);
    ScratchDir dir;
    ClientSwarm swarm(dir.path(), net);
    for (size_t i = 0; i < swarm.size(); ++i) swarm.seedWithOthers(i);
    swarm.startAll();
    // Datagrams cross the bridge: every client lists the four others at
    // their namespace addresses (and may list itself, from their answers).
    EXPECT_TRUE(swarm.meetAll());
    for (size_t i = 0; i < swarm.size(); ++i) {
      SCOPED_TRACE("client " + std::to_string(i));
      std::set<std::string> others;
      for (size_t j = 0; j < swarm.size(); ++j)
        if (j != i) others.insert(swarm[j].contactLine());
      std::set<std::string> have = swarm::listedContacts(swarm[i].waitForContacts(others));
      for (const std::string& l : others) EXPECT_TRUE(have.count(l)) << l;
      have.erase(swarm[i].contactLine());
      EXPECT_EQ(have, others);
    }

    const size_t f = 4;
    const std::string fAddress = net.address(f);
    const uint16_t door = swarm[f].doorPort();
    ASSERT_EQ(connectOnceOpen(net, 0, fAddress, door), Outcome::connected);

    net.blockTcp(f, door, NetTopology::Block::reject);
    EXPECT_STREQ(name(connectFrom(net, 0, fAddress, door, kAnswerMs)), name(Outcome::refused));
    // Only inbound connections are turned away: F still reaches the others.
    EXPECT_STREQ(name(connectOnceOpen(net, f, net.address(1), swarm[1].doorPort())), name(Outcome::connected));

    net.blockTcp(f, door, NetTopology::Block::drop);
    EXPECT_STREQ(name(connectFrom(net, 2, fAddress, door, kDroppedMs)), name(Outcome::noAnswer));

    net.unblockTcp(f, door);
    EXPECT_STREQ(name(connectFrom(net, 3, fAddress, door, kAnswerMs)), name(Outcome::connected));
    // The clients ran as themselves: "q" ends each with its own exit code.
    EXPECT_TRUE(swarm.quitAll());
  }
  EXPECT_EQ(namespacesOf(getpid()), "");
}

}  // namespace
