// The XML reader on texts held in memory: the tree it builds, the entities it
// decodes, its error messages, and the places where it knowingly departs from
// XML. Every fixture is also shown to xmllint, so the table records which
// fixtures are well-formed XML and which are not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings/XMLReader.h"
#include "i4min/error/error.h"
#include "tests/support/test_support.h"

using namespace testsupport;

namespace {

// One-line picture of a subtree: name[attr=value]...{text}(child,child).
std::string dump(const XMLNode* n) {
  // Gives "no document" a printable form, so that it can stand in the same column as the trees.
  if (n == nullptr) return "null";
  std::string s = n->name();
  for (uint32_t i = 0; i < n->attributeCount(); ++i) {
    const XMLAttr* a = n->attributeAt(i);
    s += std::string("[") + a->name() + "=" + a->value() + "]";
  }
  // Null text and empty text give the same picture, so a test that must tell them apart has to ask
  // the node itself.
  if (n->text() != nullptr && *n->text() != '\0') s += std::string("{") + n->text() + "}";
  if (n->childCount() > 0) {
    s += "(";
    for (uint32_t i = 0; i < n->childCount(); ++i) {
      if (i > 0) s += ",";
      // Uses one call per level, which suits the shallow fixtures here but not a document with
      // thousands of levels.
      s += dump(n->childAt(i));
    }
    s += ")";
  }
  return s;
}

// xmllint's verdict on a text: true when it is well-formed XML.
bool xmllintAccepts(const std::string& text) {
  ScratchDir dir;
  writeFile("fixture.xml", text);
  int code = -1;
  // The error output is thrown away because many fixtures are rejected on purpose; only the exit
  // code counts.
  runCommand("xmllint --noout fixture.xml 2>/dev/null", &code);
  return code == 0;
}

// The two results are independent: the reader builds trees from texts that are not XML, and gives
// up on some that are.
struct TreeCase {
  const char* what;
  std::string xml;
  std::string tree;  // dump of the document
  bool wellFormed;   // xmllint's verdict
};

// A decimal reference keeps its low byte, so 321 - 256 = 65 gives "A". In the hexadecimal row the
// byte 0 ends the value after "x", and the "y" behind it is not seen. Only a blank separates
// attributes, so a tab or line feed becomes part of the next name.
const std::vector<TreeCase> kTreeCases = {
    {"empty text", "", "null", false},
    {"white space only", " \r\n\t ", "null", false},
    {"child, attribute and text", "<a><b x=\"1\"/>t</a>", "a{t}(b[x=1])", true},
    {"last text run wins, also after a child", "<a>first<b/>second</a>", "a{second}(b)", true},
    {"leading white space dropped, trailing kept", "<a>  t u  </a>", "a{t u  }", true},
    {"comment directly before the root", "<!-- note --><a/>", "a", true},
    {"comment with markup inside", "<a><!-- <b x='1'/> > --><c/></a>", "a(c)", true},
    {"blanks around the equals sign", "<a x =\"1\" y= \"2\"  z = \"3\"/>", "a[x=1][y=2][z=3]", true},
    {"deep nesting and siblings", "<r><s><k1 label=\"A\"/><k2 label=\"B\"></k2></s><t>x</t></r>",
     "r(s(k1[label=A],k2[label=B]),t{x})", true},
    {"named entities in a value", "<a v=\"&lt;&gt;&amp;&apos;&quot;\"/>", "a[v=<>&'\"]", true},
    {"entities decoded once", "<a v=\"&amp;lt;\"/>", "a[v=&lt;]", true},
    {"decimal references", "<a v=\"&#65;&#66;\"/>", "a[v=AB]", true},
    {"a reference taken modulo 256", "<a v=\"x&#321;y\"/>", "a[v=xAy]", true},
    {"a reference without room for digits stays", "<a v=\"&#;\"/>", "a[v=&#;]", false},
    {"entities in text stay undecoded", "<a>&lt;b&gt;</a>", "a{&lt;b&gt;}", true},
    {"a stray ampersand in a value stays", "<a v=\"x & y\"/>", "a[v=x & y]", false},
    {"end tag name not compared", "<a><b>t</c>u</a>", "a{u}(b{t})", false},
    {"stray end tag before the root", "</x><a/>", "a", false},
    {"a blank instead of the equals sign", "<a x \"1\"/>", "a[x=1]", false},
    {"two attributes of one name", "<a x=\"1\" x=\"2\"/>", "a[x=1][x=2]", false},
    {"a tab is part of the next name", "<a x=\"1\"\ty=\"2\"/>", "a[x=1][\ty=2]", true},
    {"so is a line feed", "<a x=\"1\"\ny=\"2\"/>", "a[x=1][\ny=2]", true},
    {"a second top-level element", "<a/><b/>", "a", false},
    {"a DOCTYPE gives no document", "<!DOCTYPE a><a/>", "null", true},
    {"other markup declarations end the parse", "<a><b/><![CDATA[x]]><c/></a>", "a(b)", true},
    {"a hexadecimal reference gives byte 0", "<a v=\"x&#x41;y\"/>", "a[v=x]", true},
    {"a declaration without attributes opens an element", "<?xml?><a/>", "?xml?(a)", false},
};

TEST(XMLParser, BuildsTheTreeOfEachFixture) {
  // One parser serves all rows, so anything left over from an earlier document would show in a
  // later tree.
  XMLParser parser;
  for (const TreeCase& c : kTreeCases) {
    SCOPED_TRACE(c.what);
    // The tree is turned into a string at once, because the next parse discards its nodes.
    EXPECT_EQ(dump(parser.parse(c.xml.c_str())), c.tree);
    EXPECT_EQ(xmllintAccepts(c.xml), c.wellFormed);
  }
}

struct ErrorCase {
  const char* what;
  std::string xml;
  std::string message;  // the whole text of the error: message and excerpt
  bool wellFormed;
};

// The excerpt starts at the first attribute of the tag, even when a later one is broken: for the
// second attribute "y" it still begins with x="1".
const std::string kMalformed = "Malformed XML Attribute. Was analysing: ";
const std::string kNoQuote =
    "Malformed XML Attribute - string literal expected, but no beginning quote (\") found. "
    "Was analysing: ";

// In the last row the excerpt is v=" with 3 bytes and then 197 times "y", which makes 200. A ">"
// inside quotes ends the tag early, so the closing quote is never found.
const std::vector<ErrorCase> kErrorCases = {
    {"declaration with attributes", "<?xml version=\"1.0\"?><a/>",
     kMalformed + "version=\"1.0\"?><a/>", true},
    {"name without value at the end of the tag", "<a x/>", kMalformed + "x/>", false},
    {"single quotes", "<a v='1'/>", kNoQuote + "v='1'/>", true},
    {"no opening quote", "<a v=1/>", kNoQuote + "v=1/>", false},
    {"no closing quote", "<a v=\"1/><b/>", kNoQuote + "v=\"1/><b/>", false},
    {"a greater-than sign inside quotes ends the tag", "<a v=\"1>2\"/>", kNoQuote + "v=\"1>2\"/>",
     true},
    {"second attribute broken", "<r><a x=\"1\" y/></r>", kMalformed + "x=\"1\" y/></r>", false},
    {"excerpt cut at 200 bytes", "<a v=\"" + std::string(300, 'y'),
     kNoQuote + "v=\"" + std::string(197, 'y'), false},
};

TEST(XMLParser, MalformedAttributesRaiseTheMessageWithAnExcerpt) {
  XMLParser parser;
  for (const ErrorCase& c : kErrorCases) {
    SCOPED_TRACE(c.what);
    try {
      parser.parse(c.xml.c_str());
      // Reached only when parse returns normally; without it a row that raises nothing would pass.
      ADD_FAILURE() << "no error";
    } catch (const i4_err& e) {
      EXPECT_EQ(std::string(e.text()), c.message);
    }
    EXPECT_EQ(xmllintAccepts(c.xml), c.wellFormed);
  }
}

TEST(XMLParser, KeepsElementsBuiltBeforeAnErrorUntilTheNextParse) {
  XMLParser parser;
  EXPECT_THROW(parser.parse("<r><a/><b v='x'/></r>"), i4_err);
  // The element b is created before its attributes are read, so it is counted and linked under r,
  // but without an attribute.
  EXPECT_EQ(parser.elementCount(), 3u);
  EXPECT_EQ(dump(parser.document()), "r(a,b)");
  EXPECT_EQ(dump(parser.parse("<z/>")), "z");
  EXPECT_EQ(parser.elementCount(), 1u);
  // A null text still clears the previous document, so it leaves an empty parser behind.
  EXPECT_EQ(parser.parse(nullptr), nullptr);
  EXPECT_EQ(parser.elementCount(), 0u);
}

TEST(XMLParser, LaterTopLevelElementsAreListedButNotTheDocument) {
  XMLParser parser;
  XMLNode* doc = parser.parse("<a><x/></a><b><y/></b>");
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(dump(doc), "a(x)");
  // Elements are listed in the order of their start tags: a, x, b, y. That puts the second
  // top-level element at index 2.
  ASSERT_EQ(parser.elementCount(), 4u);
  EXPECT_EQ(dump(parser.elementAt(2)), "b(y)");
}

TEST(XMLNode, LooksUpChildrenAttributesAndPathsWithoutCase) {
  XMLParser parser;
  // Letter case is ignored, so both attributes match "LABEL" and both elements match "key". The
  // first in document order wins each time, which gives "one".
  XMLNode* doc = parser.parse(
      "<ui><STRINGS><Key label=\"one\" Label=\"two\"/><KEY label=\"three\"/></STRINGS></ui>");
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->findChild("strings"), doc->childAt(0));
  EXPECT_EQ(doc->findChild("nothing"), nullptr);

  // A null step is skipped, so these three steps go down only two levels, and with ui at depth 0
  // the key is at depth 2.
  const char* path[] = {"strings", nullptr, "key"};
  XMLNode* key = xmlFindPath(doc, path, 3);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->depth(), 2u);
  i4_str value("unchanged");
  EXPECT_TRUE(xmlGetAttribute(key, "LABEL", value));
  EXPECT_STREQ(value.c_str(), "one");

  const char* missing[] = {"strings", "other"};
  EXPECT_EQ(xmlFindPath(doc, missing, 2), nullptr);
  EXPECT_EQ(xmlFindPath(nullptr, path, 1), nullptr);
  value = "unchanged";
  // When the attribute or the element is missing, the value keeps what the caller put there, just
  // as a default would.
  EXPECT_FALSE(xmlGetAttribute(key, "text", value));
  EXPECT_FALSE(xmlGetAttribute(nullptr, "label", value));
  EXPECT_STREQ(value.c_str(), "unchanged");
}

// Elements built by hand: a parsed tree belongs to its parser and is not edited.
TEST(XMLNode, DeepCopyAndChildEditing) {
  XMLNode doc("a", nullptr);
  doc.setText("t");
  doc.addAttribute(XMLAttr("k", "v", nullptr));
  // Giving a parent to the constructor already links the new element as its last child; adding it
  // again by hand is not needed.
  XMLNode* b = new XMLNode("b", &doc);
  (new XMLNode("c", b))->addAttribute(XMLAttr("x", "1", nullptr));
  XMLNode* d = new XMLNode("d", &doc);
  EXPECT_EQ(dump(&doc), "a[k=v]{t}(b(c[x=1]),d)");
  // The attribute was made without an owner, and addAttribute sets it to the element that received
  // it.
  EXPECT_EQ(doc.attributeAt(0)->owner(), &doc);

  // The copy takes over the parent pointer, but the parent does not list it. Everything below
  // points into the copy, so deleting one tree leaves the other whole.
  XMLNode copy(*b);
  EXPECT_EQ(dump(&copy), "b(c[x=1])");
  EXPECT_EQ(copy.parent(), &doc);
  EXPECT_EQ(copy.childAt(0)->parent(), &copy);
  EXPECT_EQ(copy.childAt(0)->attributeAt(0)->owner(), copy.childAt(0));
  EXPECT_EQ(doc.childCount(), 2u);  // the copy is not a child of the original's parent

  EXPECT_TRUE(doc.removeChild(d));
  // Removing only unlinks, so d still exists here and is simply no longer found among the
  // children.
  EXPECT_FALSE(doc.removeChild(d));
  EXPECT_EQ(dump(&doc), "a[k=v]{t}(b(c[x=1]))");
  delete d;  // an unlinked element belongs to whoever removed it

  doc.clearAttributes();
  doc.deleteChildren();
  // The text is neither an attribute nor a child, so it survives both calls.
  EXPECT_EQ(dump(&doc), "a{t}");
  EXPECT_EQ(doc.childAt(0), nullptr);
  EXPECT_EQ(doc.attributeAt(0), nullptr);
}

}  // namespace
