// Hostile peers against a listed Peer and against the door: every opcode with
// every truncation of a well-formed payload and with one byte more, counts
// beyond the payload, frames of no length, beyond the cap or with a wrong
// marker, every opcode as a first frame and after a refused hello, and a
// flood of connections. Afterwards the pool still lists a well-behaved peer
// and answers it. Also run under the sanitizers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "tests/transfer/peer_messages_fixture.h"

namespace {

using namespace peertest;

// A loopback connect that is not waited for (-1 when none could be started).
int connectWithoutWaiting(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a = nettest::loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// Resident memory of this process in KiB.
long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

class PeerHostile : public PeerMessages {
 protected:
  void SetUp() override {
    PeerMessages::SetUp();
    record = fakeRecord("target.bin", 20000000);
    download = downloadWithSource(*record, nullptr);
    ASSERT_NE(download, nullptr);
    share(*record, "/sh/dir/target.bin");  // after the start, which refuses shared files
    // A connection that stays writable, so the pool's passes never wait for
    // the poll's time-out while the hostile connections come and go.
    Peer* keeper = nullptr;
    client(&keeper);
    keeper->setPartner(true);
  }
  // A listed Peer of a new user (a new port) that is also a source of the
  // download, on a new connection; the old one is closed.
  void connectAgain() {
    close(fd);
    clients.erase(std::remove(clients.begin(), clients.end(), fd), clients.end());
    for (int i = 0; i < 3; i++) sockets->doTask(10);
    them.port++;
    fd = client(&peer);
    noDelay(fd);
    send(fd, hello(them));
    ASSERT_EQ(receiveFrame(fd).at(0), ICLT_HELLO_ANSWER);
    UserMeta user;
    user.id = them.id;
    user.port = them.port;
    Download::Hold hold(download);
    download->listSource(new RecordingSource(user));
  }
  // Sends a frame and reads away whatever the Peer answered, so its
  // socket stays writable and the pool's passes never wait.
  void sendAndDrain(const Bytes& frame) {
    send(fd, frame);
    uint8_t buffer[4096];
    while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
  }
  // A well-formed payload of every opcode of the table.
  std::vector<Bytes> wellFormed() {
    const Bytes h = hashBytes(record->fileHash);
    const Bytes six = {1, 2, 3, 4, 5, 6};
    return {
        payload(5),
        payload(70, {h, u32(1000), u32(1010), Bytes(10, 7)}),
        payload(71, {h, u32(0), u32(10), u32(20), u32(5), u32(15), u32(25)}),
        payload(72, {h}),
        payload(73, {h}),
        payload(77, {u32(0x00123456), u32(0x01020304)}),
        payload(78, {str("hi there")}),
        payload(79, {h}),
        payload(80, {h, map({true, false, true})}),
        payload(81, {h}),
        payload(82, {h, u16(3), Bytes(48, 9)}),
        payload(83),
        payload(84, {h}),
        payload(85),
        payload(86),
        payload(87),
        payload(88, {h}),
        payload(89, {h, str("name.bin")}),
        payload(90, {u32(0x0100007F), u16(4662)}),
        payload(91, {h}),
        payload(92, {u32(3)}),
        payload(93),
        payload(94, {str("/sh/dir")}),
        payload(95, {u32(2), str("a"), str("b")}),
        payload(96, {str("d"), u32(1), h, u32(0), u16(0), u32(0)}),
        payload(97),
        payload(98),
        payload(99),
        payload(100),
        payload(101, {h}),
        payload(102, {h}),
        payload(103, {h}),
        payload(104, {h, {1}, Bytes(48, 3), {1}, Bytes(42 * 8, 4)}),
        payload(105, {h}),
        payload(106, {h, u32(5)}),
        payload(107),
        payload(74, {six}),
        payload(200, {six}),
    };
  }
  // After whatever came before: a new well-behaved peer is listed and
  // answered.
  void expectServing() {
    connectAgain();
    send(fd, payload(ICLT_PING));
    EXPECT_EQ(receiveFrame(fd), payload(ICLT_PONG));
    EXPECT_TRUE(listed(peer));
  }

  std::unique_ptr<FileMeta> record;
  Download* download = nullptr;
};

TEST_F(PeerHostile, EveryOpcodeWithEveryTruncationAndOneByteMore) {
  long before = residentKiB();
  int variants = 0;
  for (const Bytes& whole : wellFormed()) {
    SCOPED_TRACE(static_cast<int>(whole[0]));
    std::vector<Bytes> cuts;
    for (size_t n = 1; n < whole.size(); n++) cuts.emplace_back(whole.begin(), whole.begin() + n);
    Bytes longer = whole;
    longer.push_back(0xAB);
    cuts.push_back(longer);
    for (const Bytes& frame : cuts) {
      if (!listed(peer)) connectAgain();
      sendAndDrain(frame);
      variants++;
    }
  }
  std::printf("%d variants; resident memory %ld KiB before, %ld KiB after\n", variants, before, residentKiB());
  expectServing();
}

TEST_F(PeerHostile, CountsBeyondThePayloadDropThePeer) {
  struct Case {
    const char* what;
    Bytes frame;
  };
  const Case cases[] = {
      {"95 with 2^31 - 1 names, two sent", payload(95, {u32(0x7FFFFFFF), str("a"), str("b")})},
      {"95 with 2^32 - 1 names (negative: none read)", payload(95, {u32(0xFFFFFFFF)})},
      {"96 with 2^32 - 1 records, none sent", payload(96, {str("d"), u32(0xFFFFFFFF)})},
      {"96 with a record of 2^32 - 1 tags", payload(96, {str("d"), u32(1), Bytes(16, 1), u32(0), u16(0), u32(0xFFFFFFFF)})},
      {"78 with a text of 65,534 bytes, 3 sent", payload(78, {u16(65534), {'a', 'b', 'c'}})},
      {"80 with a map of 65,535 bits, none sent", payload(80, {hashBytes(record->fileHash), u16(65535)})},
      {"82 with 65,535 hashes, one sent", payload(82, {hashBytes(record->fileHash), u16(65535), Bytes(16, 1)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!listed(peer)) connectAgain();
    sendAndDrain(c.frame);
  }
  expectServing();
}

TEST_F(PeerHostile, FramesOfNoLengthBeyondTheCapOrWithAWrongMarkerDropThePeer) {
  const Bytes ping = payload(ICLT_PING);
  struct Case {
    const char* what;
    Bytes raw;
  };
  const Case cases[] = {
      {"zero length", {0xE3, 0, 0, 0, 0}},
      {"beyond the cap", {0xE3, 0xFF, 0xFF, 0xFF, 0xFF, 98}},
      {"wrong marker", nettest::frame(ping, 0xE4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!listed(peer)) connectAgain();
    nettest::sendAll(fd, c.raw);
    EXPECT_TRUE(gone(fd));
  }
  expectServing();
}

TEST_F(PeerHostile, EveryOpcodeAsFirstFrameAndAfterARefusedHelloLeavesThePeerUnlisted) {
  HelloUser stranger;
  stranger.name = "stranger";
  stranger.port = 7000;
  Bytes refused = hello(stranger);
  refused[1] = 0x11;  // not the hello mark
  for (bool afterRefusedHello : {false, true}) {
    for (int op = 0; op < 256; op++) {
      SCOPED_TRACE(testing::Message() << "opcode " << op << (afterRefusedHello ? " after a refused hello" : ""));
      if (op == ICLT_HELLO || op == ICLT_HELLO_ANSWER) continue;
      Peer* made = nullptr;
      int c = client(&made);
      if (afterRefusedHello) send(c, refused);
      Bytes frame = payload(static_cast<uint8_t>(op), {Bytes(30, 0x01)});
      send(c, frame);
      EXPECT_FALSE(listed(made));
      close(c);
      clients.pop_back();
      for (int i = 0; i < 3; i++) sockets->doTask(10);
    }
  }
  EXPECT_EQ(sockets->connectionCount(), 3) << "the door, the listed peer and the keeper";
  expectServing();
}

// A flood far beyond the door's places: the client holds no more than its
// limit, each silent one gives way once its grace is over, and the rest wait
// unaccepted in the listening queue (the system's, which holds nothing of
// the client's) or are never taken into it.
TEST_F(PeerHostile, AFloodOfConnectionsIsAdmittedOnlyBelowTheDoorsLimit) {
  coreOptions.maxConnections = 5;  // admission below min(10, 15) = 10 connections
  long before = residentKiB(), during = 0;
  std::vector<int> flood;
  int most = 0, pushedOut = 0;
  for (int batch = 0; batch < 10; batch++) {
    // Without waiting: a full listening queue does not take the connect.
    for (int i = 0; i < 100; i++) flood.push_back(connectWithoutWaiting(door->port()));
    for (int pass = 0; pass < 150; pass++) {
      sockets->doTask(10);
      most = std::max(most, sockets->connectionCount());
    }
    during = std::max(during, residentKiB());
    // Keep the descriptors the client did not close.
    std::vector<int> open;
    for (int f : flood) {
      uint8_t b;
      if (nettest::readable(f, 0) && recv(f, &b, 1, MSG_DONTWAIT) <= 0) {
        close(f);
        pushedOut++;
      } else {
        open.push_back(f);
      }
    }
    flood.swap(open);
  }
  EXPECT_LE(most, 10) << "the door admits only while fewer than 10 connections are open";
  // 15 s of the client's time, eight places that turn over every second.
  EXPECT_GE(pushedOut, 8 * 10) << "silent connections gave way as their grace ended";
  for (int f : flood) close(f);
  coreOptions.maxConnections = 20;
  // What waited in the listening queue is taken in and goes at once.
  for (size_t made = 0, quiet = 0; quiet < 50; quiet = made == door->made.size() ? quiet + 1 : 0) {
    made = door->made.size();
    sockets->doTask(10);
  }
  expectServing();
  std::printf("resident memory %ld KiB before, %ld KiB during, %ld KiB after the flood\n", before, during,
              residentKiB());
}

}  // namespace
