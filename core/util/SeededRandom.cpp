#include "core/util/SeededRandom.h"

#include <cstring>

SeededRandom::SeededRandom(uint32_t seed) {
  std::memset(&data_, 0, sizeof data_);
  std::memset(state_, 0, sizeof state_);
  // 128 bytes of state is the layout the process-wide generator uses.
  initstate_r(seed, state_, sizeof state_, &data_);
}

int32_t SeededRandom::next() {
  int32_t value = 0;
  random_r(&data_, &value);
  return value;
}

UniqueID SeededRandom::nextId() {
  UniqueID id;
  for (uint8_t& byte : id.data) byte = static_cast<uint8_t>(next() & 0xFF);
  return id;
}
