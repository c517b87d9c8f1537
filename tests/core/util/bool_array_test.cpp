// Bit arrays: bit order, bounds, fill and compare, the stream form (and its
// size against byteSize), and reads of short or hostile input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/util/BoolArray.h"
#include "i4min/error/error.h"
#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::hex;
using testsupport::unhex;

// The file starts without a buffer and makes its own while writing. The buffer is not freed with
// the file here, so it is released by hand after the text is made.
std::string written(const BoolArray& bits) {
  i4_ram_file_class out(nullptr, 0, 64);
  EXPECT_TRUE(bits.write(&out));
  std::string text = out.size() ? hex(out.buffer(), out.size()) : "";
  i4_free(out.buffer());
  return text;
}

std::string digits(const BoolArray& bits, uint32_t size) {
  // The filling shows up in the result if toString leaves a character unwritten, and the extra
  // byte is for the closing zero.
  std::vector<char> buffer(size + 1, 'x');
  bits.toString(buffer.data(), size);
  return buffer.data();
}

// The constructor takes one byte per flag, not packed bits; digit i of the text becomes bit i.
BoolArray fromDigits(const std::string& text) {
  std::vector<uint8_t> flags;
  for (char c : text) flags.push_back(c == '1');
  return BoolArray(flags.data(), static_cast<uint32_t>(flags.size()));
}

// The form is a 16-bit count, low byte first, then count / 8 + 1 bytes of bits. For 8 bits that is
// 2 + 2 = 4 bytes, one more than the bits need. Count 0 writes no bits at all, though byteSize
// still says 3.
TEST(BoolArray, StreamFormTable) {
  struct Case {
    const char* name;
    BoolArray bits;
    const char* form;
    uint32_t byteSize;
  };
  BoolArray filled3(3);
  filled3.fill(true);
  BoolArray bit0of8(8), bit7of8(8), bit8of9(9);
  bit0of8.set(0, true);
  bit7of8.set(7, true);
  bit8of9.set(8, true);
  std::vector<Case> cases;
  cases.push_back({"built empty: the count alone, byteSize one more", BoolArray(), "00 00", 3});
  cases.push_back({"built with count 0", BoolArray(0u), "00 00", 3});
  // Three bits would be 07, but fill sets whole bytes and the stream carries them unmasked.
  cases.push_back({"fill true reaches the spare bits", filled3, "03 00 FF", 3});
  cases.push_back({"bit 0 is the lowest bit", bit0of8, "08 00 01 00", 4});
  cases.push_back({"bit 7", bit7of8, "08 00 80 00", 4});
  cases.push_back({"bit 8 in the second byte", bit8of9, "09 00 00 01", 4});
  // Digits 0, 2 and 3 are set, which gives 1 + 4 + 8 = 0D, and digit 9 is bit 1 of the second
  // byte, which gives 02.
  cases.push_back({"from bytes", fromDigits("1011000001"), "0A 00 0D 02", 4});
  cases.push_back({"16 bits take three bytes", BoolArray(16), "10 00 00 00 00", 5});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written(c.bits), c.form);
    EXPECT_EQ(c.bits.byteSize(), c.byteSize);
    // Read back: the same count and bits, and the whole form consumed.
    std::vector<uint8_t> bytes = unhex(c.form);
    i4_ram_file_class in(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    // Starts with another count, so the test sees that read replaces the size and not only the
    // bits.
    BoolArray back(5);
    EXPECT_TRUE(back.read(&in));
    // Stopping exactly at the end matters when more data follows in the same stream.
    EXPECT_EQ(in.tell(), bytes.size());
    EXPECT_EQ(back.size(), c.bits.size());
    EXPECT_EQ(digits(back, back.size()), digits(c.bits, c.bits.size()));
    if (back.size() == 0) {
      EXPECT_EQ(back.bytes(), nullptr);
    }
  }
}

// A buffer sized by byteSize and zero-filled carries no unwritten byte, even
// for the empty array whose written form is one byte shorter.
TEST(BoolArray, BufferSizedByByteSizeIsZeroFilled) {
  for (uint32_t count : {0u, 1u, 8u, 13u}) {
    BoolArray bits(count);
    bits.fill(true);
    std::vector<uint8_t> packet(bits.byteSize(), 0);
    i4_ram_file_class out(packet.data(), static_cast<uint32_t>(packet.size()), 0);
    EXPECT_TRUE(bits.write(&out));
    // For 13 bits 2 + 2 = 4 bytes are written, as byteSize says. For 0 bits only the 2 bytes of
    // the count are written, against a byteSize of 3.
    EXPECT_EQ(out.tell() + (count == 0 ? 1u : 0u), bits.byteSize());
    if (count == 0) {
      EXPECT_EQ(packet.back(), 0);
    }
  }
}

TEST(BoolArray, ShortAndHostileReads) {
  struct Case {
    const char* input;
    bool ok;
    uint32_t count;
    const char* bits;  // toString of the result
  };
  // A failed read still changes the array: it takes the count if both its bytes were there, and
  // bits that did not arrive are 0. With half a count the array ends up empty.
  const std::vector<Case> cases = {
      {"", false, 0, ""},                        // no count
      {"05", false, 0, ""},                      // half a count
      {"05 00", false, 5, "00000"},              // count without bytes
      {"0A 00 FF", false, 10, "1111111100"},     // one of two bytes: the rest is 0
      {"0A 00 FF 03", true, 10, "1111111111"},
      {"00 00 77", true, 0, ""},                 // count 0 reads no bytes
      {"FF FF 01", false, 65535, "1"},           // largest count, data missing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::vector<uint8_t> bytes = unhex(c.input);
    i4_ram_file_class in(bytes.empty() ? nullptr : bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    BoolArray bits(20);
    // Every bit is set beforehand, so a bit left over from the old contents would show as a 1.
    bits.fill(true);
    EXPECT_EQ(bits.read(&in), c.ok);
    EXPECT_EQ(bits.size(), c.count);
    std::string shown = digits(bits, bits.size());
    // Compares only as many digits as the row lists, since 65535 of them cannot be written out;
    // the search below covers the rest of that row.
    EXPECT_EQ(shown.substr(0, std::string(c.bits).size()), c.bits);
    if (c.count == 65535) {
      EXPECT_EQ(shown.find('1', 1), std::string::npos);
    }
  }
}

TEST(BoolArray, BitAccessAndBounds) {
  BoolArray bits(10);
  EXPECT_TRUE(bits.allEqual(false));
  bits.set(9, true);
  EXPECT_TRUE(bits.get(9));
  EXPECT_FALSE(bits.allEqual(false));
  EXPECT_FALSE(bits.allEqual(true));
  // Index 10 is the first one out of range, although the last byte still has room for it: the
  // limit is the count and not the storage. The largest value is what -1 turns into.
  for (uint32_t index : {10u, 11u, 0xFFFFFFFFu}) {
    try {
      bits.get(index);
      ADD_FAILURE() << "get " << index;
    } catch (const i4_err& e) {
      EXPECT_STREQ(e.text(), "boolarray out of bounds");
    }
    EXPECT_THROW(bits.set(index, true), i4_err);
  }
  BoolArray empty;
  EXPECT_THROW(empty.get(0), i4_err);
  // With no bits there is none that differs, so both questions are answered with true.
  EXPECT_TRUE(empty.allEqual(true));
  EXPECT_TRUE(empty.allEqual(false));
  empty.fill(true);
  EXPECT_EQ(empty.bytes(), nullptr);
}

TEST(BoolArray, FillResizeAssign) {
  BoolArray bits(5);
  bits.fill(true);
  EXPECT_TRUE(bits.allEqual(true));
  bits.fill(false);
  EXPECT_TRUE(bits.allEqual(false));

  BoolArray source = fromDigits("10011");
  BoolArray copy;
  copy.assign(&source);
  EXPECT_EQ(digits(copy, 5), "10011");
  copy.assign(nullptr);  // clears, keeps the count
  EXPECT_EQ(copy.size(), 5u);
  EXPECT_TRUE(copy.allEqual(false));
  // Assigning an array to itself must not drop its storage before reading it; the count shows that
  // it survived.
  copy.assign(&copy);
  EXPECT_EQ(copy.size(), 5u);
  BoolArray emptySource;
  copy.assign(&emptySource);
  EXPECT_EQ(copy.size(), 0u);
  EXPECT_EQ(copy.bytes(), nullptr);

  BoolArray copied(source);
  BoolArray assigned;
  assigned = source;
  EXPECT_EQ(digits(copied, 5), "10011");
  EXPECT_EQ(digits(assigned, 5), "10011");

  source.resize(12);  // old contents dropped
  EXPECT_EQ(source.size(), 12u);
  EXPECT_TRUE(source.allEqual(false));
  source.resize(0);
  EXPECT_EQ(source.bytes(), nullptr);
}

TEST(BoolArray, ToStringTable) {
  BoolArray bits = fromDigits("10110");
  struct Case {
    uint32_t size;
    const char* expected;
  };
  // The size asked for is an upper limit. Size 3 gives the first three digits, and size 9 stops
  // after the five that exist.
  for (const Case& c : std::vector<Case>{{0, ""}, {3, "101"}, {5, "10110"}, {9, "10110"}}) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(digits(bits, c.size), c.expected);
  }
}

TEST(BoolArray, RandomizeSetsSomeBits) {
  // With 200 bits it is very unlikely that a random filling makes them all alike; a small array
  // would make this test fail now and then.
  BoolArray bits(200);
  bits.randomize();
  EXPECT_FALSE(bits.allEqual(false));
  EXPECT_FALSE(bits.allEqual(true));
}

// 65536 bits or more have no 16-bit count: writing refuses instead of
// writing a wrong count.
TEST(BoolArray, TooLargeForTheStreamForm) {
  // 65536 is 10000 in hexadecimal, so its low 16 bits would announce an empty array.
  BoolArray bits(65536);
  i4_ram_file_class out(nullptr, 0, 1024);
  EXPECT_THROW(bits.write(&out), i4_err);
  // The refusal comes before the first byte, so the stream does not end up with half a record.
  EXPECT_EQ(out.size(), 0u);
  i4_free(out.buffer());
  BoolArray largest(65535);
  // Five characters are the two bytes of the count with the blank between them; 65535 is the
  // largest count that fits.
  EXPECT_EQ(written(largest).substr(0, 5), "FF FF");
}

}  // namespace
