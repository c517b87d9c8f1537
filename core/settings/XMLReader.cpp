/*
 * Builds an element tree from one text in a single forward pass and answers look-ups on it.
 * parse() drops the old tree, then calls parseNext() until it answers false; each call skips white
 * space and consumes one tag, comment or text run. The shared state is the read position and
 * current_, the innermost open element: a start tag hangs a new child below it and moves down, a
 * closing tag moves up to the parent. Elements own their subtrees, while the parser's list holds
 * the same elements by pointer, so deletion starts from the roots only.
 */
#include "core/settings/XMLReader.h"

#include <cstring>
#include <utility>
#include <vector>

#include "i4min/error/error.h"

XMLParser xmlParser;

namespace {

bool isWhiteSpace(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

// First occurrence of c in [from, to), or to.
const char* findByte(const char* from, const char* to, char c) {
  while (from < to && *from != c) ++from;
  return from;
}

const char* const kMalformed = "Malformed XML Attribute. Was analysing: ";
const char* const kNoQuote =
    "Malformed XML Attribute - string literal expected, but no beginning quote (\") "
    "found. Was analysing: ";
const int kExcerptBytes = 200;

struct NamedEntity {
  const char* text;
  size_t length;
  char byte;
};
const NamedEntity kEntities[] = {
    {"&amp;", 5, '&'}, {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&apos;", 6, '\''}, {"&quot;", 6, '"'},
};

// Decodes references in one left-to-right pass; what a replacement produces
// is not scanned again. A decimal reference needs at least three bytes after
// its ampersand and a semicolon further on; the number is taken modulo 256,
// and a reference without digits gives the byte 0, which ends the value.
i4_str decodeValue(const char* v, size_t len) {
  i4_str out("");
  size_t i = 0;
  while (i < len) {
    if (v[i] != '&') {
      size_t run = i;
      while (run < len && v[run] != '&') ++run;
      out.append(v + i, run - i);
      i = run;
      continue;
    }
    bool done = false;
    for (const NamedEntity& e : kEntities) {
      // The length is compared first, so memcmp() stays inside the value. The match is
      // case-sensitive and includes the semicolon: "&AMP;" and "&amp" are copied unchanged.
      if (len - i >= e.length && std::memcmp(v + i, e.text, e.length) == 0) {
        out.append(&e.byte, 1);
        i += e.length;
        done = true;
        break;
      }
    }
    if (done) continue;
    // Testing len >= 3 first keeps the unsigned len - 3 from wrapping. "&#9;" has length 4, so i =
    // 0 passes 0 < 1; "&#;" has length 3, fails 0 < 0 and is copied as plain text.
    const char* semicolon = len >= 3 && i < len - 3 && v[i + 1] == '#'
                                ? findByte(v + i + 2, v + len, ';')
                                : v + len;
    // Both "not a reference" and "no semicolon" arrive here as v + len. Only the ampersand is
    // copied; the bytes after it go through the loop as ordinary text.
    if (semicolon == v + len) {
      out.append(v + i, 1);
      ++i;
      continue;
    }
    unsigned byte = 0;
    // Reducing at every digit keeps long numbers from overflowing: "&#321;" runs 3, 32, 321 % 256
    // = 65 and gives 'A'. The loop stops at the first non-digit, so "&#x41;" counts as having no
    // digits.
    for (const char* d = v + i + 2; d < semicolon && *d >= '0' && *d <= '9'; ++d)
      byte = (byte * 10 + static_cast<unsigned>(*d - '0')) % 256;
    if (byte == 0) return out;
    char c = static_cast<char>(byte);
    out.append(&c, 1);
    i = static_cast<size_t>(semicolon - v) + 1;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- XMLAttr

XMLAttr::XMLAttr(const char* name, const char* value, XMLNode* owner)
    : name_(name), value_(value), owner_(owner) {}

XMLAttr::XMLAttr(const XMLAttr& other)
    : name_(other.name_), value_(other.value_), owner_(other.owner_) {}

XMLAttr::~XMLAttr() = default;

// ---------------------------------------------------------------- XMLNode

XMLNode::XMLNode(const char* name, XMLNode* parent) : text_(""), name_(name), parent_(nullptr) {
  // addChild() sets parent_ and appends in one step, so the two links agree; with a null parent
  // the element stays a root.
  if (parent != nullptr) parent->addChild(this);
}

// Copied with a work list rather than by recursion, and deleted likewise
// (deleteChildren), so that a deeply nested document costs no call-stack
// depth per level.
XMLNode::XMLNode(const XMLNode& other)
    : text_(other.text_), name_(other.name_), parent_(other.parent_) {
  // addAttribute() makes its own heap copy and sets the owner to the receiving element, so no
  // copied attribute points back at the source.
  auto copyAttributes = [](const XMLNode& from, XMLNode& to) {
    LLNode* cursor = nullptr;
    while (auto* a = static_cast<XMLAttr*>(from.attributes_.next(cursor))) to.addAttribute(*a);
  };
  copyAttributes(other, *this);
  // Each pair holds a source element and its copy, whose name, text and attributes are done but
  // whose children are still to be copied.
  std::vector<std::pair<const XMLNode*, XMLNode*>> pending{{&other, this}};
  while (!pending.empty()) {
    // Taken by value, because pop_back() and the later emplace_back() would invalidate a reference
    // into the vector.
    auto [from, to] = pending.back();
    pending.pop_back();
    LLNode* cursor = nullptr;
    while (auto* child = static_cast<XMLNode*>(from->children_.next(cursor))) {
      // The constructor appends the copy to its new parent at once, so siblings keep their order
      // although the work list is taken from its end.
      auto* copy = new XMLNode(child->name(), to);
      copy->text_ = child->text_;
      copyAttributes(*child, *copy);
      pending.emplace_back(child, copy);
    }
  }
}

// The parent's list is not touched here. An attached element has to be unlinked with removeChild()
// before it is deleted, or the parent would delete it a second time.
XMLNode::~XMLNode() {
  deleteChildren();
  clearAttributes();
}

// A child that already hangs elsewhere must be removed there first, since this does not unlink it
// and each list deletes what it holds.
void XMLNode::addChild(XMLNode* child) {
  child->setParent(this);
  children_.add(child);
}

// The child's parent pointer stays as it was, so parent() and depth() still count this element
// until setParent() or addChild() changes it.
bool XMLNode::removeChild(XMLNode* child) { return children_.remove(child); }

// Walked with a cursor: a look-up by index walks the list from its start.
XMLNode* XMLNode::findChild(const char* name) const {
  LLNode* cursor = nullptr;
  while (auto* c = static_cast<XMLNode*>(children_.next(cursor))) {
    if (i4stricmp(c->name(), name) == 0) return c;
  }
  return nullptr;
}

XMLAttr* XMLNode::findAttribute(const char* name) const {
  LLNode* cursor = nullptr;
  while (auto* a = static_cast<XMLAttr*>(attributes_.next(cursor))) {
    if (i4stricmp(a->name(), name) == 0) return a;
  }
  return nullptr;
}

void XMLNode::addAttribute(const XMLAttr& attribute) {
  // The copy lets callers pass a temporary, as parseAttributes() does. A repeated name is appended
  // too, and findAttribute() then answers the earlier one.
  XMLAttr* copy = new XMLAttr(attribute);
  copy->setOwner(this);
  attributes_.add(copy);
}

void XMLNode::clearAttributes() {
  while (XMLAttr* a = static_cast<XMLAttr*>(attributes_.removeAt(0))) delete a;
}

// Every descendant is unlinked before it is deleted, so no destructor
// reaches further down.
void XMLNode::deleteChildren() {
  std::vector<XMLNode*> pending;
  while (auto* c = static_cast<XMLNode*>(children_.removeAt(0))) pending.push_back(c);
  while (!pending.empty()) {
    XMLNode* node = pending.back();
    pending.pop_back();
    while (auto* c = static_cast<XMLNode*>(node->children_.removeAt(0))) pending.push_back(c);
    delete node;
  }
}

XMLNode* XMLNode::childAt(uint32_t index) const {
  return static_cast<XMLNode*>(children_.get(index));
}

XMLAttr* XMLNode::attributeAt(uint32_t index) const {
  return static_cast<XMLAttr*>(attributes_.get(index));
}

uint32_t XMLNode::depth() const {
  uint32_t n = 0;
  for (XMLNode* p = parent_; p != nullptr; p = p->parent()) ++n;
  return n;
}

// ---------------------------------------------------------------- XMLParser

XMLParser::XMLParser()
    : tokenStart_(nullptr),
      cursor_(nullptr),
      textStart_(nullptr),
      textLength_(0),
      scratch_(""),
      current_(nullptr) {}

XMLParser::~XMLParser() { clear(); }

// Every top-level element is deleted with its subtree, not only the document:
// later top-level trees would otherwise be lost.
void XMLParser::clear() {
  // The roots are collected before anything is deleted: parent() must be read while the elements
  // are alive, and deleting a root also frees descendants that elements_ still lists.
  LL roots;
  LLNode* pos = nullptr;
  while (void* item = elements_.next(pos)) {
    if (static_cast<XMLNode*>(item)->parent() == nullptr) roots.add(item);
  }
  elements_.clear();
  while (XMLNode* root = static_cast<XMLNode*>(roots.removeAt(0))) delete root;
  current_ = nullptr;
}

XMLNode* XMLParser::parse(const char* text) {
  current_ = nullptr;
  clear();
  // Reset before the null test, so that a null text leaves no pointer into the text of an earlier
  // parse.
  textStart_ = cursor_ = tokenStart_ = nullptr;
  textLength_ = 0;
  if (text == nullptr) return nullptr;
  size_t length = std::strlen(text);
  // textLength_ is a signed 32-bit number, so a longer text could not be represented. The previous
  // document is already deleted by now.
  if (length > INT32_MAX) i4_error("XML text too long");
  textStart_ = cursor_ = tokenStart_ = text;
  textLength_ = static_cast<int32_t>(length);
  while (parseNext()) {
  }
  return document();
}

void XMLParser::skipWhiteSpace() {
  while (cursor_ < end() && isWhiteSpace(*cursor_)) ++cursor_;
}

bool XMLParser::parseNext() {
  if (cursor_ - textStart_ >= textLength_) return false;
  // White space before a token is dropped: "<a>  hi </a>" stores "hi " with its trailing blank,
  // and blanks between two tags never replace an element's text.
  skipWhiteSpace();
  tokenStart_ = cursor_;
  if (cursor_ >= end()) return false;
  if (*cursor_ == '<') return parseMarkup();
  return parseTextRun();
}

// The run from the token start to the next '<' replaces the current element's
// text, so the last run inside an element wins; entities stay undecoded.
bool XMLParser::parseTextRun() {
  const char* stop = findByte(tokenStart_, end(), '<');
  // Text outside any element is passed over without being stored.
  if (current_ != nullptr) {
    scratch_ = i4_str(tokenStart_, static_cast<size_t>(stop - tokenStart_));
    current_->setText(scratch_.c_str());
  }
  cursor_ = stop;
  return cursor_ < end();
}

bool XMLParser::parseMarkup() {
  const char* p = cursor_ + 1;
  if (p < end() && *p == '!') {
    // Answering false here stops the loop in parse(), which still returns the first element built
    // before this declaration.
    if (end() - p < 3 || std::memcmp(p, "!--", 3) != 0) return false;
    // The search starts behind the opening dashes, so "<!---->" is the shortest closed comment. An
    // unclosed one swallows the rest of the text.
    const char* close = p + 3;
    while (close < end() && !(end() - close >= 3 && std::memcmp(close, "-->", 3) == 0)) ++close;
    cursor_ = close < end() ? close + 3 : end();
    return true;
  }
  // A '>' inside quotes ends the tag as well.
  const char* gt = findByte(p, end(), '>');
  const char* contentEnd = gt;
  bool selfClosing = contentEnd > p && contentEnd[-1] == '/';
  if (selfClosing) --contentEnd;
  const char* after = gt < end() ? gt + 1 : end();

  // The name in a closing tag is not compared: it closes the innermost open element whatever it
  // says, and does nothing when none is open.
  if (contentEnd > p && *p == '/') {
    cursor_ = after;
    if (current_ != nullptr) current_ = current_->parent();
    return true;
  }
  XMLNode* node = new XMLNode("", current_);
  // Registered before the attributes are parsed, because a malformed attribute throws and clear()
  // must still find a new root to delete it.
  elements_.add(node);
  current_ = node;
  const char* nameEnd = findByte(p, contentEnd, ' ');
  node->setName(i4_str(p, static_cast<size_t>(nameEnd - p)).c_str());
  const char* attrs = nameEnd;
  while (attrs < contentEnd && *attrs == ' ') ++attrs;
  parseAttributes(attrs, contentEnd);

  cursor_ = after;
  if (selfClosing) {
    current_ = node->parent();
    return true;
  }
  return cursor_ < end();
}

void XMLParser::malformed(const char* message, const char* from) const {
  // The excerpt is measured to the end of the whole text, not of the tag, so it can show what
  // follows the faulty tag.
  size_t n = static_cast<size_t>(end() - from);
  if (n > static_cast<size_t>(kExcerptBytes)) n = kExcerptBytes;
  i4_str excerpt(from, n);
  i4_error("%s%s", message, excerpt.c_str());
  throw i4_err(message);  // not reached: the error channel throws
}

void XMLParser::parseAttributes(const char* from, const char* to) {
  current_->clearAttributes();
  const char* p = from;
  while (p < to) {
    const char* nameStart = p;
    while (p < to && *p != ' ' && *p != '=') ++p;
    i4_str name(nameStart, static_cast<size_t>(p - nameStart));
    // After a blank the equals sign may follow further white space, so a = "1" reads like a="1". A
    // name that reaches the end of the tag with neither is malformed.
    if (p < to && *p == ' ') {
      while (p < to && isWhiteSpace(*p)) ++p;
      if (p < to && *p == '=') ++p;
    } else if (p < to && *p == '=') {
      ++p;
    } else {
      malformed(kMalformed, from);
    }
    p = findByte(p, to, '"');
    if (p >= to) malformed(kNoQuote, from);
    const char* valueStart = p + 1;
    p = findByte(valueStart, to, '"');
    if (p >= to) malformed(kNoQuote, from);
    // Decoding comes after the closing quote is found, so a &quot; inside the value cannot end it.
    i4_str value = decodeValue(valueStart, static_cast<size_t>(p - valueStart));
    current_->addAttribute(XMLAttr(name.c_str(), value.c_str(), current_));
    ++p;
    while (p < to && *p == ' ') ++p;
  }
}

// ---------------------------------------------------------------- helpers

XMLNode* xmlFindPath(XMLNode* start, const char* const* names, int count) {
  XMLNode* node = start;
  for (int i = 0; node != nullptr && i < count; ++i) {
    // With a count of 0 or only null names the answer is start itself.
    if (names[i] != nullptr) node = node->findChild(names[i]);
  }
  return node;
}

// out is left untouched when the answer is false, so a caller can put a default there beforehand.
bool xmlGetAttribute(const XMLNode* element, const char* name, i4_str& out) {
  if (element == nullptr) return false;
  XMLAttr* a = element->findAttribute(name);
  if (a == nullptr) return false;
  out = a->value();
  return true;
}
