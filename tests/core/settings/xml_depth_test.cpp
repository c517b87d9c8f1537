// A damaged or hostile description may nest elements as deep as its length
// allows: parsing, copying, looking up and deleting such a document must not
// cost call-stack depth per level.
#include <gtest/gtest.h>

#include <string>

#include "core/settings/XMLReader.h"
#include "core/settings/XMLStringTable.h"

namespace {

// Follows the first child down to the leaf; answers the levels below node.
uint32_t levelsBelow(const XMLNode* node) {
  uint32_t n = 0;
  while ((node = node->childAt(0)) != nullptr) ++n;
  return n;
}

TEST(XMLDepth, NestedDocumentsParseCopyAndDeleteWithoutRecursion) {
  struct Case {
    const char* opening;  // one level of nesting
    uint32_t levels;
  };
  const Case cases[] = {{"<a>", 1000}, {"<a x=\"1\">", 100000}, {"<>", 300000}};
  for (const Case& c : cases) {
    std::string text;
    for (uint32_t i = 0; i < c.levels; ++i) text += c.opening;
    XMLParser parser;
    XMLNode* document = parser.parse(text.c_str());
    ASSERT_NE(document, nullptr) << c.opening;
    EXPECT_EQ(levelsBelow(document), c.levels - 1) << c.opening;
    {
      XMLNode copy(*document);
      EXPECT_EQ(levelsBelow(&copy), c.levels - 1) << c.opening;
      EXPECT_EQ(copy.childAt(0)->parent(), &copy) << c.opening;
    }
    XMLStringTable table;
    table.load(document);
    EXPECT_STREQ(table.get(1), messageKeys[1].text) << c.opening;
    parser.clear();
    EXPECT_EQ(parser.elementCount(), 0u) << c.opening;
  }
}

}  // namespace
