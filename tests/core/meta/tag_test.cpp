// Tags: byte forms of every type, reading with its refusals, text forms and
// the well-known tag table.
#include "core/meta/MetaTag.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/core/meta/meta_test_support.h"
#include "tests/support/test_support.h"

namespace {

using metatest::diskForm;
using metatest::Input;
using metatest::networkForm;
using metatest::ReportCapture;
using metatest::tag;
using metatest::textTag;
using testsupport::hex;
using testsupport::unhex;

// Fixture for the tests below. The well-known tag table is shared by the whole program and one
// test renames entries in it, so it is refilled before and after each test. That keeps the tests
// independent of their order. reports_ collects the messages that the code reports, so a test can
// compare them as text.
class Tags : public ::testing::Test {
 protected:
  void SetUp() override { WellKnownTagTable::fill(); }
  void TearDown() override { WellKnownTagTable::fill(); }
  ReportCapture reports_;
};

// The leftmost character is bit 0, and any character but '1' leaves its bit clear. "1000000001"
// sets bits 0 and 9, which are stored as the bytes 01 02.
BoolArray bits(const char* pattern) {
  BoolArray a(static_cast<uint32_t>(strlen(pattern)));
  for (uint32_t i = 0; pattern[i]; ++i) a.set(i, pattern[i] == '1');
  return a;
}

// Sixteen different bytes, 00 to 0F, so that a swapped or shifted byte shows in the comparison.
UniqueID counting() {
  UniqueID id;
  for (int i = 0; i < 16; ++i) id.data[i] = static_cast<uint8_t>(i);
  return id;
}

const uint8_t BLOB_BYTES[] = {0x1F, 0xA0};

// A tag, the bytes it must be written as and the size it must claim. The two sizes are kept apart
// because they can differ: the empty bit array writes 6 bytes but counts 7.
struct Form {
  const char* what;
  // Builds a new tag at each call, so a test may destroy or change its tag without affecting the
  // next one.
  std::function<std::unique_ptr<MetaTag>()> make;
  const char* bytes;
  uint32_t byteSize;
};

// One record per type, as written and as byteSize counts it.
const std::vector<Form>& forms() {
  // Built once, on the first call, so the returned reference stays valid. A record is a type byte,
  // a name length of two bytes with the low byte first, the name, then the value. Strings and bit
  // arrays put a two-byte count before their value, blobs a four-byte one. Size 1000 is 0x3E8 and
  // thus ends in E8 03 00 00. A tag without a name is written under the one-letter name 6E, 'n'.
  static const std::vector<Form> all = {
      {"well-known Size 1000", [] { uint32_t v = 1000; return std::unique_ptr<MetaTag>(MetaTag::makeTagById(TAG_SIZE, &v)); },
       "03 01 00 02 E8 03 00 00", 8},
      {"nameless integer", [] { return tag(TAGTYPE_INT, nullptr, uint32_t{5}); }, "03 01 00 6E 05 00 00 00", 8},
      {"string ab=xyz", [] { return textTag("ab", "xyz"); }, "02 02 00 61 62 03 00 78 79 7A", 10},
      {"empty string", [] { return textTag("s", ""); }, "02 01 00 73 00 00", 6},
      {"identifier", [] { return tag(TAGTYPE_128, "h", counting()); },
       "01 01 00 68 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F", 20},
      {"float 1.5", [] { return tag(TAGTYPE_FLOAT, "f", 1.5f); }, "04 01 00 66 00 00 C0 3F", 8},
      {"bool", [] { return tag(TAGTYPE_BOOL, "b", uint8_t{1}); }, "05 01 00 62 01", 5},
      {"bit array of 10", [] { return tag(TAGTYPE_BOOLARRAY, "b", bits("1000000001")); }, "06 01 00 62 0A 00 01 02", 8},
      // The empty bit array writes its count only, while byteSize counts a
      // byte more: both are kept as they are.
      {"empty bit array", [] { return tag(TAGTYPE_BOOLARRAY, "b", BoolArray()); }, "06 01 00 62 00 00", 7},
      {"blob", [] { return tag(TAGTYPE_BLOB, "x", BlobValue{2, const_cast<uint8_t*>(BLOB_BYTES)}); },
       "07 01 00 78 02 00 00 00 1F A0", 10},
      {"empty blob", [] { return tag(TAGTYPE_BLOB, "x", BlobValue{0, nullptr}); }, "07 01 00 78 00 00 00 00", 8},
      {"64-bit -2", [] { return tag(TAGTYPE_64, "q", int64_t{-2}); }, "08 01 00 71 FE FF FF FF FF FF FF FF", 12},
  };
  return all;
}

TEST_F(Tags, EveryTypeHasItsExactByteForm) {
  for (const Form& f : forms()) {
    auto t = f.make();
    ASSERT_NE(t, nullptr) << f.what;
    EXPECT_EQ(hex(diskForm(*t)), f.bytes) << f.what;
    // Both forms are compared with the same bytes, so a change that touches one of them alone
    // fails here.
    EXPECT_EQ(hex(networkForm(*t)), f.bytes) << f.what << " (network)";
    EXPECT_EQ(t->byteSize(), f.byteSize) << f.what;
  }
}

TEST_F(Tags, ReadingGivesBackTheSameTag) {
  for (const Form& f : forms()) {
    auto original = f.make();
    Input in(unhex(f.bytes));
    std::unique_ptr<MetaTag> back(MetaTag::readTag(in.file()));
    ASSERT_NE(back, nullptr) << f.what;
    EXPECT_EQ(back->type(), original->type()) << f.what;
    // The reader must stop exactly at the end of the record, because in a list the next tag starts
    // there.
    EXPECT_EQ(in.position(), unhex(f.bytes).size()) << f.what;
    // Writing the tag again compares name and value in one step, whatever the type of the value
    // is.
    EXPECT_EQ(hex(diskForm(*back)), f.bytes) << f.what;
    std::unique_ptr<MetaTag> copy(back->clone());
    back.reset();  // the copy owns its value
    EXPECT_EQ(hex(diskForm(*copy)), f.bytes) << f.what << " (clone)";
  }
  // Good records must be read without any message.
  EXPECT_EQ(reports_.take(), "");
}

TEST_F(Tags, WritingFailsWhenTheStreamTakesTooLittle) {
  for (const Form& f : forms()) {
    auto t = f.make();
    // The length comes from the written bytes and not from byteSize(). For the empty bit array,
    // byteSize() less one would be 6, which is enough for the whole record, and the write would
    // succeed.
    size_t full = unhex(f.bytes).size();
    std::vector<uint8_t> room(full);
    // The stream is told of one byte less than the record needs, so a writer that ignores the
    // result of its last write is caught. The bool record of 5 bytes gets 4.
    i4_ram_file_class small(room.data(), static_cast<uint32_t>(full - 1), 0);
    EXPECT_FALSE(t->toBytes(&small)) << f.what;
    EXPECT_FALSE(t->toBytes(nullptr)) << f.what;
  }
}

// One stored record and what the tag must say about its name afterwards. ownName is compared with
// name(), the name kept in the tag, and shownName with getName(), which prefers the display name
// from the table.
struct NameCase {
  const char* what;
  std::string record;
  int32_t id;
  const char* ownName;  // null: nameless
  const char* shownName;
  uint8_t flagA;
};

// A name of one byte is taken as a signed id: 02 gives 2, 41 gives 65 and 80 gives -128. The
// letter 'n' is the exception and makes the tag nameless with id 0. Names of other lengths also
// give id 0.
TEST_F(Tags, TheStoredNameDecidesTheId) {
  std::string longName(150, 'N');
  // 150 is 0x96, so the length is stored as 96 00, followed by the name itself.
  std::string lengthOf150 = "96 00 " + hex(longName.data(), longName.size());
  const std::vector<NameCase> cases = {
      {"the name n", "03 01 00 6E 05 00 00 00", 0, nullptr, nullptr, 1},
      {"well-known id", "03 01 00 02 05 00 00 00", 2, "\x02", "Size", 0},
      {"flag A of Name", "02 01 00 01 00 00", 1, "\x01", "Name", 1},
      {"id without entry", "03 01 00 41 05 00 00 00", 65, "A", "A", 1},
      {"negative id", "03 01 00 80 05 00 00 00", -128, "\x80", "\x80", 1},
      {"empty entry 25", "03 01 00 19 05 00 00 00", 25, "\x19", "", 0},
      {"empty name", "03 00 00 05 00 00 00", 0, "", "", 1},
      {"two characters", "03 02 00 61 62 05 00 00 00", 0, "ab", "ab", 1},
      {"150-byte name", "03 " + lengthOf150 + " 05 00 00 00", 0, nullptr, nullptr, 1},
      // No stored name has this length: nameless, the value follows the length.
      {"name length FFFF", "03 FF FF 05 00 00 00", 0, nullptr, nullptr, 1},
  };
  for (const auto& c : cases) {
    Input in(unhex(c.record));
    std::unique_ptr<MetaTag> t(MetaTag::readTag(in.file()));
    ASSERT_NE(t, nullptr) << c.what;
    EXPECT_EQ(t->id(), c.id) << c.what;
    // The name is cut to 100 bytes, so the tag now counts 3 + 100 + 4 = 107 bytes although the
    // stored record has 157. The two null names in the case's row are not compared. The
    // std::string is needed because comparing two char pointers would compare addresses.
    if (c.what == std::string("150-byte name")) {
      EXPECT_EQ(t->name(), longName.substr(0, 100)) << c.what;
      EXPECT_EQ(t->byteSize(), 3u + 100 + 4) << c.what;
    } else {
      EXPECT_STREQ(t->name(), c.ownName) << c.what;
      EXPECT_STREQ(t->getName(), c.shownName) << c.what;
    }
    EXPECT_EQ(t->flagA(), c.flagA) << c.what;
    // Finding the value 5 proves that reading went on behind the whole stored name, also where the
    // name was cut to 100 bytes. The string record holds no such number and is left out.
    if (t->type() == TAGTYPE_INT) {
      EXPECT_EQ(*static_cast<uint32_t*>(t->getValue()), 5u) << c.what;
    }
  }
}

TEST_F(Tags, ANameOfLengthFFFFLeavesTheTagNamelessAndItsValueIsRead) {
  // Type 02, name length FFFF, then directly the value: length 1 and the letter 'A'. EE belongs to
  // whatever follows, so the position must be 6.
  Input in(unhex("02 FF FF 01 00 41 EE"));
  std::unique_ptr<MetaTag> t(MetaTag::readTag(in.file()));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->name(), nullptr);
  EXPECT_STREQ(static_cast<char*>(t->getValue()), "A");
  EXPECT_EQ(in.position(), 6u) << "the byte after the record is left";
  EXPECT_EQ(reports_.take(), "");
}

TEST_F(Tags, LongStringValuesAreCutTo128) {
  std::string stored(200, 'v');
  // C8 00 is 200. The value starts after 6 bytes (type, name length, name, value length), and the
  // closing 05 stands for the next record, which must not be touched.
  Input in(unhex("02 01 00 73 C8 00 " + hex(stored.data(), stored.size()) + " 05"));
  std::unique_ptr<MetaTag> t(MetaTag::readTag(in.file()));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::string(static_cast<char*>(t->getValue())), stored.substr(0, 128));
  EXPECT_EQ(in.position(), 6u + 200) << "the rest of the stored value is skipped";

  // The same limit of 128 applies to a tag made from memory, not just to one read from a stream.
  auto made = textTag("s", stored.c_str());
  EXPECT_EQ(std::string(static_cast<char*>(made->getValue())).size(), 128u);
}

// A record that must give no tag, with the exact text reported for it. Empty text means that the
// refusal is silent.
struct Refusal {
  const char* what;
  const char* bytes;
  const char* reported;
};

// Two kinds of refusal are told apart. Invalid content, such as an unknown type or a string length
// of FFFF, is reported, while input that ends too early is dropped silently. A name length of FFFF
// is no error in itself, so in the fourth case it is the value length that causes the refusal.
TEST_F(Tags, BadRecordsAreRefused) {
  const std::vector<Refusal> cases = {
      {"type 9", "09 01 00 6E 00", "ERROR: unknown type MetaTag::makeTag() 9\nerror in tag from bytes\n"},
      {"type 0", "00 01 00 6E 00", "ERROR: unknown type MetaTag::makeTag() 0\nerror in tag from bytes\n"},
      {"string value length FFFF", "02 01 00 73 FF FF 41", "error in tag from bytes\n"},
      {"name length FFFF and string value length FFFF", "02 FF FF FF FF", "error in tag from bytes\n"},
      // Cut short by the end of the input: dropped without a message.
      {"blob longer than the rest", "07 01 00 78 03 00 00 00 1F A0", ""},
      {"blob of 4 GiB", "07 01 00 78 FF FF FF FF 1F A0", ""},
      {"string value longer than the rest", "02 01 00 73 05 00 41 42", ""},
      {"name longer than the rest", "03 09 00 61 62", ""},
  };
  for (const auto& c : cases) {
    Input in(unhex(c.bytes));
    EXPECT_EQ(MetaTag::readTag(in.file()), nullptr) << c.what;
    // Taken within the loop, so that each case is compared with its own messages and not with
    // those of earlier cases.
    EXPECT_EQ(reports_.take(), c.reported) << c.what;
  }
  EXPECT_EQ(MetaTag::readTag(nullptr), nullptr);
}

TEST_F(Tags, EveryTruncationOfARecordIsRefused) {
  for (const Form& f : forms()) {
    std::vector<uint8_t> whole = unhex(f.bytes);
    // Runs from empty input up to one byte less than the record, so the end falls once into each
    // part: type, name length, name, count and value. The bool record is cut at 0 to 4.
    for (size_t cut = 0; cut < whole.size(); ++cut) {
      Input in(std::vector<uint8_t>(whole.begin(), whole.begin() + cut));
      EXPECT_EQ(MetaTag::readTag(in.file()), nullptr) << f.what << " cut at " << cut;
      // A failed read must not move the position beyond the bytes that were there.
      EXPECT_LE(in.position(), cut);
      EXPECT_EQ(reports_.take(), "") << f.what << " cut at " << cut;
    }
  }
}

// size is the buffer size passed to the call and includes the closing zero, so at most size - 1
// characters appear.
struct TextCase {
  const char* what;
  std::function<std::unique_ptr<MetaTag>()> make;
  uint32_t size;
  const char* text;  // null: nothing written
};

TEST_F(Tags, TextFormsFitTheirBuffer) {
  auto blob = [] { return tag(TAGTYPE_BLOB, "x", BlobValue{2, const_cast<uint8_t*>(BLOB_BYTES)}); };
  auto fiveBits = [] { return tag(TAGTYPE_BOOLARRAY, "b", bits("10110")); };
  // A cut takes place at the character and may split a byte: the blob 1F A0 in 4 bytes gives "1FA"
  // and the zero. Integers are shown signed, so 4000000000 becomes 4000000000 - 4294967296 =
  // -294967296. A string without text and a size of 0 both give null.
  const std::vector<TextCase> cases = {
      {"blob", blob, 16, "1FA0"},
      {"blob cut", blob, 4, "1FA"},
      {"blob in one byte", blob, 1, ""},
      {"bit array", fiveBits, 16, "10110"},
      {"bit array cut", fiveBits, 3, "10"},
      {"64-bit", [] { return tag(TAGTYPE_64, "q", int64_t{-2}); }, 16, "-2"},
      {"64-bit large", [] { return tag(TAGTYPE_64, "q", int64_t{-9000000000LL}); }, 32, "-9000000000"},
      {"integer signed", [] { return tag(TAGTYPE_INT, "i", uint32_t{4000000000u}); }, 16, "-294967296"},
      {"integer cut", [] { return tag(TAGTYPE_INT, "i", uint32_t{12345}); }, 3, "12"},
      {"float", [] { return tag(TAGTYPE_FLOAT, "f", 1.5f); }, 16, "1.500000"},
      {"bool true", [] { return tag(TAGTYPE_BOOL, "b", uint8_t{7}); }, 16, "true"},
      {"bool false cut", [] { return tag(TAGTYPE_BOOL, "b", uint8_t{0}); }, 3, "fa"},
      {"identifier", [] { return tag(TAGTYPE_128, "h", counting()); }, 64, "000102030405060708090a0b0c0d0e0f"},
      {"identifier cut", [] { return tag(TAGTYPE_128, "h", counting()); }, 5, "0001"},
      {"string cut", [] { return textTag("s", "xyz"); }, 3, "xy"},
      {"string without text", [] { return textTag("s", nullptr); }, 16, nullptr},
      {"size 0", [] { return textTag("s", "xyz"); }, 0, nullptr},
  };
  for (const auto& c : cases) {
    char buffer[128];
    // The marks show which bytes the call wrote. A refused call must leave the first one, and a
    // successful one must leave the byte just behind the given size. That index stays inside the
    // array because the largest size used is 64.
    memset(buffer, '#', sizeof buffer);
    char* result = c.make()->toString(buffer, c.size);
    if (!c.text) {
      EXPECT_EQ(result, nullptr) << c.what;
      EXPECT_EQ(buffer[0], '#') << c.what;
      continue;
    }
    ASSERT_EQ(result, buffer) << c.what;
    EXPECT_STREQ(buffer, c.text) << c.what;
    EXPECT_EQ(buffer[c.size], '#') << c.what << ": wrote past the buffer";
  }
  EXPECT_EQ(blob()->toString(nullptr, 8), nullptr);
}

// What the console shows: sizes, offsets and ports unsigned, every other
// tag as its text form (an integer of another kind stays signed), the bytes
// kept as they were.
TEST_F(Tags, TheConsoleShowsSizesOffsetsAndPortsUnsigned) {
  // The address of the parameter is valid for this call alone, which is enough because a tag
  // copies its value when it is made.
  auto byId = [](int32_t id, uint32_t v) { return std::unique_ptr<MetaTag>(MetaTag::makeTagById(id, &v)); };
  const std::vector<TextCase> cases = {
      {"Size of 2 GiB", [&] { return byId(TAG_SIZE, 0x80000000u); }, 32, "2147483648"},
      {"Size of 4 GiB - 1", [&] { return byId(TAG_SIZE, 0xFFFFFFFFu); }, 32, "4294967295"},
      {"Size below 2 GiB", [&] { return byId(TAG_SIZE, 1000); }, 32, "1000"},
      {"Size cut", [&] { return byId(TAG_SIZE, 0x80000000u); }, 5, "2147"},
      {"part trans", [&] { return byId(TAG_PARTTRANS, 3000000000u); }, 32, "3000000000"},
      {"gap start", [&] { return byId(TAG_GAPSTART, 0x80000001u); }, 32, "2147483649"},
      {"gap end", [&] { return byId(TAG_GAPEND, 0xFFFFFFFEu); }, 32, "4294967294"},
      {"Port 42233", [&] { return byId(TAG_PORT, 42233); }, 32, "42233"},
      {"Port 65535", [&] { return byId(TAG_PORT, 65535); }, 32, "65535"},
      {"Version stays signed", [&] { return byId(TAG_VERSION, 0xFFFFFFFFu); }, 32, "-1"},
      {"named integer stays signed", [] { return tag(TAGTYPE_INT, "i", uint32_t{4000000000u}); }, 32, "-294967296"},
      {"string", [] { return textTag("s", "xyz"); }, 32, "xyz"},
      {"size 0", [&] { return byId(TAG_SIZE, 5); }, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<MetaTag> t = c.make();
    // Taken before the call, to show that the unsigned display is a matter of the text and leaves
    // the stored value alone.
    const std::vector<uint8_t> before = diskForm(*t);
    char buffer[64];
    memset(buffer, '#', sizeof buffer);
    char* result = t->toDisplayString(buffer, c.size);
    EXPECT_EQ(diskForm(*t), before);
    if (!c.text) {
      EXPECT_EQ(result, nullptr);
      continue;
    }
    ASSERT_EQ(result, buffer);
    EXPECT_STREQ(buffer, c.text);
    EXPECT_EQ(buffer[c.size], '#') << "wrote past the buffer";
  }
}

// One text handed to a fresh tag of the given type. For a refused text the tag's value is not
// looked at.
struct ParseCase {
  uint8_t type;
  const char* text;
  bool accepted;
  const char* shown;  // the text form afterwards, when accepted
};

TEST_F(Tags, TextIsTakenByType) {
  // Longer than the 128 characters that a read or newly made string keeps. Text set through
  // fromString is not cut, so all 300 must come back.
  std::string long300(300, 'w');
  // A bool is false for null, for the exact word "false" and for text that starts with '0'.
  // Everything else tried here is true, even the empty text and "False". In a bit array an unknown
  // character counts as a clear bit, so "1x1" gives 101. An identifier with 31 digits instead of
  // 32 is refused.
  const std::vector<ParseCase> cases = {
      {TAGTYPE_BOOL, "0", true, "false"},      {TAGTYPE_BOOL, "0yes", true, "false"},
      {TAGTYPE_BOOL, "false", true, "false"},  {TAGTYPE_BOOL, nullptr, true, "false"},
      {TAGTYPE_BOOL, "no", true, "true"},      {TAGTYPE_BOOL, "", true, "true"},
      {TAGTYPE_BOOL, "true", true, "true"},    {TAGTYPE_BOOL, "False", true, "true"},
      {TAGTYPE_BOOLARRAY, "1011", true, "1011"}, {TAGTYPE_BOOLARRAY, "1x1", true, "101"},
      {TAGTYPE_BOOLARRAY, "", false, nullptr}, {TAGTYPE_BOOLARRAY, nullptr, false, nullptr},
      {TAGTYPE_INT, "-12x", true, "-12"},      {TAGTYPE_INT, nullptr, false, nullptr},
      {TAGTYPE_FLOAT, "2.5", true, "2.500000"}, {TAGTYPE_64, "-2", true, "-2"},
      {TAGTYPE_64, "9000000000", true, "9000000000"},
      {TAGTYPE_128, "000102030405060708090A0B0C0D0E0F", true, "000102030405060708090a0b0c0d0e0f"},
      {TAGTYPE_128, "000102030405060708090a0b0c0d0e0", false, nullptr},
      {TAGTYPE_STRING, long300.c_str(), true, long300.c_str()}, {TAGTYPE_STRING, nullptr, false, nullptr},
      {TAGTYPE_BLOB, "1FA0", false, nullptr},
  };
  for (const auto& c : cases) {
    std::unique_ptr<MetaTag> t(MetaTag::makeTag(c.type, "t", nullptr));
    // The null check is needed because a null char pointer must not be appended to a std::string.
    std::string what = std::to_string(c.type) + " from " + (c.text ? c.text : "null");
    EXPECT_EQ(t->fromString(c.text), c.accepted) << what;
    if (!c.accepted) continue;
    // Large enough for the 300 characters and the closing zero, so that toString() itself cuts
    // nothing.
    char buffer[512];
    EXPECT_STREQ(t->toString(buffer, sizeof buffer), c.shown) << what;
  }
}

TEST_F(Tags, MakingByIdFollowsTheTable) {
  struct ById {
    int32_t id;
    uint8_t type;  // 0: no tag
    const char* reported;
  };
  // No tag comes about in two ways. Ids 0, 25 and 31 end in a request for type 0, which is
  // reported, while 33 and -1 are refused silently.
  const std::vector<ById> cases = {
      {0, 0, "ERROR: unknown type MetaTag::makeTag() 0\n"},
      {25, 0, "ERROR: unknown type MetaTag::makeTag() 0\n"},
      {31, 0, "ERROR: unknown type MetaTag::makeTag() 0\n"},
      {33, 0, ""},
      {-1, 0, ""},
      {TAG_NAME, TAGTYPE_STRING, ""},
      {TAG_PARTHASH, TAGTYPE_128, ""},
      {TAG_PRIORITY, TAGTYPE_INT, ""},
      {TAG_DLPRIORITY, TAGTYPE_INT, ""},
      {TAG_FLAGS, TAGTYPE_INT, ""},
  };
  for (const auto& c : cases) {
    std::unique_ptr<MetaTag> t(MetaTag::makeTagById(c.id, nullptr));
    EXPECT_EQ(reports_.take(), c.reported) << c.id;
    if (!c.type) {
      EXPECT_EQ(t, nullptr) << c.id;
      continue;
    }
    ASSERT_NE(t, nullptr) << c.id;
    EXPECT_EQ(t->type(), c.type) << c.id;
    EXPECT_EQ(t->id(), c.id);
    // The name of a well-known tag is its id as a single character, which is also how the id is
    // found again on reading.
    EXPECT_EQ(std::string(t->name()), std::string(1, static_cast<char>(c.id)));
  }
  std::unique_ptr<MetaTag> priority(MetaTag::makeTagById(TAG_PRIORITY, nullptr));
  std::unique_ptr<MetaTag> dlPriority(MetaTag::makeTagById(TAG_DLPRIORITY, nullptr));
  EXPECT_STREQ(priority->getName(), "Priority");
  EXPECT_STREQ(dlPriority->getName(), "Priority");
  // Code that tells these two tags apart must use the id or name(), as the display name is the
  // same for both.
  EXPECT_STRNE(priority->name(), dlPriority->name()) << "the same display name, different tags";
}

TEST_F(Tags, DisplayNamesCanBeReplacedAndRestored) {
  uint32_t v = 1;
  // Made before the renaming: getName() must look the name up when asked, not keep the one from
  // the tag's creation.
  std::unique_ptr<MetaTag> size(MetaTag::makeTagById(TAG_SIZE, &v));
  std::unique_ptr<MetaTag> other(MetaTag::makeTagById(TAG_DLPRIORITY, &v));
  WellKnownTagTable::setDisplayName(TAG_SIZE, "Groesse");
  // A second replacement follows at once, so replacing a name that was itself a replacement is
  // covered too. Id 40 below must be ignored without harm to other entries.
  WellKnownTagTable::setDisplayName(TAG_SIZE, "Taille");
  WellKnownTagTable::setDisplayName(40, "ignored");
  EXPECT_STREQ(size->getName(), "Taille");
  EXPECT_STREQ(other->getName(), "Priority");
  WellKnownTagTable::fill();
  EXPECT_STREQ(size->getName(), "Size");
}

TEST_F(Tags, SettingAValueCopiesIt) {
  uint8_t block[] = {1, 2, 3};
  BlobValue blob{3, block};
  std::unique_ptr<MetaTag> t(MetaTag::makeTag(TAGTYPE_BLOB, "x", &blob));
  // Changing the source afterwards must not show in the tag, which holds its own copy of the
  // block.
  block[0] = 9;
  EXPECT_EQ(static_cast<BlobValue*>(t->getValue())->data[0], 1);
  // The new value is the tag's own value here. A setter that released the old block before copying
  // would read freed memory.
  t->setValue(t->getValue());  // onto itself
  EXPECT_EQ(static_cast<BlobValue*>(t->getValue())->length, 3u);
  // Null means something different for each type: a blob becomes empty, a bit array keeps its
  // count of 10 but clears the bits, and an integer keeps its value of 7.
  t->setValue(nullptr);
  EXPECT_EQ(static_cast<BlobValue*>(t->getValue())->length, 0u);

  BoolArray ten(10);
  ten.fill(true);
  std::unique_ptr<MetaTag> b(MetaTag::makeTag(TAGTYPE_BOOLARRAY, "b", &ten));
  b->setValue(nullptr);
  char text[16];
  EXPECT_STREQ(b->toString(text, sizeof text), "0000000000") << "null clears the bits, keeps the count";

  uint32_t seven = 7;
  std::unique_ptr<MetaTag> i(MetaTag::makeTag(TAGTYPE_INT, "i", &seven));
  i->setValue(nullptr);
  EXPECT_EQ(*static_cast<uint32_t*>(i->getValue()), 7u);
}

}  // namespace
