/*
 * Keeps the bits in one heap block that the object owns, with the bit count beside it. After
 * construction, a change of size goes through allocate, which frees the old block first; resize,
 * assign and read build on it. get and set do the bounds check and the bit arithmetic, and the
 * bit-by-bit loops go through them, while fill, assign and the stream code work on whole bytes and
 * so also carry the spare bits past the count.
 */
#include "core/util/BoolArray.h"

#include <cstring>

#include "core/util/StreamRead.h"
#include "i4min/error/error.h"
#include "i4min/memory/malloc4.h"
#include "i4min/threads/linux/linux_threads.h"

BoolArray::BoolArray() : count_(0), bytes_(nullptr) {}

// A count of 0 still gets one zeroed byte here, whereas allocate(0) leaves the pointer null.
BoolArray::BoolArray(uint32_t count) : count_(0), bytes_(nullptr) {
  count_ = count;
  bytes_ = static_cast<uint8_t*>(i4_malloc(storageFor(count)));
  std::memset(bytes_, 0, storageFor(count));
}

BoolArray::BoolArray(const uint8_t* flags, uint32_t count) : BoolArray(count) {
  for (uint32_t i = 0; flags && i < count; ++i) set(i, flags[i] != 0);
}

BoolArray::BoolArray(const BoolArray& other) : count_(0), bytes_(nullptr) { assign(&other); }

BoolArray& BoolArray::operator=(const BoolArray& other) {
  if (this != &other) assign(&other);
  return *this;
}

BoolArray::~BoolArray() { i4_free(bytes_); }

// Replaces the bytes by count zeroed bits (no bytes for 0).
void BoolArray::allocate(uint32_t count) {
  i4_free(bytes_);
  bytes_ = nullptr;
  count_ = count;
  if (count == 0) return;
  bytes_ = static_cast<uint8_t*>(i4_malloc(storageFor(count)));
  std::memset(bytes_, 0, storageFor(count));
}

void BoolArray::checkIndex(uint32_t index) const {
  if (index >= count_) i4_error("boolarray out of bounds");
}

bool BoolArray::get(uint32_t index) const {
  checkIndex(index);
  // Index 10 is bit 2 of byte 1: 10 >> 3 is 1 and 10 & 7 is 2.
  return (bytes_[index >> 3] >> (index & 7)) & 1;
}

void BoolArray::set(uint32_t index, bool value) {
  checkIndex(index);
  uint8_t mask = static_cast<uint8_t>(1u << (index & 7));
  if (value)
    bytes_[index >> 3] |= mask;
  else
    bytes_[index >> 3] &= static_cast<uint8_t>(~mask);
}

void BoolArray::fill(bool value) {
  if (count_ == 0 || !bytes_) return;
  std::memset(bytes_, value ? 0xFF : 0x00, storageFor(count_));
}

bool BoolArray::allEqual(bool value) const {
  for (uint32_t i = 0; i < count_; ++i)
    if (get(i) != value) return false;
  return true;
}

void BoolArray::resize(uint32_t count) { allocate(count); }

void BoolArray::assign(const BoolArray* other) {
  if (!other) {
    if (bytes_) std::memset(bytes_, 0, storageFor(count_));
    return;
  }
  // allocate frees the old block, so a copy from itself would lose the bits before they are read.
  if (other == this) return;
  allocate(other->count_);
  if (count_ && other->bytes_) std::memcpy(bytes_, other->bytes_, storageFor(count_));
}

void BoolArray::randomize() {
  for (uint32_t i = 0; i < count_; ++i) set(i, i4_rand(2) != 0);
}

void BoolArray::toString(char* buffer, uint32_t size) const {
  if (!buffer) return;
  uint32_t n = size < count_ ? size : count_;
  for (uint32_t i = 0; i < n; ++i) buffer[i] = get(i) ? '1' : '0';
  buffer[n] = 0;
}

bool BoolArray::write(i4_file* file) const {
  if (count_ > 0xFFFF) i4_error("boolarray too large");
  // Low byte first on any host: 300 bits are written as 0x2C, 0x01 and then 38 bytes of bits.
  uint8_t countBytes[2] = {static_cast<uint8_t>(count_), static_cast<uint8_t>(count_ >> 8)};
  if (!writeWhole(file, countBytes, 2)) return false;
  return count_ == 0 || writeWhole(file, bytes_, storageFor(count_));
}

bool BoolArray::read(i4_file* file) {
  uint8_t countBytes[2];
  if (readUpTo(file, countBytes, 2) != 2) {
    allocate(0);
    return false;
  }
  // The old contents are gone from here on, even when the bits do not arrive. The 16-bit count
  // limits the block to 8192 bytes.
  allocate(static_cast<uint32_t>(countBytes[0] | countBytes[1] << 8));
  if (count_ == 0) return true;
  // allocate() zeroed the bytes, so whatever does not arrive stays 0.
  return readUpTo(file, bytes_, storageFor(count_)) == storageFor(count_);
}
