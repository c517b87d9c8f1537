// The 16-byte identifier: text forms, bit access, XOR distance, stream form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/util/UniqueID.h"
#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"
#include "tests/support/test_support.h"

namespace {

// toHex hands over a malloc block, so the text is copied into a string before the block is freed.
std::string hexOf(const UniqueID& id) {
  char* text = id.toHex();
  std::string out = text;
  std::free(text);
  return out;
}

UniqueID fromHex(const char* text) {
  UniqueID id;
  // EXPECT is used because ASSERT returns without a value and does not compile in a function with
  // a result. After a failure the caller still gets an identifier.
  EXPECT_TRUE(id.fromHex(text)) << text;
  return id;
}

TEST(UniqueID, NewIsZero) {
  UniqueID id;
  EXPECT_TRUE(id.isZero());
  EXPECT_EQ(hexOf(id), std::string(32, '0'));
  // Setting only the last byte shows that isZero looks at the identifier to its end.
  id.data[15] = 1;
  EXPECT_FALSE(id.isZero());
  UniqueID copy(id);
  EXPECT_TRUE(copy == id);
  UniqueID other;
  other.set(id);
  EXPECT_TRUE(other == id);
  // The first byte is changed here and the last one above, so comparison is tried at both ends.
  other.data[0] = 9;
  EXPECT_TRUE(other != id);
}

TEST(UniqueID, HexTable) {
  struct Case {
    const char* text;
    bool ok;
    const char* hex;  // toHex afterwards (unchanged identifier when refused)
  };
  const char* start = "00112233445566778899aabbccddeeff";
  // The rows with a leading blank and with "0x" have the right length of 32. They must be refused
  // by the check of each digit, where a number parser such as strtol would take them.
  const std::vector<Case> cases = {
      {"0123456789abcdef0123456789abcdef", true, "0123456789abcdef0123456789abcdef"},
      {"0123456789ABCDEFFEDCBA9876543210", true, "0123456789abcdeffedcba9876543210"},
      {"00000000000000000000000000000000", true, "00000000000000000000000000000000"},
      {"0123456789abcdef0123456789abcde", false, start},    // 31 characters
      {"0123456789abcdef0123456789abcdef0", false, start},  // 33 characters
      {"", false, start},
      {nullptr, false, start},
      {"0123456789abcdef0123456789abcdeg", false, start},  // not a digit
      {" 123456789abcdef0123456789abcdef", false, start},
      {"0x23456789abcdef0123456789abcdef", false, start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    // The identifier starts with known content, so a refused text that had already overwritten
    // some bytes would show up in the comparison.
    UniqueID id = fromHex(start);
    EXPECT_EQ(id.fromHex(c.text), c.ok);
    EXPECT_EQ(hexOf(id), c.hex);
  }
}

TEST(UniqueID, ToHexIsAHeapBlockOf35Bytes) {
  UniqueID id = fromHex("ffffffffffffffffffffffffffffffff");
  char* text = id.toHex();
  EXPECT_EQ(std::strlen(text), 32u);
  text[34] = 'x';  // the block holds 35 bytes (the sanitizers check it)
  std::free(text);
}

TEST(UniqueID, BitsTable) {
  struct Case {
    int32_t index;
    int byte;
    uint8_t mask;  // 0: the index is ignored
  };
  // Bit 0 is the highest bit of byte 0. Index 100 is 12 * 8 + 4, hence byte 12 and mask 0x80 >> 4
  // = 0x08. Indexes from 128 on are ignored by setBit and read as false.
  const std::vector<Case> cases = {
      {0, 0, 0x80}, {1, 0, 0x40}, {7, 0, 0x01}, {8, 1, 0x80},
      {100, 12, 0x08}, {127, 15, 0x01}, {128, 0, 0}, {1000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    UniqueID id;
    id.setBit(static_cast<uint32_t>(c.index), true);
    UniqueID expected;
    if (c.mask) expected.data[c.byte] = c.mask;
    EXPECT_TRUE(id == expected);
    EXPECT_EQ(id.getBit(c.index), c.mask != 0);
    id.setBit(static_cast<uint32_t>(c.index), false);
    EXPECT_TRUE(id.isZero());
  }
  // With all bits set, a false answer can only come from the range check, not from the data.
  UniqueID ones = fromHex("ffffffffffffffffffffffffffffffff");
  EXPECT_FALSE(ones.getBit(-1));
  EXPECT_FALSE(ones.getBit(128));
  EXPECT_TRUE(ones.getBit(127));
}

TEST(UniqueID, BitStringTable) {
  UniqueID id = fromHex("a0000000000000000000000000000001");
  struct Case {
    uint32_t size;
    std::string expected;
  };
  // The size counts the terminator, so 5 leaves room for four bits and 1 for none. Beyond 129
  // nothing more is written, since there are only 128 bits.
  const std::vector<Case> cases = {
      {1, ""},
      {5, "1010"},
      {20, "1010000000000000000"},
      {129, "101" + std::string(124, '0') + "1"},
      {300, "101" + std::string(124, '0') + "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // One byte more than the stated size is allocated and filled with 'x'. When the text fills the
    // stated size, the marker checked below is that extra byte.
    std::vector<char> buffer(c.size + 1, 'x');
    id.toBitString(buffer.data(), c.size);
    EXPECT_EQ(std::string(buffer.data()), c.expected);
    EXPECT_EQ(buffer[c.expected.size() + 1], 'x');  // nothing written past the terminator
  }
}

TEST(UniqueID, XorDistanceTable) {
  struct Case {
    const char* a;
    const char* b;
    double distance;
  };
  const char* zero = "00000000000000000000000000000000";
  // The distance is half the XOR read as a big-endian number: 1 gives 0.5, 3 gives 1.5 and 0x100
  // gives 128. These values are exact in a double, so they can be compared for equality.
  const std::vector<Case> cases = {
      {zero, zero, 0.0},
      {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef", 0.0},
      {zero, "00000000000000000000000000000001", 0.5},
      {zero, "80000000000000000000000000000000", std::ldexp(1.0, 126)},
      {zero, "00000000000000000000000000000100", 128.0},
      {"c0000000000000000000000000000000", "40000000000000000000000000000000",
       std::ldexp(1.0, 126)},
      {zero, "00000000000000000000000000000003", 1.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(UniqueID::xorDistance(fromHex(c.a), fromHex(c.b)), c.distance);
    // Swapping the arguments must not change the distance.
    EXPECT_EQ(UniqueID::xorDistance(fromHex(c.b), fromHex(c.a)), c.distance);
  }
  // Ordering by distance follows the big-endian value of the XOR.
  UniqueID target = fromHex("f0000000000000000000000000000000");
  // The XORs begin with the bytes 01 and 10, so the identifier starting with f1 is nearer to f0
  // than the one starting with e0.
  EXPECT_LT(UniqueID::xorDistance(target, fromHex("f1000000000000000000000000000000")),
            UniqueID::xorDistance(target, fromHex("e0000000000000000000000000000000")));
}

TEST(UniqueID, RandomizeFillsBytes) {
  // The fixed seed makes whatever draws from std::rand repeat from run to run.
  std::srand(7);
  UniqueID a, b;
  a.randomize();
  b.randomize();
  EXPECT_FALSE(a.isZero());
  EXPECT_TRUE(a != b);
}

// The stream form is the 16 raw bytes. A short read raises nothing: the bytes
// that did not arrive are 0 and the result says so.
TEST(UniqueID, StreamFormAndShortReads) {
  UniqueID id = fromHex("000102030405060708090a0b0c0d0e0f");
  i4_ram_file_class out(nullptr, 0, 64);
  EXPECT_TRUE(id.write(&out));
  EXPECT_EQ(testsupport::hex(out.buffer(), out.size()),
            "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
  // The memory the file grew into is released by the test, after its last use.
  i4_free(out.buffer());
  // The lengths run from nothing to one byte more than needed. With 17 bytes the read succeeds and
  // leaves the last one in the stream, so tell stays at 16.
  for (uint32_t available = 0; available <= 17; ++available) {
    SCOPED_TRACE(available);
    std::vector<uint8_t> bytes(available);
    for (uint32_t i = 0; i < available; ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
    i4_ram_file_class in(bytes.empty() ? nullptr : bytes.data(), available, 0);
    // Starting from all ones shows that the missing bytes are really set to 0 and not just left
    // alone.
    UniqueID read = fromHex("ffffffffffffffffffffffffffffffff");
    EXPECT_EQ(read.read(&in), available >= 16);
    for (uint32_t i = 0; i < 16; ++i)
      EXPECT_EQ(read.data[i], i < available ? 0xA0 + i : 0) << i;
    EXPECT_EQ(in.tell(), available < 16 ? available : 16u);
  }
  std::vector<uint8_t> room(8);
  i4_ram_file_class full(room.data(), 8, 0);  // no room for 16: the write reports it
  EXPECT_FALSE(id.write(&full));
}

}  // namespace
