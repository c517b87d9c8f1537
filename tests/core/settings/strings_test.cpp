// The message texts: the numbered and keyed table relabelled by a "ui.xml"
// description, the numbered table filled from a language file, the priority
// names and the display names of the well-known tags.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/meta/MetaTag.h"
#include "core/report/UIGateway.h"
#include "core/settings/XMLReader.h"
#include "core/settings/XMLStringTable.h"
#include "tests/support/test_support.h"

using namespace testsupport;

namespace {

// The path starts from the source directory macro, because the scratch directories used below hold
// only what a test writes there.
const std::string kFixture = std::string(TESSMAR_SOURCE_DIR) + "/tests/core/settings/fixtures/ui.xml";

// Keeps a missing message apart from an empty one, and a std::string must not be built from a null
// pointer.
std::string text(const char* s) { return s == nullptr ? "(null)" : s; }

TEST(XMLStringTable, BuiltInTextsWithoutDescription) {
  // No description is loaded, so get answers from the built-in texts. Numbers outside 1 to 89 give
  // null, while 89 is a real message whose text is empty.
  XMLStringTable table;
  struct Case {
    int n;
    const char* expected;  // null: no message
  };
  const std::vector<Case> cases = {
      {0, nullptr},       {-1, nullptr},        {90, nullptr},       {1, "Queued"},
      {3, "Downloading"}, {14, "Transferring."}, {52, "Name"},      {62, "Availability"},
      {78, "Unasked"},    {88, "Partner"},      {89, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(text(table.get(c.n)), text(c.expected));
  }
  // lookup changes its second argument only when the key is found, so the caller's text acts as
  // the default. lookupString has no such argument and answers an unknown key with an empty text.
  i4_str t("mine");
  table.lookup("gotResults", t);
  EXPECT_STREQ(t.c_str(), "mine");
  EXPECT_STREQ(table.lookupString("gotResults").c_str(), "");
}

// A description relabels by key, so two messages with one key always change together. That is
// wanted for 4 and 89 only; a new message needs a key of its own.
TEST(XMLStringTable, MessageKeysAreUniqueExceptThePausedSourceState) {
  EXPECT_EQ(messageKeys[0].key, nullptr);
  EXPECT_STREQ(messageKeys[89].key, "STRINGS_DL_STATUS_PAUSED");
  EXPECT_STREQ(messageKeys[89].key, messageKeys[4].key);
  // Entry 0 has a null key and is left out. Since b starts above a, each pair is met once, and the
  // exception needs only the order 4, 89.
  for (int a = 1; a < kMessageCount; ++a) {
    for (int b = a + 1; b < kMessageCount; ++b) {
      if (a == 4 && b == 89) continue;
      EXPECT_STRNE(messageKeys[a].key, messageKeys[b].key) << a << " " << b;
    }
  }
}

TEST(XMLStringTable, DescriptionRelabelsByKey) {
  int code = -1;
  // Checking the fixture first makes a slip in editing it fail here and not as a puzzling label
  // further down. The code starts at -1 so that it cannot pass for success unless the command sets
  // it.
  runCommand("xmllint --noout '" + kFixture + "'", &code);
  ASSERT_EQ(code, 0) << "the fixture is well-formed XML";

  XMLParser parser;
  XMLStringTable table;
  // The parser owns the tree that the table reads, so it is declared before the table and
  // destroyed after it.
  ASSERT_TRUE(table.loadFile(kFixture.c_str(), parser));
  ASSERT_NE(table.document(), nullptr);

  struct Case {
    int n;
    const char* expected;
    const char* why;
  };
  // A number is turned into its key, and the label found under that key replaces the built-in
  // text. Message 5 has no element and message 3 has one without a label, so both keep their
  // built-in text.
  const std::vector<Case> numbered = {
      {1, "Waiting in line", "key written in another letter case"},
      {2, "First looking", "the first of two elements wins"},
      {3, "Downloading", "text content without a label counts as missing"},
      {4, "On hold", "labelled key"},
      {89, "On hold", "the paused source state shares the key of message 4"},
      {85, "Gone & away !", "attribute name in capitals, entities decoded"},
      {26, "Nothing.", "other attributes ignored"},
      {7, "Done", "only the first STRINGS element is read"},
      {5, "Insufficient Disk Space.", "key not in the description"},
  };
  for (const Case& c : numbered) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(text(table.get(c.n)), c.expected);
  }

  struct Lookup {
    const char* key;
    const char* initial;
    const char* expected;
  };
  // Only a label that exists replaces the initial text. An empty label counts as existing, so
  // "Default" becomes "", whereas an element with text but no label leaves "Mine" alone.
  const std::vector<Lookup> keyed = {
      {"gotResults", "Got results.", "Results are in."},
      {"GOTRESULTS", "Got results.", "Results are in."},
      {"missing", "Default", "Default"},
      {"missing", "", ""},
      {"emptyLabel", "Default", ""},
      {"STRINGS_DL_STATUS_DOWNLOADING", "Mine", "Mine"},
  };
  for (const Lookup& c : keyed) {
    SCOPED_TRACE(c.key);
    i4_str t(c.initial);
    table.lookup(c.key, t);
    EXPECT_STREQ(t.c_str(), c.expected);
  }
  // Through lookupString a missing key and an empty label look the same; a caller that must tell
  // them apart needs lookup with a default.
  EXPECT_STREQ(table.lookupString("high").c_str(), "Urgent");
  EXPECT_STREQ(table.lookupString("missing").c_str(), "");
  EXPECT_STREQ(table.lookupString("STRINGS_DL_STATUS_DOWNLOADING").c_str(), "");
}

TEST(XMLStringTable, MissingDescriptionChangesNothing) {
  ScratchDir dir;
  XMLParser parser;
  XMLStringTable table;
  // A description that is not there is a normal case and stays silent, unlike a malformed one,
  // which prints a line.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(table.loadFile("ui.xml", parser));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(table.document(), nullptr);
  EXPECT_STREQ(table.get(1), "Queued");
}

TEST(XMLStringTable, MalformedDescriptionPrintsOneLineAndKeepsBuiltIns) {
  ScratchDir dir;
  // Single quotes are legal XML, but this reader takes only double ones. The line feeds of the
  // input appear as blanks in the printed excerpt, so the error stays on one line.
  writeFile("ui.xml", "<ui>\n<STRINGS>\n<STRINGS_DL_STATUS_QUEUED label='x'/>\n</STRINGS>\n</ui>\n");
  XMLParser parser;
  XMLStringTable table;
  testing::internal::CaptureStdout();
  // The result says that the file was found, not that it parsed. The null document below is the
  // sign of the failed parse.
  EXPECT_TRUE(table.loadFile("ui.xml", parser));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "XML Error Malformed XML Attribute - string literal expected, but no beginning "
            "quote (\") found. Was analysing: label='x'/> </STRINGS> </ui> \n");
  EXPECT_EQ(table.document(), nullptr);
  EXPECT_STREQ(table.get(1), "Queued");
  i4_str t("Default");
  table.lookup("STRINGS_DL_STATUS_QUEUED", t);
  EXPECT_STREQ(t.c_str(), "Default");
}

// The language file: line k replaces entry k of the numbered table.
TEST(StringTable, LanguageFileLinesReplaceEntries) {
  // One read takes at most 1023 bytes of a line, and the rest goes to the next entry. A line of
  // exactly 1023 bytes leaves its line feed behind, which is read as an empty piece, so "next"
  // lands in entry 2 and not in 1.
  const std::string piece(1023, 'p');
  struct Case {
    const char* what;
    std::string file;  // empty: no file at all
    uint32_t lines;    // pieces read
    std::vector<std::pair<uint32_t, std::string>> entries;
  };
  const std::vector<Case> cases = {
      {"no file", "", 0, {{0, ""}, {1, "Queued"}, {89, ""}}},
      {"two lines", "zero\none\n", 2, {{0, "zero"}, {1, "one"}, {2, "Looking..."}}},
      {"line ends CR LF", "a\r\nb\r\n", 2, {{0, "a"}, {1, "b"}}},
      {"a CR in the middle ends the text", "ab\rcd\nxy", 2, {{0, "ab"}, {1, "xy"}}},
      {"empty lines count", "\n\nx\n", 3, {{0, ""}, {1, ""}, {2, "x"}}},
      {"a long line gives several entries", piece + "tail\nnext\n", 3,
       {{0, piece}, {1, "tail"}, {2, "next"}}},
      {"a line of exactly 1023 bytes", piece + "\nnext\n", 3, {{0, piece}, {1, ""}, {2, "next"}}},
      {"lines past the last entry are ignored", std::string(95, '\n'), 95, {{89, ""}, {1, ""}}},
  };
  // This table has no description, so entries that the file does not reach show the built-in
  // texts.
  XMLStringTable keyed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    if (!c.file.empty()) writeFile("default.str", c.file);
    StringTable numbered;
    // A null pointer makes initStringTables allocate the names, and the test must free them in
    // every round.
    i4_str* names = nullptr;
    initStringTables("default.str", numbered, keyed, names);
    EXPECT_EQ(numbered.count(), 90u);
    for (const auto& [index, expected] : c.entries) EXPECT_EQ(text(numbered.at(index)), expected) << index;
    // Loading again gives the number of pieces read, which may exceed the 90 entries: 95 empty
    // lines count as 95, though the last five are dropped.
    EXPECT_EQ(numbered.loadFile("default.str"), c.lines);
    delete[] names;
  }
}

TEST(StringTable, SetAllocateAndPrint) {
  StringTable table;
  table.set(0, "ignored before allocation");
  EXPECT_EQ(table.count(), 0u);
  EXPECT_EQ(table.at(0), nullptr);
  table.allocate(3);
  table.set(1, "one %s %d");
  // Three entries have the indexes 0 to 2, so index 3 is the first one ignored.
  table.set(3, "past the end");
  EXPECT_EQ(text(table.at(3)), "(null)");

  FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  UIGateway capture(out);
  UIGateway* saved = mainUI;
  // print writes through the global mainUI. Until the old pointer is back, use EXPECT and not
  // ASSERT, as a fatal check would return and leave mainUI pointing at a dead local object.
  mainUI = &capture;
  EXPECT_EQ(table.print(), 3u);
  mainUI = saved;
  std::fflush(out);
  std::rewind(out);
  char buffer[128] = {};
  size_t n = std::fread(buffer, 1, sizeof buffer - 1, out);
  std::fclose(out);
  // Entries 0 and 2 were never set and print as empty lines, and the percent signs of entry 1 come
  // out as they are.
  EXPECT_EQ(std::string(buffer, n), "\none %s %d\n\n");
}

TEST(StringTable, PriorityNamesAreMadeOnceAndRenamedByTheDescription) {
  XMLParser parser;
  XMLStringTable first;
  ASSERT_TRUE(first.loadFile(kFixture.c_str(), parser));
  XMLParser otherParser;
  XMLStringTable second;
  // This description would rename Low to "Later", so the second call below would show if it made
  // the names again.
  second.load(otherParser.parse("<ui><STRINGS><low label=\"Later\"/></STRINGS></ui>"));

  ScratchDir dir;
  StringTable numbered;
  i4_str* names = nullptr;
  initStringTables("default.str", numbered, first, names);
  ASSERT_NE(names, nullptr);
  const std::vector<std::string> expected = {"Low", "Normal", "Urgent", "Highest"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(text(names[i].c_str()), expected[i]) << i;

  i4_str* kept = names;
  writeFile("default.str", "x\n");
  // The pointer is no longer null, so the names stay as the first description left them.
  initStringTables("default.str", numbered, second, names);
  EXPECT_EQ(names, kept);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(text(names[i].c_str()), expected[i]) << i;
  EXPECT_STREQ(numbered.at(0), "x");  // the numbered table is filled again all the same
  delete[] names;
}

TEST(StringTable, GlobalTablesAreFilledFromThePath) {
  ScratchDir dir;
  writeFile("default.str", "zero\n");
  // The form with only a path works on the globals, which outlive this test.
  initStringTables("default.str");
  EXPECT_STREQ(stringTable.at(0), "zero");
  EXPECT_STREQ(stringTable.at(1), "Queued");
  ASSERT_NE(priorityNames, nullptr);
  EXPECT_STREQ(priorityNames[3].c_str(), "Highest");
}

TEST(TagDisplayNames, ElevenTagsTakeTheirMessageTexts) {
  XMLParser parser;
  XMLStringTable table;
  std::string xml = "<ui><STRINGS>";
  // Each label carries its message number, 52 giving "L52", so a tag joined to the wrong message
  // shows which one it took.
  for (int n = 52; n <= 62; ++n) {
    xml += std::string("<") + messageKeys[n].key + " label=\"L" + std::to_string(n) + "\"/>";
  }
  xml += "</STRINGS></ui>";
  table.load(parser.parse(xml.c_str()));

  const std::vector<std::pair<int32_t, int>> relabelled = {
      {TAG_NAME, 52},        {TAG_SIZE, 53}, {TAG_TYPE, 54},    {TAG_FORMAT, 55},
      {TAG_COLLECTION, 56},  {TAG_DESCRIPTION, 57}, {TAG_PORT, 58}, {TAG_IP, 59},
      {TAG_VERSION, 60},     {TAG_PRIORITY, 61}, {TAG_AVAILABILITY, 62},
  };
  setTagDisplayNames(table);
  for (const auto& [id, n] : relabelled) {
    EXPECT_EQ(text(WellKnownTagTable::entry(id)->displayName), "L" + std::to_string(n)) << id;
  }
  // Tags outside the eleven keep their built-in names (24 shares "Priority" with 19).
  EXPECT_STREQ(WellKnownTagTable::entry(TAG_PARTPATH)->displayName, "Part path");
  EXPECT_STREQ(WellKnownTagTable::entry(TAG_DLPRIORITY)->displayName, "Priority");

  XMLStringTable builtIn;
  // A table without a description puts the built-in message texts back in place of the labels.
  setTagDisplayNames(builtIn);
  EXPECT_STREQ(WellKnownTagTable::entry(TAG_COLLECTION)->displayName, "Collection Type");
  // The tag table is shared by the whole process, so it is filled again before the local tables go
  // away.
  WellKnownTagTable::fill();
}

}  // namespace
