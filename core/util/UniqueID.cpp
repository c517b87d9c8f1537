/*
 * Keeps a 128-bit identifier as 16 bytes and converts it to and from files, hexadecimal text and
 * bit strings. Bit access numbers bits from the most significant one of byte 0, and both the bit
 * string and the XOR distance are built on getBit, so they share that order. Parsing and file
 * reading differ on failure: a bad text changes nothing, while a short read overwrites the
 * identifier.
 */
#include "core/util/UniqueID.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/util/StreamRead.h"
#include "i4min/memory/malloc4.h"
#include "i4min/memory/memory.h"

namespace {

const char kHexDigits[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

UniqueID::UniqueID() { std::memset(data, 0, sizeof data); }

bool UniqueID::operator==(const UniqueID& other) const {
  return i4memcmp(data, other.data, sizeof data) == 0;
}

bool UniqueID::isZero() const { return *this == UniqueID(); }

void UniqueID::randomize() {
  for (uint8_t& byte : data) byte = static_cast<uint8_t>(std::rand() & 0xFF);
}

void UniqueID::setBit(uint32_t index, bool value) {
  if (index >= 128) return;
  // The index splits into a byte (index >> 3) and a place counted from that byte's top bit: index
  // 10 gives byte 1 and mask 0x20.
  uint8_t mask = static_cast<uint8_t>(0x80u >> (index & 7));
  if (value)
    data[index >> 3] |= mask;
  else
    data[index >> 3] &= static_cast<uint8_t>(~mask);
}

bool UniqueID::getBit(int32_t index) const {
  if (index < 0 || index >= 128) return false;
  return (data[index >> 3] & (0x80u >> (index & 7))) != 0;
}

bool UniqueID::write(i4_file* file) const { return writeWhole(file, data, sizeof data); }

bool UniqueID::read(i4_file* file) {
  uint32_t got = readUpTo(file, data, sizeof data);
  // After a full read the length is 0 and nothing is cleared.
  std::memset(data + got, 0, sizeof data - got);
  return got == sizeof data;
}

bool UniqueID::fromHex(const char* text) {
  if (!text || std::strlen(text) != 32) return false;
  // Digits go into a local copy first, so a bad digit in the last pair still leaves data
  // untouched.
  uint8_t parsed[16];
  for (int k = 0; k < 16; ++k) {
    int high = hexValue(text[2 * k]);
    int low = hexValue(text[2 * k + 1]);
    if (high < 0 || low < 0) return false;
    // The first digit is the high half: "7f" gives 7 << 4 | 15 = 127.
    parsed[k] = static_cast<uint8_t>(high << 4 | low);
  }
  std::memcpy(data, parsed, sizeof data);
  return true;
}

char* UniqueID::toHex() const {
  char* text = static_cast<char*>(i4_malloc(35));
  for (int k = 0; k < 16; ++k) {
    text[2 * k] = kHexDigits[data[k] >> 4];
    text[2 * k + 1] = kHexDigits[data[k] & 15];
  }
  // The digits fill bytes 0 to 31; zeroing bytes 32 to 34 ends the text and leaves no byte of the
  // block unset.
  std::memset(text + 32, 0, 3);
  return text;
}

void UniqueID::toBitString(char* buffer, uint32_t size) const {
  if (!buffer || size == 0) return;
  uint32_t n = size - 1 < 128 ? size - 1 : 128;
  for (uint32_t i = 0; i < n; ++i) buffer[i] = getBit(static_cast<int32_t>(i)) ? '1' : '0';
  buffer[n] = 0;
}

double UniqueID::xorDistance(const UniqueID& a, const UniqueID& b) {
  double sum = 0.0;
  // A difference in bit 127 alone adds 2^-1 = 0.5. A double keeps 53 significant bits, so low
  // differences vanish beside a high one: bits 0 and 127 together give the same sum as bit 0
  // alone.
  for (int i = 0; i < 128; ++i)
    if (a.getBit(i) != b.getBit(i)) sum += std::ldexp(1.0, 126 - i);
  return sum;
}
