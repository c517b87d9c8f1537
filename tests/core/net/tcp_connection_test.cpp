// Framed TCP connections and doors over real loopback sockets, served by the
// real pool: reassembly, the two-frames-per-slice bound, first-frame
// handling, dropped connections, close-after-send, the error flag, the
// door's accepts and its refusals, and the transfer budgets.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <atomic>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/net/TCPConnection.h"
#include "i4min/error/error.h"
#include "i4min/net/socket.h"
#include "tests/core/net/loopback.h"
#include "tests/core/net/pool_fixture.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using nettest::frame;
using nettest::sendAll;

// What the connections of one test saw.
struct Seen {
  std::vector<Bytes> first;  // opcode + rest of each first frame
  std::vector<Bytes> later;
  int deleted = 0;
  bool refusedFrame = false;  // the last deleted connection was dropped for a refused frame
  int firstAnswer = 1;
  bool keep = true;
  std::function<void()> onFrame;
};

// Connections waiting in a listening socket's accept queue: what TCP_INFO
// counts as unacknowledged on a listening socket.
uint32_t acceptQueued(i4_socket* listening) {
  tcp_info info{};
  socklen_t length = sizeof info;
  getsockopt(static_cast<i4_tcpip_sock*>(listening)->descriptor(), IPPROTO_TCP, TCP_INFO, &info, &length);
  return info.tcpi_unacked;
}

Bytes rest(uint8_t opcode, i4_file* f) {
  Bytes out{opcode};
  while (f->tell() < f->size()) out.push_back(f->read_8());
  return out;
}

class TestConnection : public TCPConnection {
 public:
  TestConnection(i4_socket* s, Seen* seen) : TCPConnection(s), seen_(seen) {}
  ~TestConnection() override {
    seen_->deleted++;
    seen_->refusedFrame = refusedFrame();
  }
  int handleFirstMessage(uint8_t opcode, i4_file* f) override {
    seen_->first.push_back(rest(opcode, f));
    if (seen_->onFrame) seen_->onFrame();
    return seen_->firstAnswer;
  }
  bool handleMessage(uint8_t opcode, i4_file* f) override {
    seen_->later.push_back(rest(opcode, f));
    if (seen_->onFrame) seen_->onFrame();
    return seen_->keep;
  }
  using TCPConnection::kReadsBeforeDrop;
  int fd() { return static_cast<i4_tcpip_sock*>(socket())->descriptor(); }
  uint32_t writesPerSlice() const override { return writes; }
  uint32_t writes = 2;

 private:
  Seen* seen_;
};

class TestDoor : public TCPDoor {
 public:
  explicit TestDoor(Seen* seen) : TCPDoor(testsupport::freeTcpPort()), seen_(seen) {}
  TCPConnection* createConnection(i4_socket* s) override {
    made.push_back(new TestConnection(s, seen_));
    return made.back();
  }
  bool acceptAllowed() override {
    if (auto once = std::exchange(onAsk, nullptr)) once();
    if (!allow || places == 0) return false;
    if (places > 0) places--;
    return true;
  }
  bool admitLater() override { return later; }
  uint32_t mostPerAddress() const override { return most; }
  uint32_t firstFrameLimit() const override { return firstLimit; }
  std::vector<TestConnection*> made;
  bool allow = true;
  int places = -1;     // how many more may come in; -1: no bound
  bool later = false;  // when not allowed: the newcomers wait
  uint32_t most = UINT32_MAX;
  uint32_t firstLimit = TCPReadPacket::kMaxFrameLength;
  // Run once at the next acceptAllowed: in the door's clock, after the
  // pass's poll and before its slice accepts.
  std::function<void()> onAsk;

 private:
  Seen* seen_;
};

class TcpTest : public nettest::PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    pool = new STSocketPool;
    door = new TestDoor(&seen);
    ASSERT_TRUE(door->listen(0));
    pool->addConnection(door);
    pool->doTask(10);
  }
  void TearDown() override {
    delete pool;
    for (int fd : clients) close(fd);
    PoolTest::TearDown();
  }
  // A raw client whose connection the door has accepted and the pool serves.
  int client() {
    size_t before = door->made.size();
    int fd = nettest::connectLoopback(door->port());
    clients.push_back(fd);
    EXPECT_TRUE(runUntil(*pool, [&] { return door->made.size() > before; }));
    pool->doTask(10);  // joins at the end of the accepting slice
    return fd;
  }
  TestConnection* last() { return door->made.back(); }
  // A new pool and door, for the next case of a table.
  void restart() {
    TearDown();
    seen = Seen{};
    clients.clear();
    SetUp();
  }
  // Runs slices until the connection's socket has nothing more to read.
  void drain(TestConnection* c) {
    EXPECT_TRUE(testsupport::waitUntil([&] { return !nettest::readable(c->fd(), 0); }, testsupport::kEventLimitMs,
                                       [&](int32_t ms) { pool->doTask(ms); }))
        << "the connection's socket still holds bytes";
  }
  bool gone(int fd) {
    uint8_t b;
    return nettest::readable(fd, 2000) && recv(fd, &b, 1, 0) <= 0;
  }

  Seen seen;
  STSocketPool* pool = nullptr;
  TestDoor* door = nullptr;
  std::vector<int> clients;
};

TEST_F(TcpTest, FrameTrickledOneByteAtATimeIsReassembled) {
  int fd = client();
  TestConnection* c = last();
  Bytes wire = frame({0x01, 'h', 'e', 'l', 'l', 'o'});
  for (size_t i = 0; i < wire.size(); i++) {
    EXPECT_TRUE(seen.first.empty()) << i;
    sendAll(fd, {wire[i]});
    ASSERT_TRUE(nettest::readable(c->fd(), 2000));
    drain(c);
  }
  ASSERT_EQ(seen.first.size(), 1u);
  EXPECT_EQ(seen.first[0], (Bytes{0x01, 'h', 'e', 'l', 'l', 'o'}));
}

TEST_F(TcpTest, AtMostTwoFramesPerSliceAndOnlyTheFirstToTheFirstHandler) {
  int fd = client();
  TestConnection* c = last();
  Bytes wire = frame({1, 'a'});
  for (uint8_t op : {2, 3}) {
    Bytes more = frame({op});
    wire.insert(wire.end(), more.begin(), more.end());
  }
  sendAll(fd, wire);
  ASSERT_TRUE(nettest::readable(c->fd(), 2000));
  pool->doTask(10);
  EXPECT_EQ(seen.first.size() + seen.later.size(), 2u);
  pool->doTask(10);
  ASSERT_EQ(seen.first.size(), 1u);
  EXPECT_EQ(seen.first[0], (Bytes{1, 'a'}));
  EXPECT_EQ(seen.later, (std::vector<Bytes>{{2}, {3}}));
  EXPECT_TRUE(c->firstMessageSeen());
}

TEST_F(TcpTest, WhatTheFirstHandlerAnswersDecidesAboutTheConnection) {
  struct Case {
    int answer;
    bool dropped;
  } cases[] = {{0, true}, {1, false}, {2, false}};  // only 0 drops
  for (const auto& c : cases) {
    seen = Seen{};
    seen.firstAnswer = c.answer;
    int fd = client();
    sendAll(fd, frame({1}));
    runUntil(*pool, [&] { return !seen.first.empty(); });
    pool->doTask(10);
    EXPECT_EQ(seen.deleted, c.dropped ? 1 : 0) << c.answer;
    if (c.dropped) {
      EXPECT_TRUE(gone(fd));
    }
  }
}

TEST_F(TcpTest, BadFramesAndRefusingHandlersDropTheConnection) {
  const uint32_t over = TCPReadPacket::kMaxFrameLength + 1;
  struct Case {
    const char* what;
    Bytes wire;
    bool keep;
    bool raise;
    const char* debug;
    bool refused;  // the connection tells it was dropped for a frame its handler refused
  } cases[] = {
      {"wrong marker", frame({1}, 0xE4), true, false, "", false},
      {"zero length", frame({}), true, false, "", false},
      {"announced above the cap", {0xE3, uint8_t(over), uint8_t(over >> 8), uint8_t(over >> 16), uint8_t(over >> 24)}, true, false, "", false},
      {"handler answers false", frame({2}), false, false, "", true},
      {"handler raises", frame({2}), true, true, "Exception in TCPConnection::doTask 0.0.0.0\n", false},
  };
  for (const auto& c : cases) {
    seen = Seen{};
    int fd = client();
    sendAll(fd, frame({1}));  // a first frame that is accepted
    runUntil(*pool, [&] { return !seen.first.empty(); });
    seen.keep = c.keep;
    if (c.raise) seen.onFrame = [] { i4_error("handler failed"); };
    out.text();
    std::string before = out.text();
    sendAll(fd, c.wire);
    EXPECT_TRUE(runUntil(*pool, [&] { return seen.deleted == 1; })) << c.what;
    EXPECT_TRUE(gone(fd)) << c.what;
    EXPECT_EQ(out.text().substr(before.size()), c.debug) << c.what;
    EXPECT_EQ(seen.refusedFrame, c.refused) << c.what;
  }
}

TEST_F(TcpTest, CloseAfterSendWritesWhatCameBeforeThenCloses) {
  int fd = client();
  TestConnection* c = last();
  auto* a = new TCPPacket(2);
  a->file()->write_16(0x0A0B);
  auto* b = new TCPPacket(1);
  b->file()->write_8(0x0C);
  auto* after = new TCPPacket(1);
  after->file()->write_8(0xFF);
  c->queuePacket(a);
  c->queuePacket(b);
  c->closeAfterSend();
  c->queuePacket(after);
  EXPECT_TRUE(runUntil(*pool, [&] { return seen.deleted == 1; }));
  Bytes got = nettest::receive(fd, 100);
  EXPECT_EQ(testsupport::hex(got), "E3 02 00 00 00 0B 0A E3 01 00 00 00 0C");
  EXPECT_TRUE(gone(fd));
}

// A frame of payload bytes built as builders do when they do not know the
// length: its buffer is a step larger than the frame.
TCPPacket* grownFrame(uint32_t payload) {
  auto* p = new TCPPacket(0);
  for (uint32_t i = 0; i < payload; i++) p->file()->write_8(static_cast<uint8_t>(i));
  p->finalizeLength();
  return p;
}

TEST_F(TcpTest, TheWriteQueueIsCountedAsItChangesAndEachSliceWritesItsShare) {
  struct Case {
    const char* label;
    uint32_t writes;
  } cases[] = {{"by default", 2}, {"a connection allowing five", 5}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    int fd = client();
    TestConnection* c = last();
    c->writes = k.writes;
    std::vector<uint64_t> held;
    size_t wire = 0;
    for (uint32_t i = 0; i < 12; i++) {
      TCPPacket* p = grownFrame(1 + i * 300);
      held.push_back(p->heldBytes());
      wire += p->length();
      c->queuePacket(p);
    }
    EXPECT_EQ(c->queuedPackets(), 12u);
    EXPECT_EQ(c->heldBytes(), std::accumulate(held.begin(), held.end(), uint64_t{0}));
    pool->doTask(10);
    EXPECT_EQ(c->queuedPackets(), 12u - k.writes);
    EXPECT_EQ(c->heldBytes(), std::accumulate(held.begin() + k.writes, held.end(), uint64_t{0}));
    EXPECT_TRUE(runUntil(*pool, [&] { return c->queuedPackets() == 0; }));
    EXPECT_EQ(c->heldBytes(), 0u);
    EXPECT_EQ(nettest::receive(fd, wire).size(), wire);
    // The close packet waits counted until the connection goes with it.
    c->closeAfterSend();
    EXPECT_EQ(c->queuedPackets(), 1u);
    EXPECT_EQ(c->heldBytes(), TCPPacket(1).heldBytes());
  }
}

// Another thread queues while the task thread writes: the counts never read
// less than the queue holds (an unsigned count would wrap) and end at 0.
TEST_F(TcpTest, PacketsQueuedFromAnotherThreadAreCountedThroughout) {
  int fd = client();
  TestConnection* c = last();
  const int kPackets = 20000;
  const uint64_t each = TCPPacket(3).heldBytes();
  std::atomic<bool> done{false};
  std::thread other([&] {
    for (int i = 0; i < kPackets; i++) {
      auto* p = new TCPPacket(3);
      p->file()->write_8(1);
      c->queuePacket(p);
    }
    done = true;
  });
  uint64_t most = 0;
  size_t got = 0;
  const bool written = testsupport::waitUntil([&] { return done && c->queuedPackets() == 0; },
                                              testsupport::kEventLimitMs, [&](int32_t ms) {
                                                pool->doTask(ms);
                                                most = std::max(most, c->heldBytes());
                                                got += nettest::receive(fd, kPackets * 8u - got, 0).size();
                                              });
  other.join();
  EXPECT_TRUE(written) << "the other thread's packets were not all written in time";
  EXPECT_LE(most, kPackets * each);
  EXPECT_EQ(c->queuedPackets(), 0u);
  EXPECT_EQ(c->heldBytes(), 0u);
  got += nettest::receive(fd, kPackets * 8u - got).size();
  EXPECT_EQ(got, kPackets * 8u);
}

TEST_F(TcpTest, ErrorFlagOrCloseRequestRemovesTheConnection) {
  struct Case {
    const char* what;
    bool reset;
  } cases[] = {{"peer resets", true}, {"close requested", false}};
  for (const auto& c : cases) {
    seen = Seen{};
    int fd = client();
    if (c.reset) {
      linger hard{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      close(fd);
      clients.pop_back();
    } else {
      last()->requestClose();
    }
    EXPECT_TRUE(runUntil(*pool, [&] { return seen.deleted == 1; })) << c.what;
  }
  EXPECT_EQ(pool->connectionCount(), 1);  // the door
}

// Frames that arrived before the remote reset the connection are read and
// handled before it is dropped, more than the two of an ordinary slice.
TEST_F(TcpTest, FramesSentBeforeAResetAreHandledBeforeTheDrop) {
  int fd = client();
  Bytes wire = frame({1, 'a'});
  for (uint8_t op : {2, 3, 4}) {
    Bytes more = frame({op, 'z'});
    wire.insert(wire.end(), more.begin(), more.end());
  }
  sendAll(fd, wire);
  ASSERT_TRUE(nettest::readable(last()->fd(), 2000));
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(fd);
  clients.pop_back();
  EXPECT_TRUE(runUntil(*pool, [&] { return seen.deleted == 1; }));
  ASSERT_EQ(seen.first.size(), 1u);
  EXPECT_EQ(seen.later, (std::vector<Bytes>{{2, 'z'}, {3, 'z'}, {4, 'z'}}));
}

// A remote that closed is dropped in the slice that sees its end, however
// many frames it left unread: the frames it sent last are still taken first
// (even with no budget left), up to the bound on reads before a drop, and
// the rest cannot keep the connection open two frames a slice.
TEST_F(TcpTest, ARemoteThatClosedIsDroppedAtOnceBehindUnreadFrames) {
  struct Case {
    const char* what;
    int frames;
    double downloadLimit;  // below 1 byte per ms: no budget for bodies
    size_t least, most;    // frames handed to the handlers
  } cases[] = {
      {"a last few frames", 4, 0, 4, 4},
      {"a last few frames, no budget left", 4, 0.5, 4, 4},
      // Two frames of an ordinary slice may come first, should the close
      // show a slice late.
      {"a flood of small frames", 5000, 0, TestConnection::kReadsBeforeDrop, TestConnection::kReadsBeforeDrop + 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seen = Seen{};
    setLimits(c.downloadLimit, 0);
    int fd = client();
    Bytes wire;
    for (int i = 0; i < c.frames; i++) {
      Bytes one = frame({static_cast<uint8_t>(i), 'z'});
      wire.insert(wire.end(), one.begin(), one.end());
    }
    sendAll(fd, wire);
    close(fd);
    clients.pop_back();
    ASSERT_TRUE(runSlices(*pool, [&] { return seen.deleted == 1; }, 3));
    const size_t taken = seen.first.size() + seen.later.size();
    EXPECT_GE(taken, c.least);
    EXPECT_LE(taken, c.most);
    EXPECT_FALSE(seen.refusedFrame);
  }
  EXPECT_EQ(pool->connectionCount(), 1);  // the door
}

// The door takes in everything its listening queue holds, up to its share
// of a pass, so that strangers cannot keep that queue full; a pass cut at
// that share asks for the next at once (the pool's workWaiting).
TEST_F(TcpTest, DoorTakesInWhatWaitsAtOncePassByPassAndClosesRefusedOnes) {
  const uint32_t waiting = TCPDoor::kMaxAcceptsPerSlice + 3;
  for (uint32_t i = 0; i < waiting; i++) clients.push_back(nettest::connectLoopback(door->port()));
  std::vector<size_t> acceptedAfterSlice;
  std::vector<bool> nextAtOnce;
  for (int i = 0; i < 2; i++) {
    pool->doTask(10);
    acceptedAfterSlice.push_back(door->made.size());
    nextAtOnce.push_back(pool->workWaiting());
  }
  EXPECT_EQ(acceptedAfterSlice, (std::vector<size_t>{TCPDoor::kMaxAcceptsPerSlice, waiting}));
  EXPECT_EQ(nextAtOnce, (std::vector<bool>{true, false}));

  door->allow = false;
  int refused = nettest::connectLoopback(door->port());
  clients.push_back(refused);
  pool->doTask(10);
  pool->doTask(TCPDoor::kNewcomerGraceMs - 10);
  EXPECT_FALSE(nettest::readable(refused, 0)) << "closed within its grace";
  pool->doTask(10);
  EXPECT_TRUE(gone(refused));
  EXPECT_EQ(door->made.size(), waiting);
  EXPECT_EQ(door->newcomers(), 0u);
  door->allow = true;  // the door stayed open
  client();
  EXPECT_EQ(door->made.size(), waiting + 1);
}

// What one source address holds at the door, let in and waiting, is
// capped: past it a connection from there is closed at once, others still
// come in, and a place its address gave up takes the next one again.
TEST_F(TcpTest, OneSourceAddressHoldsAtMostItsShareOfTheDoor) {
  door->most = 2;
  door->allow = false;
  door->later = true;
  auto connectFrom = [&](const char* source) {
    int fd = nettest::connectLoopback(door->port(), source);
    clients.push_back(fd);
    for (int i = 0; i < 3; i++) pool->doTask(10);
    return fd;
  };
  const int first = connectFrom("127.0.2.1");
  connectFrom("127.0.2.1");
  EXPECT_TRUE(gone(connectFrom("127.0.2.1"))) << "a third waiting from one address";
  const int other = connectFrom("127.0.2.2");
  EXPECT_EQ(door->newcomers(), 3u);
  door->allow = true;
  for (int i = 0; i < 3; i++) pool->doTask(10);
  ASSERT_EQ(door->made.size(), 3u);
  EXPECT_TRUE(gone(connectFrom("127.0.2.1"))) << "a third let in from one address";
  EXPECT_FALSE(nettest::readable(other, 0));
  close(first);
  ASSERT_TRUE(runUntil(*pool, [&] { return seen.deleted == 1; }));
  connectFrom("127.0.2.1");
  EXPECT_EQ(door->made.size(), 4u);
}

// While the door lets nobody in, its newcomers wait: when they are full the
// first of those that sent no whole first frame (nothing, its marker, or
// a header and part of the body) is closed for the next, never one whose
// frame came, and those are let in first. None waits past the deadline.
TEST_F(TcpTest, NewcomersWithoutAWholeFrameGiveWayAndThoseWithOneComeInFirst) {
  door->allow = false;
  door->later = true;
  const Bytes parts[] = {{}, {0xE3}, Bytes{0xE3, 9, 0, 0, 0, 1, 2}};
  std::vector<int> silent;
  auto connect = [&] {
    int fd = nettest::connectLoopback(door->port());
    clients.push_back(fd);
    return fd;
  };
  for (uint32_t i = 0; i + 1 < TCPDoor::kMaxNewcomers; i++) {
    silent.push_back(connect());
    if (!parts[i % 3].empty()) sendAll(silent.back(), parts[i % 3]);
  }
  for (int i = 0; i < 3; i++) pool->doTask(10);
  const int speaker = connect();
  sendAll(speaker, frame({7, 1}));
  for (int i = 0; i < 3; i++) pool->doTask(10);
  ASSERT_EQ(door->newcomers(), TCPDoor::kMaxNewcomers);
  EXPECT_EQ(door->newcomersThatSpoke(), 1u);
  // Within their grace they wait, past it each newcomer of a full door
  // pushes out the earliest silent one.
  const int early = connect();
  for (int j = 0; j < 3; j++) pool->doTask(10);
  EXPECT_TRUE(gone(early)) << "one of their address";
  pool->doTask(TCPDoor::kNewcomerGraceMs);
  for (int i = 0; i < 3; i++) {
    connect();
    for (int j = 0; j < 3; j++) pool->doTask(10);
    EXPECT_TRUE(gone(silent[i])) << i;
  }
  EXPECT_FALSE(nettest::readable(speaker, 0));
  EXPECT_EQ(door->newcomers(), TCPDoor::kMaxNewcomers);

  // One place: the speaker takes it, whatever came before.
  door->allow = true;
  door->places = 1;
  pool->doTask(10);
  ASSERT_EQ(door->made.size(), 1u);
  pool->doTask(10);
  ASSERT_TRUE(runUntil(*pool, [&] { return seen.first.size() == 1; }));
  EXPECT_EQ(seen.first[0], (Bytes{7, 1}));
  EXPECT_EQ(door->newcomers(), TCPDoor::kMaxNewcomers - 1);

  pool->doTask(TCPDoor::kNewcomerDeadlineMs);
  pool->doTask(10);
  EXPECT_EQ(door->newcomers(), 0u);
  EXPECT_TRUE(gone(silent.back()));
}

// A newcomer whose first bytes can start no first frame of the door is
// closed at once, even while newcomers wait; one at the door's bound waits
// as one that spoke.
TEST_F(TcpTest, ANewcomerWhoseHeaderCanStartNoFirstFrameIsClosed) {
  door->allow = false;
  door->later = true;
  door->firstLimit = 4;
  struct Case {
    const char* what;
    Bytes bytes;
    bool closed;
  };
  const Case cases[] = {{"another marker", {0x00}, true},
                        {"an empty frame", {0xE3, 0, 0, 0, 0}, true},
                        {"over the bound", {0xE3, 5, 0, 0, 0, 1}, true},
                        {"at the bound", frame({1, 2, 3, 4}), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = nettest::connectLoopback(door->port());
    clients.push_back(fd);
    sendAll(fd, c.bytes);
    for (int i = 0; i < 3; i++) pool->doTask(10);
    if (c.closed) {
      EXPECT_TRUE(gone(fd));
    } else {
      EXPECT_FALSE(nettest::readable(fd, 0));
    }
  }
  EXPECT_EQ(door->newcomers(), 1u);
  EXPECT_EQ(door->newcomersThatSpoke(), 1u);
}

// Newcomers whose frames came are never closed for want of a place by one
// from their own address, and one accepted in the slice is never closed
// before a poll looked at it. Yet the listening queue drains: when every
// polled newcomer spoke, the next connection takes the place of the last
// from the address holding the most if its own address holds fewer, and
// is closed otherwise; those from the address holding fewest come in
// first.
TEST_F(TcpTest, WhenTheNewcomersSpokeTheQueueStillDrainsByAddress) {
  door->allow = false;
  auto connectAndSay = [&](uint8_t op, const char* source) {
    int fd = nettest::connectLoopback(door->port(), source);
    clients.push_back(fd);
    if (op) sendAll(fd, frame({op}));
    return fd;
  };
  const char* crowd = "127.0.0.1";
  const int eager = connectAndSay(5, crowd);
  for (int i = 0; i < 3; i++) pool->doTask(10);
  EXPECT_FALSE(nettest::readable(eager, 0)) << "closed as if silent";
  EXPECT_EQ(door->newcomersThatSpoke(), 1u);

  door->later = true;
  int last = eager;
  for (uint32_t i = 2; i < TCPDoor::kMaxNewcomers; i++) last = connectAndSay(6, crowd);
  const int silent = connectAndSay(0, crowd);
  ASSERT_TRUE(runUntil(*pool, [&] { return door->newcomersThatSpoke() == TCPDoor::kMaxNewcomers - 1; }));
  ASSERT_EQ(door->newcomers(), TCPDoor::kMaxNewcomers);
  // Both in the listening queue, accepted in one slice: the second takes
  // the place of one that spoke, not that of the first.
  const int first = connectAndSay(9, "127.0.2.1");
  const int second = connectAndSay(10, "127.0.2.2");
  for (int i = 0; i < 3; i++) pool->doTask(10);
  EXPECT_TRUE(gone(silent));
  EXPECT_TRUE(gone(last)) << "the last from the crowd's address";
  EXPECT_FALSE(nettest::readable(first, 0));
  EXPECT_FALSE(nettest::readable(second, 0));
  const int next = connectAndSay(11, crowd);
  for (int i = 0; i < 3; i++) pool->doTask(10);
  EXPECT_TRUE(gone(next)) << "left in the listening queue";
  EXPECT_EQ(door->newcomers(), TCPDoor::kMaxNewcomers);

  door->allow = true;
  ASSERT_TRUE(runUntil(*pool, [&] { return seen.first.size() == TCPDoor::kMaxNewcomers; }));
  EXPECT_EQ(seen.first[0], Bytes{9});
  EXPECT_EQ(seen.first[1], Bytes{10});
  EXPECT_EQ(seen.first[2], Bytes{5});
  EXPECT_EQ(seen.deleted, 0);
}

// Of a full door's newcomers the one accepted in the same slice as the next
// connection is never the one that gives way to it, though it spoke nothing
// yet that a poll saw: its frame came with its connect.
TEST_F(TcpTest, ANewcomerNoPollHasSeenNeverGivesWay) {
  door->allow = false;
  door->later = true;
  auto connectAndSay = [&](uint8_t op, const char* source) {
    int fd = nettest::connectLoopback(door->port(), source);
    clients.push_back(fd);
    sendAll(fd, frame({op}));
    return fd;
  };
  std::vector<int> crowd;
  for (uint32_t i = 1; i < TCPDoor::kMaxNewcomers; i++) crowd.push_back(connectAndSay(6, "127.0.0.1"));
  ASSERT_TRUE(runUntil(*pool, [&] { return door->newcomersThatSpoke() == TCPDoor::kMaxNewcomers - 1; }));
  // Both wait in the listening queue and are accepted in one slice.
  const int unseen = connectAndSay(7, "127.0.0.1");
  const int next = connectAndSay(8, "127.0.2.1");
  for (int i = 0; i < 3; i++) pool->doTask(10);
  EXPECT_FALSE(nettest::readable(unseen, 0)) << "closed before any poll looked at it";
  EXPECT_FALSE(nettest::readable(next, 0));
  EXPECT_TRUE(gone(crowd.back())) << "the last that spoke from the address holding most";
  EXPECT_EQ(door->newcomersThatSpoke(), TCPDoor::kMaxNewcomers);
}

// A peer that closes and connects again at once is taken as its first
// connect would be, though its old connection is still in the pool: its
// close came after the pass's poll, so neither that poll nor the old
// connection's slice has seen it yet when the door accepts, and at the next
// pass the door may come before that slice. Whether the door's newcomers
// are full of others' (one from each address, within their grace) or its
// address's share was all it held, the old connection counts for nothing.
TEST_F(TcpTest, AReconnectAtOnceComesInAsItsFirstConnectWould) {
  struct Case {
    const char* what;
    uint32_t others;  // newcomers waiting, each from an address of its own
    uint32_t most;
  };
  const Case cases[] = {{"newcomers full", TCPDoor::kMaxNewcomers, UINT32_MAX}, {"its address's share held", 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    door->most = c.most;
    door->places = 1;
    const int first = nettest::connectLoopback(door->port());
    clients.push_back(first);
    sendAll(first, frame({1}));
    ASSERT_TRUE(runSlices(*pool, [&] { return seen.first.size() == 1; }, 20));
    door->allow = false;
    door->later = true;
    int other = 0;
    auto connectOther = [&] {
      const std::string source = "127.0.3." + std::to_string(++other);
      clients.push_back(nettest::connectLoopback(door->port(), source.c_str()));
      return clients.back();
    };
    for (uint32_t i = 0; i < c.others; i++) connectOther();
    ASSERT_TRUE(runSlices(*pool, [&] { return door->newcomers() == c.others; }, 5));
    for (int i = 0; i < 2; i++) pool->doTask(10);  // every newcomer polled, all within their grace
    connectOther();                                 // the listening socket is readable at the next poll
    ASSERT_TRUE(testsupport::waitUntil([&] { return acceptQueued(door->socket()) == 1; }));
    int again = -1;
    door->onAsk = [&] {
      close(first);
      clients.erase(clients.begin());
      ASSERT_TRUE(testsupport::waitUntil([&] { return nettest::readable(door->made[0]->fd(), 0); }))
          << "the close never reached the door's side";
      again = nettest::connectLoopback(door->port());
      clients.push_back(again);
      sendAll(again, frame({2}));
      ASSERT_TRUE(testsupport::waitUntil([&] { return acceptQueued(door->socket()) == 2; }))
          << "the reconnect never reached the listening queue";
    };
    pool->doTask(10);
    ASSERT_NE(again, -1) << "the door's clock asked nothing";
    connectOther();
    for (int i = 0; i < 3; i++) pool->doTask(10);
    EXPECT_FALSE(nettest::readable(again, 0)) << "the reconnect was closed";
    EXPECT_EQ(door->newcomersThatSpoke(), 1u);
    door->allow = true;
    door->places = 1;
    EXPECT_TRUE(runSlices(*pool, [&] { return seen.first.size() == 2; }, 5));
    EXPECT_EQ(seen.first.back(), Bytes{2}) << "the reconnect comes in first";
  }
}

// When a full door's newcomers all wait within their grace, or all spoke,
// the one that gives way to the next is of the address holding the most,
// never the one from an address holding fewer.
TEST_F(TcpTest, TheNewcomerThatGivesWayIsOfTheAddressHoldingTheMost) {
  struct Case {
    const char* what;
    Bytes says;
  };
  const Case cases[] = {{"within their grace", {}}, {"that spoke", frame({6})}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    door->allow = false;
    door->later = true;
    auto connect = [&](const char* source) {
      clients.push_back(nettest::connectLoopback(door->port(), source));
      if (!c.says.empty()) sendAll(clients.back(), c.says);
      return clients.back();
    };
    const int lone = connect("127.0.2.1");
    std::vector<int> crowd;
    for (uint32_t i = 1; i < TCPDoor::kMaxNewcomers; i++) crowd.push_back(connect("127.0.0.1"));
    ASSERT_TRUE(runSlices(*pool, [&] { return door->newcomers() == TCPDoor::kMaxNewcomers; }, 5));
    for (int i = 0; i < 2; i++) pool->doTask(10);
    const int next = connect("127.0.2.2");
    for (int i = 0; i < 3; i++) pool->doTask(10);
    EXPECT_FALSE(nettest::readable(lone, 0)) << "the address holding fewer gave way";
    EXPECT_FALSE(nettest::readable(next, 0)) << "the next was closed";
    const int going = c.says.empty() ? crowd.front() : crowd.back();
    EXPECT_TRUE(gone(going)) << "not the crowd's first silent one or last speaker";
    EXPECT_EQ(door->newcomers(), TCPDoor::kMaxNewcomers);
  }
}

TEST_F(TcpTest, BudgetBelowOneByteStopsBodiesAndWritesButNotHeaders) {
  int fd = client();
  TestConnection* c = last();
  auto* reply = new TCPPacket(1);
  reply->file()->write_8(0x42);
  setLimits(0.5, 0.5);  // positive below 1: budgets of 0
  c->queuePacket(reply);
  sendAll(fd, frame({7, 7, 7}));
  ASSERT_TRUE(nettest::readable(c->fd(), 2000));
  for (int i = 0; i < 5; i++) pool->doTask(1000);
  EXPECT_TRUE(seen.first.empty());
  int waiting = 0;
  ioctl(c->fd(), FIONREAD, &waiting);
  EXPECT_EQ(waiting, 3);  // the header was taken, the body waits
  EXPECT_EQ(c->totalReceived() + c->bytesReceived, 5u);
  EXPECT_FALSE(nettest::readable(fd, 0));       // nothing written
  EXPECT_EQ(c->queuedPackets(), 1u);
  setLimits(0, 0);
  EXPECT_TRUE(runUntil(*pool, [&] { return !seen.first.empty() && c->queuedPackets() == 0; }));
  EXPECT_EQ(seen.first[0], (Bytes{7, 7, 7}));
  EXPECT_EQ(testsupport::hex(nettest::receive(fd, 6)), "E3 01 00 00 00 42");
}

TEST_F(TcpTest, BodyBytesReadPerPassFollowTheDownloadLimit) {
  struct Case {
    double limit;     // KB/s, taken as bytes per ms
    int32_t elapsed;  // ms per pass
    int perPass;      // body bytes read per pass
  } cases[] = {{1, 100, 100}, {2.7, 50, 100}, {4, 25, 100}};
  for (const auto& c : cases) {
    seen = Seen{};
    int fd = client();
    TestConnection* conn = last();
    setLimits(c.limit, 0);
    sendAll(fd, frame(Bytes(1000, 3)));
    ASSERT_TRUE(nettest::readable(conn->fd(), 2000));
    pool->doTask(c.elapsed);  // the header, and the first share of the body
    for (int pass = 1; pass <= 3; pass++) {
      int waiting = 0;
      ioctl(conn->fd(), FIONREAD, &waiting);
      EXPECT_EQ(waiting, 1000 - pass * c.perPass) << c.limit << " pass " << pass;
      pool->doTask(c.elapsed);
    }
    setLimits(0, 0);
    EXPECT_TRUE(runUntil(*pool, [&] { return seen.first.size() == 1; }));
    EXPECT_EQ(seen.first[0].size(), 1000u);
  }
}

TEST_F(TcpTest, DescriptionsAndRatesOfTheConnection) {
  int fd = client();
  TestConnection* c = last();
  i4_str text;
  EXPECT_STREQ(c->describe(text), "TCP");
  EXPECT_STREQ(door->describe(text), "TCPDoor");
  EXPECT_STREQ(c->getHostText(), "");
  EXPECT_EQ(c->remoteIP(), 0u);  // accepted: the address comes from the peer's own words
  EXPECT_EQ(getPeerIP(c->socket()), 0x0100007Fu);  // 127.0.0.1, first octet lowest
  EXPECT_STREQ(peerIPToString(c->socket(), text), "127.0.0.1");
  EXPECT_EQ(getPeerIP(static_cast<i4_address*>(nullptr)), 0u);
  Bytes payload(1000, 9);
  sendAll(fd, frame(payload));
  runUntil(*pool, [&] { return !seen.first.empty(); });
  // The bytes count once a second's worth of clock has gathered.
  for (int i = 0; i < 3; i++) pool->doTask(600);
  EXPECT_EQ(c->totalReceived(), 1005u);
  EXPECT_GT(c->receiveAverage(), 0.0);
}

// A connection counts every byte it moves for as long as it lives between
// samples, beyond what 32 bits hold: until then nothing starts the counters
// again (a connection outside a pool is never clocked at all).
TEST_F(TcpTest, ByteCountersGoPastTwoGigabytes) {
  int fd = client();
  TestConnection* c = last();
  const int64_t nearLimit = INT32_MAX - 2;
  c->bytesReceived = c->bytesSent = nearLimit;
  auto* reply = new TCPPacket(1);
  reply->file()->write_8(0x42);
  c->queuePacket(reply);
  sendAll(fd, frame({7, 7, 7}));
  EXPECT_TRUE(runUntil(*pool, [&] { return !seen.first.empty() && c->queuedPackets() == 0; }));
  EXPECT_EQ(c->totalReceived(), 0u) << "no sample was taken meanwhile";
  EXPECT_EQ(c->bytesReceived, nearLimit + 8);
  EXPECT_EQ(c->bytesSent, nearLimit + 6);
  EXPECT_EQ(testsupport::hex(nettest::receive(fd, 6)), "E3 01 00 00 00 42");
}

}  // namespace
