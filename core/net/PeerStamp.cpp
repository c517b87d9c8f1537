#include "core/net/PeerStamp.h"

namespace {

// One step of the seed sequence: (k * 4637 + 2803) mod 255 on signed 32-bit
// integers, the product and sum wrapping, the remainder taking the sign of
// the dividend.
int32_t nextKey(int32_t k) {
  uint32_t mixed = static_cast<uint32_t>(k) * 4637u + 2803u;
  return static_cast<int32_t>(mixed) % 255;
}

}  // namespace

bool PeerStamp::stampPacket(uint8_t* block, uint32_t length, int32_t seed) {
  constexpr uint32_t kStampSize = 4;
  if (block == nullptr || length <= kStampSize) return false;
  int32_t k = seed;
  uint8_t r = block[0];
  uint8_t p = 0;
  bool matched = true;
  const uint32_t firstStamped = length - kStampSize - 1;
  for (uint32_t i = 0; i + 1 < length; ++i) {
    k = nextKey(k);
    uint8_t m = static_cast<uint8_t>((block[i] + 7741) % 255);
    r = static_cast<uint8_t>((static_cast<uint8_t>(r + p) ^ m) - static_cast<uint8_t>(k));
    p = r;
    if (i >= firstStamped) {
      // The stamp bytes written here take part in the steps after them.
      if (block[i + 1] != r) matched = false;
      block[i + 1] = r;
    }
  }
  return matched;
}
