// Search expressions: matching records, printing, the wire form and its
// refusals, and taking the index keyword out of the tree.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/meta/Meta.h"
#include "core/meta/MetaTag.h"
#include "core/search/Search.h"
#include "tests/core/meta/meta_test_support.h"
#include "tests/support/test_support.h"

namespace {

using metatest::Input;
using metatest::ReportCapture;
using metatest::written;

// A record with a text tag per (name, text) and an integer tag per (name, value).
struct Record {
  // Both lists default to empty, so a record can leave either out: {} has no tags at all, and {{},
  // {{"len", 5}}} has one integer tag and no text.
  std::vector<std::pair<std::string, std::string>> texts = {};
  std::vector<std::pair<std::string, uint32_t>> ints = {};

  // The type passed to set() says how the untyped pointer is read: as characters for a text tag,
  // as the address of a uint32_t for an integer tag. Text tags go in before integer tags.
  std::unique_ptr<Meta> make() const {
    auto meta = std::make_unique<Meta>();
    for (const auto& [name, text] : texts) meta->set(name.c_str(), text.c_str(), TAGTYPE_STRING);
    for (const auto& [name, value] : ints) meta->set(name.c_str(), &value, TAGTYPE_INT);
    return meta;
  }
};

// These names are one-byte strings holding the tag's id, so predefined tags can go through the
// same by-name calls as free names such as "len".
const std::string NAME(1, char(TAG_NAME));
const std::string TYPE(1, char(TAG_TYPE));
const std::string FORMAT(1, char(TAG_FORMAT));
const std::string SIZE(1, char(TAG_SIZE));

// Returns a std::string so that the text outlives the local i4_str that print() fills.
std::string printed(const SearchNode& node) {
  i4_str out("");
  node.print(out);
  return out.c_str();
}

std::string printed(const Search& search) {
  i4_str out("");
  search.print(out);
  return out.c_str();
}

// The bytes a node writes of itself. The lambda passes on write()'s result, which the caller of
// wire() doesn't see; a test that needs it calls written() directly.
std::vector<uint8_t> wire(const SearchNode& node) {
  return written([&](i4_file* f) { return node.write(f); });
}

// A search that deletes itself through its reference count.
struct SearchRef {
  // Takes one reference on construction and gives it back on destruction. A copy would not add a
  // reference of its own, so use it only as a local variable.
  Search* search = new Search();
  SearchRef() { search->addRef(); }
  ~SearchRef() { search->release(); }
  Search* operator->() { return search; }
};

TEST(SearchMatch, LeafConditions) {
  struct Case {
    const char* what;
    // A factory rather than a node: the vector is filled from an initializer list, which copies
    // its elements, and a unique_ptr could not be copied. Each call gives a new node that the
    // caller must delete.
    std::function<SearchNode*()> node;
    Record record;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"word in a longer name, other case", [] { return new SN_FindStr("BeAtLeS"); },
       {{{NAME, "The BEATLES - Help"}}}, true},
      {"word only in another text tag", [] { return new SN_FindStr("mp3"); },
       {{{NAME, "song"}, {FORMAT, "MP3"}}}, true},
      {"word only in an integer tag", [] { return new SN_FindStr("12"); },
       {{{NAME, "song"}}, {{SIZE, 12}}}, false},
      {"bytes above 0x7F are not folded", [] { return new SN_FindStr("\xC3\x84"); },
       {{{NAME, "\xC3\xA4"}}}, false},
      {"empty word, non-empty text", [] { return new SN_FindStr(""); }, {{{NAME, "x"}}}, true},
      {"no tags", [] { return new SN_FindStr("a"); }, {}, false},
      {"tag compare is containment, any case", [] { return new SN_StrTagCompare(TYPE.c_str(), "au"); },
       {{{TYPE, "xAUDIOx"}}}, true},
      {"tag compare names are exact", [] { return new SN_StrTagCompare("type", "au"); },
       {{{"Type", "audio"}}}, false},
      {"tag compare ignores other tags", [] { return new SN_StrTagCompare(TYPE.c_str(), "au"); },
       {{{NAME, "audio"}, {TYPE, "video"}}}, false},
      {"tag compare skips integer tags of the name", [] { return new SN_StrTagCompare("n1", "1"); },
       {{}, {{"n1", 1}}}, false},
      {"match all", [] { return new SN_MatchAll(); }, {}, true},
  };
  for (const Case& c : cases) {
    std::unique_ptr<SearchNode> node(c.node());
    // The temporary record lives until the end of the full statement, long enough for match() to
    // use the raw pointer.
    EXPECT_EQ(node->match(c.record.make().get()), c.expected) << c.what;
  }
}

TEST(SearchMatch, IntegerComparesAreSigned) {
  struct Case {
    uint32_t op;
    uint32_t tagValue;
    bool expected;
  };
  // Each case reads as "tag value, operator, 100", with the tag on the left. 0xFFFFFFFF counts as
  // -1, so it is less than 100; an unsigned compare would reverse both of those verdicts.
  const std::vector<Case> cases = {
      {SN_EQUAL, 100, true},          {SN_EQUAL, 101, false},
      {SN_GREATER, 101, true},        {SN_GREATER, 100, false},
      {SN_GREATER, 0xFFFFFFFF, false},  // -1
      {SN_LESS, 0xFFFFFFFF, true},    {SN_LESS, 100, false},
      {SN_GREATER_EQUAL, 100, true},  {SN_GREATER_EQUAL, 99, false},
      {SN_LESS_EQUAL, 100, true},     {SN_LESS_EQUAL, 101, false},
      {SN_NOT_EQUAL, 7, true},        {SN_NOT_EQUAL, 100, false},
  };
  for (const Case& c : cases) {
    SN_IntTagCompare node(SIZE.c_str(), 100, c.op);
    Record record{{{NAME, "x"}}, {{SIZE, c.tagValue}}};
    EXPECT_EQ(node.match(record.make().get()), c.expected)
        << "op " << c.op << " tag " << c.tagValue;
  }
  // Only integer tags of exactly that name count; any one of them may match.
  SN_IntTagCompare node("len", 5, SN_GREATER);
  // Both values are 9 and would pass "greater than 5", but one tag is text and the other's name
  // differs in case, so neither is considered.
  EXPECT_FALSE(node.match(Record{{{"len", "9"}}, {{"Len", 9}}}.make().get()));
  Meta two;
  uint32_t small = 1, large = 9;
  // addTag() puts two tags of the same name in one record. The failing value 1 goes in first, so
  // the match has to go on to 9 instead of stopping at the first "len".
  two.addTag(MetaTag::makeTag(TAGTYPE_INT, "len", &small));
  two.addTag(MetaTag::makeTag(TAGTYPE_INT, "len", &large));
  EXPECT_TRUE(node.match(&two));
}

TEST(SearchMatch, UnknownOperatorsReportAndNeverMatch) {
  ReportCapture capture;
  auto record = Record{{}, {{"len", 5}}}.make();
  // 6 is the first value past the known compare operators, as 5 is for compounds below.
  SN_IntTagCompare bad("len", 5, 6);
  EXPECT_FALSE(bad.match(record.get()));
  // take() also empties the capture, so the next check sees only the message of the next match.
  EXPECT_EQ(capture.take(), "Unknown Operation in SN_IntTagCompare\n");
  // Both sides match everything, so the false verdict can only come from the operator.
  SN_Compound compound(5, new SN_MatchAll(), new SN_MatchAll());
  EXPECT_FALSE(compound.match(record.get()));
  EXPECT_EQ(capture.take(), "Unknown Operation in Search\n");
}

TEST(SearchMatch, CompoundOperators) {
  // Records holding a, b, both or neither; expected verdict per operator.
  const std::vector<Record> records = {
      {{{NAME, "neither"}}}, {{{NAME, "has a"}}}, {{{NAME, "has b"}}}, {{{NAME, "has a and b"}}}};
  struct Case {
    uint32_t op;
    // AND-NOT wants the left word without the right one, so only "has a" passes; NOT-AND is its
    // mirror, so only "has b" passes.
    std::vector<bool> expected;  // per record above
  };
  const std::vector<Case> cases = {
      {SN_AND, {false, false, false, true}},     {SN_OR, {false, true, true, true}},
      {SN_ANDNOT, {false, true, false, false}},  {SN_XOR, {false, true, true, false}},
      {SN_NOTAND, {false, false, true, false}},
  };
  for (const Case& c : cases) {
    // The leading blank matters: a plain "a" would also be found in the "has" of "has b", and that
    // record would no longer stand for b alone.
    SN_Compound node(c.op, new SN_FindStr(" a"), new SN_FindStr(" b"));
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(node.match(records[i].make().get()), c.expected[i]) << "op " << c.op << " record " << i;
    }
  }
}

// The right side is evaluated only when the left does not decide alone; an
// integer compare with an unknown operator shows each evaluation.
TEST(SearchMatch, RightSideOnlyWhenNeeded) {
  const std::vector<std::pair<uint32_t, bool>> cases = {
      // operator, left side true?  -> right evaluated?
      {SN_AND, false}, {SN_AND, true}, {SN_OR, false},    {SN_OR, true},    {SN_ANDNOT, false},
      {SN_ANDNOT, true}, {SN_XOR, false}, {SN_XOR, true}, {SN_NOTAND, false}, {SN_NOTAND, true},
  };
  auto record = Record{{}, {{"len", 1}}}.make();
  for (auto [op, leftTrue] : cases) {
    // A new capture for each case, created before the match, keeps one case's report from counting
    // for the next.
    ReportCapture capture;
    // The record has no text tag, so the word "zz" can't match and serves as the false left side.
    SearchNode* left = leftTrue ? static_cast<SearchNode*>(new SN_MatchAll()) : new SN_FindStr("zz");
    // Operator 9 is unknown, so evaluating the right side leaves a report; an empty capture means
    // it was skipped.
    SN_Compound node(op, left, new SN_IntTagCompare("len", 1, 9));
    node.match(record.get());
    bool evaluated = !capture.take().empty();
    // XOR needs both sides every time. AND and AND-NOT are already false when the left is false,
    // so they need the right only after a true left. OR is already true, and NOT-AND already
    // false, when the left is true, so they need it only after a false left.
    bool needed = op == SN_XOR || (op == SN_AND || op == SN_ANDNOT ? leftTrue : !leftTrue);
    EXPECT_EQ(evaluated, needed) << "op " << op << " left " << leftTrue;
  }
}

TEST(SearchMatch, SearchWithoutTreeMatchesEverything) {
  SearchRef search;
  EXPECT_TRUE(search->matches(Record{}.make().get()));
  // With a tree in place the same empty record is refused, since it has no text that could hold
  // "x".
  search->addNode(new SN_FindStr("x"), SN_AND);
  EXPECT_FALSE(search->matches(Record{}.make().get()));
}

TEST(SearchPrint, TextForms) {
  struct Case {
    std::function<SearchNode*()> node;
    std::string expected;
  };
  // Words and compare texts print in lower case, and integers print signed, so uint32_t(-5) gives
  // "-5". An unknown compare operator prints as "ER". NOT-AND has no sign of its own, which leaves
  // two blanks between its sides.
  const std::vector<Case> cases = {
      {[] { return new SN_FindStr("Word"); }, "word"},
      {[] { return new SN_MatchAll(); }, "*"},
      {[] { return new SN_StrTagCompare("kind", "Audio"); }, "kind=audio"},
      {[] { return new SN_IntTagCompare("len", uint32_t(-5), SN_GREATER_EQUAL); }, "len>=-5"},
      {[] { return new SN_IntTagCompare("len", 5, 9); }, "lenER5"},
      {[] { return new SN_Compound(SN_OR, new SN_FindStr("a"), new SN_FindStr("b")); },
       " ( a | b ) "},
      {[] {
         // A compound prints a blank before and after its brackets, so a nested one shows doubled
         // blanks. The expected strings depend on them exactly.
         return new SN_Compound(SN_ANDNOT, new SN_Compound(SN_XOR, new SN_FindStr("a"), new SN_MatchAll()),
                                new SN_FindStr("c"));
       },
       " (  ( a x * )  ! c ) "},
      {[] { return new SN_Compound(SN_NOTAND, new SN_FindStr("a"), new SN_FindStr("b")); },
       " ( a  b ) "},
  };
  for (const Case& c : cases) {
    std::unique_ptr<SearchNode> node(c.node());
    EXPECT_EQ(printed(*node), c.expected);
  }
  SearchRef search;
  EXPECT_EQ(printed(*search.search), "search(  )");
  // The first node becomes the root whatever operator comes with it. Each later one makes a new
  // root with the old tree on the left and the new node on the right, so a, b, c give ((a & b) |
  // c) with no precedence between operators.
  search->addNode(new SN_FindStr("a"), SN_AND);
  search->addNode(new SN_FindStr("b"), SN_AND);
  search->addNode(new SN_FindStr("c"), SN_OR);
  EXPECT_EQ(printed(*search.search), "search(  (  ( a & b )  | c )  )");
}

TEST(SearchWire, RoundTripAndSizes) {
  std::unique_ptr<SearchNode> tree(new SN_Compound(
      SN_ANDNOT,
      new SN_Compound(SN_OR, new SN_FindStr("abcdef"), new SN_StrTagCompare(TYPE.c_str(), "Pro")),
      new SN_Compound(SN_AND, new SN_IntTagCompare("len", 0xFFFFFFF0, SN_LESS), new SN_MatchAll())));
  std::vector<uint8_t> bytes = wire(*tree);
  EXPECT_EQ(bytes.size(), tree->byteSize());
  Input in(bytes);
  std::unique_ptr<SearchNode> back(Search::readNode(in.file()));
  ASSERT_NE(back, nullptr);
  // The reader must stop exactly at the end of the node, since other data may follow it in the
  // same file.
  EXPECT_EQ(in.position(), bytes.size());
  EXPECT_EQ(printed(*back), printed(*tree));
  EXPECT_EQ(wire(*back), bytes);
  std::unique_ptr<SearchNode> copy(tree->clone());
  EXPECT_EQ(wire(*copy), bytes);
  // The weights of the leaves add up: 10 for the word, 3 for the text compare, 1 for the integer
  // compare and 0 for match-all, 14 in all. The compounds add nothing.
  EXPECT_EQ(tree->weight(), 10u + 3 + 1 + 0);

  // A six-letter word: type 1, length 6, the letters.
  EXPECT_EQ(testsupport::hex(wire(SN_FindStr("abcdef"))), "01 06 00 61 62 63 64 65 66");
  // Type 3, then the value in four bytes with the low byte first (258 is 0x0102, so 02 01 00 00),
  // the operator 02, the name's two-byte length and the name.
  EXPECT_EQ(testsupport::hex(wire(SN_IntTagCompare("n", 258, SN_LESS))),
            "03 02 01 00 00 02 01 00 6E");
  // The text comes before the tag name, each after a two-byte length, and is written in lower
  // case: "X" becomes 78.
  EXPECT_EQ(testsupport::hex(wire(SN_StrTagCompare("t", "X"))), "02 01 00 78 01 00 74");

  SearchRef search;
  EXPECT_EQ(search->byteSize(), 0u);
  // A search without a tree has no wire form: its size is 0 and write() reports failure.
  EXPECT_FALSE(search->write(metatest::Input({}).file()));
  SN_Compound missing(SN_AND, new SN_FindStr("a"), nullptr);
  bool ok = true;
  // written() returns only the bytes, so ok carries the result of write() out of the lambda.
  EXPECT_TRUE(written([&](i4_file* f) { return ok = missing.write(f); }).empty());
  EXPECT_FALSE(ok);
}

TEST(SearchWire, LongTextsKeepTheirFirst200Bytes) {
  for (uint8_t type : {SN_TYPE_FINDSTR, SN_TYPE_STRTAGCOMPARE}) {
    // The length is stored low byte first: 2C 01 is 0x012C, or 300.
    std::string text = std::string(1, char(type)) + "\x2C\x01" + std::string(300, 'Q');  // length 300
    // The explicit count of 3 is needed because the literal holds a zero byte, which would
    // otherwise end it after the first character.
    if (type == SN_TYPE_STRTAGCOMPARE) text += std::string("\x01\x00t", 3);
    text += "\xEE";  // what follows the node
    std::vector<uint8_t> bytes(text.begin(), text.end());
    Input in(bytes);
    std::unique_ptr<SearchNode> node(Search::readNode(in.file()));
    ASSERT_NE(node, nullptr);
    std::string expected(200, 'q');
    EXPECT_EQ(printed(*node), type == SN_TYPE_FINDSTR ? expected : "t=" + expected);
    // Reading 0xEE here proves that the 100 bytes past the cut were consumed too. Stopping after
    // 200 would leave the reader on a "Q" and misread whatever follows.
    EXPECT_EQ(in.file()->read_8(), 0xEE);
  }
}

TEST(SearchWire, UnknownOperatorsAreKeptAndTheirNodesNeverMatch) {
  // Records hold the word "a" in their name, or "len" = 5, or neither.
  struct Case {
    const char* what;
    std::string hex;  // a tree read from the wire
    std::string printed;
    bool matchesA;    // the record named "a b"
    bool matchesLen;  // the record with len = 5
    std::string reported;  // for the record with len = 5
  };
  const std::string badCompare = "03 05 00 00 00 06 03 00 6C 65 6E";  // len ER 5
  // A compound (type 0) with operator 5 and two match-all nodes (type 4) as its sides.
  const std::string badCompound = "00 05 04 04";
  const std::string wordA = "01 01 00 61";
  const std::vector<Case> cases = {
      {"integer compare operator above 5", badCompare, "lenER5", false, false,
       "Unknown Operation in SN_IntTagCompare\n"},
      {"compound operator above 4", badCompound, " ( * ? * ) ", false, false, "Unknown Operation in Search\n"},
      {"a or bad compare", "00 01 " + wordA + " " + badCompare, " ( a | lenER5 ) ", true, false,
       "Unknown Operation in SN_IntTagCompare\n"},
      {"a or bad compound", "00 01 " + wordA + " " + badCompound, " ( a |  ( * ? * )  ) ", true, false,
       "Unknown Operation in Search\n"},
      {"bad compound and-not a", "00 02 " + badCompound + " " + wordA, " (  ( * ? * )  ! a ) ", false, false,
       "Unknown Operation in Search\n"},
  };
  auto named = Record{{{NAME, "a b"}}}.make();
  auto withLen = Record{{{NAME, "x"}}, {{"len", 5}}}.make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = testsupport::unhex(c.hex);
    Input in(bytes);
    std::unique_ptr<SearchNode> node(Search::readNode(in.file()));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(printed(*node), c.printed);
    // The unknown operator is kept as a number and not replaced on reading, so the bytes come out
    // unchanged.
    EXPECT_EQ(wire(*node), bytes) << "written back as read";
    ReportCapture capture;
    EXPECT_EQ(node->match(named.get()), c.matchesA);
    // Discards whatever the first match reported, so that the check below sees only the report for
    // the "len" record.
    capture.take();
    EXPECT_EQ(node->match(withLen.get()), c.matchesLen);
    EXPECT_EQ(capture.take(), c.reported);
  }
}

TEST(SearchWire, MalformedInputIsRefused) {
  struct Case {
    const char* what;
    std::string hex;
  };
  // Each input breaks off or goes wrong at another point: "00 00 04" is an AND with just its left
  // side, "01 FF FF" promises 65535 letters and has none, and "02 00 00 09 00 61" has an empty
  // text, then a name of 9 bytes with only one present.
  const std::vector<Case> cases = {
      {"type above 4", "05"},
      {"compound without right side", "00 00 04"},
      {"stored length 0xFFFF", "01 FF FF"},
      {"tag name length past the end", "02 00 00 09 00 61"},
      {"empty input", ""},
  };
  for (const Case& c : cases) {
    Input in(testsupport::unhex(c.hex));
    EXPECT_EQ(Search::readNode(in.file()), nullptr) << c.what;
  }
  // Every truncation of a valid tree is refused.
  std::unique_ptr<SearchNode> tree(new SN_Compound(
      SN_OR, new SN_StrTagCompare("tag", "text"),
      new SN_Compound(SN_XOR, new SN_IntTagCompare("len", 3, SN_EQUAL), new SN_FindStr("w"))));
  std::vector<uint8_t> bytes = wire(*tree);
  // Stops one short of the full size, because the complete tree is valid. The cuts fall inside
  // lengths, texts and nested nodes alike.
  for (size_t n = 0; n < bytes.size(); ++n) {
    Input in(std::vector<uint8_t>(bytes.begin(), bytes.begin() + n));
    EXPECT_EQ(Search::readNode(in.file()), nullptr) << "cut at " << n;
  }
  SearchRef search;
  search->addNode(new SN_MatchAll(), SN_AND);
  Input bad(testsupport::unhex("05"));
  EXPECT_FALSE(search->read(bad.file()));
  // A failed read also drops the tree the search had before. Callers must check the result, since
  // a search without a tree matches every record.
  EXPECT_EQ(search->getRoot(), nullptr);
}

// Depth: nodes on the longest path from the root.
std::vector<uint8_t> chainOfDepth(uint32_t depth) {
  std::vector<uint8_t> bytes;
  // Each step writes a compound and its left side; the next step, or the final match-all, becomes
  // its right side. Depth 1 is a lone 04, and depth 3 is 00 01 04 00 01 04 04.
  for (uint32_t i = 1; i < depth; ++i) bytes.insert(bytes.end(), {SN_TYPE_COMPOUND, SN_OR, SN_TYPE_MATCHALL});
  bytes.push_back(SN_TYPE_MATCHALL);  // the deepest right side
  return bytes;
}

TEST(SearchWire, NestingDeeperThanTheLimitIsRefused) {
  // Tests both sides of the limit, and a depth far beyond it that must be refused without
  // exhausting the call stack.
  for (uint32_t depth : {1u, SEARCH_MAX_DEPTH, SEARCH_MAX_DEPTH + 1, 100000u}) {
    std::vector<uint8_t> bytes = chainOfDepth(depth);
    Input in(bytes);
    std::unique_ptr<SearchNode> node(Search::readNode(in.file()));
    EXPECT_EQ(node != nullptr, depth <= SEARCH_MAX_DEPTH) << depth;
  }
  // The limit holds per read, not for the thread's lifetime.
  Input again(chainOfDepth(SEARCH_MAX_DEPTH));
  // This read follows refused ones, so a depth count left standing after a failure would make it
  // fail.
  EXPECT_NE(std::unique_ptr<SearchNode>(Search::readNode(again.file())), nullptr);
}

TEST(SearchPrepare, KeywordFromTheLeadingAndChain) {
  struct Case {
    const char* what;
    std::function<SearchNode*()> root;  // null: no tree
    const char* text;                   // the search's text before
    std::string keyword;
    std::string tree;
  };
  // The first word found becomes the keyword and leaves the tree; the remaining words of the same
  // node are joined by AND. A tree with nothing left becomes match-all, never null. A text that is
  // already set is returned as it is, and the tree stays whole.
  const std::vector<Case> cases = {
      {"no tree", nullptr, "", "", "*"},
      {"one word", [] { return new SN_FindStr("Single"); }, "", "single", "*"},
      {"two words", [] { return new SN_FindStr("hello world"); }, "", "hello", "world"},
      {"three words, extra blanks", [] { return new SN_FindStr("  a  b c  "); }, "", "a",
       " ( b & c ) "},
      {"blanks only", [] { return new SN_FindStr("   "); }, "", "", "*"},
      {"text already set", [] { return new SN_FindStr("a b"); }, "kw", "kw", "a b"},
      {"left word of an and", [] {
         // Only "a" is taken from the left side, so "b" stays in its place and the AND remains.
         return new SN_Compound(SN_AND, new SN_FindStr("a b"), new SN_StrTagCompare("t", "x"));
       }, "", "a", " ( b & t=x ) "},
      {"left gives up its only word", [] {
         // The left side is used up, so the AND gives way to its right side, whose words stay
         // together as "c d".
         return new SN_Compound(SN_AND, new SN_FindStr("a"), new SN_FindStr("c d"));
       }, "", "a", "c d"},
      {"keyword from the right side", [] {
         // A tag compare yields no keyword, so the right side is asked next.
         return new SN_Compound(SN_AND, new SN_StrTagCompare("t", "x"), new SN_FindStr("w"));
       }, "", "w", "t=x"},
      {"nested and-chain", [] {
         return new SN_Compound(SN_AND, new SN_Compound(SN_AND, new SN_FindStr("k"), new SN_FindStr("l")),
                                new SN_FindStr("m"));
       }, "", "k", " ( l & m ) "},
      {"or is left alone", [] {
         // Neither word has to be present in a match: with "a" as keyword, records holding only
         // "b" would be lost.
         return new SN_Compound(SN_OR, new SN_FindStr("a"), new SN_FindStr("b"));
       }, "", "", " ( a | b ) "},
  };
  for (const Case& c : cases) {
    SearchRef search;
    search->setText(c.text);
    // The search takes over the node, so the test doesn't delete it.
    if (c.root) search->setRoot(c.root());
    // prepare() changes the tree, so the checks on the root must come after it.
    EXPECT_EQ(std::string(search->prepare().c_str()), c.keyword) << c.what;
    ASSERT_NE(search->getRoot(), nullptr) << c.what;
    EXPECT_EQ(printed(*search->getRoot()), c.tree) << c.what;
  }
}

TEST(SearchPrepare, LongRunsAreCutInto255ByteTokens) {
  SearchRef search;
  search->setRoot(new SN_FindStr(std::string(300, 'x').c_str()));
  EXPECT_EQ(std::string(search->prepare().c_str()), std::string(255, 'x'));
  // The rest of the run stays in the tree as a word of its own: 300 - 255 = 45 letters.
  EXPECT_EQ(printed(*search->getRoot()), std::string(45, 'x'));
}

// Trees of any depth, in either direction, are matched, printed, copied,
// sized and deleted without call-stack depth proportional to the tree.
TEST(SearchDepth, DeepTreesInBothDirections) {
  const uint32_t depth = 200000;
  auto record = Record{{{NAME, "needle"}}}.make();
  for (bool leftDeep : {true, false}) {
    SearchNode* tree = new SN_FindStr("w0");
    for (uint32_t i = 1; i < depth; ++i) {
      SearchNode* leaf = new SN_FindStr(("w" + std::to_string(i)).c_str());
      // With three words, left-deep gives ((w0 | w1) | w2) and right-deep gives (w2 | (w1 | w0)).
      // A walk that recurses on one side only would pass one form and overflow the stack on the
      // other.
      tree = leftDeep ? new SN_Compound(SN_OR, tree, leaf) : new SN_Compound(SN_OR, leaf, tree);
    }
    // The only matching word is the right side of the root, so all 200000 others are tried before
    // it.
    tree = new SN_Compound(SN_OR, tree, new SN_FindStr("needle"));
    EXPECT_TRUE(tree->match(record.get()));
    EXPECT_FALSE(tree->match(Record{{{NAME, "hay"}}}.make().get()));
    // A loose lower bound: each compound adds 9 characters of brackets, blanks and sign, besides
    // the words.
    EXPECT_GT(printed(*tree).size(), size_t(depth) * 8);
    std::unique_ptr<SearchNode> copy(tree->clone());
    EXPECT_EQ(copy->byteSize(), tree->byteSize());
    // There are depth words plus "needle", each weighing 10, so 2000010 in all, which fits in 32
    // bits.
    EXPECT_EQ(copy->weight(), 10u * (depth + 1));
    // Deletes the whole deep tree, which must not recurse per level either; the clone goes the
    // same way at the end of the loop body.
    delete tree;
  }
}

}  // namespace
