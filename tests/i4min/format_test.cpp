// The own format engine: the conversions it shares with the system printf
// are compared with it; the conversions of its own and the ones it ignores
// are checked against fixed texts.
#include "i4min/string/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"
#include "i4min/string/string.h"
#include "tests/support/test_support.h"

namespace {

// Runs the engine into an i4_str. A null text is returned as "<null>", so it cannot pass for an
// empty result.
template <typename... A>
std::string ours(const char* format, A... args) {
  i4_str out;
  i4_sprintf(out, format, args...);
  return out.c_str() ? out.c_str() : "<null>";
}

// The reference result, cut at 511 characters by snprintf; the shared cases stay far below that.
template <typename... A>
std::string system_printf(const char* format, A... args) {
  char text[512];
  snprintf(text, sizeof text, format, args...);
  return text;
}

// The two functions hide the argument types, so cases with integers, strings and doubles fit into
// one vector.
struct SharedCase {
  const char* format;
  std::function<std::string(const char*)> engine;
  std::function<std::string(const char*)> reference;
};

// Runs the same format and arguments through both formatters.
template <typename... A>
SharedCase same(const char* format, A... args) {
  // The arguments are captured by value because the functions run after same() has returned.
  // String arguments are captured as pointers, which is enough for literals.
  return {format, [=](const char* f) { return ours(f, args...); },
          [=](const char* f) { return system_printf(f, args...); }};
}

TEST(FormatEngine, SharedConversionsMatchTheSystemPrintf) {
  // Widths, flags and precisions appear here only with %f, the one conversion where the engine
  // honours them. INT_MIN is included because its magnitude does not fit an int, and 2.5 with no
  // decimals because the rounding of a tie must agree too.
  const std::vector<SharedCase> cases = {
      same("plain text%s", ""),
      same("100%% sure%s", ""),
      same("%d", 42),
      same("%d", -42),
      same("%d", 0),
      same("%d", INT_MIN),
      same("%d", INT_MAX),
      same("%i", -7),
      same("%u", 4294967295u),
      same("%u", 0u),
      same("%x", 255u),
      same("%x", 0xDEADBEEFu),
      same("%x", 0u),
      same("%o", 8u),
      same("%o", 0777u),
      same("%c", 'A'),
      same("%c%c", 'o', 'k'),
      same("%s", "text"),
      same("%s", ""),
      same("[%s|%s]", "a", "b"),
      same("%d.%d.%d.%d", 10, 0, 0, 1),
      same("%s=%u (%x)", "size", 4096u, 4096u),
      same("%f", 1.5),
      same("%.2f", 1.5),
      same("%.2fM", 1234.5678),
      same("%.0f", 2.5),
      same("%8.3f|", -3.14159),
      same("%-8.1f|", 2.25),
      same("%+.1f", 7.0),
      same("%08.2f", -1.5),
      same("%f", 1e10),
      same("%.3f", -0.0005),
  };
  for (const SharedCase& c : cases)
    EXPECT_EQ(c.engine(c.format), c.reference(c.format)) << c.format;
}

class Named : public i4_printable {
 public:
  void print(i4_file* file) override { file->printf("<%s:%d>", "peer", 7); }
};

TEST(FormatEngine, OwnConversionsAndIgnoredWidths) {
  // The second string is built from a null pointer, to be told apart from a null i4_str pointer;
  // both must print as nothing.
  i4_str text("stored"), null_text(static_cast<const char*>(nullptr));
  Named named;
  struct Case {
    const char* name;
    std::string got;
    std::string expected;
  };
  int value = 0;
  char pointer_text[32];
  // The expected address is made with %lx because the system's own %p may add a prefix that the
  // engine leaves out.
  snprintf(pointer_text, sizeof pointer_text, "%lx", reinterpret_cast<unsigned long>(&value));
  // A letter without a conversion prints nothing and takes no argument, so in "%X|%d" the 5 goes
  // to %d. In "%ld" the l already ends the specification and the d is plain text. For %c, 0x141 is
  // reduced to 0x41, the letter A. The casts matter: a variadic call converts no pointers, so the
  // engine has to be given exactly the type it reads.
  const std::vector<Case> cases = {
      {"%S", ours("[%S]", &text), "[stored]"},
      {"%S null text", ours("[%S]", &null_text), "[]"},
      {"%S null pointer", ours("[%S]", static_cast<i4_str*>(nullptr)), "[]"},
      {"%s null", ours("[%s]", static_cast<const char*>(nullptr)), "[]"},
      {"%I", ours("[%I]", static_cast<i4_printable*>(&named)), "[<peer:7>]"},
      {"%I null", ours("[%I]", static_cast<i4_printable*>(nullptr)), "[NULL]"},
      {"%p has no prefix", ours("%p", static_cast<void*>(&value)), pointer_text},
      {"width on d", ours("%5d|", 42), "42|"},
      {"minus width on s", ours("%-6s|", "ab"), "ab|"},
      {"zero width on x", ours("%08x", 255u), "ff"},
      {"precision on u", ours("%.5u", 3u), "3"},
      {"%c takes the low byte", ours("%c", 0x141), "A"},
      {"upper-case X prints nothing", ours("%X|%d", 5), "|5"},
      {"%l alone", ours("%l", 1, 2), ""},
      {"%ld writes the d", ours("%ld", 5), "d"},
      {"unknown letter takes no argument", ours("%q%d", 7), "7"},
      {"%e and %g print nothing", ours("%e%g%d", 9), "9"},
      {"% at the end", ours("50%"), "50"},
      {"% and non-letters at the end", ours("50%-5"), "50"},
      {"%% after flags", ours("%5%"), "%"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

TEST(FormatEngine, FloatSpecificationsNeverReachForMissingArguments) {
  // '*' and '$' would make the system formatter read arguments that were
  // never passed: they are dropped, and the double is still the only one used.
  EXPECT_EQ(ours("%*f|%d", 1.5, 3), "1.500000|3");
  // Only the '$' is dropped; the 1 stays as a width, which the three characters of "2.5" already
  // exceed.
  EXPECT_EQ(ours("%1$.1f|%d", 2.5, 4), "2.5|4");
  // Without the '*' a bare point remains, which means precision 0, so 1.25 prints as "1" and the 5
  // is still there for %d.
  EXPECT_EQ(ours("%.*f|%d", 1.25, 5), "1|5");
  // Huge widths and precisions are cut at 127 characters.
  EXPECT_EQ(ours("%999.999f", 1.0).size(), 127u);
  // In full this would be 301 digits, a point and six decimals, 308 characters in all.
  EXPECT_EQ(ours("%f", 1e300).size(), 127u);
}

TEST(FormatEngine, SnprintfKeepsAtMostNMinusOneCharacters) {
  struct Case {
    int n;
    const char* expected;
  };
  // The terminator is part of n: 11 just holds the ten letters, 5 keeps "abcd", and 1 leaves room
  // for the terminator alone.
  const std::vector<Case> cases = {
      {11, "abcdefghij"}, {5, "abcd"}, {2, "a"}, {1, ""},
  };
  for (const Case& c : cases) {
    char buffer[16];
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(i4_snprintf(buffer, c.n, "%s", "abcdefghij"), buffer);
    EXPECT_STREQ(buffer, c.expected) << c.n;
    // Index n is the first byte outside the limit; for n = 5 the bytes 5 to 15 must still be '#'.
    for (size_t i = static_cast<size_t>(c.n); i < sizeof buffer; i++)
      EXPECT_EQ(buffer[i], '#') << "byte " << i << " written beyond n = " << c.n;
  }
  char untouched = '#';
  // With n = 0 not even the terminator may be written.
  i4_snprintf(&untouched, 0, "%s", "x");
  EXPECT_EQ(untouched, '#');
  // A number cut in the middle stays cut.
  char small[4];
  EXPECT_STREQ(i4_snprintf(small, sizeof small, "%d", -123456), "-12");
}

TEST(FormatEngine, BprintfWritesTheWholeTextAndItsTerminatorOnly) {
  struct Case {
    const char* format;
    const char* argument;
    const char* expected;
  };
  // Each call passes the text and -7, and a format without %d leaves the number unused. In the
  // last case %l must not take an argument, or %s would receive -7 as a pointer.
  const Case cases[] = {
      {"%s", "abcdefghij", "abcdefghij"},
      {"<%s|%d>", "x", "<x|-7>"},
      {"%s", "", ""},
      {"%l%s", "q", "q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    char buffer[32];
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(i4_bprintf(buffer, c.format, c.argument, -7), buffer);
    EXPECT_STREQ(buffer, c.expected);
    // Starts behind the terminator, so one byte too many shows up as a lost '#'.
    for (size_t i = strlen(c.expected) + 1; i < sizeof buffer; i++) EXPECT_EQ(buffer[i], '#') << "byte " << i;
  }
  // Longer than the first block a growing text would take.
  std::string long_text(3000, 'w');
  // The two brackets and the terminator make up the 3 extra bytes, so the text fits exactly.
  std::vector<char> big(long_text.size() + 3, '#');
  EXPECT_EQ(std::string(i4_bprintf(big.data(), "<%s>", long_text.c_str())), "<" + long_text + ">");
}

TEST(FormatEngine, SprintfGrowsPastItsFirstBlock) {
  std::string long_text(3000, 'w');
  EXPECT_EQ(ours("<%s>", long_text.c_str()), "<" + long_text + ">");
  i4_str out("previous");
  // An empty format must still replace the old text, although the engine has nothing to write.
  i4_sprintf(out, "");
  EXPECT_STREQ(out.c_str(), "");
}

TEST(FormatEngine, CountsWhatReachedTheFile) {
  testsupport::ScratchDir dir;
  std::unique_ptr<i4_file> disk(i4_open_file("out.txt", I4_FILE_WRITE));
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->printf("%s %d\n", "line", 1), 7);
  EXPECT_EQ(disk->printf("%u", 12345u), 5);
  disk.reset();
  EXPECT_EQ(testsupport::readFile("out.txt"), "line 1\n12345");

  char fixed[4];
  i4_ram_file_class cut(fixed, sizeof fixed, 0);
  // Only 4 of the 7 characters fit into the fixed file, and the count reports those rather than
  // the length of the text.
  EXPECT_EQ(cut.printf("%s", "toolong"), 4);

  // The debug output's position never moves: its count is 0.
  i4_debug_file_class debug;
  EXPECT_EQ(debug.printf("%s", ""), 0);
}

TEST(FormatEngine, WriteNumberInEveryRadix) {
  struct Case {
    uint32_t value;
    int radix;
    bool is_signed;
    const char* expected;
  };
  // The sign applies in any radix, so 0xFFFFFFFF as a signed number is "-1" even in base 16,
  // unlike %x. The value 0x80000000 has no positive counterpart in a signed 32-bit number, so its
  // digits have to be taken from an unsigned one.
  const std::vector<Case> cases = {
      {0, 10, false, "0"},
      {0, 16, true, "0"},
      {0x80000000u, 10, true, "-2147483648"},
      {0x80000000u, 10, false, "2147483648"},
      {0xFFFFFFFFu, 10, true, "-1"},
      {0xFFFFFFFFu, 16, false, "ffffffff"},
      {0xFFFFFFFFu, 16, true, "-1"},
      {255, 16, false, "ff"},
      {8, 8, false, "10"},
      {5, 2, false, "101"},
      {12345, 10, false, "12345"},
  };
  for (const Case& c : cases) {
    i4_ram_file_class f(nullptr, 0, 16);
    i4_write_number(&f, c.value, c.radix, c.is_signed);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f.buffer()), f.size()), c.expected)
        << c.value << " radix " << c.radix;
    i4_free(f.buffer());
  }
}

TEST(FormatEngine, FormatLetters) {
  for (int c = 0; c < 256; c++) {
    // The percent sign counts as a letter because it ends a specification too, as in "%%" or
    // "%5%". The loop covers all 256 byte values, including those that are negative where char is
    // signed.
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '%';
    EXPECT_EQ(i4_is_format_letter(static_cast<char>(c)), letter) << c;
  }
}

}  // namespace
