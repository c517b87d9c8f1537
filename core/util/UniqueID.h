// The 16-byte identifier: file, part and user hashes and overlay node and key
// identifiers. Bit 0 is the most significant bit of byte 0, so bits run in the
// order of a 128-bit big-endian number; the overlay orders nodes by XOR distance.
#pragma once

#include <cstdint>

class i4_file;

class UniqueID {
 public:
  // All zero.
  UniqueID();
  UniqueID(const UniqueID& other) = default;
  UniqueID& operator=(const UniqueID& other) = default;

  void set(const UniqueID& other) { *this = other; }
  bool operator==(const UniqueID& other) const;
  bool operator!=(const UniqueID& other) const { return !(*this == other); }
  bool isZero() const;
  // Each byte takes the low byte of one rand() call, byte 0 first.
  void randomize();
  // Sets or clears a bit; an index of 128 or more is ignored.
  void setBit(uint32_t index, bool value);
  // The bit; false for an index below 0 or of 128 or more.
  bool getBit(int32_t index) const;

  // Writes the 16 raw bytes; answers whether all were written.
  bool write(i4_file* file) const;
  // Reads 16 raw bytes. Never raises: on a short read the bytes that did not
  // arrive become 0 and the answer is false.
  bool read(i4_file* file);

  // Parses exactly 32 hexadecimal digits (either case), two per byte, byte 0
  // first. Any other text answers false and leaves the identifier unchanged.
  bool fromHex(const char* text);
  // 32 lower-case hexadecimal digits in a block of 35 bytes from malloc; the
  // caller frees it with free().
  char* toHex() const;
  // Writes min(size - 1, 128) digits '1'/'0', bit 0 first, and a terminator;
  // nothing for size 0.
  void toBitString(char* buffer, uint32_t size) const;
  // Half the value of a XOR b as a 128-bit big-endian number: the sum of
  // 2^(126 - i) over the differing bits i, added from bit 0 to bit 127.
  static double xorDistance(const UniqueID& a, const UniqueID& b);

  uint8_t data[16];
};
