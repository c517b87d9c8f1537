// The file-name component rule: hostile names from records and peers turn
// into one plain entry name, dot names and control characters are defused,
// an empty result falls back to the file hash, and long names are cut to the
// room given without splitting a UTF-8 character. The file layer's name
// mapping does not touch the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "download/FileNameRule.h"

namespace {

UniqueID sampleHash() {
  UniqueID id;
  for (int i = 0; i < 16; ++i) id.data[i] = uint8_t(0xA0 + i);
  return id;
}
const char* const kSampleHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

std::string rule(const char* name, size_t maxBytes = kMaxComponentBytes) {
  i4_str out = safeComponent(name, sampleHash(), maxBytes);
  return out.c_str() ? out.c_str() : "<null>";
}

TEST(FileNameRule, HostileNamesBecomeOneEntryName) {
  struct Case {
    const char* name;
    std::string expected;
  };
  const Case cases[] = {
      {"x.bin", "x.bin"},
      {"../x", "x"},
      {"a/b\\c", "c"},
      {"a/b\\c.txt", "c.txt"},
      {"x:y", "x:y"},   // a drive-like prefix in the middle of a name stays
      {"c:/z", "z"},
      {"c:", "c:"},     // not mapped to the root as the file layer would
      {"\\\\server\\share\\f", "f"},
      {"/etc/passwd", "passwd"},
      {"a/b/", "b"},    // separators at the end belong to no token
      {".", "_"},
      {"..", "__"},
      {"a/..", "__"},
      {"..\\.", "_"},
      {"...", "..."},   // only the two special names are changed
      {".hidden", ".hidden"},
      {"tab\there", "tab_here"},
      {"line\nbreak\r", "line_break_"},
      {"bell\x07", "bell_"},
      {"del\x7F", "del_"},
      {"\x01", "_"},
      {"caf\xC3\xA9.mp3", "caf\xC3\xA9.mp3"},  // UTF-8 stays
      {"", kSampleHex},
      {nullptr, kSampleHex},
      {"/", kSampleHex},
      {"\\/\\", kSampleHex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "<null>");
    EXPECT_EQ(rule(c.name), c.expected);
  }
}

TEST(FileNameRule, LongNamesAreCutToTheRoomGiven) {
  const std::string a300(300, 'a');
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "\xC3\xA9";  // 400 bytes of two-byte characters
  std::string euros;
  for (int i = 0; i < 100; ++i) euros += "\xE2\x82\xAC";  // 300 bytes of three-byte characters
  struct Case {
    const char* label;
    std::string name;
    size_t maxBytes;
    std::string expected;
  };
  const Case cases[] = {
      {"300 plain bytes", a300, kMaxComponentBytes, std::string(255, 'a')},
      {"directories before a long name", "d/" + a300, kMaxComponentBytes, std::string(255, 'a')},
      {"exactly 255", std::string(255, 'b'), kMaxComponentBytes, std::string(255, 'b')},
      {"room left for a prefix", a300, 252, std::string(252, 'a')},
      {"two-byte characters: cut before the split one", accents, kMaxComponentBytes,
       accents.substr(0, 254)},
      {"three-byte characters: whole ones only", euros, kMaxComponentBytes, euros.substr(0, 255)},
      {"three-byte characters, odd room", euros, 254, euros.substr(0, 252)},
      {"the hash is cut too", "", 20, std::string(kSampleHex).substr(0, 20)},
      {"tiny room is at least 4", a300, 1, "aaaa"},
      {"a cut that leaves a dot name", ".\xA9\xA9\xA9\xA9", 4, "_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string out = rule(c.name.c_str(), c.maxBytes);
    EXPECT_EQ(out, c.expected);
    EXPECT_LE(out.size(), std::max<size_t>(c.maxBytes, 4));
  }
}

TEST(FileNameRule, ResultIsAlwaysOnePlainEntryName) {
  // Whatever bytes come in, the result is non-empty, holds no separator, no
  // control character and no NUL, and is neither "." nor "..".
  for (int seed = 0; seed < 2000; ++seed) {
    std::string name;
    uint32_t x = uint32_t(seed) * 2654435761u + 1;
    int length = seed % 40;
    for (int i = 0; i < length; ++i) {
      x = x * 1103515245u + 12345u;
      const char alphabet[] = {'/', '\\', '.', '.', 'a', ':', '\x01', '\x7F', '\xC3', '\xA9', ' '};
      name += alphabet[(x >> 16) % sizeof alphabet];
    }
    SCOPED_TRACE(name);
    std::string out = rule(name.c_str(), 8);
    ASSERT_FALSE(out.empty());
    EXPECT_LE(out.size(), 8u);
    EXPECT_NE(out, ".");
    EXPECT_NE(out, "..");
    for (char c : out) {
      EXPECT_NE(c, '/');
      EXPECT_NE(c, '\\');
      EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F);
    }
  }
}

}  // namespace
