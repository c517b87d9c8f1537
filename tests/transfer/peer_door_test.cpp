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

// Users behind one router share an address: it may hold half the places,
// never all of them, and at least one even when the door admits nothing.
TEST(PeerDoorLimit, OneAddressHoldsAtMostHalfThePlaces) {
  struct Case {
    int32_t maxCon;
    uint32_t most;
  };
  const Case cases[] = {{45, 27}, {80, 45}, {4, 4}, {1, 1}, {0, 1}, {-3, 1}, {INT32_MAX, (uint32_t{INT32_MAX} + 10) / 2}};
  const int32_t saved = coreOptions.maxConnections;
  PeerDoor door(0, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxCon);
    coreOptions.maxConnections = c.maxCon;
    EXPECT_EQ(door.mostPerAddress(), c.most);
  }
  coreOptions.maxConnections = saved;
}

TEST_F(PeerTest, TheDoorAdmitsUpToItsLimitAndClosesTheNextAtOnce) {
  // The door itself is one of the pool's connections: with maxCon 1 the
  // limit is 2, so one Peer is admitted and, once it has said hello and is
  // held by a user, the next connection is refused once its grace as a
  // newcomer is over.
  coreOptions.maxConnections = 1;
  Peer* admitted = nullptr;
  int fd = client(&admitted);
  ASSERT_NE(admitted, nullptr);
  EXPECT_EQ(sockets->connectionCount(), 2);
  send(fd, hello(HelloUser{}));
  ASSERT_FALSE(receiveFrame(fd).empty());  // the hello answer
  ASSERT_TRUE(listed(admitted));
  admitted->addRef("test");
  // From another address: one address holds at most half the places.
  int refused = nettest::connectLoopback(door->port(), "127.0.5.1");
  clients.push_back(refused);
  for (int i = 0; i < 3; i++) sockets->doTask(10);
  sockets->doTask(TCPDoor::kNewcomerGraceMs);
  EXPECT_TRUE(gone(refused));
  EXPECT_EQ(door->made.size(), 1u);
  EXPECT_FALSE(nettest::readable(fd, 0));
  EXPECT_TRUE(listed(admitted));
  EXPECT_EQ(peerDoor, door);
}

// Connections that ask for nothing cannot keep the door shut: when it is
// full, the oldest that never said hello gives way to the newcomer, then the
// oldest listed Peer that nobody holds. Listed Peers that are held or
// partners and our own outgoing connections never give way; when only such
// are left the newcomer is refused once its grace as a newcomer is over.
TEST_F(PeerTest, WhenFullTheOldestConnectionThatAsksForNothingGivesWay) {
  coreOptions.maxConnections = 4;  // limit 8: the door and seven more
  int silentListener = nettest::listenLoopback();
  clients.push_back(silentListener);
  // Ours, still waiting for an answer from a listener that never speaks.
  auto* outgoing = new Peer(parseIP("127.0.0.1"), nettest::localPort(silentListener), false, &peers);
  ASSERT_TRUE(outgoing->connectSocket(nullptr));
  sockets->addConnection(outgoing);
  uint8_t users = 0x20;
  // An incoming Peer from an address of its own (one address holds at most
  // half the places); listed when it says hello.
  auto admit = [&](bool sayHello, Peer** made) {
    const std::string source = "127.0.6." + std::to_string(users);
    int fd = client(made, source.c_str());
    HelloUser u;
    u.hashByte = users;
    u.id = parseIP(source.c_str());
    if (!sayHello) {
      users++;
      return fd;
    }
    u.port = static_cast<uint16_t>(4000 + users++);
    send(fd, hello(u));
    EXPECT_FALSE(receiveFrame(fd).empty());
    EXPECT_TRUE(listed(*made));
    return fd;
  };
  Peer *silentOld, *silentNew, *idleOld, *idleNew, *held, *partner;
  const int order[] = {admit(false, &silentOld), admit(true, &idleOld), admit(false, &silentNew),
                       admit(true, &idleNew)};
  admit(true, &held);
  held->addRef("test");
  admit(true, &partner);
  partner->setPartner(true);
  ASSERT_EQ(sockets->connectionCount(), 8);

  // Each newcomer, once the others are past their grace, pushes out the
  // next in order; it says hello and is held, so it never goes itself.
  for (int going : {order[0], order[2], order[1], order[3]}) {
    sockets->doTask(PeerDoor::kGraceMs);
    Peer* newcomer = nullptr;
    admit(true, &newcomer);
    newcomer->addRef("test");
    EXPECT_TRUE(gone(going));
    EXPECT_EQ(sockets->connectionCount(), 8);
  }
  sockets->doTask(PeerDoor::kGraceMs);
  const size_t before = door->made.size();
  int refused = nettest::connectLoopback(door->port());
  clients.push_back(refused);
  for (int i = 0; i < 3; i++) sockets->doTask(10);
  sockets->doTask(TCPDoor::kNewcomerGraceMs);
  EXPECT_TRUE(gone(refused));
  EXPECT_EQ(door->made.size(), before);
  EXPECT_TRUE(listed(held));
  EXPECT_TRUE(listed(partner));
  EXPECT_FALSE(outgoing->closing());
  EXPECT_EQ(sockets->connectionCount(), 8);
}

// A connection admitted a moment ago is spared, whatever it has said: while
// only such could give way, the next connection waits unaccepted in the
// listening queue, neither let in nor refused, and comes in once the grace
// is over; a hello it sent meanwhile is answered then.
TEST_F(PeerTest, ANewConnectionIsSparedAndTheNextWaitsOutItsGrace) {
  struct Case {
    const char* first;
    bool saysHello;
  };
  for (const Case& c : {Case{"silent", false}, Case{"said hello", true}}) {
    SCOPED_TRACE(c.first);
    coreOptions.maxConnections = 1;  // limit 2: the door and one more
    Peer* first = nullptr;
    int spared = client(&first);
    HelloUser u;
    if (c.saysHello) {
      send(spared, hello(u));
      ASSERT_FALSE(receiveFrame(spared).empty());
    }
    u.hashByte = 0x33;
    // From another address: one address holds at most half the places.
    u.id = parseIP("127.0.5.2");
    const size_t before = door->made.size();
    int next = nettest::connectLoopback(door->port(), "127.0.5.2");
    clients.push_back(next);
    nettest::sendAll(next, nettest::frame(hello(u)));
    for (int i = 0; i < 15; i++) sockets->doTask(50);  // 750 ms: still within the grace
    EXPECT_EQ(door->made.size(), before);
    EXPECT_FALSE(first->closing());
    EXPECT_FALSE(nettest::readable(next, 0)) << "neither answered nor closed";
    sockets->doTask(PeerDoor::kGraceMs);
    EXPECT_TRUE(runUntil(*sockets, [&] { return door->made.size() > before; }));
    EXPECT_TRUE(gone(spared));
    Bytes answer = receiveFrame(next);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer[0], ICLT_HELLO_ANSWER);
    EXPECT_TRUE(listed(lastPeer()));
    lastPeer()->requestClose();
    EXPECT_TRUE(runUntil(*sockets, [&] { return sockets->connectionCount() == 1; }));
  }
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
    testsupport::pollUntil([&] { return i4_get_thread_count() <= threadsBefore; }, testsupport::kEventLimitMs, 5);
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

// Two clients that each queued more answers to the other than the pause
// allows stop reading each other, and neither queue drains. Partners never
// idle out: the stall timer ends the connection all the same.
TEST_F(PeerExchange, TwoPartnersThatStopReadingEachOtherAreClosed) {
  heard.takeRef = true;
  UserMeta user = target(door->port());
  ASSERT_EQ(connector.connect(&user, nullptr, false), ClientPool::kConnecting);
  ASSERT_TRUE(runUntil(*sockets, [&] { return heard.saw("out new me") && recorder.saw("new me"); }));
  auto* ours = static_cast<Peer*>(connector.getPeers().get(0));
  Peer* theirs = lastPeer();
  // 12 MB each: the loopback's socket buffers take less than 3 MB, and the
  // rest stays above the pause.
  const uint64_t limit = 16 * 1024 * 1024, pause = limit / Peer::kReadPauseShare;
  const std::string text(60000, 'x');
  for (Peer* p : {ours, theirs}) {
    p->setQueueLimit(limit);
    p->setPartner(true);
    for (int i = 0; i < 200; i++) p->sendMessage(text.c_str());
  }
  for (int i = 0; i < 600; i++) sockets->doTask(100);  // a minute
  EXPECT_GE(ours->queuedBytes(), pause);
  EXPECT_GE(theirs->queuedBytes(), pause);
  ASSERT_TRUE(listed(theirs)) << "nothing moved, nothing ended yet";

  EXPECT_TRUE(runSlices(*sockets, [&] { return heard.saw("out deleted me") && recorder.saw("deleted me"); },
                        Peer::kMaxStallMs / 1000 + 10, 1000));
}

}  // namespace
