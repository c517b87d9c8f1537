// Text utilities as tables: hex digits, URL decoding, sizes and durations,
// the INI reader, case folding and dotted-quad addresses.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/util/TextUtil.h"
#include "tests/support/test_support.h"

namespace {

// hexDigit takes an unsigned value and returns a character code as an int, which leaves -1 free to
// mean that the value is above 15. The 0xFFFFFFFF row would fail with a signed compare, where it
// would look like -1 and pass a "less than 16" test.
TEST(TextUtil, HexDigit) {
  const std::vector<std::pair<uint32_t, int>> cases = {
      {0, '0'}, {9, '9'}, {10, 'A'}, {15, 'F'}, {16, -1}, {255, -1}, {0xFFFFFFFFu, -1}};
  for (auto [value, digit] : cases) EXPECT_EQ(hexDigit(value), digit) << value;
}

TEST(TextUtil, UrlDecode) {
  // An escape needs two characters after '%', so "100%4" stays as it is, while "%4z" has both and
  // is consumed whole although only the 4 counts. "%2541" shows that decoding is a single pass:
  // %25 gives '%', and the 41 after it is copied as plain text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a+b%20c", "a b c"},
      {"%41%42", "AB"},
      {"%2541", "%41"},  // a decoded byte is not decoded again
      {"100%", "100%"},
      {"100%4", "100%4"},
      {"a%4", "a%4"},
      {"%41x", "Ax"},
      {"%4z", "\x04"},  // strtol stops at the first non-digit
      {"%4zq", "\x04q"},
      {"%zz", ""},      // decodes to 0, which ends the text
      {"ab%00cd", "ab"},
      {"%7e%", "~%"},
      {"+%2B+", " + "},
      {"%e4%f6", "\xe4\xf6"},
      {"", ""},
      {"plain", "plain"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    // urlDecode rewrites its argument in place and finds the end by the terminator, so each input
    // is copied into a writable buffer with a 0 appended.
    std::vector<char> text(input.begin(), input.end());
    text.push_back(0);
    urlDecode(text.data());
    // The result is read back as a C string, so a decoded zero byte cuts it: "ab%00cd" compares as
    // "ab".
    EXPECT_EQ(std::string(text.data()), expected);
  }
  // A null pointer is accepted; coming back from the call is the whole check.
  urlDecode(nullptr);
}

// Each text goes through both parsers because the same letter means different things to them: "3m"
// is 3 * 1048576 bytes as a size but 3 minutes as a time. A suffix unknown to one parser leaves
// the bare number, as in "2h", which is 2 bytes or 120 minutes.
TEST(TextUtil, ParseSizeAndMinutes) {
  struct Case {
    const char* text;
    float size;
    float minutes;
  };
  const std::vector<Case> cases = {
      {"1.5g", 1.5f * 1073741824.0f, 1.5f},
      {"1.5G", 1.5f * 1073741824.0f, 1.5f},
      {"10 MB", 10.0f * 1048576.0f, 10.0f},
      {"2k", 2048.0f, 2.0f},
      {"512", 512.0f, 512.0f},
      {"1gm", 1073741824.0f, 1.0f},  // 'g' before 'm'
      {"2h", 2.0f, 120.0f},
      {"1.5H", 1.5f, 90.0f},
      {"1h30m", 1.0f * 1048576.0f, 1.0f},  // 'm' before 'h'
      {"3m", 3.0f * 1048576.0f, 3.0f},
      {"", 0.0f, 0.0f},
      {"abc", 0.0f, 0.0f},
      {nullptr, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    // Exact comparison of floats works here because the numbers and the factors, powers of two or
    // 60, are all represented without rounding.
    EXPECT_EQ(parseSize(c.text), c.size);
    EXPECT_EQ(parseMinutes(c.text), c.minutes);
  }
}

TEST(TextUtil, FormatSize) {
  // The unit changes above a power of 1000, but the division is by a power of 1024. So 1000 is
  // printed plainly, while 1001 becomes 1001 / 1024 = 0.98K. The rows come in pairs on either side
  // of each limit.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0"},
      {1000, "1000"},
      {1001, "0.98K"},
      {1000000, "976.56K"},
      {1000001, "0.95M"},
      {1000000000, "953.67M"},
      {1000000001, "0.93G"},
      {5000000000LL, "4.66G"},
      {-5, "-5"},
      {-5000000000LL, "-705032704"},  // the low 32 bits
  };
  for (const auto& [bytes, text] : cases) EXPECT_STREQ(formatSize(bytes).c_str(), text.c_str()) << bytes;
}

TEST(TextUtil, FormatDuration) {
  struct Case {
    int64_t ms;
    uint32_t maxUnits;
    const char* text;
  };
  // A 64-bit type is needed, since 400 * day is 34560000000 and does not fit 32 bits.
  const int64_t day = 86400000;
  // Units with a count of zero are left out ("3d 5s") and what is under a second is dropped, so
  // 999 gives an empty text. A limit of 0 units still prints one. A year is 365 days and a month
  // 31: 400 days leave 35 after the year, which is 1M 4d.
  const std::vector<Case> cases = {
      {90061000, 6, "1d 1h 1m 1s"},
      {90061000, 2, "1d 1h"},
      {999, 6, ""},
      {0, 6, ""},
      {-5000, 6, ""},
      {31536000000LL, 6, "1Y"},
      {3600000, 0, "1h"},
      {3600999, 6, "1h"},
      {400 * day, 1, "1Y"},
      {400 * day, 6, "1Y 1M 4d"},
      {61000, 6, "1m 1s"},
      {3 * day + 5000, 6, "3d 5s"},
      {100 * 31536000000LL, 6, "100Y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_STREQ(formatDuration(c.ms, c.maxUnits).c_str(), c.text);
  }
}

TEST(TextUtil, LowerChar) {
  // All 256 byte values are tried, so bytes above 127, negative where char is signed, are shown to
  // pass through unchanged. In ASCII a lower-case letter lies 32 above its capital.
  for (int c = 0; c < 256; ++c) {
    char in = static_cast<char>(c);
    char expected = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : in;
    // The loop counter is printed on failure, not the char, since many of these bytes are not
    // printable.
    EXPECT_EQ(lowerChar(in), expected) << c;
  }
}

TEST(TextUtil, IpToStringAndParseIP) {
  struct Case {
    const char* text;
    uint32_t ip;
    const char* shown;  // ipToString of the word
  };
  const std::vector<Case> cases = {
      {"1.2.3.4", 0x04030201u, "1.2.3.4"},
      {"1.2.3", 0, "0.0.0.0"},
      {"300.1.1.1", 0x0101012Cu, "44.1.1.1"},
      {"255.255.255.255", 0xFFFFFFFFu, "255.255.255.255"},
      {"127.0.0.1\n", 0x0100007Fu, "127.0.0.1"},
      {"1.2.3.4.5", 0x04030201u, "1.2.3.4"},
      {"1.2.3.4x", 0x04030201u, "1.2.3.4"},
      {" 1. 2.+3.4", 0x04030201u, "1.2.3.4"},  // blanks before a number, signs
      {"-1.0.0.0", 0x000000FFu, "255.0.0.0"},
      {"1 .2.3.4", 0, "0.0.0.0"},  // a '.' must follow the number at once
      {"1..3.4", 0, "0.0.0.0"},
      {"a.b.c.d", 0, "0.0.0.0"},
      {"", 0, "0.0.0.0"},
      {nullptr, 0, "0.0.0.0"},
      {"99999999999999999999999.1.1.1", 0x010101FFu, "255.1.1.1"},  // saturates
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(parseIP(c.text), c.ip);
    i4_str out;
    // ipToString both fills the string it is given and returns a text, so the two are checked
    // separately.
    EXPECT_STREQ(ipToString(c.ip, out), c.shown);
    EXPECT_STREQ(out.c_str(), c.shown);
  }
}

// parseIP reads as the C library's scanf with "%d.%d.%d.%d" does, for every
// input whose numbers fit an int.
TEST(TextUtil, ParseIPAgreesWithScanf) {
  const char* inputs[] = {"10.0.0.1", "1.2.3", "1.2", "x", "256.257.258.259", "-3.-2.-1.0",
                          " 9.8.7.6", "9.8.7.6 ", "9. 8.7.6", "9.8 .7.6", "+1.+2.+3.+4",
                          "1.2.3.", ".1.2.3.4"};
  for (const char* input : inputs) {
    int n[4];
    uint32_t expected = 0;
    // The numbers are used only when all four were converted; with fewer, some of n is never set
    // and the expected result stays 0, which is also parseIP's answer to failure. The newline in
    // the format matches any run of blanks, even none, and does not change the count.
    if (std::sscanf(input, "%d.%d.%d.%d\n", &n[0], &n[1], &n[2], &n[3]) == 4)
      for (int i = 0; i < 4; ++i) expected |= (static_cast<uint32_t>(n[i]) & 0xFF) << (8 * i);
    EXPECT_EQ(parseIP(input), expected) << input;
  }
}

TEST(IniFile, LoadAndFind) {
  testsupport::ScratchDir dir;
  // The text mixes line endings and malformed lines on purpose. "[broken" opens no section, so
  // "after" still belongs to Main, and "[peer[3]]" must end at its last bracket to give the name
  // "peer[3]". "a=b=c" is split at the first '='.
  testsupport::writeFile(dir.file("a.ini"),
                         "top=level\r\n"
                         "; comment=ignored\n"
                         "[Main]\n"
                         "key = value\n"
                         "count=42\n"
                         "flag=TRUE\n"
                         "off=yes\n"
                         "no equals sign\n"
                         "[broken\n"
                         "after=broken header\n"
                         "[peer[3]]\n"
                         "host[1]=example\n"
                         "a=b=c\n"
                         "[main]\n"
                         "count=7\n"
                         "other=second main\n");
  IniFile ini;
  ASSERT_TRUE(ini.load(dir.file("a.ini").c_str()));
  struct Case {
    const char* section;
    const char* key;
    const char* value;  // null: absent
  };
  const std::vector<Case> cases = {
      {"", "top", "level"},
      {"main", "key ", " value"},  // blanks around '=' belong to key and value
      {"main", "key", nullptr},
      {"MAIN", "COUNT", "42"},     // the first section of a name only
      {"main", "other", nullptr},
      {"main", "after", "broken header"},  // a '[' line without ']' is skipped
      {"main", "comment", nullptr},
      {"; comment", "", nullptr},
      {"peer[3]", "host[1]", "example"},
      {"peer[3]", "a", "b=c"},
      {"missing", "key ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    const char* value = ini.find(c.section, c.key);
    if (c.value)
      EXPECT_STREQ(value, c.value);
    else
      EXPECT_EQ(value, nullptr);
  }

  // The string is written only when the key is found. The failed lookup of "nothing" must leave "
  // value" in place, which lets callers load a default beforehand.
  i4_str text("untouched");
  EXPECT_TRUE(ini.getString("Main", "key ", text));
  EXPECT_STREQ(text.c_str(), " value");
  EXPECT_FALSE(ini.getString("Main", "nothing", text));
  EXPECT_STREQ(text.c_str(), " value");
  // The overloads with numbers build the indexed names, so "peer", 3 and "host", 1 look up
  // "host[1]" in section "peer[3]". The calls after it mix an indexed name on one side with a
  // plain one on the other.
  EXPECT_TRUE(ini.getString("peer", 3, "host", 1, text));
  EXPECT_STREQ(text.c_str(), "example");
  EXPECT_TRUE(ini.getString("peer", 3, "a", text));
  EXPECT_TRUE(ini.getString("peer[3]", "host", 1, text));

  int number = -1;
  EXPECT_TRUE(ini.getInt("main", "count", number));
  EXPECT_EQ(number, 42);
  // The return value says that the key exists, not that its value is a number: "TRUE" is found and
  // yields 0.
  EXPECT_TRUE(ini.getInt("main", "flag", number));  // atoi of a word
  EXPECT_EQ(number, 0);
  bool flag = false;
  EXPECT_TRUE(ini.getBool("main", "flag", flag));
  EXPECT_TRUE(flag);
  // "yes" counts as false although the key is found, and flag was true before the call, so the
  // false really comes from the value.
  EXPECT_TRUE(ini.getBool("main", "off", flag));
  EXPECT_FALSE(flag);
  EXPECT_FALSE(ini.getBool("main", "none", flag));
  EXPECT_FALSE(ini.getInt("peer", 4, "host", 1, number));

  // Loading again adds to what is held.
  testsupport::writeFile(dir.file("b.ini"), "[extra]\nk=v\n");
  EXPECT_TRUE(ini.load(dir.file("b.ini").c_str()));
  EXPECT_STREQ(ini.find("extra", "k"), "v");
  // The count from the first file must survive the second load.
  EXPECT_STREQ(ini.find("main", "count"), "42");
  EXPECT_FALSE(ini.load(dir.file("missing.ini").c_str()));
}

TEST(IniFile, LongLinesAreTakenInPieces) {
  testsupport::ScratchDir dir;
  // Reading takes at most 1023 characters at a time, so 1500 are split into 1023 and 477. The test
  // looks for a key of 477 letters, and the full name must not exist.
  std::string longKey(1500, 'k');
  testsupport::writeFile(dir.file("long.ini"), longKey + "=x\n");
  IniFile ini;
  ASSERT_TRUE(ini.load(dir.file("long.ini").c_str()));
  // The first 1023 characters hold no '=', the rest is a line of its own.
  EXPECT_STREQ(ini.find("", std::string(1500 - 1023, 'k').c_str()), "x");
  EXPECT_EQ(ini.find("", longKey.c_str()), nullptr);
}

}  // namespace
