// The overlay datagrams byte for byte: the fixed examples, a round trip of
// every type, every truncation and every lying count refused whole, the
// length rule of the publish acknowledgement, the cap of the explore answer
// and the stamp of the stamped ping and pong.
#include "overlay/Datagram.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/meta/MetaTag.h"
#include "core/net/PeerStamp.h"
#include "core/net/ProtocolHolder.h"
#include "overlay/Service.h"
#include "tests/core/meta/meta_test_support.h"
#include "tests/core/net/reporter_capture.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using metatest::Input;
using testsupport::hex;
using testsupport::unhex;

// The tests compare datagrams as hex text. wire() turns a payload into the bytes sent, marker
// first, and readPayload() takes the bytes after marker and type back in, together with a length
// that may differ from what the stream holds. checkType() joins the two for one payload type, and
// the later tests cover what is special to single types. This record is the unit most lengths
// build on: 16 ID bytes, 4 address bytes, the port low byte first (4662 is 0x1236, so 36 12) and
// one byte of failures, 23 in all.
const char kRecord[] = "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 01 02 03 04 36 12 03";

UniqueID filled(uint8_t byte) {
  UniqueID id;
  for (auto& b : id.data) b = byte;
  return id;
}

// ID 00..0F, address 1.2.3.4, port 4662, 3 failures.
NodeRecord sampleNode(uint8_t first = 0) {
  NodeRecord n;
  for (uint8_t i = 0; i < 16; ++i) n.id.data[i] = i;
  // Only the first ID byte varies, which is enough to tell the records of one list apart.
  n.id.data[0] = first;
  n.ip = 0x04030201;
  n.port = 4662;
  n.failures = 3;
  return n;
}

// Record i has i as its first ID byte, so a test can see which records of a list were kept and in
// what order.
std::vector<NodeRecord> nodes(size_t n) {
  std::vector<NodeRecord> v;
  for (size_t i = 0; i < n; ++i) v.push_back(sampleNode(static_cast<uint8_t>(i)));
  return v;
}

// The datagram as it goes on the wire: the marker, then what the writer wrote.
template <typename P>
Bytes wire(const P& payload) {
  // write() begins with the type byte and leaves the marker out, so it is put in front here.
  Bytes written = metatest::written([&](i4_file* f) { return payload.write(f); });
  written.insert(written.begin(), kProtocolMarker);
  return written;
}

// The length is passed apart from the bytes so that a test can claim less than the stream holds.
// The bytes start after marker and type.
template <typename P>
bool readPayload(P& into, const Bytes& fileBytes, uint32_t length) {
  Input in(fileBytes);
  return into.read(in.file(), length);
}

// Writes the sample, checks its length and type, reads it back to the same
// bytes, then refuses every shorter payload (the publish acknowledgement
// takes some) both as a datagram that ends early and as a length that says
// less than the stream holds, leaving the target unchanged.
template <typename P, typename Make>
void checkType(const char* what, const P& sample, Make makeEmpty, size_t wireLength, size_t takenFrom = SIZE_MAX) {
  SCOPED_TRACE(what);
  const Bytes bytes = wire(sample);
  EXPECT_EQ(bytes.size(), wireLength);
  // packetLength() counts the type byte but not the marker, hence the one added.
  EXPECT_EQ(sample.packetLength() + 1, wireLength) << "the packet's length";
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes[1], sample.type);
  // Marker and type are the first two bytes; read() gets only what follows them.
  const Bytes payload(bytes.begin() + 2, bytes.end());
  EXPECT_GE(payload.size(), minPayloadOf(sample.type));

  auto back = makeEmpty();
  ASSERT_TRUE(readPayload(*back, payload, static_cast<uint32_t>(payload.size())));
  EXPECT_EQ(hex(wire(*back)), hex(bytes)) << "round trip";

  // Types with an empty payload skip this loop, since nothing can be cut from them.
  for (size_t cut = 0; cut < payload.size(); ++cut) {
    SCOPED_TRACE(testing::Message() << "payload cut to " << cut);
    const Bytes shorter(payload.begin(), payload.begin() + cut);
    // With the default of SIZE_MAX no cut is long enough to be taken. For the publish
    // acknowledgement, 16 lets just the cut to 16 of its 17 bytes through.
    const bool taken = cut >= takenFrom;
    auto ended = makeEmpty();
    // The target is written out before the read, as the state a refused read must leave behind.
    const std::string before = hex(wire(*ended));
    EXPECT_EQ(readPayload(*ended, shorter, static_cast<uint32_t>(cut)), taken) << "datagram ends early";
    if (!taken) {
      EXPECT_EQ(hex(wire(*ended)), before) << "a refused datagram changes nothing";
    }
    auto told = makeEmpty();
    // Here the stream still holds the whole payload, so a reader that went by the end of the
    // stream instead of the length would wrongly succeed.
    EXPECT_EQ(readPayload(*told, payload, static_cast<uint32_t>(cut)), taken) << "length says less";
    if (!taken) {
      EXPECT_EQ(hex(wire(*told)), before);
    }
  }
}

// The arguments are captured by value, so the factory can be called again and again: checkType()
// needs one fresh target for the round trip and two more for each cut.
template <typename P, typename... A>
auto maker(A... args) {
  return [=] { return std::make_unique<P>(args...); };
}

class Datagrams : public ::testing::Test {
 protected:
  Datagrams() { WellKnownTagTable::fill(); }
  nettest::CapturedReporter reports_;
};

TEST_F(Datagrams, FixedExamples) {
  EXPECT_EQ(hex(wire(EmptyPayload(INODE_HELLO_ACK))), "E3 0D");
  EXPECT_EQ(hex(wire(NodePayload(INODE_BOOT, sampleNode()))), std::string("E3 0A ") + kRecord);

  BootNodesPayload own;
  own.nodes = nodes(1);
  EXPECT_EQ(hex(wire(own)), std::string("E3 0B 01 00 ") + kRecord) << "an empty tree sends its own node";

  ExploreNodesPayload seven;
  seven.target = filled(0x77);
  seven.nodes = nodes(7);
  const Bytes answer = wire(seven);
  // 2 bytes of marker and type, 16 of target, 1 of count and 7 x 23 of records make 180.
  EXPECT_EQ(answer.size(), 180u);
  EXPECT_EQ(hex(Bytes(answer.begin(), answer.begin() + 19)),
            "E3 0F 77 77 77 77 77 77 77 77 77 77 77 77 77 77 77 77 07");

  PublishAckPayload ack;
  ack.serviceId = filled(0x20);
  // The count has one byte on the wire, so 300 is held at 255 (FF); cut to its low byte it would
  // read 44.
  ack.count = PublishAckPayload::countOf(300);
  EXPECT_EQ(hex(wire(ack)), "E3 14 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 FF");
  EXPECT_EQ(PublishAckPayload::countOf(255), 255);
  EXPECT_EQ(PublishAckPayload::countOf(7), 7);
}

TEST_F(Datagrams, EveryTypeRoundTripsAndRefusesEveryShortPayload) {
  const NodeRecord node = sampleNode();
  for (uint8_t t : {INODE_BOOT, INODE_HELLO, INODE_BUDDY, INODE_SUSPECT_NODE}) {
    checkType("node", NodePayload(t, node), maker<NodePayload>(t), 25);
  }
  for (uint8_t t : {INODE_HELLO_ACK, INODE_BUDDY_NACK, INODE_FIREWALL_OPEN, INODE_FIREWALL_CLOSED, INODE_GETNUMBUDDIES}) {
    checkType("empty", EmptyPayload(t), maker<EmptyPayload>(t), 2);
  }
  BootNodesPayload boot;
  boot.nodes = nodes(3);
  // The 4 are marker, type and a count of two bytes, where the explore answer below has a count of
  // one byte behind its target.
  checkType("boot answer", boot, maker<BootNodesPayload>(), 4 + 3 * 23);

  ExplorePayload explore;
  explore.wanted = 20;
  explore.target = filled(0x14);
  checkType("explore", explore, maker<ExplorePayload>(), 19);

  ExploreNodesPayload exploreNodes;
  exploreNodes.target = filled(0x15);
  exploreNodes.nodes = nodes(2);
  checkType("explore answer", exploreNodes, maker<ExploreNodesPayload>(), 19 + 2 * 23);
  exploreNodes.nodes.clear();
  checkType("explore answer without nodes", exploreNodes, maker<ExploreNodesPayload>(), 19);

  auto* keyed = new ServiceSearch(filled(0x16));
  keyed->addNode(new SN_FindStr("word"), SN_AND);
  SearchPayload search(keyed);
  checkType("search", search, maker<SearchPayload>(), 2 + keyed->byteSize());

  for (uint8_t t : {INODE_SEARCH_RESULT, INODE_PUBLISH}) {
    auto entry = std::make_unique<Service>();
    entry->serviceId = filled(0x17);
    entry->descId = filled(0x18);
    entry->set("loc", "qx3v://x", TAGTYPE_STRING);
    // The size is taken before the call because the entry is moved into the payload there, and the
    // order in which arguments are evaluated is not fixed.
    const uint32_t size = entry->byteSize();
    checkType("index entry", ServicePayload(t, std::move(entry)), maker<ServicePayload>(t), 2 + size);
  }

  SearchEndPayload end;
  end.hash = filled(0x18);
  end.next = 100;
  end.total = 250;
  checkType("search end", end, maker<SearchEndPayload>(), 22);

  PublishAckPayload ack;
  ack.serviceId = filled(0x20);
  ack.count = 9;
  // A payload of 16 bytes, the ID without the count, is also valid, so cuts are taken from there
  // on.
  checkType("publish ack", ack, maker<PublishAckPayload>(), 19, 16);

  for (uint8_t t : {INODE_BUDDY_ACK, INODE_FIREWALL_TEST}) {
    checkType("port", PortPayload(t, 4662), maker<PortPayload>(t), 4);
  }
  CallbackPayload callback;
  callback.id = filled(0x24);
  callback.port = 4663;
  checkType("call-back", callback, maker<CallbackPayload>(), 20);
  for (uint8_t t : {INODE_CALLBACK_ACK, INODE_CALLBACK_NACK}) {
    checkType("id", IdPayload(t, filled(0x25)), maker<IdPayload>(t), 18);
  }
  for (uint8_t t : {INODE_FIREWALL_IP, INODE_NUMBUDDIES}) {
    checkType("word", WordPayload(t, 0x04030201), maker<WordPayload>(t), 6);
  }
  for (uint8_t t : {INODE_STAMPED_PING, INODE_STAMPED_PONG}) {
    StampedBody body(t);
    body.node = node;
    body.randomize();
    // 49 is marker and type (2), a four-byte word (4), the record (23), the random words (16) and
    // the stamp (4).
    checkType("stamped", body, maker<StampedBody>(t), 49);
  }
}

TEST_F(Datagrams, EveryTypeHasItsSmallestPayload) {
  // The table is indexed by type, starting at INODE_BOOT. For the types that carry a list the
  // smallest payload is the one with no records, so reaching it says nothing about whether the
  // announced count fits.
  const uint32_t expected[26] = {23, 2, 23, 0, 17, 17, 21, 36, 20, 36, 16, 23, 2,
                                 0, 18, 16, 16, 2, 4, 0, 0, 47, 47, 23, 0, 4};
  for (uint8_t t = INODE_BOOT; t <= INODE_NUMBUDDIES; ++t) {
    SCOPED_TRACE(static_cast<int>(t));
    EXPECT_EQ(minPayloadOf(t), expected[t - INODE_BOOT]);
  }
  // 9 and 36 lie just outside the range of types and must answer 0 rather than read past a table.
  EXPECT_EQ(minPayloadOf(9), 0u);
  EXPECT_EQ(minPayloadOf(36), 0u);
}

TEST_F(Datagrams, PublishAckTakesItsCountOnlyFromSeventeenBytes) {
  const std::string id = "20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20";
  struct Case {
    std::string payload;
    bool taken;
    uint8_t count;
  };
  // The count is taken only when the payload is exactly 17 bytes long. With 16 bytes, or with 18
  // and 20, the datagram is still accepted but the count becomes 0.
  const Case cases[] = {
      {id + " 2A", true, 42},
      {id + " 2A 00", true, 0},
      {id + " 2A 00 00 00", true, 0},
      {id, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const Bytes payload = unhex(c.payload);
    PublishAckPayload ack;
    // The 99 shows that a count of 0 was really written and not just left over from the start.
    ack.count = 99;
    ASSERT_EQ(readPayload(ack, payload, static_cast<uint32_t>(payload.size())), c.taken);
    EXPECT_EQ(ack.count, c.count);
    EXPECT_EQ(ack.serviceId, filled(0x20));
  }
}

TEST_F(Datagrams, CountsBeyondTheRecordsAreRefusedWhole) {
  const std::string rec = kRecord;
  const std::string target = "15 15 15 15 15 15 15 15 15 15 15 15 15 15 15 15";
  struct Case {
    const char* what;
    bool explore;
    std::string payload;
  };
  const Case cases[] = {
      {"two announced, one sent", false, "02 00 " + rec},
      {"all announced, one sent", false, "FF FF " + rec},
      {"one announced, a byte short", false, "01 00 " + rec.substr(0, rec.size() - 3)},
      {"one announced, none sent", false, "01 00"},
      {"three announced, two sent", true, target + " 03 " + rec + " " + rec},
      {"255 announced, one sent", true, target + " FF " + rec},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes payload = unhex(c.payload);
    // The stream goes on past the payload, so only the length can tell.
    Bytes stream = payload;
    // Three more copies follow, so the bytes for the missing records are there to be read. Two
    // announced records need 2 + 46 = 48 bytes, for example, but the length says 25.
    for (int i = 0; i < 3; ++i) stream.insert(stream.end(), payload.begin(), payload.end());
    const uint32_t length = static_cast<uint32_t>(payload.size());
    if (c.explore) {
      ExploreNodesPayload p;
      // One record is put in beforehand, so a reader that cleared the list before refusing would
      // be noticed.
      p.nodes = nodes(1);
      EXPECT_FALSE(readPayload(p, stream, length));
      EXPECT_EQ(p.nodes.size(), 1u) << "nothing taken";
      // The target comes before the count on the wire, so it has been passed by the time the count
      // proves wrong, and still must not be stored.
      EXPECT_TRUE(p.target.isZero());
    } else {
      BootNodesPayload p;
      p.nodes = nodes(1);
      EXPECT_FALSE(readPayload(p, stream, length));
      EXPECT_EQ(p.nodes.size(), 1u) << "nothing taken";
    }
  }
}

TEST_F(Datagrams, LongerPayloadsAreTakenWithTheirExtraIgnored) {
  Bytes hello = unhex(std::string(kRecord) + " AA BB CC");
  NodePayload p(INODE_HELLO);
  ASSERT_TRUE(readPayload(p, hello, static_cast<uint32_t>(hello.size())));
  // Writing the payload again gives the plain record, which shows that the three extra bytes were
  // not kept.
  EXPECT_EQ(hex(wire(p)), std::string("E3 0C ") + kRecord);

  Bytes boot = unhex(std::string("01 00 ") + kRecord + " 00 00");
  BootNodesPayload b;
  ASSERT_TRUE(readPayload(b, boot, static_cast<uint32_t>(boot.size())));
  EXPECT_EQ(b.nodes.size(), 1u);
}

TEST_F(Datagrams, AnswersFitOneDatagram) {
  ExploreNodesPayload many;
  many.target = filled(0x01);
  many.nodes = nodes(255);
  const Bytes bytes = wire(many);
  // One more record would make 3078 bytes, over the limit of 3072 checked below.
  EXPECT_EQ(bytes.size(), 3055u) << "19 + 23 x 132";
  EXPECT_EQ(many.packetLength() + 1, bytes.size());
  // Byte 18 is the count. It must give the 132 records sent, not the 255 held, or the reader would
  // refuse the datagram.
  EXPECT_EQ(bytes[18], 132);
  ExploreNodesPayload back;
  ASSERT_TRUE(readPayload(back, Bytes(bytes.begin() + 2, bytes.end()), static_cast<uint32_t>(bytes.size() - 2)));
  EXPECT_EQ(back.nodes.size(), 132u);
  EXPECT_EQ(back.nodes.back().id.data[0], 131) << "the first ones are sent";

  BootNodesPayload boot;
  boot.nodes = nodes(200);
  // The boot answer has a header of 4 bytes, so 133 records give 3063 bytes and a further one
  // would give 3086.
  EXPECT_EQ(wire(boot).size(), 4u + 23 * 133);
  EXPECT_LE(wire(boot).size(), 3072u);
}

TEST_F(Datagrams, StampedBodyCarriesTheStampOfTheWholeDatagram) {
  StampedBody ping(INODE_STAMPED_PING);
  ping.node = sampleNode();
  // Each word repeats one byte, so the expected text is the same in either byte order.
  ping.random[0] = 0x11111111;
  ping.random[1] = 0x22222222;
  ping.random[2] = 0x33333333;
  ping.random[3] = 0x44444444;
  const Bytes bytes = wire(ping);
  ASSERT_EQ(bytes.size(), 49u);
  // The first 45 bytes are fixed by the values above; the stamp fills the last four, 45 to 48.
  EXPECT_EQ(hex(Bytes(bytes.begin(), bytes.begin() + 45)),
            std::string("E3 1F 01 00 00 00 ") + kRecord + " 11 11 11 11 22 22 22 22 33 33 33 33 44 44 44 44");

  Bytes restamped = bytes;
  // The stamp field is zeroed so that the bytes can match again only if the routine computes the
  // same stamp anew.
  restamped[45] = restamped[46] = restamped[47] = restamped[48] = 0;
  PeerStamp::stampPacket(restamped.data(), 49, 15);
  EXPECT_EQ(hex(restamped), hex(bytes)) << "the stamp routine over all 49 bytes with seed 15";
  // stampPacket() writes into its buffer, so the check with another seed works on a copy and
  // leaves bytes intact for the cases below.
  Bytes otherSeed = bytes;
  EXPECT_FALSE(PeerStamp::stampPacket(otherSeed.data(), 49, 16));

  struct Case {
    const char* what;
    size_t at;
    bool valid;
  };
  const Case cases[] = {
      {"as sent", 0, true},
      {"stamp damaged", 46, false},
      {"last random byte changed", 44, false},
      {"type changed", 1, true},  // the stamp does not reach this far back
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes received = bytes;
    // Position 0 stands for no change at all, so the marker byte itself cannot be damaged by a
    // case here.
    if (c.at != 0) received[c.at] ^= 0x01;
    StampedBody got(received[1]);
    // A wrong stamp does not make read() fail. The body is taken as usual and only stampValid
    // tells, so a caller has to look at it.
    ASSERT_TRUE(readPayload(got, Bytes(received.begin() + 2, received.end()), 47));
    EXPECT_EQ(got.stampValid, c.valid);
    EXPECT_EQ(got.one, 1u);
  }
}

TEST_F(Datagrams, OutgoingPacketHoldsTheWholeDatagram) {
  // The holder is shared by the whole process, so it is installed only if no earlier test has done
  // so.
  if (!protocolHolder.get()) protocolHolder.install(nullptr);
  ExploreNodesPayload answer;
  answer.target = filled(0x0F);
  answer.nodes = nodes(3);
  // The address has its first byte lowest, so 0x0100007F is 127.0.0.1. The test owns the packet
  // and frees it.
  std::unique_ptr<UDPPacket> packet(datagramTo(answer, 0x0100007F, 4665));
  ASSERT_NE(packet->destination(), nullptr);
  EXPECT_EQ(hex(packet->data(), packet->length()), hex(wire(answer)));
}

}  // namespace
