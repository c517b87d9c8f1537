// The block stamp: its fixed results, what it writes and what it checks.
#include "core/net/PeerStamp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using testsupport::hex;

std::vector<uint8_t> abcAndRoom() { return {'a', 'b', 'c', 0, 0, 0, 0}; }

TEST(PeerStamp, FixedResultsForKnownSeeds) {
  struct Case {
    int32_t seed;
    const char* stamp;
  };
  // Seed -1 is port 65535 taken as a signed 16-bit value.
  const Case cases[] = {
      {4662, "D3 41 DB 2A"},
      {4663, "3D 99 54 06"},
      {-1, "C1 A0 EC 9A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    auto block = abcAndRoom();
    EXPECT_FALSE(PeerStamp::stampPacket(block.data(), 7, c.seed)) << "zeros are not the stamp";
    EXPECT_EQ(hex(block), std::string("61 62 63 ") + c.stamp);
    EXPECT_TRUE(PeerStamp::stampPacket(block.data(), 7, c.seed)) << "a stamped block checks";
    EXPECT_EQ(hex(block), std::string("61 62 63 ") + c.stamp) << "checking changes nothing";
  }
}

TEST(PeerStamp, SeedFromUnsignedPortDiffers) {
  auto asSigned = abcAndRoom();
  auto asUnsigned = abcAndRoom();
  PeerStamp::stampPacket(asSigned.data(), 7, -1);
  PeerStamp::stampPacket(asUnsigned.data(), 7, 65535);
  EXPECT_NE(hex(asSigned), hex(asUnsigned));
}

// Each step doubles the running byte, so a change more than eight bytes
// before the stamp is shifted out before the stamp is written: only the last
// eight bytes before it (and the seed) decide the stamp.
TEST(PeerStamp, StampCoversTheEightBytesBeforeIt) {
  std::vector<uint8_t> block(49);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 37 + 5);
  PeerStamp::stampPacket(block.data(), 49, 15);
  const std::vector<uint8_t> stamped = block;

  for (size_t i = 0; i < 45; ++i) {
    SCOPED_TRACE(i);
    auto changed = stamped;
    changed[i] ^= 0x01;
    EXPECT_EQ(PeerStamp::stampPacket(changed.data(), 49, 15), i < 37);
  }
  for (size_t i = 45; i < 49; ++i) {
    SCOPED_TRACE(i);
    auto changed = stamped;
    changed[i] ^= 0x80;
    EXPECT_FALSE(PeerStamp::stampPacket(changed.data(), 49, 15)) << "a damaged stamp fails";
    EXPECT_EQ(changed, stamped) << "and is written back whole";
  }
  auto otherSeed = stamped;
  EXPECT_FALSE(PeerStamp::stampPacket(otherSeed.data(), 49, 16));
}

TEST(PeerStamp, BlocksTooShortForAStampAreNeverTouched) {
  for (uint32_t length = 0; length <= 4; ++length) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> block = {1, 2, 3, 4, 5};
    EXPECT_FALSE(PeerStamp::stampPacket(block.data(), length, 15));
    EXPECT_EQ(hex(block), "01 02 03 04 05");
  }
  EXPECT_FALSE(PeerStamp::stampPacket(nullptr, 49, 15));
}

}  // namespace
