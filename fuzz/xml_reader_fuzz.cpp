// The XML reader and the message table on arbitrary user-interface
// descriptions ("ui.xml"): the text is parsed, the document copied, walked
// and searched, and the message table loaded from it.
//
// Every element the parser built is reachable from its list, a copy of the
// document has the same shape, and every numbered message has a text after
// loading, whatever the document held.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/settings/XMLReader.h"
#include "core/settings/XMLStringTable.h"
#include "fuzz/fuzz_support.h"

namespace {

// The public walk is by index, and a look-up by index walks a list from its
// start: walks here look at no more than this many children of an element
// and elements of a document, so the harness stays linear in the input.
constexpr uint32_t kLook = 32;

// A fingerprint of the first elements of the subtree of node, in breadth-
// first order: the child count of each.
std::vector<uint32_t> shape(const XMLNode* node) {
  std::vector<uint32_t> out;
  std::vector<const XMLNode*> pending{node};
  for (size_t next = 0; next < pending.size() && next < 4 * kLook; ++next) {
    uint32_t n = pending[next]->childCount();
    out.push_back(n);
    for (uint32_t i = 0; i < n && i < kLook; ++i) pending.push_back(pending[next]->childAt(i));
  }
  return out;
}

void walk(XMLParser& parser) {
  i4_str value;
  uint32_t count = parser.elementCount();
  for (uint32_t i = 0; i < count && i < kLook; ++i) {
    XMLNode* e = parser.elementAt(i);
    fuzz::check(e != nullptr && e->name() != nullptr, "every element has a name");
    uint32_t attributes = e->attributeCount();
    for (uint32_t a = 0; a < attributes && a < kLook; ++a) {
      XMLAttr* attr = e->attributeAt(a);
      fuzz::check(attr->owner() == e, "an attribute knows its element");
      fuzz::check(xmlGetAttribute(e, attr->name(), value), "an attribute is found by its name");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = fuzz::text(data, size);
  XMLParser parser;
  XMLStringTable table;
  XMLNode* document = nullptr;
  try {
    document = parser.parse(text.c_str());
  } catch (const i4_err&) {
    document = nullptr;
  }
  walk(parser);
  if (document != nullptr) {
    XMLNode copy(*document);
    fuzz::check(shape(&copy) == shape(document), "a copy has the same shape");
    const char* path[] = {"STRINGS", "STRINGS_DL_STATUS_QUEUED"};
    xmlFindPath(document, path, 2);
  }
  table.load(document);
  for (int n = 1; n < kMessageCount; ++n) fuzz::check(table.get(n) != nullptr, "every message has a text");
  i4_str label("default");
  table.lookup("STRINGS_DL_STATUS_QUEUED", label);
  table.lookupString("STRINGS_DL_STATUS_PAUSED");
  return 0;
}
