// Packets and frames over real loopback sockets: frame building, budgeted
// writing, reassembly of trickled and whole frames, hostile headers, and
// datagrams.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/net/Packet.h"
#include "i4min/error/error.h"
#include "i4min/net/socket.h"
#include "tests/core/net/loopback.h"
#include "tests/support/test_support.h"

namespace {

using nettest::frame;
using nettest::receive;
using nettest::sendAll;
using testsupport::hex;

// Budgets are process-wide: every test starts unlimited and leaves them so.
class PacketTest : public ::testing::Test {
 protected:
  void SetUp() override { receiveBudget = sendBudget = kUnlimitedBudget; }
  void TearDown() override { receiveBudget = sendBudget = kUnlimitedBudget; }
};

// The whole packet as it lies in memory. For a TCPPacket that includes the 5 header bytes, so it
// can be compared directly with what the far end receives.
std::vector<uint8_t> bytesOf(Packet& p) { return std::vector<uint8_t>(p.data(), p.data() + p.length()); }

// Reads through the packet's file from position 0. For a TCPReadPacket that is the payload alone,
// because its length leaves out the header. The file position ends up behind the last byte, so
// call this after any check of tell().
std::vector<uint8_t> payloadOf(Packet& p) {
  std::vector<uint8_t> out(p.length());
  p.file()->seek(0);
  if (!out.empty()) p.file()->readAll(out.data(), static_cast<int>(out.size()));
  return out;
}

TEST_F(PacketTest, FrameHeaderLengthAndCopy) {
  TCPPacket p(3);
  // The file starts out behind the marker and the four length bytes, so a builder writes payload
  // only.
  EXPECT_EQ(p.file()->tell(), 5u);
  p.file()->write_8(0x4C);
  p.file()->write_16(0x1234);
  // Length 3 and the word 0x1234 both go out low byte first, as 03 00 00 00 and 34 12.
  EXPECT_EQ(hex(bytesOf(p)), "E3 03 00 00 00 4C 34 12");

  // Built without knowing the length: 11 payload bytes after a length of 0.
  TCPPacket grown(0);
  for (int i = 0; i < 11; i++) grown.file()->write_8(static_cast<uint8_t>(i));
  // Puts the real payload length into the header: 16 bytes in all less 5 of header gives 11, or
  // 0B. The 14 characters compared below are the five header bytes in hex with their four spaces.
  grown.finalizeLength();
  EXPECT_EQ(grown.length(), 16u);
  EXPECT_EQ(hex(bytesOf(grown)).substr(0, 14), "E3 0B 00 00 00");

  // A copy has the same bytes and is still a TCPPacket, but it does not inherit the close flag and
  // starts with nothing written. The caller owns it and deletes it.
  TCPPacket closing(1, 0, true);
  Packet* twin = closing.copy();
  auto* tcpTwin = dynamic_cast<TCPPacket*>(twin);
  ASSERT_NE(tcpTwin, nullptr);
  EXPECT_FALSE(tcpTwin->closeFlag());
  EXPECT_EQ(tcpTwin->written(), 0u);
  EXPECT_EQ(bytesOf(*twin), bytesOf(closing));
  delete twin;
}

TEST_F(PacketTest, UnwrittenBytesAreZero) {
  TCPPacket p(64);  // nothing of the payload written
  std::vector<uint8_t> body(p.data() + 5, p.data() + p.length());
  EXPECT_EQ(body, std::vector<uint8_t>(64, 0));
  Packet raw(100);
  EXPECT_EQ(bytesOf(raw), std::vector<uint8_t>(100, 0));
  // A builder that skips ahead leaves zeros in the gap, never heap garbage.
  TCPPacket skipping(0);
  // Positions count from the start of the frame, header included, so the gap runs from 5 to 2999,
  // which is 2995 bytes.
  skipping.file()->seek(3000);
  skipping.file()->write_8(1);
  skipping.finalizeLength();
  std::vector<uint8_t> gap(skipping.data() + 5, skipping.data() + 3000);
  EXPECT_EQ(gap, std::vector<uint8_t>(2995, 0));
}

// A queue counts what its packets hold in memory: a frame built without
// knowing its length grows its buffer in steps of 1,024 bytes and keeps the
// whole step, however short the frame.
TEST_F(PacketTest, APacketHoldsItsWholeBufferNotJustItsLength) {
  // The buffer starts at 5 + sized bytes and grows by 1024 at a time. 3000 bytes written into an
  // unsized frame need 3005; two steps reach only 2053, so a third makes it 3077. Sized for 10 and
  // given 20, the frame needs 25 bytes, and one step takes its buffer from 15 to 1039.
  struct Case {
    const char* label;
    uint32_t sized;    // payload length given to the constructor
    uint32_t written;  // payload bytes written after it
    uint32_t length;
    uint32_t buffer;
  } cases[] = {
      {"sized exactly", 64, 0, 69, 69},
      {"a short report line", 0, 30, 35, 5 + 1024},
      {"grown over three steps", 0, 3000, 3005, 5 + 3072},
      {"sized, then written past", 10, 20, 25, 15 + 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TCPPacket p(c.sized);
    for (uint32_t i = 0; i < c.written; i++) p.file()->write_8(0x5A);
    // The exactly sized case is not finalized: its length of 5 + 64 = 69 comes from the
    // constructor alone.
    if (c.written) p.finalizeLength();
    EXPECT_EQ(p.length(), c.length);
    EXPECT_EQ(p.heldBytes(), uint64_t{c.buffer} + Packet::kBookkeepingBytes);
  }
}

TEST_F(PacketTest, WriteFollowsTheSendBudget) {
  nettest::TcpPair pair;
  i4_tcpip_sock near(pair.near, I4_STREAM_SOCKET);
  TCPPacket p(10);
  for (int i = 0; i < 10; i++) p.file()->write_8(static_cast<uint8_t>(0xA0 + i));
  // Starts at a value no call here would report, so the 0 below shows that writeTo sets the count
  // even when it sends nothing.
  uint32_t bytes = 99;

  // An empty budget is no failure: the packet stays partial and can be tried again in a later
  // pass.
  sendBudget = 0;
  EXPECT_EQ(p.writeTo(&near, bytes), PACKET_PARTIAL);
  EXPECT_EQ(bytes, 0u);
  EXPECT_FALSE(nettest::readable(pair.far, 50));

  // The budget covers header bytes too: these 4 are the marker and three bytes of the length.
  sendBudget = 4;
  EXPECT_EQ(p.writeTo(&near, bytes), PACKET_PARTIAL);
  EXPECT_EQ(bytes, 4u);
  EXPECT_EQ(sendBudget, 0);
  EXPECT_EQ(p.written(), 4u);

  // The second call resumes at byte 4 of 15, so it sends 11 and leaves 100 - 11 = 89. The far end
  // must then see one unbroken frame.
  sendBudget = 100;
  EXPECT_EQ(p.writeTo(&near, bytes), PACKET_COMPLETE);
  EXPECT_EQ(bytes, 11u);
  EXPECT_EQ(sendBudget, 89);
  EXPECT_EQ(receive(pair.far, 15), bytesOf(p));

  close(pair.far);
  // Writes to a closed peer can succeed until its reset arrives, so a large packet is offered
  // again and again until one call fails. The budget is refilled before each try, so that it
  // cannot be what holds the packet back.
  TCPPacket late(1000000);
  int r = PACKET_PARTIAL;
  // The far end's reset comes in the kernel's own time.
  testsupport::waitUntil([&] { return r != PACKET_PARTIAL; }, testsupport::kEventLimitMs, [&](int32_t) {
    sendBudget = kUnlimitedBudget;
    r = late.writeTo(&near, bytes);
  });
  EXPECT_EQ(r, PACKET_FAILED);
}

TEST_F(PacketTest, TrickledFrameIsReassembled) {
  nettest::TcpPair pair;
  i4_tcpip_sock near(pair.near, I4_STREAM_SOCKET);
  near.set_blocking(false);
  TCPReadPacket reader;
  std::vector<uint8_t> wire = frame({0x01, 'a', 'b', 'c'});
  uint32_t bytes = 0;
  // One byte is sent and awaited per round, so each call finds exactly one to read. The header is
  // complete at index 4, its fifth byte, and the frame at index 8, the last of 5 + 4.
  for (size_t i = 0; i < wire.size(); i++) {
    sendAll(pair.far, {wire[i]});
    ASSERT_TRUE(nettest::readable(pair.near, 2000));
    int r = reader.readFrom(&near, bytes);
    EXPECT_EQ(bytes, 1u) << i;
    EXPECT_EQ(r, i + 1 == wire.size() ? PACKET_COMPLETE : PACKET_PARTIAL) << i;
    EXPECT_EQ(reader.headerComplete(), i >= 4) << i;
  }
  EXPECT_EQ(reader.length(), 4u);
  // A completed frame is handed over with its file at the start, ready for a handler to read.
  EXPECT_EQ(reader.file()->tell(), 0u);
  EXPECT_EQ(reader.file()->read_8(), 0x01);
  // The handler cannot read past the payload.
  uint8_t rest[3];
  // One byte was read above, so these three use up the payload of 4 and the next read must raise.
  reader.file()->readAll(rest, 3);
  EXPECT_THROW(reader.file()->read_8(), i4_err);

  // After a reset a whole frame is taken in one call, header and body.
  reader.reset();
  sendAll(pair.far, frame({0x02, 9, 8, 7, 6, 5}));
  ASSERT_TRUE(nettest::readable(pair.near, 2000));
  EXPECT_EQ(reader.readFrom(&near, bytes), PACKET_COMPLETE);
  EXPECT_EQ(bytes, 11u);
  EXPECT_EQ(payloadOf(reader), (std::vector<uint8_t>{0x02, 9, 8, 7, 6, 5}));
}

TEST_F(PacketTest, ReceiveBudgetHoldsTheBodyButNotTheHeader) {
  nettest::TcpPair pair;
  i4_tcpip_sock near(pair.near, I4_STREAM_SOCKET);
  near.set_blocking(false);
  TCPReadPacket reader;
  sendAll(pair.far, frame({1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(nettest::readable(pair.near, 2000));
  uint32_t bytes = 0;
  // The header is read without a charge, so a connection learns the length of its next frame even
  // when the budget is spent. Only the body waits.
  receiveBudget = 0;
  EXPECT_EQ(reader.readFrom(&near, bytes), PACKET_PARTIAL);
  EXPECT_EQ(bytes, 5u);
  EXPECT_TRUE(reader.headerComplete());
  EXPECT_EQ(reader.bodyRead(), 0u);
  // Four of the six body bytes fit. The last two are then charged to the budget of 100, which
  // leaves 98.
  receiveBudget = 4;
  EXPECT_EQ(reader.readFrom(&near, bytes), PACKET_PARTIAL);
  EXPECT_EQ(bytes, 4u);
  EXPECT_EQ(receiveBudget, 0);
  receiveBudget = 100;
  EXPECT_EQ(reader.readFrom(&near, bytes), PACKET_COMPLETE);
  EXPECT_EQ(receiveBudget, 98);
  EXPECT_EQ(payloadOf(reader), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
}

TEST_F(PacketTest, HostileHeadersFailTheRead) {
  const uint32_t cap = TCPReadPacket::kMaxFrameLength;
  // A length from 1 up to and including the cap is accepted. The frame at the cap is merely
  // partial, since no body follows its header, while one byte more fails at once.
  struct Case {
    const char* what;
    std::vector<uint8_t> header;
    int result;
  } cases[] = {
      {"wrong marker", {0xE4, 1, 0, 0, 0}, PACKET_FAILED},
      {"zero length", {0xE3, 0, 0, 0, 0}, PACKET_FAILED},
      {"above the cap", {0xE3, uint8_t(cap + 1), uint8_t((cap + 1) >> 8), uint8_t((cap + 1) >> 16), uint8_t((cap + 1) >> 24)}, PACKET_FAILED},
      {"4 GiB", {0xE3, 0xFF, 0xFF, 0xFF, 0xFF}, PACKET_FAILED},
      {"at the cap", {0xE3, uint8_t(cap), uint8_t(cap >> 8), uint8_t(cap >> 16), uint8_t(cap >> 24)}, PACKET_PARTIAL},
  };
  // Every case has its own connection and reader, so a refused header leaves nothing behind for
  // the next.
  for (const auto& c : cases) {
    nettest::TcpPair pair;
    i4_tcpip_sock near(pair.near, I4_STREAM_SOCKET);
    near.set_blocking(false);
    TCPReadPacket reader;
    sendAll(pair.far, c.header);
    ASSERT_TRUE(nettest::readable(pair.near, 2000));
    uint32_t bytes = 0;
    EXPECT_EQ(reader.readFrom(&near, bytes), c.result) << c.what;
    // At most a first chunk is reserved for an announced body before its
    // bytes come.
    EXPECT_LE(reader.bodyCapacity(), 16u * 1024) << c.what;
  }
}

TEST_F(PacketTest, BodyGrowsWithTheBytesThatArrive) {
  nettest::TcpPair pair;
  i4_tcpip_sock near(pair.near, I4_STREAM_SOCKET);
  near.set_blocking(false);
  TCPReadPacket reader;
  std::vector<uint8_t> payload(300000);
  // The pattern runs through all 256 byte values before it repeats, so most misplaced or lost
  // pieces would show in the final comparison.
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> wire = frame(payload);
  // 105 bytes are the header and the first 100 of the body.
  sendAll(pair.far, std::vector<uint8_t>(wire.begin(), wire.begin() + 105));
  ASSERT_TRUE(nettest::readable(pair.near, 2000));
  uint32_t bytes = 0;
  EXPECT_EQ(reader.readFrom(&near, bytes), PACKET_PARTIAL);
  EXPECT_EQ(reader.bodyRead(), 100u);
  EXPECT_LE(reader.bodyCapacity(), 16u * 1024);
  sendAll(pair.far, std::vector<uint8_t>(wire.begin() + 105, wire.end()));
  int r = PACKET_PARTIAL;
  while (r == PACKET_PARTIAL) {
    ASSERT_TRUE(nettest::readable(pair.near, 2000));
    r = reader.readFrom(&near, bytes);
    // Memory follows the bytes received, not the length announced: after 100 body bytes the limit
    // is 200 + 16384 = 16584, although the header promised 300000.
    EXPECT_LE(reader.bodyCapacity(), 2 * reader.bodyRead() + 16 * 1024);
  }
  EXPECT_EQ(r, PACKET_COMPLETE);
  EXPECT_EQ(payloadOf(reader), payload);
}

// An upload's data frame of tens of KB that has wholly arrived is one
// frame's progress, as a small one is: the pass reads two frames whatever
// their size, so a sender of two frames a pass is not outrun.
TEST_F(PacketTest, AWholeLargeFrameIsTakenInOneCall) {
  for (size_t size : {size_t(20000), size_t(100000)}) {
    SCOPED_TRACE(size);
    nettest::TcpPair pair;
    i4_tcpip_sock near(pair.near, I4_STREAM_SOCKET);
    near.set_blocking(false);
    TCPReadPacket reader;
    std::vector<uint8_t> payload(size);
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i * 13);
    std::vector<uint8_t> wire = frame(payload);
    sendAll(pair.far, wire);
    int waiting = 0;
    // Waits until the kernel holds the entire frame, 20005 or 100005 bytes. Otherwise a partial
    // result could come from slow delivery instead of from the reader. An ioctl that fails ends
    // the wait early.
    testsupport::waitUntil([&] { return ioctl(pair.near, FIONREAD, &waiting) != 0 || waiting >= int(wire.size()); });
    ASSERT_EQ(waiting, int(wire.size()));
    uint32_t bytes = 0;
    // One call has to finish the frame even though the body buffer grows in several stages on the
    // way.
    EXPECT_EQ(reader.readFrom(&near, bytes), PACKET_COMPLETE);
    EXPECT_EQ(bytes, wire.size());
    EXPECT_LE(reader.bodyCapacity(), 2 * size + 16 * 1024);
    EXPECT_EQ(payloadOf(reader), payload);
  }
}

TEST_F(PacketTest, ClosedPeerFailsTheRead) {
  nettest::TcpPair pair;
  i4_tcpip_sock near(pair.near, I4_STREAM_SOCKET);
  near.set_blocking(false);
  TCPReadPacket reader;
  // Three of the five header bytes, so the connection ends in the middle of a header.
  sendAll(pair.far, {0xE3, 9, 0});
  close(pair.far);
  ASSERT_TRUE(nettest::readable(pair.near, 2000));
  uint32_t bytes = 0;
  int r = reader.readFrom(&near, bytes);
  // The first call may return partial with the three bytes it got; the end of the stream then
  // shows on the second.
  if (r == PACKET_PARTIAL) r = reader.readFrom(&near, bytes);
  EXPECT_EQ(r, PACKET_FAILED);
}

TEST_F(PacketTest, DatagramGoesToItsDestinationWhole) {
  int receiver = nettest::udpLoopback();
  uint16_t port = nettest::localPort(receiver);
  i4_tcpip_sock sender(I4_DATAGRAM_SOCKET);
  i4_tcpip_address to(htonl(INADDR_LOOPBACK), port);
  // A datagram's header is the marker alone, without a length, so 3 payload bytes make 4 on the
  // wire.
  UDPPacket p(3, &to);
  p.file()->write_8(14);
  p.file()->write_16(0xBEEF);
  sendBudget = 0;  // not consulted for datagrams
  uint32_t bytes = 0;
  EXPECT_EQ(p.writeTo(&sender, bytes), PACKET_COMPLETE);
  EXPECT_EQ(bytes, 4u);
  ASSERT_TRUE(nettest::readable(receiver, 2000));
  uint8_t got[16];
  // The buffer is larger than the datagram, so surplus bytes would show up in the count.
  EXPECT_EQ(recv(receiver, got, sizeof got, 0), 4);
  EXPECT_EQ(hex(got, 4), "E3 0E EF BE");

  // Without a destination the write fails and sets the byte count back to 0 from the 4 of the send
  // before.
  UDPPacket nowhere(1, static_cast<i4_address*>(nullptr));
  EXPECT_EQ(nowhere.writeTo(&sender, bytes), PACKET_FAILED);
  EXPECT_EQ(bytes, 0u);
  close(receiver);
}

}  // namespace
