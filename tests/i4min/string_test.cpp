// i4_str, its stored form and the C-string functions.
#include "i4min/string/string.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "i4min/error/error.h"
#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::hex;
using testsupport::unhex;

// A ram file holding the given bytes, positioned at 0. The bytes live in the
// fixture so that the file never owns them.
class StoredBytes {
 public:
  explicit StoredBytes(const std::vector<uint8_t>& bytes)
      : bytes_(bytes), file_(bytes_.data(), static_cast<uint32_t>(bytes_.size()), 0) {}
  i4_file* file() { return &file_; }
  uint32_t position() { return file_.tell(); }

 private:
  // Declared ahead of file_ because members are initialised in declaration order: file_ takes
  // data() of this copy, so the vector must exist first and must not be resized afterwards.
  std::vector<uint8_t> bytes_;
  i4_ram_file_class file_;
};

// Text of the i4_err raised by f, or "" when nothing was raised.
template <typename F>
std::string raisedText(F f) {
  // Only i4_err is caught, so any other exception leaves the helper and fails the calling test. An
  // i4_err with an empty text would look the same as no error.
  try {
    f();
  } catch (i4_err& e) {
    return e.text();
  }
  return "";
}

// The stored form that i4strwrite produces for text.
std::string storedForm(const char* text) {
  i4_ram_file_class out(nullptr, 0, 64);
  i4strwrite(text, &out);
  // The hex text is built before the buffer is freed, since it reads straight from the file's
  // memory. The buffer that grew during the write is released here by hand.
  std::string bytes = hex(out.buffer(), out.size());
  i4_free(out.buffer());
  return bytes;
}

// Builds the stored form by hand, low length byte first, so the read tests do not depend on
// i4strwrite. A text of 300 bytes starts with 2C 01. Two bytes hold the length, so text must not
// exceed 65535 bytes.
std::vector<uint8_t> storedString(const std::string& text) {
  std::vector<uint8_t> bytes{uint8_t(text.size() & 0xFF), uint8_t(text.size() >> 8)};
  bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}

TEST(I4Str, ConstructionHoldsCopiesAndKeepsNull) {
  i4_str empty;
  ASSERT_NE(empty.c_str(), nullptr);
  EXPECT_STREQ(empty.c_str(), "");
  EXPECT_TRUE(empty == "");

  i4_str fromNull(static_cast<const char*>(nullptr));
  EXPECT_EQ(fromNull.c_str(), nullptr);
  EXPECT_FALSE(fromNull == "");  // null sorts before the empty text
  EXPECT_EQ(i4_str(fromNull).c_str(), nullptr);

  char source[] = "hello";
  i4_str copy(source);
  // Changing the source after construction shows that the string holds its own bytes.
  source[0] = 'j';
  EXPECT_STREQ(copy.c_str(), "hello");
  EXPECT_STREQ(i4_str("hello", 3).c_str(), "hel");
  EXPECT_STREQ(i4_str("hi", 10).c_str(), "hi");  // stops at the NUL of the source
  EXPECT_STREQ(copy.copy().c_str(), "hello");
  // EXPECT_NE on char pointers compares addresses, not text, so this checks that copy() returns a
  // separate buffer.
  EXPECT_NE(copy.copy().c_str(), copy.c_str());
}

TEST(I4Str, AssignmentAndComparison) {
  i4_str a("one");
  i4_str b("two");
  a = b;
  EXPECT_STREQ(a.c_str(), "two");
  EXPECT_NE(a.c_str(), b.c_str());
  a = static_cast<const char*>(nullptr);
  EXPECT_EQ(a.c_str(), nullptr);
  a = "three";
  a = a;  // self-assignment keeps the text
  EXPECT_TRUE(a == "three");
  // A prefix of the text must not count as equal, so the comparison has to reach the terminator.
  EXPECT_TRUE(a != "thre");
  EXPECT_TRUE(a != b);
  EXPECT_TRUE(i4_str("two") == b);
}

TEST(I4Str, AppendingBuildsNewText) {
  i4_str s("ab");
  s += "cd";
  s += nullptr;
  EXPECT_STREQ(s.c_str(), "abcd");
  s.append("x\0y", 3);  // copies bytes, NUL included
  // Seven bytes are compared by length, four from before and three appended. A C-string comparison
  // would stop at the embedded NUL and never see the y.
  EXPECT_EQ(std::string(s.c_str(), 7), std::string("abcdx\0y", 7));
  i4_str fromNull(static_cast<const char*>(nullptr));
  fromNull += "z";
  EXPECT_STREQ(fromNull.c_str(), "z");
}

TEST(I4Str, EditsInPlace) {
  struct Case {
    const char* text;
    const char* needle;
    const char* replacement;
    int count;
    const char* result;
  };
  // The count is the number of matches replaced. In the "aaa" row the match at 0 becomes "xyz" and
  // the single a left over is kept, which also covers a replacement longer than its needle.
  for (const Case& c : std::vector<Case>{
           {"a &amp; b", "&amp;", "&", 1, "a & b"},
           {"no entity", "&amp;", "&", 0, "no entity"},
           {"aaaa", "aa", "b", 2, "bb"},  // no overlap, left to right
           {"aaa", "aa", "xyz", 1, "xyza"},
           {"&lt;&lt;", "&lt;", "<", 2, "<<"},
       }) {
    i4_str s(c.text);
    EXPECT_EQ(s.replace(c.needle, c.replacement), c.count) << c.text;
    EXPECT_STREQ(s.c_str(), c.result) << c.text;
  }

  i4_str six("abcdef");
  six.truncate(3);
  EXPECT_STREQ(six.c_str(), "abc");
  six.truncate(10);
  EXPECT_STREQ(six.c_str(), "abc");

  i4_str dotted("a.b.c");
  EXPECT_EQ(dotted.replace_char('.', ' '), 2);
  EXPECT_STREQ(dotted.c_str(), "a b c");

  // The byte C4 lies outside ASCII and must come through lower-casing unchanged.
  i4_str mixed("MiXed 123 \xC4");
  mixed.to_lower();
  EXPECT_STREQ(mixed.c_str(), "mixed 123 \xC4");

  // at() gives a writable position inside the text, so a NUL stored at index 2 ends the string
  // after "ab".
  i4_str shortened("abcdef");
  *shortened.at(2) = 0;
  EXPECT_STREQ(shortened.c_str(), "ab");
}

TEST(I4Str, EmptyStringTest) {
  EXPECT_TRUE(isEmptyString(i4_str()));
  EXPECT_TRUE(isEmptyString(i4_str(static_cast<const char*>(nullptr))));
  EXPECT_TRUE(isEmptyString(i4_str("")));
  EXPECT_FALSE(isEmptyString(i4_str(" ")));
}

TEST(I4StrStoredForm, WritesLengthThenBytes) {
  EXPECT_EQ(storedForm("abc"), "03 00 61 62 63");
  EXPECT_EQ(storedForm(""), "00 00");
  // A null text is stored just like an empty one, so the stored form cannot tell them apart.
  EXPECT_EQ(storedForm(nullptr), "00 00");
  std::string longText(300, 'x');
  // 300 is 0x012C, written low byte first. Five characters of the hex text cover the two length
  // bytes and the space between them.
  EXPECT_EQ(storedForm(longText.c_str()).substr(0, 5), "2C 01");
}

TEST(I4StrStoredForm, ReadsBackWhatWasWritten) {
  for (const std::string& text : {std::string(""), std::string("abc"), std::string(1000, 'q')}) {
    StoredBytes stored(storedString(text));
    i4_str s(stored.file());
    EXPECT_EQ(std::string(s.c_str()), text);
    // The two extra bytes are the length prefix: after 1000 characters the file stands at 1002.
    EXPECT_EQ(stored.position(), text.size() + 2);
  }
}

TEST(I4StrStoredForm, BoundedReadKeepsAtMostMaxAndSkipsTheRest) {
  struct Case {
    size_t length;
    uint16_t max;
  };
  // The rows put the stored length above, at and below max. With {5, 0} nothing is kept, yet all
  // five bytes must still be skipped. 0xFFFE is the largest length used because 0xFFFF is refused
  // by the readers.
  for (const Case& c : std::vector<Case>{
           {8, 4}, {8, 8}, {8, 100}, {0, 4}, {5, 0}, {700, 128}, {0xFFFE, 300}, {0xFFFE, 0xFFFF}}) {
    std::string text;
    // A running alphabet, unlike one repeated letter, makes a result that starts at the wrong
    // offset visible.
    for (size_t i = 0; i < c.length; i++) text += char('a' + i % 26);
    std::vector<uint8_t> bytes = storedString(text);
    bytes.push_back(0x7E);  // whatever follows the string stays readable
    StoredBytes stored(bytes);
    i4_str s(c.max, stored.file());
    EXPECT_EQ(std::string(s.c_str()), text.substr(0, c.max)) << c.length << "/" << c.max;
    // The marker is only read here if the constructor consumed the prefix and the full stored
    // length, whatever max was.
    EXPECT_EQ(stored.file()->read_8(), 0x7E) << c.length << "/" << c.max;
  }
}

TEST(I4StrStoredForm, ExactCountRead) {
  // This constructor takes the count from its argument, so the bytes carry no length prefix.
  StoredBytes stored(unhex("61 62 63 64"));
  EXPECT_STREQ(i4_str(stored.file(), 3).c_str(), "abc");
  // The first read used three of the four bytes. Only one is left, so asking for three again must
  // raise.
  EXPECT_EQ(raisedText([&] { i4_str s(stored.file(), 3); }), "read string error");
}

TEST(I4StrStoredForm, RaisePointTexts) {
  struct Case {
    const char* name;
    std::string bytes;
    uint16_t max;  // 0: the plain reader
    const char* message;
  };
  // The message shows which step failed: the length value itself, reading the length, or reading
  // the bytes. In the last row max is 1 and that byte is present, but the four to be skipped are
  // not, so the read still raises.
  for (const Case& c : std::vector<Case>{
           {"length 0xFFFF", "FF FF 61", 0, "read string error"},
           {"bounded, length 0xFFFF", "FF FF 61", 10, "read string error"},
           {"no length", "", 0, "read_16 error"},
           {"half a length", "03", 0, "read_16 error"},
           {"bytes missing", "03 00 61", 0, "readAll error"},
           {"bounded, kept bytes missing", "05 00 61", 10, "readAll error"},
           {"bounded, skipped bytes missing", "05 00 61 62", 1, "readAll error"},
       }) {
    StoredBytes stored(unhex(c.bytes));
    EXPECT_EQ(raisedText([&] {
                if (c.max)
                  i4_str s(c.max, stored.file());
                else
                  i4_str s(stored.file());
              }),
              c.message)
        << c.name;
  }
  // The cast selects the file constructor; a bare nullptr would also fit the one taking const
  // char*.
  EXPECT_EQ(raisedText([] { i4_str s(static_cast<i4_file*>(nullptr)); }),
            "empty fp sent to i4str");
  EXPECT_EQ(raisedText([] { i4_str s(uint16_t(5), nullptr); }), "empty fp sent to i4str");
  EXPECT_EQ(raisedText([] { i4_str s(static_cast<i4_file*>(nullptr), 3); }), "empty fp sent to i4str");
  EXPECT_EQ(raisedText([] { i4strwrite("a", nullptr); }), "empty fp sent to i4strwrite");
}

TEST(I4StrStoredForm, ShortWritesRaise) {
  struct Case {
    uint32_t room;
    const char* text;
  };
  // "abc" needs five bytes in stored form. Room for 1 fails within the length, room for 3 after
  // one character, and room for 4 just one byte short.
  for (const Case& c : std::vector<Case>{{1, "abc"}, {3, "abc"}, {4, "abc"}}) {
    uint8_t buffer[8];
    i4_ram_file_class fixed(buffer, c.room, 0);
    EXPECT_EQ(raisedText([&] { i4strwrite(c.text, &fixed); }), "write string error") << c.room;
  }
  // The stored form has no length for 65535 bytes or more.
  std::string tooLong(0xFFFF, 'z');
  // This file can grow, so the error comes from the length and not from a lack of room.
  i4_ram_file_class out(nullptr, 0, 1024);
  EXPECT_EQ(raisedText([&] { i4strwrite(tooLong.c_str(), &out); }), "write string error");
  i4_free(out.buffer());
}

// Reduces a result to -1, 0 or 1, because only the sign of i4stricmp is checked. i4strcmp is
// compared directly and so must return exactly those values.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(CString, Comparisons) {
  const char* null = nullptr;
  struct Case {
    const char* a;
    const char* b;
    int cmp;
    int icmp;
  };
  // As a signed char, 80 is -128 and sorts before 'a' at 97. Likewise E4 is -28 and C4 is -60, so
  // E4 sorts after C4 in both comparisons. Null sorts before the empty text and equals only null.
  for (const Case& c : std::vector<Case>{
           {"a", "ab", -1, -1},
           {"ab", "a", 1, 1},
           {"abc", "abc", 0, 0},
           {"\x80", "a", -1, -1},  // bytes compare as signed chars
           {"ABC", "abc", -1, 0},
           {"abd", "ABC", 1, 1},
           {null, "", -1, -1},
           {"", null, 1, 1},
           {null, null, 0, 0},
           {"\xE4", "\xC4", 1, 1},  // upper-casing is ASCII only
       }) {
    // Building a std::string from a null pointer is undefined, so the label puts a placeholder in
    // its place.
    std::string label = std::string(c.a ? c.a : "(null)") + " vs " + (c.b ? c.b : "(null)");
    EXPECT_EQ(i4strcmp(c.a, c.b), c.cmp) << label;
    EXPECT_EQ(sign(i4stricmp(c.a, c.b)), c.icmp) << label;
  }
}

TEST(CString, SearchesAndCase) {
  struct Case {
    const char* haystack;
    const char* needle;
    int plain;   // offset of i4strstr's match, -1 for none
    int ignore;  // i4stristr
    int lower;   // i4strlstr
  };
  // i4strlstr lower-cases the haystack only. An empty needle matches at 0 in "abc" but not in an
  // empty haystack. In "aab" the attempt at 0 fails on its second letter and the search must
  // resume at 1.
  for (const Case& c : std::vector<Case>{
           {"hello world", "world", 6, 6, 6},
           {"Hello World", "world", -1, 6, 6},
           {"Hello World", "WORLD", -1, 6, -1},  // the needle is never lower-cased
           {"", "", -1, -1, -1},
           {"", "a", -1, -1, -1},
           {"abc", "", 0, 0, 0},
           {"abc", "abcd", -1, -1, -1},
           {"aab", "ab", 1, 1, 1},
       }) {
    auto offset = [&](const char* found) { return found ? int(found - c.haystack) : -1; };
    EXPECT_EQ(offset(i4strstr(c.haystack, c.needle)), c.plain) << c.haystack << "/" << c.needle;
    EXPECT_EQ(offset(i4stristr(c.haystack, c.needle)), c.ignore) << c.haystack << "/" << c.needle;
    EXPECT_EQ(offset(i4strlstr(c.haystack, c.needle)), c.lower) << c.haystack << "/" << c.needle;
  }
  EXPECT_EQ(i4strstr(nullptr, "a"), nullptr);

  // An array rather than a literal, because i4strlwr changes the text in place and returns the
  // same pointer.
  char text[] = "MiXeD \xC4Z";
  EXPECT_EQ(i4strlwr(text), text);
  EXPECT_STREQ(text, "mixed \xC4z");
  EXPECT_EQ(i4strlwr(nullptr), nullptr);
}

TEST(CString, CopiesAndLengths) {
  EXPECT_EQ(i4strlen(nullptr), 0u);
  EXPECT_EQ(i4strlen("abc"), 3u);

  char buffer[8];
  EXPECT_EQ(i4strcpy(buffer, "ab"), buffer);
  EXPECT_EQ(i4strcat(buffer, "cd"), buffer);
  EXPECT_STREQ(buffer, "abcd");
  struct Case {
    const char* src;
    size_t n;
    const char* result;
  };
  // n is the whole room including the terminator: 4 leaves three characters of "abcdef", and 1
  // leaves only the NUL.
  for (const Case& c : std::vector<Case>{{"abcdef", 4, "abc"}, {"ab", 8, "ab"}, {"abc", 1, ""}}) {
    // Filled with z so that a missing terminator would show up as extra letters.
    char out[8] = "zzzzzzz";
    EXPECT_STREQ(i4strncpy(out, c.src, c.n), c.result) << c.src << "/" << c.n;
  }

  EXPECT_EQ(i4strdup(nullptr), nullptr);
  char* copy = i4strdup("text");
  EXPECT_STREQ(copy, "text");
  // The duplicate belongs to the caller and is released with i4_free.
  i4_free(copy);
}

TEST(CString, DecimalParsing) {
  struct Case {
    const char* text;
    int64_t value32;
    int64_t value64;
  };
  // Parsing stops at the first non-digit and accepts a leading minus, but neither a plus nor a
  // blank. In 32 bits 4294967297 is 2^32 + 1 and leaves 1, while -2^63 is a multiple of 2^32 and
  // leaves 0.
  for (const Case& c : std::vector<Case>{
           {"-12x", -12, -12},
           {"+5", 0, 0},
           {" 5", 0, 0},
           {"", 0, 0},
           {"-", 0, 0},
           {"007", 7, 7},
           {"2147483647", 2147483647, 2147483647},
           {"2147483648", -2147483648LL, 2147483648LL},  // 32-bit arithmetic wraps
           {"4294967297", 1, 4294967297LL},
           {"-9223372036854775808", 0, INT64_MIN},
       }) {
    EXPECT_EQ(i4atoi(c.text), c.value32) << c.text;
    EXPECT_EQ(i4atoi64(c.text), c.value64) << c.text;
  }
  EXPECT_EQ(i4atoi(nullptr), 0);
}

TEST(CString, Tokens) {
  // Each case walks one text, passing every answer back as the next start.
  struct Step {
    int result;
    const char* token;  // null: out left untouched
  };
  struct Case {
    const char* text;
    const char* separators;
    int outSize;
    int start;
    std::vector<Step> steps;
  };
  // The result is the index where the token stopped, or -1 once the text's end is reached, or 0
  // when there is no token. In "  ab,c" the token ab stops at the comma, index 4; the next call
  // skips it, reads c to the end and gives -1, and a start of -1 then gives 0. An outSize of 3
  // holds two characters and the NUL, so "abcdef" comes out in pieces at 2, 4 and 6.
  for (const Case& c : std::vector<Case>{
           {"  ab,c", " ,", 10, 0, {{4, "ab"}, {-1, "c"}, {0, nullptr}}},
           {" ,, ", " ,", 10, 0, {{0, nullptr}}},
           {"", " ", 10, 0, {{-1, ""}, {0, nullptr}}},
           {"abcdef", " ", 3, 0, {{2, "ab"}, {4, "cd"}, {6, "ef"}, {-1, ""}}},
           {"ab cd", " ", 10, 2, {{-1, "cd"}}},
           {"word", " ", 10, -5, {{0, nullptr}}},
           {"a\tb\nc\"d\"", " ,\t\n\"", 10, 0, {{1, "a"}, {3, "b"}, {5, "c"}, {7, "d"}, {0, nullptr}}},
           {"x ", " ", 10, 0, {{1, "x"}, {0, nullptr}}},
           {"ab", " ", 10, 7, {{0, nullptr}}},  // a start beyond the text has no token
       }) {
    int position = c.start;
    for (const Step& step : c.steps) {
      // Refilled for each step, so a call that writes nothing can be told from one that writes an
      // empty token. Its 16 bytes must cover the largest outSize in the table.
      char out[16] = "untouched";
      position = i4_strtok(c.text, c.separators, position, out, c.outSize);
      EXPECT_EQ(position, step.result) << c.text;
      EXPECT_STREQ(out, step.token ? step.token : "untouched") << c.text;
    }
  }
}

TEST(CString, Lines) {
  const char* text = "\r\nfirst\r\n\r\nsecond\nthird";
  struct Step {
    const char* line;
    char end;
    int index;
  };
  // Carried from call to call: i4_read_line starts at index and leaves it on the character that
  // ended the line. "first" fills 2 to 6 and stops at the CR at 7. The next call skips all line
  // ends from 7 to 10, so the blank line is never reported. At the closing NUL, 23, further calls
  // give an empty line and stay there.
  int index = 0;
  for (const Step& step : std::vector<Step>{
           {"first", '\r', 7}, {"second", '\n', 17}, {"third", 0, 23}, {"", 0, 23}}) {
    char line[32];
    EXPECT_EQ(i4_read_line(line, text, &index), step.end);
    EXPECT_STREQ(line, step.line);
    EXPECT_EQ(index, step.index);
  }
}

}  // namespace
