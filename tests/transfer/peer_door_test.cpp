// The peer door admits connections while the socket pool holds fewer than
// min(2 x maxCon, maxCon + 10), and two Peers of this program complete their
// hello exchange over loopback, with the pools' listeners told of the new
// Peers, of their end, and of a connect that was refused.
#include <gtest/gtest.h>

#include <climits>
#include <memory>

#include "core/net/MessageQ.h"
#include "tests/transfer/peer_fixture.h"
#include "transfer/TransferHandler.h"

namespace {

using namespace peertest;

TEST(PeerDoorLimit, AdmissionLimitIsTheSmallerOfTwiceAndTenMore) {
  struct Case {
    int32_t maxCon;
    int64_t limit;
  };
  const Case cases[] = {{20, 30}, {5, 10}, {10, 20}, {11, 21}, {0, 0}, {-3, -6}, {INT32_MAX, int64_t{INT32_MAX} + 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxCon);
    EXPECT_EQ(PeerDoor::admissionLimit(c.maxCon), c.limit);
  }
}

TEST_F(PeerTest, TheDoorAdmitsUpToItsLimitAndClosesTheNextAtOnce) {
  // The door itself is one of the pool's connections: with maxCon 1 the
  // limit is 2, so one Peer is admitted and, once it has said hello, the
  // next connection is refused.
  coreOptions.maxConnections = 1;
  Peer* admitted = nullptr;
  int fd = client(&admitted);
  ASSERT_NE(admitted, nullptr);
  EXPECT_EQ(sockets->connectionCount(), 2);
  send(fd, hello(HelloUser{}));
  ASSERT_FALSE(receiveFrame(fd).empty());  // the hello answer
  ASSERT_TRUE(listed(admitted));
  int refused = nettest::connectLoopback(door->port());
  clients.push_back(refused);
  for (int i = 0; i < 3; i++) sockets->doTask(10);
  EXPECT_TRUE(gone(refused));
  EXPECT_EQ(door->made.size(), 1u);
  EXPECT_FALSE(nettest::readable(fd, 0));
  EXPECT_TRUE(listed(admitted));
  EXPECT_EQ(peerDoor, door);
}

// Connections that never say hello cannot keep the door shut: when it is
// full, the oldest of them gives way to the newcomer; Peers that said hello
// and our own outgoing connections never give way, and when only such are
// left the newcomer is refused.
TEST_F(PeerTest, WhenFullTheOldestSilentConnectionGivesWayToTheNewOne) {
  coreOptions.maxConnections = 3;  // limit 6: the door and five more
  std::vector<Peer*> made(3);
  std::vector<int> fds;
  for (Peer*& p : made) fds.push_back(client(&p));
  auto sayHello = [&](size_t i) {
    HelloUser u;
    u.hashByte = static_cast<uint8_t>(0x20 + i);
    u.port = static_cast<uint16_t>(4000 + i);
    send(fds[i], hello(u));
    ASSERT_FALSE(receiveFrame(fds[i]).empty());
    ASSERT_TRUE(listed(made[i]));
  };
  sayHello(1);
  // Ours, still waiting for an answer from a listener that never speaks.
  int silentListener = nettest::listenLoopback();
  clients.push_back(silentListener);
  auto* outgoing = new Peer(parseIP("127.0.0.1"), nettest::localPort(silentListener), false, &peers);
  ASSERT_TRUE(outgoing->connectSocket(nullptr));
  sockets->addConnection(outgoing);
  Peer* fourth = nullptr;
  fds.push_back(client(&fourth));
  made.push_back(fourth);
  ASSERT_EQ(sockets->connectionCount(), 6);

  // Full: each newcomer closes the oldest silent incoming Peer, in order.
  for (size_t gives : {0u, 2u, 3u}) {
    SCOPED_TRACE(gives);
    Peer* newcomer = nullptr;
    fds.push_back(client(&newcomer));
    made.push_back(newcomer);
    EXPECT_TRUE(gone(fds[gives]));
    EXPECT_EQ(sockets->connectionCount(), 6);
  }
  EXPECT_TRUE(listed(made[1]));
  EXPECT_FALSE(outgoing->closing());

  // Only said-hello and outgoing connections left: the next is refused.
  sayHello(4);
  sayHello(5);
  sayHello(6);
  const size_t before = door->made.size();
  int refused = nettest::connectLoopback(door->port());
  clients.push_back(refused);
  EXPECT_TRUE(gone(refused));
  EXPECT_EQ(door->made.size(), before);
  EXPECT_EQ(peers.getPeers().size(), 4u);
  EXPECT_FALSE(outgoing->closing());
  EXPECT_EQ(sockets->connectionCount(), 6);
}

class PeerExchange : public PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    pending = std::make_unique<PendingConnectList>(sockets);
    connector.setHost({[this] { return sockets->connectionCount(); }, [this] { return pending.get(); }, &queue});
    connector.addListener(&heard);
    handler.registerMessages(queue);
    threadsBefore = i4_get_thread_count();
  }
  void TearDown() override {
    runUntil(*sockets, [&] { return pending->size() == 0; });
    // A connect thread leaves the pending list before it deletes its failed
    // Peer, which takes itself out of this test's pool: the pool must wait.
    for (int i = 0; i < 400 && i4_get_thread_count() > threadsBefore; i++) i4_sleep_ms(5);
    while (queue.size() != 0) queue.doTask(0);
    delete sockets;
    sockets = nullptr;
    pending.reset();
    PeerTest::TearDown();
  }
  UserMeta target(uint16_t port) {
    UserMeta u;
    u.id = parseIP("127.0.0.1");
    u.port = port;
    return u;
  }

  MessageQ queue;
  ClientPool connector;
  Recorder heard{"out "};
  TransferHandler handler{&connector};
  std::unique_ptr<PendingConnectList> pending;
  uint32_t threadsBefore = 0;
};

TEST_F(PeerExchange, TwoPeersCompleteTheirHellosAndBothPoolsAreTold) {
  heard.takeRef = true;  // the outgoing Peer has no keep: someone must hold it
  UserMeta user = target(door->port());
  Peer* out = nullptr;
  ASSERT_EQ(connector.connect(&user, &out, false), ClientPool::kConnecting);
  ASSERT_TRUE(runUntil(*sockets, [&] { return heard.saw("out new me") && recorder.saw("new me"); }));
  ASSERT_EQ(connector.getPeers().size(), 1u);
  auto* outgoing = static_cast<Peer*>(connector.getPeers().get(0));
  // The answer's record (the other side's own user) replaced the target's.
  EXPECT_EQ(outgoing->user.port, ownPort);
  EXPECT_EQ(outgoing->user.verified, 1u);
  EXPECT_EQ(lastPeer()->user.verified, 1u);
  EXPECT_TRUE(listed(lastPeer()));
  // A connect to that user finds the listed Peer.
  UserMeta known(outgoing->user);
  coreOptions.setOwnId(parseIP("127.0.0.9"));  // or it would be this client itself
  EXPECT_EQ(connector.connect(&known, &out, false), ClientPool::kListed);
  EXPECT_EQ(out, outgoing);

  // The holder lets go: the outgoing Peer closes, and so does the other end.
  outgoing->release();
  ASSERT_TRUE(runUntil(*sockets, [&] { return heard.saw("out deleted me") && recorder.saw("deleted me"); }));
  EXPECT_EQ(connector.getPeers().size(), 0u);
  EXPECT_EQ(peers.getPeers().size(), 0u);
}

// A connect that fails reaches the listeners as failed, through the queue:
// refused, or taken and then closed before the hello answer came (the other
// side gave up on it), so that nobody waits on a connection that is gone.
TEST_F(PeerExchange, AFailedConnectReachesTheListenersThroughTheQueue) {
  struct Case {
    const char* what;
    bool accepted;  // taken by a listener that closes it unanswered
    bool hello;     // ... after reading the hello
  } cases[] = {
      {"refused", false, false},
      {"closed before the hello", true, false},
      {"closed after the hello, unanswered", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    heard.clear();
    int listener = c.accepted ? nettest::listenLoopback() : -1;
    const uint16_t port = c.accepted ? nettest::localPort(listener) : testsupport::freeTcpPort();
    UserMeta user = target(port);
    ASSERT_EQ(connector.connect(&user, nullptr, false), ClientPool::kConnecting);
    if (c.accepted) {
      const int taken = accept(listener, nullptr, nullptr);
      ASSERT_GE(taken, 0);
      if (c.hello) {
        EXPECT_TRUE(runUntil(*sockets, [&] { return nettest::readable(taken, 0); }));
      }
      close(taken);
      close(listener);
    }
    ASSERT_TRUE(runUntil(*sockets, [&] {
      queue.doTask(0);
      return heard.saw("out failed 127.0.0.1:" + std::to_string(port));
    }));
    EXPECT_EQ(heard.events().size(), 1u);
    EXPECT_EQ(connector.getPeers().size(), 0u);
  }
}

}  // namespace
