// The UDP annex in the real pool on loopback: dispatch by type byte, drops,
// the 3072-byte cut, reading bounded by the budget and the slice's time, the
// widened receive buffer, sends bounded per slice, and handlers held to the
// datagram they were given.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/net/UDPAnnex.h"
#include "i4min/error/error.h"
#include "i4min/net/socket.h"
#include "tests/core/net/loopback.h"
#include "tests/core/net/pool_fixture.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Got {
  uint32_t type;
  Bytes payload;
  uint16_t senderPort;
};

class Recorder : public UDPMessageHandler {
 public:
  std::vector<Got> got;
  std::function<void(UDPMessageInfo&)> action;
  void handleMessage(UDPMessageInfo& info) override {
    Bytes payload(info.length);
    if (info.length) info.file->readAll(payload.data(), static_cast<int>(info.length));
    got.push_back({info.type, payload, info.sender->get_port()});
    if (action) action(info);
  }
};

class UdpTest : public nettest::PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    pool = new STSocketPool;
    port = testsupport::freeUdpPort();
    annex = new UDPDynamicAnnex(port, 0);
    // Time stands still unless a test is about the slice's time: a loaded
    // machine that takes the processor mid-slice must not cut it short.
    annex->setClock([] { return int64_t{0}; });
    pool->addConnection(annex);
    pool->doTask(10);
    peer = nettest::udpLoopback();
  }
  void TearDown() override {
    delete pool;
    close(peer);
    PoolTest::TearDown();
  }
  void send(const Bytes& datagram) { nettest::sendDatagram(peer, port, datagram); }
  // Waits until the annex's socket has something, then runs one slice.
  void slice() {
    nettest::readable(static_cast<i4_tcpip_sock*>(annex->socket())->descriptor(), 1000);
    pool->doTask(10);
  }

  STSocketPool* pool = nullptr;
  UDPDynamicAnnex* annex = nullptr;
  uint16_t port = 0;
  int peer = -1;
};

TEST_F(UdpTest, DatagramsReachTheHandlerOfTheirType) {
  Recorder fourteen, other, replaced;
  annex->setHandler(&replaced, 14);
  annex->setHandler(&fourteen, 14);  // the later registration wins
  annex->setHandler(&other, 200);
  Bytes twenty(20);
  for (int i = 0; i < 20; i++) twenty[i] = static_cast<uint8_t>(i);
  Bytes d = {0xE3, 14};
  d.insert(d.end(), twenty.begin(), twenty.end());
  struct Case {
    const char* what;
    Bytes datagram;
  } cases[] = {
      {"type 14 with 20 bytes", d},
      {"marker alone", {0xE3}},
      {"other marker", {0xE4, 14, 1, 2}},
      {"no handler for the type", {0xE3, 15, 1}},
      {"type 200, no payload", {0xE3, 200}},
  };
  for (const auto& c : cases) send(c.datagram);
  slice();
  ASSERT_EQ(fourteen.got.size(), 1u);
  EXPECT_EQ(fourteen.got[0].type, 14u);
  EXPECT_EQ(fourteen.got[0].payload, twenty);
  EXPECT_EQ(fourteen.got[0].senderPort, nettest::localPort(peer));
  ASSERT_EQ(other.got.size(), 1u);
  EXPECT_TRUE(other.got[0].payload.empty());
  EXPECT_TRUE(replaced.got.empty());
}

// A datagram of n bytes: marker, type, then filler bytes.
Bytes datagram(uint8_t type, size_t n, uint8_t fill) {
  Bytes d(n, fill);
  d[0] = 0xE3;
  d[1] = type;
  return d;
}

TEST_F(UdpTest, LongDatagramIsCutTo3072Bytes) {
  Recorder r;
  annex->setHandler(&r, 7);
  send(datagram(7, 5000, 0x55));
  slice();
  ASSERT_EQ(r.got.size(), 1u);
  EXPECT_EQ(r.got[0].payload.size(), 3070u);
}

TEST_F(UdpTest, HandlerCannotReadBeyondItsDatagram) {
  Recorder r;
  annex->setHandler(&r, 9);
  send(datagram(9, 100, 0xAA));
  slice();
  ASSERT_EQ(r.got.size(), 1u);
  // A short datagram after a long one: the old bytes stay out of reach.
  bool raised = false;
  r.action = [&](UDPMessageInfo& info) {
    try {
      info.file->read_8();
    } catch (i4_err&) {
      raised = true;
      throw;
    }
  };
  send({0xE3, 9, 0x01});
  send({0xE3, 9, 0x02});
  slice();
  EXPECT_TRUE(raised);
  EXPECT_EQ(r.got.size(), 2u);  // the error ended the slice
  r.action = nullptr;
  slice();
  ASSERT_EQ(r.got.size(), 3u);  // the annex goes on in the next pass
  EXPECT_EQ(r.got[2].payload, Bytes{0x02});
}

TEST_F(UdpTest, ReadingFollowsTheBudgetAndTheSliceTime) {
  Recorder r;
  annex->setHandler(&r, 1);
  int64_t now = 0;
  int64_t msPerRead = 0;
  annex->setClock([&] {
    int64_t was = now;
    now += msPerRead;
    return was;
  });
  struct Case {
    double downLimit;
    int sent;
    int32_t elapsedMs;
    int64_t msPerRead;  // how far the clock moves at each reading
    size_t firstSlice;
    bool cutOnTime;  // the next pass is asked for at once
  } cases[] = {
      {0, 5, 10, 0, 5, false},                                // unlimited: all five in one pass
      {0, 200, 10, 0, 200, false},                            // a burst is read to the end while time lasts
      {0.5, 3, 1000, 0, 0, false},                            // a budget of 0 reads nothing
      {1, 3, 1, 0, 1, false},                                 // a budget of 1 byte: only the first
      {0, 200, 10, 1, size_t(UDPAnnex::kReadSliceMs), true},  // the slice's time spent: the rest waits
  };
  for (const auto& c : cases) {
    r.got.clear();
    setLimits(c.downLimit, 0);
    msPerRead = c.msPerRead;
    for (int i = 0; i < c.sent; i++) send({0xE3, 1, static_cast<uint8_t>(i)});
    nettest::readable(static_cast<i4_tcpip_sock*>(annex->socket())->descriptor(), 1000);
    pool->doTask(c.elapsedMs);
    EXPECT_EQ(r.got.size(), c.firstSlice) << c.downLimit << " / " << c.sent;
    EXPECT_EQ(annex->workWaiting(), c.cutOnTime) << c.downLimit << " / " << c.sent;
    EXPECT_EQ(pool->workWaiting(), c.cutOnTime) << c.downLimit << " / " << c.sent;
    setLimits(0, 0);
    runUntil(*pool, [&] { return r.got.size() == static_cast<size_t>(c.sent); });
    ASSERT_EQ(r.got.size(), static_cast<size_t>(c.sent));
    for (int i = 0; i < c.sent; i++) EXPECT_EQ(r.got[i].payload, Bytes{static_cast<uint8_t>(i)});
  }
}

// The socket holds a burst: the system grants the buffer asked for up to
// its ceiling (and counts it double).
TEST_F(UdpTest, ReceiveBufferIsWidenedUpToTheSystemCeiling) {
  std::ifstream ceilingFile("/proc/sys/net/core/rmem_max");
  long ceiling = 0;
  if (!(ceilingFile >> ceiling)) GTEST_SKIP() << "no rmem_max to compare with";
  long expected = 2 * std::min<long>(ceiling, UDPAnnex::kReceiveBufferBytes);
  EXPECT_EQ(annex->receiveBufferBytes(), expected);
  int granted = 0;
  socklen_t length = sizeof granted;
  int fd = static_cast<i4_tcpip_sock*>(annex->socket())->descriptor();
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length), 0);
  EXPECT_EQ(granted, annex->receiveBufferBytes());
}

// The numbers (two bytes each) of the datagrams waiting at the peer, in the
// order they came.
std::vector<int> numbersAt(int peer) {
  std::vector<int> numbers;
  uint8_t buffer[8];
  while (nettest::readable(peer, 100)) {
    if (recv(peer, buffer, sizeof buffer, 0) != 4 || buffer[0] != 0xE3 || buffer[1] != 40) return {-1};
    numbers.push_back(buffer[2] | buffer[3] << 8);
  }
  return numbers;
}

// Queued datagrams go out oldest first, up to the slice bound in one pass,
// whatever the send budget says. A slice's worth overflows the peer's
// receive buffer: what reaches it comes in order from the first.
TEST_F(UdpTest, QueuedDatagramsGoOutInOrderUpToTheSliceBoundEvenWithoutSendBudget) {
  i4_tcpip_address to(htonl(INADDR_LOOPBACK), nettest::localPort(peer));
  const int queued = UDPAnnex::kMaxSendsPerSlice + 3;
  for (int i = 0; i < queued; i++) {
    auto* p = new UDPPacket(3, &to);
    p->file()->write_8(40);
    p->file()->write_8(static_cast<uint8_t>(i));
    p->file()->write_8(static_cast<uint8_t>(i >> 8));
    annex->queuePacket(p);
  }
  setLimits(0, 0.5);  // a send budget of 0 does not hold datagrams
  pool->doTask(10);
  EXPECT_EQ(annex->queuedPackets(), 3u);
  EXPECT_EQ(sendBudget, 0);
  std::vector<int> first = numbersAt(peer);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0], 0);
  EXPECT_TRUE(std::is_sorted(first.begin(), first.end()) &&
              std::adjacent_find(first.begin(), first.end()) == first.end());
  EXPECT_LT(first.back(), UDPAnnex::kMaxSendsPerSlice);
  pool->doTask(10);
  EXPECT_EQ(annex->queuedPackets(), 0u);
  EXPECT_EQ(numbersAt(peer), (std::vector<int>{queued - 3, queued - 2, queued - 1}));
  // A datagram without a destination is dropped after one try.
  annex->queuePacket(new UDPPacket(1, static_cast<i4_address*>(nullptr)));
  pool->doTask(10);
  EXPECT_EQ(annex->queuedPackets(), 0u);
}

// A datagram to a port nobody holds is refused after it went; the refusal
// waits on the socket and must not take the next datagram, meant for a node
// that is there, with it.
TEST_F(UdpTest, ARefusalFromAGoneNodeDoesNotLoseTheNextDatagram) {
  int gone = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(gone, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  uint16_t gonePort = nettest::localPort(gone);
  close(gone);
  i4_tcpip_address dead(htonl(INADDR_LOOPBACK), gonePort);
  i4_tcpip_address live(htonl(INADDR_LOOPBACK), nettest::localPort(peer));
  // Both go out in one slice: on loopback the refusal is back before the
  // second send.
  for (i4_tcpip_address* to : {&dead, &live}) {
    auto* p = new UDPPacket(1, to);
    p->file()->write_8(7);
    annex->queuePacket(p);
  }
  EXPECT_TRUE(runUntil(*pool, [&] { return annex->queuedPackets() == 0; }));
  uint8_t buffer[8];
  ASSERT_TRUE(nettest::readable(peer, 1000));
  ASSERT_EQ(recv(peer, buffer, sizeof buffer, 0), 2);
  EXPECT_EQ(testsupport::hex(buffer, 2), testsupport::hex(Bytes{0xE3, 7}));
}

// Refusals of the annex's answers that come while its receive buffer is full
// (a flood, and its senders gone) leave the annex reading and sending: the
// error they show is drained, and stops neither.
TEST_F(UdpTest, RefusalsWhileTheReceiveBufferIsFullLeaveTheAnnexReading) {
  Recorder r;
  annex->setHandler(&r, 1);
  const int fd = static_cast<i4_tcpip_sock*>(annex->socket())->descriptor();
  int bytes = 65536;
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes), 0);
  Bytes filler(512, 0);
  filler[0] = 0xE3;
  filler[1] = 1;
  for (int i = 0; i < 2000; i++) send(filler);
  sockaddr_in closed{};
  closed.sin_family = AF_INET;
  closed.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  closed.sin_port = htons(testsupport::freeUdpPort());
  for (int i = 0; i < 5; i++) sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&closed), sizeof closed);
  EXPECT_TRUE(runUntil(*pool, [&] { return !r.got.empty(); }));
  i4_tcpip_address live(htonl(INADDR_LOOPBACK), nettest::localPort(peer));
  auto* answer = new UDPPacket(1, &live);
  answer->file()->write_8(7);
  annex->queuePacket(answer);
  EXPECT_TRUE(runUntil(*pool, [&] { return annex->queuedPackets() == 0; }));
  EXPECT_TRUE(nettest::readable(peer, 1000));
}

// Refusals that come before every pass (answers to nodes that left, one
// after another) leave every pass reading: the error flag the pass finds is
// drained and stops neither reading nor sending.
TEST_F(UdpTest, RefusalsBeforeEveryPassStopNoPassFromReading) {
  Recorder r;
  annex->setHandler(&r, 1);
  const int fd = static_cast<i4_tcpip_sock*>(annex->socket())->descriptor();
  const int datagrams = 50;
  for (int i = 0; i < datagrams; i++) send({0xE3, 1, static_cast<uint8_t>(i)});
  sockaddr_in closed = nettest::loopback(testsupport::freeUdpPort());
  int passes = 0;
  testsupport::waitUntil([&] {
    sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&closed), sizeof closed);
    pollfd refused{fd, 0, 0};
    if (poll(&refused, 1, 1000) != 1 || !(refused.revents & POLLERR)) return true;  // no refusal: nothing shown
    pool->doTask(10);
    passes++;
    return r.got.size() == static_cast<size_t>(datagrams);
  }, 3000);
  EXPECT_GT(passes, 0) << "no pass met a refusal";
  EXPECT_EQ(r.got.size(), static_cast<size_t>(datagrams)) << "after " << passes << " passes";
  i4_tcpip_address live(htonl(INADDR_LOOPBACK), nettest::localPort(peer));
  auto* answer = new UDPPacket(1, &live);
  answer->file()->write_8(7);
  annex->queuePacket(answer);
  sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&closed), sizeof closed);
  pollfd refused{fd, 0, 0};
  ASSERT_EQ(poll(&refused, 1, 1000), 1);
  pool->doTask(10);
  EXPECT_EQ(annex->queuedPackets(), 0u) << "sent in a pass that met a refusal";
}

// The annex counts every datagram's bytes beyond what 32 bits hold, both ways.
TEST_F(UdpTest, ByteCountersGoPastTwoGigabytes) {
  Recorder r;
  annex->setHandler(&r, 5);
  const int64_t nearLimit = INT32_MAX - 2;
  annex->bytesReceived = annex->bytesSent = nearLimit;
  send(datagram(5, 40, 0x11));
  slice();
  ASSERT_EQ(r.got.size(), 1u);
  i4_tcpip_address to(htonl(INADDR_LOOPBACK), nettest::localPort(peer));
  auto* p = new UDPPacket(2, &to);
  p->file()->write_8(40);
  annex->queuePacket(p);
  pool->doTask(10);
  ASSERT_TRUE(nettest::readable(peer, 1000));
  uint8_t buffer[64];
  ssize_t sent = recv(peer, buffer, sizeof buffer, 0);
  ASSERT_GT(sent, 0);
  EXPECT_EQ(annex->bytesReceived, nearLimit + 40);
  EXPECT_EQ(annex->bytesSent, nearLimit + sent);
}

TEST_F(UdpTest, DescriptionShowsBothRates) {
  i4_str text;
  EXPECT_STREQ(annex->describe(text), "UDPAnnex (0.00,0.00)");
}

TEST_F(UdpTest, PortHeldElsewhereRaises) {
  int holder = nettest::udpLoopback();  // bound without address reuse
  uint16_t taken = nettest::localPort(holder);
  try {
    UDPDynamicAnnex second(taken, 0);
    ADD_FAILURE() << "bound a port that is held";
  } catch (i4_err& e) {
    EXPECT_STREQ(e.text(), "couldn't create UDPAnnex");
  }
  close(holder);
}

// Two clients on one port: the second must hear that the port is taken,
// not bind beside the first and take its datagrams.
TEST_F(UdpTest, SecondAnnexOnTheSamePortFails) {
  EXPECT_THROW(UDPDynamicAnnex second(port, 0), i4_err);
  Recorder r;
  annex->setHandler(&r, 12);
  send({0xE3, 12});
  slice();
  EXPECT_EQ(r.got.size(), 1u);
}

}  // namespace
