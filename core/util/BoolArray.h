// An array of bits with its bit count, used for part and crumb maps and the
// bit-array tag. Bit i is in byte i >> 3 under the mask 1 << (i & 7) (least
// significant bit first); the array holds (count >> 3) + 1 bytes.
//
// Stream form (disk and wire): u16 bit count, then, only when the count is
// not 0, the (count >> 3) + 1 bytes. byteSize() answers (count >> 3) + 3 for
// every count, so an empty array is written as 2 bytes while byteSize() says
// 3: buffers sized by byteSize() are zero-filled by their builders.
#pragma once

#include <cstdint>

class i4_file;

class BoolArray {
 public:
  // Count 0, no bytes.
  BoolArray();
  // count clear bits.
  explicit BoolArray(uint32_t count);
  // Bit i set when flags[i] is not 0.
  BoolArray(const uint8_t* flags, uint32_t count);
  BoolArray(const BoolArray& other);
  BoolArray& operator=(const BoolArray& other);
  ~BoolArray();

  uint32_t size() const { return count_; }
  // The raw bytes (null for an empty array).
  uint8_t* bytes() { return bytes_; }
  const uint8_t* bytes() const { return bytes_; }
  // An index not below size() raises "boolarray out of bounds".
  bool get(uint32_t index) const;
  void set(uint32_t index, bool value);
  // Every byte, spare bits included, becomes 0xFF or 0x00.
  void fill(bool value);
  // Whether every bit equals value (true for an empty array).
  bool allEqual(bool value) const;
  // Drops the contents and holds count clear bits.
  void resize(uint32_t count);
  // Copies count and bits of other; null clears every bit and keeps the count.
  void assign(const BoolArray* other);
  // Each bit random.
  void randomize();
  // Writes min(size, count) digits '1'/'0', bit 0 first, and a terminator:
  // the buffer holds size + 1 bytes.
  void toString(char* buffer, uint32_t size) const;
  // (count >> 3) + 3.
  uint32_t byteSize() const { return (count_ >> 3) + 3; }

  // Writes the stream form; answers whether every byte was written. An array
  // of 65536 bits or more has no 16-bit form: raises "boolarray too large".
  bool write(i4_file* file) const;
  // Reads the stream form. Never raises: when the count does not arrive the
  // array becomes empty; when bit bytes are missing the array keeps the count
  // and the missing bytes are 0; either way the answer is false.
  bool read(i4_file* file);

 private:
  static uint32_t storageFor(uint32_t count) { return (count >> 3) + 1; }
  void allocate(uint32_t count);
  void checkIndex(uint32_t index) const;

  uint32_t count_;
  uint8_t* bytes_;
};
