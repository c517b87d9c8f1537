// The peer pool: the ways to reach a user as a table, making room under the
// connection limit, listing and unlisting with the listeners told in their
// order, look-ups, broadcasts, and all of it from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "core/net/MessageQ.h"
#include "core/net/NetworkGateway.h"
#include "i4min/threads/linux/linux_threads.h"
#include "tests/support/test_support.h"
#include "tests/transfer/peer_fixture.h"
#include "transfer/TransferHandler.h"

namespace {

using namespace peertest;

class Gateway : public NetworkGateway {
 public:
  void start() override {}
  void stop() override {}
  DownloadSources* createDownloadSources() override { return nullptr; }
  uint8_t getFirewallStatus() override { return 0; }
  bool requestCallback(UserMeta*) override {
    callbacks++;
    return callbackAnswer;
  }
  bool callbackAnswer = true;
  int callbacks = 0;
};

// Listeners writing to one log, so their order shows.
struct Log {
  i4_mutex_class mutex;
  std::vector<std::string> lines;
  void add(const std::string& s) {
    i4_lock hold(mutex);
    lines.push_back(s);
  }
};
class Listener : public PeerEventHandler {
 public:
  Listener(Log* log, std::string name) : log_(log), name_(std::move(name)) {}
  void newPeer(Peer* p) override {
    log_->add(name_ + " new " + p->getUserName());
    if (hold) p->addRef("test");
  }
  void peerDeleted(Peer* p) override { log_->add(name_ + " deleted " + p->getUserName()); }
  void connectFailed(uint32_t ip, uint16_t port) override {
    i4_str t;
    log_->add(name_ + " failed " + ipToString(ip, t) + ":" + std::to_string(port));
  }
  bool hold = false;

 private:
  Log* log_;
  std::string name_;
};

const uint32_t kLocal = parseIP("127.0.0.1");

Peer* namedPeer(ClientPool& pool, const char* name, uint32_t ip, uint16_t port, bool keep) {
  auto* p = new Peer(ip, port, keep, &pool);
  p->user.setName(name);
  return p;
}

class PeerPool : public nettest::PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    threadsBefore = i4_get_thread_count();
    coreOptions.setOwnId(kLocal);
    coreOptions.setOwnBuddyIp(0x0A000001);
    coreOptions.setInt("doorPort", 4662);
    coreOptions.maxConnections = 20;
    sockets = std::make_unique<STSocketPool>();
    pending = std::make_unique<PendingConnectList>(sockets.get());
    pool.setHost({[this] { return connections.load(); }, [this] { return pending.get(); }, &queue});
    pool.addListener(&first);
    pool.addListener(&second);
    networkGateway = &gateway;
    handler.registerMessages(queue);
  }
  void TearDown() override {
    networkGateway = nullptr;
    // A connect thread leaves the list before it hands on or deletes its
    // Peer, which reaches the pool: its end is awaited too.
    EXPECT_TRUE(testsupport::waitUntil([&] { return pending->size() == 0 && i4_get_thread_count() <= threadsBefore; }))
        << "connect threads still at work";
    for (Peer* p : made) delete p;
    pending.reset();
    sockets.reset();
    while (queue.size() != 0) queue.doTask(0);  // failed connects' records are freed
    PoolTest::TearDown();
  }
  Peer* listedPeer(const char* name, uint32_t ip, uint16_t port, bool keep = true) {
    Peer* p = namedPeer(pool, name, ip, port, keep);
    made.push_back(p);
    pool.addPeer(p);
    return p;
  }

  std::atomic<int32_t> connections{0};
  MessageQ queue;
  Gateway gateway;
  Log log;
  Listener first{&log, "first"};
  Listener second{&log, "second"};
  ClientPool pool;
  TransferHandler handler{&pool};
  std::unique_ptr<STSocketPool> sockets;
  std::unique_ptr<PendingConnectList> pending;
  uint32_t threadsBefore = 0;
  std::vector<Peer*> made;
};

TEST_F(PeerPool, ConnectAnswersEachWayOfReachingAUser) {
  Peer* listed = listedPeer("listed", parseIP("127.0.0.2"), 5000);
  // About to close: never handed out, the user is reached anew.
  listedPeer("closing", parseIP("127.0.0.3"), 5000)->closeAfterSend();
  listedPeer("requested", parseIP("127.0.0.4"), 5000)->requestClose();
  struct Case {
    const char* what;
    uint32_t ownId;
    uint32_t userId;
    uint16_t port;
    uint32_t buddyIP;
    int32_t connections;
    bool callbackAnswer;
    int answer;
  };
  const uint32_t lowOwn = 0x000123;
  const Case cases[] = {
      {"self: own ID and door port", kLocal, kLocal, 4662, 0, 0, true, 3},
      {"self: own low ID and buddy", lowOwn, lowOwn, 1, 0x0A000001, 0, true, 3},
      {"a listed user", kLocal, parseIP("127.0.0.2"), 5000, 0, 0, true, 0},
      {"a listed user whose close is queued", kLocal, parseIP("127.0.0.3"), 5000, 0, 0, true, 1},
      {"a listed user whose close is requested", kLocal, parseIP("127.0.0.4"), 5000, 0, 0, true, 1},
      {"room at the limit, high ID", kLocal, kLocal, testsupport::freeTcpPort(), 0, 20, true, 1},
      {"ID 0xFFFFFF counts as an address", kLocal, 0xFFFFFF, 1, 0, 0, true, 1},
      // Four over the limit, whatever connects of the cases above are still in
      // flight: more than the three listed Peers that may be dropped. What
      // this pool opened is still below the limit: connections that came in
      // (the door has their limit) hold no connect of ours back.
      {"over, every droppable closed, own below", kLocal, kLocal, 1, 0, 24, true, 1},
      {"both low", lowOwn, 0x000456, 1, 0, 0, true, 2},
      {"low user, call-back asked", kLocal, 0x000456, 1, 0, 0, true, 1},
      {"low user, call-back refused", kLocal, 0x000456, 1, 0, 0, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    coreOptions.setOwnId(c.ownId);
    connections = c.connections;
    gateway.callbackAnswer = c.callbackAnswer;
    UserMeta user;
    user.id = c.userId;
    user.port = c.port;
    user.buddyIP = c.buddyIP;
    Peer* out = nullptr;
    EXPECT_EQ(pool.sourcePeers().findPeer(&user), c.answer == 0 ? listed : nullptr)
        << "the sources' look-up disagrees with what connect hands out";
    EXPECT_EQ(pool.connect(&user, &out, false), c.answer);
    EXPECT_EQ(out, c.answer == 0 ? listed : nullptr);
  }
  EXPECT_EQ(pool.connect(nullptr, nullptr, false), 3);
  EXPECT_EQ(gateway.callbacks, 2);
}

TEST_F(PeerPool, MakingRoomClosesDroppablePeersInListOrderUpToTheExcess) {
  struct Case {
    const char* what;
    int32_t connections;
    int droppable;
    bool room;
    int closed;
  };
  const Case cases[] = {
      {"below the limit", 19, 2, true, 0},
      {"at the limit", 20, 2, true, 0},
      {"two over, one droppable: what this pool opened (none) is below", 22, 1, true, 1},
      {"two over, three droppable", 22, 3, true, 2},
  };
  uint16_t port = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Peer*> kept;
    listedPeer("held", kLocal, port++)->addRef("test");  // kept but held: never dropped
    listedPeer("loose", kLocal, port++, false)->addRef("test");
    for (int i = 0; i < c.droppable; i++) kept.push_back(listedPeer("idle", kLocal, port++));
    connections = c.connections;
    EXPECT_EQ(pool.makeRoom(), c.room);
    int closed = 0;
    for (size_t i = 0; i < kept.size(); i++) {
      bool isClosed = kept[i]->queuedPackets() == 1;
      closed += isClosed;
      EXPECT_EQ(isClosed, static_cast<int>(i) < c.closed) << i;
    }
    EXPECT_EQ(closed, c.closed);
    for (Peer* p : made) delete p;
    made.clear();
  }
}

// Connects to listeners whose accept queue is full stay in flight until the
// listeners close; while they are in flight they count as connections, so
// requests cannot start connect threads past "maxCon".
TEST_F(PeerPool, ConnectsInFlightCountForRoom) {
  std::vector<int> fds;
  std::vector<uint16_t> ports;
  for (int i = 0; i < 3; i++) {
    int listener = nettest::listenLoopback(0);
    fds.push_back(listener);
    ports.push_back(nettest::localPort(listener));
    for (int filler = 0; filler < 2; filler++) {  // the queue holds backlog + 1
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in to = nettest::loopback(ports.back());
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      fds.push_back(fd);
    }
  }
  // A connect thread deletes its Peer (which unlists itself from its pool)
  // just after the list lets it go: this pool outlives the test and is
  // never destroyed, so a thread still ending at exit finds it whole.
  static ClientPool& inFlight = *new ClientPool;
  PendingConnectList* list = pending.get();
  // 19 connections that came in, none droppable: over the limit of 2, so
  // only what this pool opened decides.
  coreOptions.maxConnections = 2;
  inFlight.setHost({[] { return 19; }, [list] { return list; }, &queue});
  const int answers[] = {1, 1, 4};  // none of its own; one in flight; two in flight: at the limit
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    UserMeta user;
    user.id = kLocal;
    user.port = ports[i];
    EXPECT_EQ(inFlight.connect(&user, nullptr, false), answers[i]);
    EXPECT_EQ(pending->size(), static_cast<uint32_t>(std::min(i + 1, 2)));
    EXPECT_EQ(inFlight.ownConnectionCount(), std::min(i + 1, 2));
  }
  for (int fd : fds) close(fd);  // the connects in flight now fail
  testsupport::waitUntil([&] { return pending->size() == 0 && inFlight.ownConnectionCount() == 0; });
  EXPECT_EQ(pending->size(), 0u);
  EXPECT_EQ(inFlight.ownConnectionCount(), 0) << "a deleted Peer is no longer counted";
}

TEST_F(PeerPool, ListenersHearOfListedGoneAndFailedPeersInTheirOrder) {
  Peer* a = listedPeer("a", kLocal, 1);
  pool.addPeer(a);  // already listed: nothing more
  EXPECT_EQ(pool.findPeerByPointer(a), a);
  pool.connectFailed(kLocal, 4711);
  Peer* unlisted = namedPeer(pool, "never", kLocal, 2, true);
  delete unlisted;  // never listed: nobody hears
  made.clear();
  delete a;
  EXPECT_EQ(pool.findPeerByPointer(a), nullptr);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"first new a", "second new a", "first failed 127.0.0.1:4711",
                                                 "second failed 127.0.0.1:4711", "first deleted a",
                                                 "second deleted a"}));
}

TEST_F(PeerPool, APeerWithoutKeepThatNoListenerHoldsClosesRightAfterListing) {
  struct Case {
    bool keep;
    bool held;
    bool closed;
  };
  const Case cases[] = {{false, false, true}, {false, true, false}, {true, false, false}};
  uint16_t port = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "keep " << c.keep << " held " << c.held);
    second.hold = c.held;
    Peer* p = listedPeer("p", kLocal, port++, c.keep);
    EXPECT_EQ(p->queuedPackets() == 1, c.closed);
    EXPECT_EQ(p->useCount(), c.held ? 1 : 0);
  }
}

TEST_F(PeerPool, LookupsByRecordHashAndPointerAndBroadcastsReachListedPeers) {
  Peer* a = listedPeer("a", kLocal, 1);
  std::memset(a->user.hash.data, 0xAA, 16);
  Peer* b = listedPeer("b", parseIP("127.0.0.3"), 2);
  UserMeta user;
  user.id = parseIP("127.0.0.3");
  user.port = 2;
  EXPECT_EQ(pool.lookupPeer(&user), b);
  user.port = 3;
  EXPECT_EQ(pool.findPeer(&user), nullptr);
  UniqueID hash;
  std::memset(hash.data, 0xAA, 16);
  EXPECT_EQ(pool.findPeerByHash(hash), a);
  std::memset(hash.data, 0xAB, 16);
  EXPECT_EQ(pool.findPeerByHash(hash), nullptr);
  auto* packet = new TCPPacket(1);
  packet->file()->write_8(99);
  pool.broadcast(packet);
  EXPECT_EQ(a->queuedPackets(), 1u);
  EXPECT_EQ(b->queuedPackets(), 1u);
  EXPECT_EQ(pool.getPeers().size(), 2u);
}

// The task thread lists and unlists Peers while other threads look them up,
// broadcast, and report failed connects (as connect threads do through the
// queue's handler); every listener hears of every Peer exactly once.
TEST_F(PeerPool, ThePoolIsSharedSafelyBetweenThreads) {
  constexpr int kPeers = 300;
  std::atomic<bool> done{false};
  std::thread lister([&] {
    for (int i = 0; i < kPeers; i++) {
      Peer* p = namedPeer(pool, "t", kLocal, static_cast<uint16_t>(i + 1), true);
      pool.addPeer(p);
      delete p;
    }
    done = true;
  });
  std::thread looker([&] {
    UserMeta user;
    user.id = kLocal;
    UniqueID hash;
    while (!done) {
      user.port = static_cast<uint16_t>(user.port % kPeers + 1);
      pool.lookupPeer(&user);
      pool.findPeerByHash(hash);
      pool.broadcast(new TCPPacket(1));
      pool.makeRoom();
    }
  });
  std::thread failer([&] {
    for (int i = 0; i < 100; i++) pool.connectFailed(kLocal, 1);
  });
  lister.join();
  looker.join();
  failer.join();
  int news = 0, deleted = 0, failed = 0;
  for (const std::string& line : log.lines) {
    news += line.find(" new ") != std::string::npos;
    deleted += line.find(" deleted ") != std::string::npos;
    failed += line.find(" failed ") != std::string::npos;
  }
  EXPECT_EQ(news, 2 * kPeers);
  EXPECT_EQ(deleted, 2 * kPeers);
  EXPECT_EQ(failed, 200);
  EXPECT_EQ(pool.getPeers().size(), 0u);
}

}  // namespace
