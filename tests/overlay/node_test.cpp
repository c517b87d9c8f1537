// Overlay nodes: the 23-byte record byte for byte, short streams, the
// printed form, and closeness to a target.
#include "overlay/Node.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "i4min/error/error.h"
#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"
#include "tests/core/meta/meta_test_support.h"
#include "tests/overlay/overlay_test_support.h"
#include "tests/support/test_support.h"

namespace {

using overlaytest::idOf;
using overlaytest::ipOf;
using overlaytest::nodeOf;
using testsupport::hex;

// Each byte holds its own index, so a swapped, shifted or dropped id byte shows up in the hex
// dumps and in the printed form.
UniqueID countingId() {
  UniqueID id;
  for (int i = 0; i < 16; ++i) id.data[i] = static_cast<uint8_t>(i);
  return id;
}

// Serializes a node through a memory file that starts without a buffer. A failed write is only
// recorded by EXPECT_TRUE, so the bytes produced so far are still returned.
std::vector<uint8_t> written(const Node& node) {
  i4_ram_file_class out(nullptr, 0, 64);
  EXPECT_TRUE(node.write(&out));
  std::vector<uint8_t> bytes(out.buffer(), out.buffer() + out.size());
  // The buffer is released here by hand, and only after the vector has taken its own copy of the
  // bytes.
  i4_free(out.buffer());
  return bytes;
}

TEST(NodeRecord, IsWrittenFieldByFieldAndReadBack) {
  struct Case {
    const char* what;
    Node node;
    const char* bytes;
    // Kept apart from the node's own count because the record stores failures in one byte: 300 is
    // 0x12C, so 2C is written and 44 comes back.
    int32_t failuresReadBack;
  };
  // The port goes out low byte first: 4662 is 0x1236, hence 36 12. The address bytes keep their
  // dotted order, 01 02 03 04.
  const std::vector<Case> cases = {
      {"the worked example", nodeOf(countingId(), ipOf(1, 2, 3, 4), 4662, 3),
       "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 01 02 03 04 36 12 03", 3},
      {"300 failures keep their low byte", nodeOf(countingId(), ipOf(1, 2, 3, 4), 4662, 300),
       "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 01 02 03 04 36 12 2C", 44},
      {"all ones", nodeOf(idOf({0xFF, 0xFF}), 0xFFFFFFFF, 0xFFFF, 255),
       "FF FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 FF FF FF FF FF FF FF", 255},
      {"a new node", Node(), "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = written(c.node);
    EXPECT_EQ(hex(bytes), c.bytes);
    EXPECT_EQ(bytes.size(), Node::serializedSize());
    metatest::Input in(bytes);
    Node back;
    back.read(in.file());
    EXPECT_EQ(back.id, c.node.id);
    EXPECT_EQ(back.ip, c.node.ip);
    EXPECT_EQ(back.port, c.node.port);
    EXPECT_EQ(back.failures, c.failuresReadBack);
    // 16 id bytes, 4 address bytes, 2 port bytes and 1 failure byte: a read must consume exactly
    // these, or whatever follows in the stream would be misaligned.
    EXPECT_EQ(in.file()->tell(), 23u);
  }
}

TEST(NodeRecord, EveryShortStreamRaises) {
  std::vector<uint8_t> bytes = written(nodeOf(countingId(), ipOf(1, 2, 3, 4), 4662, 3));
  // Cuts run from 0 to 22 bytes, so the stream ends before and inside every field; the full length
  // is left out because it reads successfully.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    metatest::Input in(std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut));
    Node node;
    EXPECT_THROW(node.read(in.file()), i4_err);
    NodeRecord record;
    // A second input over the same bytes, since the failed read may have moved the first one's
    // position.
    metatest::Input again(std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut));
    EXPECT_THROW(record.read(again.file()), i4_err);
  }
}

TEST(NodeRecord, KeepsAllFieldsApartFromAnyNode) {
  // Both numbers are too wide for the record: 0x12345 keeps 0x2345 and 0x1FF keeps 0xFF. The
  // narrowing happens in of(), so copyTo() hands on the reduced values.
  Node node = nodeOf(countingId(), ipOf(9, 8, 7, 6), 0x12345, 0x1FF);
  NodeRecord record = NodeRecord::of(node);
  EXPECT_EQ(record.port, 0x2345) << "the port is a 16-bit value";
  EXPECT_EQ(record.failures, 0xFF);
  Node copy;
  record.copyTo(copy);
  EXPECT_EQ(copy.id, node.id);
  EXPECT_EQ(copy.ip, node.ip);
  EXPECT_EQ(copy.port, 0x2345u);
  EXPECT_EQ(copy.failures, 255);
}

TEST(Node, CopiesComparesAndPrints) {
  Node a = nodeOf(countingId(), ipOf(1, 2, 3, 4), 4662, 3);
  Node b;
  // A null source must be tolerated and leave the new node's id zero.
  b.copyFrom(nullptr);
  EXPECT_TRUE(b.id.isZero());
  EXPECT_FALSE(a.sameId(nullptr));
  EXPECT_FALSE(a.sameId(&b));
  b.copyFrom(&a);
  EXPECT_TRUE(a.sameId(&b));
  EXPECT_EQ(b.ip, a.ip);
  EXPECT_EQ(b.port, a.port);
  EXPECT_EQ(b.failures, 3);
  i4_str text;
  EXPECT_STREQ(a.print(text), "3) 1.2.3.4:4662 (000102030405060708090a0b0c0d0e0f)");
}

// The distance a XOR target compared as a 128-bit big-endian number.
bool closerByDistance(const UniqueID& t, const UniqueID& a, const UniqueID& b) {
  // Byte 0 is the most significant, so the first byte whose distances differ settles the
  // comparison.
  for (int i = 0; i < 16; ++i) {
    int da = a.data[i] ^ t.data[i], db = b.data[i] ^ t.data[i];
    if (da != db) return da < db;
  }
  // Equal distances mean a and b are the same id, and neither is closer.
  return false;
}

TEST(IsCloser, DecidesAtTheFirstDifferingBit) {
  struct Case {
    UniqueID target, a, b;
    bool closer;
  };
  // Distance is XOR, not subtraction: from 0x80, 0xC0 lies at 0x40 and 0x40 at 0xC0. From 0x0F,
  // 0x00 lies at 0x0F but 0x10 at 0x1F, although 0x10 is numerically nearer.
  const std::vector<Case> cases = {
      {idOf({0x80}), idOf({0xC0}), idOf({0x40}), true},
      {idOf({0x80}), idOf({0x40}), idOf({0xC0}), false},
      {idOf({0x80}), idOf({0xC0}), idOf({0xC0}), false},
      {UniqueID(), idOf({0, 0, 1}), idOf({0, 0, 2}), true},
      {idOf({0x0F}), idOf({0x00}), idOf({0x10}), true},
      {idOf({0x0F}), idOf({0x0E}), idOf({0x0D}), true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(isCloser(cases[i].target, cases[i].a, cases[i].b), cases[i].closer);
  }
  srand(7);
  for (int round = 0; round < 2000; ++round) {
    UniqueID t, a, b;
    t.randomize();
    a.randomize();
    b = a;
    // Flipping one bit of a copy puts the deciding bit anywhere in the 128; two independent random
    // ids would nearly always differ in the first byte already. About half the rounds then use an
    // independent b instead.
    b.data[rand() % 16] ^= static_cast<uint8_t>(1 << (rand() % 8));
    if (rand() % 2) b.randomize();
    ASSERT_EQ(isCloser(t, a, b), closerByDistance(t, a, b));
    // The swapped order catches an answer that ignores which id comes first.
    ASSERT_EQ(isCloser(t, b, a), closerByDistance(t, b, a));
  }
}

}  // namespace
