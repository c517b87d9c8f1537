#include <gtest/gtest.h>
#include <filesystem>

#include "tests/support/test_support.h"

using namespace testsupport;

TEST(TestSupport, HexRoundTrip) {
  std::vector<uint8_t> b = {0x03, 0x01, 0x00, 0xE8};
  EXPECT_EQ(hex(b), "03 01 00 E8");
  EXPECT_EQ(unhex("03 01 00 e8"), b);
}

TEST(TestSupport, ScratchDirIsWorkingDirectory) {
  std::string where;
  {
    ScratchDir dir;
    writeFile("x.txt", "hello");
    EXPECT_EQ(readFile(dir.file("x.txt")), "hello");
    where = dir.path();
  }
  EXPECT_FALSE(std::filesystem::exists(where));
}
