/*
 * Evaluates trees of search conditions against the tags of a record, and reads, writes, copies and
 * prints such trees. Leaves test tags; compounds join two subtrees with an operator and own them.
 * A Search holds the root, built by reading or by adding nodes, and preparing it may take one word
 * out as a keyword, leaving the remaining conditions in the tree. Evaluation, copying, deletion
 * and output of compounds use loops with a stack on the heap; reading recurses and is bounded by a
 * depth count per thread.
 */
#include "core/search/Search.h"

#include <string>
#include <vector>

#include "core/meta/Meta.h"
#include "core/meta/MetaTag.h"
#include "core/report/LogLimiter.h"
#include "i4min/error/error.h"
#include "i4min/file/file.h"
#include "i4min/string/format.h"

namespace {

// Longest token that SN_FindStr::prepare cuts from a word.
constexpr int MAX_TOKEN = 255;

i4_str lowered(const char* s) {
  i4_str text(s ? s : "");
  text.to_lower();
  return text;
}

// Calls test(tag) for the record's tags in order; answers true as soon as one
// answers true.
template <class Test>
bool anyTag(const Meta* record, Test test) {
  if (!record) return false;
  LLNode* cursor = nullptr;
  LL* tags = const_cast<Meta*>(record)->tagList();
  while (auto* tag = static_cast<MetaTag*>(tags->next(cursor))) {
    if (test(tag)) return true;
  }
  return false;
}

// A tag without a name equals no name, not even the empty one.
bool sameName(MetaTag* tag, const i4_str& name) {
  return tag->name() && i4strcmp(tag->name(), name.c_str()) == 0;
}

// Unknown operators come in trees from the wire and are met once per record
// matched: their lines go out a few a minute.
LogLimiter operatorLog({}, LogLimiter::Channel::Report);

// The nesting depth of the node being read on this thread; readNode refuses
// to go deeper than SEARCH_MAX_DEPTH.
thread_local uint32_t readDepth = 0;

// Writes a string in its stored form; false when it cannot be written.
void writeText(const i4_str& text, i4_file* f) { i4strwrite(text.c_str(), f); }

}  // namespace

// Tree walks with an explicit stack, so their cost in call-stack depth does
// not grow with the tree.
class SearchWalk {
 public:
  // Calls visit(node) for every node in wire order (a compound before its
  // left subtree, the left before the right). Answers false, visiting
  // nothing, when a compound lacks a child.
  template <class Visit>
  static bool preorder(const SearchNode* root, Visit visit) {
    // Checked before the first visit, so that a write puts out nothing of an incomplete tree and
    // the loop below needs no null test.
    if (!complete(root)) return false;
    std::vector<const SearchNode*> stack{root};
    while (!stack.empty()) {
      const SearchNode* node = stack.back();
      stack.pop_back();
      visit(node);
      if (node->type() == SN_TYPE_COMPOUND) {
        auto* c = static_cast<const SN_Compound*>(node);
        // The last one pushed is taken first, so the right side goes in before the left.
        stack.push_back(c->rightNode);
        stack.push_back(c->leftNode);
      }
    }
    return true;
  }

  // True when no compound of the tree lacks a child.
  static bool complete(const SearchNode* root) {
    std::vector<const SearchNode*> stack{root};
    while (!stack.empty()) {
      const SearchNode* node = stack.back();
      stack.pop_back();
      if (!node) return false;
      if (node->type() == SN_TYPE_COMPOUND) {
        auto* c = static_cast<const SN_Compound*>(node);
        stack.push_back(c->rightNode);
        stack.push_back(c->leftNode);
      }
    }
    return true;
  }

  // Deletes both subtrees of c, leaving it without children.
  static void deleteChildren(SN_Compound* c) {
    std::vector<SearchNode*> pending{c->leftNode, c->rightNode};
    c->leftNode = c->rightNode = nullptr;
    while (!pending.empty()) {
      SearchNode* node = pending.back();
      pending.pop_back();
      if (!node) continue;
      if (node->type() == SN_TYPE_COMPOUND) {
        auto* inner = static_cast<SN_Compound*>(node);
        pending.push_back(inner->leftNode);
        pending.push_back(inner->rightNode);
        // Detached before the delete below: the destructor of inner then finds no children, and
        // deletion does not recurse down the tree.
        inner->leftNode = inner->rightNode = nullptr;
      }
      delete node;
    }
  }

  // A copy of a compound: children that are compounds get a new empty
  // compound that is filled in turn, leaves their own clone.
  static SN_Compound* cloneCompound(const SN_Compound* from) {
    auto* top = new SN_Compound(from->oper, nullptr, nullptr);
    std::vector<std::pair<const SN_Compound*, SN_Compound*>> pending{{from, top}};
    while (!pending.empty()) {
      auto [src, dst] = pending.back();
      pending.pop_back();
      // A compound child comes back empty and is queued in pending, to be filled in a later turn;
      // a missing child stays null.
      dst->leftNode = copyShallow(src->leftNode, pending);
      dst->rightNode = copyShallow(src->rightNode, pending);
    }
    return top;
  }

  // Evaluates the tree without recursion: next is the node still to be evaluated, value the result
  // of the last one finished, and the stack holds the compounds waiting for a side. For a & b with
  // a false, the compound is pushed, a gives false, that decides the AND, and false is returned
  // without testing b. With a true, b is evaluated next and combine gives the answer.
  static bool match(const SN_Compound* top, const Meta* record) {
    struct Frame {
      const SN_Compound* node;
      bool leftDone;
      bool leftValue;
    };
    std::vector<Frame> stack;
    const SearchNode* next = top;
    bool value = false;
    for (;;) {
      if (next) {
        if (next->type() == SN_TYPE_COMPOUND) {
          auto* c = static_cast<const SN_Compound*>(next);
          if (c->oper > SN_NOTAND) {
            operatorLog.log("Unknown Operation in Search");
            value = false;
          } else if (!c->leftNode || !c->rightNode) {
            // A compound that lacks a side counts as not matching, whatever its other side would
            // say.
            value = false;
          } else {
            stack.push_back({c, false, false});
            next = c->leftNode;
            continue;
          }
        } else {
          value = next->match(record);
        }
        // With no node left to evaluate, the loop hands value to the waiting compounds until one
        // needs its right side or the stack is empty.
        next = nullptr;
      }
      if (stack.empty()) return value;
      Frame& frame = stack.back();
      if (!frame.leftDone) {
        bool decided = false;
        switch (frame.node->oper) {
          case SN_AND:
          case SN_ANDNOT:
            decided = !value;  // false whatever the right side says
            break;
          case SN_OR:
            decided = value;  // true whatever the right side says
            break;
          case SN_NOTAND:
            // This operator means "not left, and right": a true left side settles it, but as
            // false, so value is replaced. A false left side leaves the answer to the right.
            decided = value;
            value = false;
            break;
          default:  // exclusive or needs both sides
            break;
        }
        if (decided) {
          stack.pop_back();
          continue;
        }
        frame.leftDone = true;
        // Kept for the exclusive or, the one operator for which combine needs the left value
        // again.
        frame.leftValue = value;
        next = frame.node->rightNode;
        continue;
      }
      value = combine(frame.node->oper, frame.leftValue, value);
      stack.pop_back();
    }
  }

  // Builds the text in one growing buffer: appending to an i4_str piece by
  // piece would copy the whole text once per node.
  static void print(const SearchNode* top, i4_str& out) {
    // Text already in out is kept, and the text of the tree follows it.
    std::string text(out.c_str() ? out.c_str() : "");
    // Either a node to print or, with a null node, a literal text.
    struct Item {
      const SearchNode* node;
      const char* literal;
    };
    std::vector<Item> stack{{top, nullptr}};
    while (!stack.empty()) {
      Item item = stack.back();
      stack.pop_back();
      if (!item.node) {
        if (item.literal) text += item.literal;
        continue;
      }
      if (item.node->type() != SN_TYPE_COMPOUND) {
        i4_str leaf("");
        item.node->print(leaf);
        text += leaf.c_str();
        continue;
      }
      auto* c = static_cast<const SN_Compound*>(item.node);
      // Pushed in reverse of the reading order, so a & b comes out as " ( a & b ) ". A missing
      // child becomes an item with neither node nor literal and prints nothing.
      stack.push_back({nullptr, " ) "});
      stack.push_back({c->rightNode, nullptr});
      stack.push_back({nullptr, signText(c->oper)});
      stack.push_back({c->leftNode, nullptr});
      stack.push_back({nullptr, " ( "});
    }
    out = text.c_str();
  }

 private:
  // The right side's verdict given the left one, once the left did not
  // decide alone.
  static bool combine(uint32_t op, bool l, bool r) {
    // AND and ANDNOT get here with a true left side, OR and NOTAND with a false one, so for these
    // four the right side alone settles the result.
    switch (op) {
      case SN_AND:
        return r;
      case SN_OR:
        return r;
      case SN_ANDNOT:
        return !r;
      case SN_XOR:
        return l != r;
      default:  // SN_NOTAND with a false left side
        return r;
    }
  }

  static const char* signText(uint32_t op) {
    switch (op) {
      case SN_AND:
        return " & ";
      case SN_OR:
        return " | ";
      case SN_ANDNOT:
        return " ! ";
      case SN_XOR:
        return " x ";
      case SN_NOTAND:
        return "  ";  // this operator has no sign
      default:
        return " ? ";
    }
  }

  static SearchNode* copyShallow(const SearchNode* node,
                                 std::vector<std::pair<const SN_Compound*, SN_Compound*>>& pending) {
    if (!node) return nullptr;
    if (node->type() != SN_TYPE_COMPOUND) return node->clone();
    auto* src = static_cast<const SN_Compound*>(node);
    auto* dst = new SN_Compound(src->oper, nullptr, nullptr);
    pending.push_back({src, dst});
    return dst;
  }
};

// ---------------------------------------------------------------- SearchNode

SearchNode* SearchNode::prepare(i4_str&) { return this; }

// The default ignores the value; the kinds that hold a text or a number override this.
void SearchNode::setText(const void*) {}

// --------------------------------------------------------------- SN_Compound

SN_Compound::SN_Compound() : SearchNode(SN_TYPE_COMPOUND) {}

// Takes ownership of both sides: the destructor deletes them.
SN_Compound::SN_Compound(uint32_t op, SearchNode* left, SearchNode* right)
    : SearchNode(SN_TYPE_COMPOUND), leftNode(left), rightNode(right), oper(op) {}

SN_Compound::~SN_Compound() { SearchWalk::deleteChildren(this); }

SearchNode* SN_Compound::clone() const { return SearchWalk::cloneCompound(this); }

bool SN_Compound::match(const Meta* record) const { return SearchWalk::match(this, record); }

// Takes one word out of the tree into keyword and returns what is left, null when nothing is. The
// node may delete itself on the way, so a caller must replace its pointer by the result. Only AND
// is searched: a word under another operator need not be in a matching record. For "foo bar" & c,
// keyword becomes "foo" and bar & c remains.
SearchNode* SN_Compound::prepare(i4_str& keyword) {
  if (oper != SN_AND || !leftNode || !rightNode) return this;
  SearchNode* left = leftNode->prepare(keyword);
  leftNode = left;
  if (!left) {
    // The left side gave up its only word: the right side takes our place.
    SearchNode* right = rightNode;
    // Detached so that the delete of this compound spares the right side; the left pointer is
    // already null.
    rightNode = nullptr;
    delete this;
    // The left side can also vanish without giving a word, when its text holds none; the search
    // for a keyword then goes on in the right side.
    return isEmptyString(keyword) ? right->prepare(keyword) : right;
  }
  if (!isEmptyString(keyword)) return this;
  // The left side stays but gave no word, as with a number comparison, so the right side is asked.
  SearchNode* right = rightNode->prepare(keyword);
  rightNode = right;
  if (right) return this;
  // The right side was used up by the keyword, so the left side alone replaces this compound and
  // must survive its delete.
  leftNode = nullptr;
  delete this;
  return left;
}

// Writes the type byte and operator byte of a compound, then its left and right subtrees, the
// order in which read takes them. After a failed write the remaining nodes are visited but not
// written.
bool SN_Compound::write(i4_file* f) const {
  bool ok = true;
  bool complete = SearchWalk::preorder(this, [&](const SearchNode* node) {
    if (!ok) return;
    if (node->type() == SN_TYPE_COMPOUND) {
      auto* c = static_cast<const SN_Compound*>(node);
      ok = f->write_8(SN_TYPE_COMPOUND) == 1 && f->write_8(uint8_t(c->oper)) == 1;
    } else {
      ok = node->write(f);
    }
  });
  return complete && ok;
}

// The type byte has already been taken by readNode. Old children are dropped first, so a node can
// be read again; on failure a left side already read stays attached and goes when the node is
// deleted.
bool SN_Compound::read(i4_file* f) {
  SearchWalk::deleteChildren(this);
  // An operator outside the defined ones stays: matching reports it and
  // counts the node as not matching.
  oper = f->read_8();
  leftNode = Search::readNode(f);
  if (!leftNode) return false;
  rightNode = Search::readNode(f);
  return rightNode != nullptr;
}

// The size the tree takes when written, two bytes for a compound's type and operator. Words "abc"
// and "de" joined by AND give 2 + 6 + 5 = 13. An incomplete tree, which write refuses, gives 0.
uint32_t SN_Compound::byteSize() const {
  uint32_t size = 0;
  SearchWalk::preorder(this, [&](const SearchNode* node) {
    size += node->type() == SN_TYPE_COMPOUND ? 2 : node->byteSize();
  });
  return size;
}

// Adds up the weights of the leaves; compounds themselves add nothing, and an incomplete tree
// weighs 0.
uint32_t SN_Compound::weight() const {
  uint32_t sum = 0;
  SearchWalk::preorder(this, [&](const SearchNode* node) {
    if (node->type() != SN_TYPE_COMPOUND) sum += node->weight();
  });
  return sum;
}

i4_str& SN_Compound::print(i4_str& out) const {
  SearchWalk::print(this, out);
  return out;
}

// ---------------------------------------------------------------- SN_FindStr

SN_FindStr::SN_FindStr() : SearchNode(SN_TYPE_FINDSTR) {}

SN_FindStr::SN_FindStr(const char* word) : SearchNode(SN_TYPE_FINDSTR), text(lowered(word)) {}

SearchNode* SN_FindStr::clone() const { return new SN_FindStr(text.c_str()); }

// Looks for the text as a substring in the string tags, whatever their names. Other types are
// skipped before their value is read as characters.
bool SN_FindStr::match(const Meta* record) const {
  return anyTag(record, [&](MetaTag* tag) {
    if (tag->type() != TAGTYPE_STRING) return false;
    const char* value = static_cast<const char*>(tag->getValue());
    return i4strlstr(value, text.c_str()) != nullptr;
  });
}

// Splits the text at spaces: the first word goes to keyword, the others become a chain of ANDs.
// "red green blue" gives "red" and returns green & blue; "red" alone returns null. The remaining
// words are then matched separately, no longer as one phrase.
SearchNode* SN_FindStr::prepare(i4_str& keyword) {
  char token[MAX_TOKEN + 1];
  SearchNode* rest = nullptr;
  bool first = true;
  keyword = "";
  for (int pos = 0;;) {
    int next = i4_strtok(text.c_str(), " ", pos, token, sizeof token);
    if (next == 0) break;
    if (first) {
      keyword = token;
      first = false;
    } else {
      SearchNode* word = new SN_FindStr(token);
      rest = rest ? new SN_Compound(SN_AND, rest, word) : word;
    }
    // A negative result still delivered a token, the last one, so it is tested after the token is
    // used; zero delivered none.
    if (next < 0) break;
    pos = next;
  }
  // The new nodes hold their own copies of the words, so nothing refers to this text any more.
  delete this;
  return rest;
}

bool SN_FindStr::write(i4_file* f) const {
  if (f->write_8(SN_TYPE_FINDSTR) != 1) return false;
  writeText(text, f);
  return true;
}

bool SN_FindStr::read(i4_file* f) {
  text = i4_str(SEARCH_MAX_TEXT, f);
  // The stored text may come in any case, while match works with lower case; the constructor and
  // setText lower it too.
  text.to_lower();
  return true;
}

// One byte for the type and two that the stored form of a string adds to its characters.
uint32_t SN_FindStr::byteSize() const { return 3 + uint32_t(text.length()); }

void SN_FindStr::setText(const void* value) { text = lowered(static_cast<const char*>(value)); }

i4_str& SN_FindStr::print(i4_str& out) const {
  out += text.c_str();
  return out;
}

// ---------------------------------------------------------- SN_StrTagCompare

SN_StrTagCompare::SN_StrTagCompare() : SearchNode(SN_TYPE_STRTAGCOMPARE) {}

// The value is lowered for the substring search; the tag name keeps its case, since sameName
// compares it as it stands.
SN_StrTagCompare::SN_StrTagCompare(const char* tagName, const char* value)
    : SearchNode(SN_TYPE_STRTAGCOMPARE), text(lowered(value)), name(tagName ? tagName : "") {}

SearchNode* SN_StrTagCompare::clone() const {
  return new SN_StrTagCompare(name.c_str(), text.c_str());
}

// Several tags may carry the name; one whose value contains the text is enough.
bool SN_StrTagCompare::match(const Meta* record) const {
  return anyTag(record, [&](MetaTag* tag) {
    if (tag->type() != TAGTYPE_STRING || !sameName(tag, name)) return false;
    const char* value = static_cast<const char*>(tag->getValue());
    return i4strlstr(value, text.c_str()) != nullptr;
  });
}

bool SN_StrTagCompare::write(i4_file* f) const {
  if (f->write_8(SN_TYPE_STRTAGCOMPARE) != 1) return false;
  // The value goes before the name, the reverse of the constructor's arguments; read must keep
  // this order.
  writeText(text, f);
  writeText(name, f);
  return true;
}

bool SN_StrTagCompare::read(i4_file* f) {
  text = i4_str(SEARCH_MAX_TEXT, f);
  text.to_lower();
  name = i4_str(f);
  return true;
}

uint32_t SN_StrTagCompare::byteSize() const {
  // The type byte, and two bytes beyond the characters for both strings.
  return 5 + uint32_t(text.length() + name.length());
}

void SN_StrTagCompare::setText(const void* value) {
  text = lowered(static_cast<const char*>(value));
}

i4_str& SN_StrTagCompare::print(i4_str& out) const {
  out += name.c_str();
  out += "=";
  out += text.c_str();
  return out;
}

// ---------------------------------------------------------- SN_IntTagCompare

SN_IntTagCompare::SN_IntTagCompare() : SearchNode(SN_TYPE_INTTAGCOMPARE) {}

SN_IntTagCompare::SN_IntTagCompare(const char* tagName, uint32_t value, uint32_t op)
    : SearchNode(SN_TYPE_INTTAGCOMPARE), number(value), name(tagName ? tagName : ""), oper(op) {}

SearchNode* SN_IntTagCompare::clone() const {
  return new SN_IntTagCompare(name.c_str(), number, oper);
}

// Tests the integer tags of the given name until one fits. A record without such a tag fails under
// all operators, so "size != 5" does not accept a record that has no size.
bool SN_IntTagCompare::match(const Meta* record) const {
  bool valueless = false;
  bool found = anyTag(record, [&](MetaTag* tag) {
    if (tag->type() != TAGTYPE_INT || !sameName(tag, name)) return false;
    const void* stored = tag->getValue();
    if (!stored) {
      // Returning true stops the walk here, so later tags of the same name are not tried; the flag
      // then turns the result into false.
      valueless = true;  // ends the test with false
      return true;
    }
    // Both sides are compared as signed numbers: a stored 4294967295 counts as -1 and is therefore
    // less than 5.
    int32_t v = int32_t(*static_cast<const uint32_t*>(stored));
    int32_t n = int32_t(number);
    switch (oper) {
      case SN_EQUAL:
        return v == n;
      case SN_GREATER:
        return v > n;
      case SN_LESS:
        return v < n;
      case SN_GREATER_EQUAL:
        return v >= n;
      case SN_LESS_EQUAL:
        return v <= n;
      case SN_NOT_EQUAL:
        return v != n;
      default:
        operatorLog.log("Unknown Operation in SN_IntTagCompare");
        return false;
    }
  });
  return found && !valueless;
}

bool SN_IntTagCompare::write(i4_file* f) const {
  bool ok = f->write_8(SN_TYPE_INTTAGCOMPARE) == 1 && f->write_32(number) == 4 &&
            f->write_8(uint8_t(oper)) == 1;
  if (ok) writeText(name, f);
  return ok;
}

bool SN_IntTagCompare::read(i4_file* f) {
  number = f->read_32();
  oper = f->read_8();  // kept whatever it is, as for a compound
  name = i4_str(f);
  return true;
}

// One byte for the type, four for the number, one for the operator and two that the stored name
// adds to its characters.
uint32_t SN_IntTagCompare::byteSize() const { return 8 + uint32_t(name.length()); }

// Here value points to a 32-bit number, not to a text. Null leaves the number as it was, whereas
// the text nodes take null as an empty text.
void SN_IntTagCompare::setText(const void* value) {
  if (value) number = *static_cast<const uint32_t*>(value);
}

i4_str& SN_IntTagCompare::print(i4_str& out) const {
  // Indexed by the operator's value, so the order must follow that of the operator constants up to
  // SN_NOT_EQUAL; a higher value prints "ER".
  static const char* const signs[] = {"=", ">", "<", ">=", "<=", "!="};
  char digits[16];
  // Printed as signed, in line with match. The longest result, "-2147483648", fits with its
  // terminator.
  i4_snprintf(digits, sizeof digits, "%d", int32_t(number));
  out += name.c_str();
  out += oper <= SN_NOT_EQUAL ? signs[oper] : "ER";
  out += digits;
  return out;
}

// --------------------------------------------------------------- SN_MatchAll

bool SN_MatchAll::write(i4_file* f) const { return f->write_8(SN_TYPE_MATCHALL) == 1; }

i4_str& SN_MatchAll::print(i4_str& out) const {
  out += "*";
  return out;
}

// -------------------------------------------------------------------- Search

Search::Search() = default;

Search::~Search() { delete root; }

// A search without a root has no stored form and is refused. Errors thrown by the file end here as
// false.
bool Search::write(i4_file* f) {
  if (!root || !f) return false;
  try {
    return root->write(f);
  } catch (i4_err&) {
    return false;
  }
}

// Clearing also empties the keyword, so prepare works anew on the tree read. After false there is
// no root, and matches would accept every record, so the result must be checked.
bool Search::read(i4_file* f) {
  clear();
  root = readNode(f);
  return root != nullptr;
}

uint32_t Search::byteSize() { return root ? root->byteSize() : 0; }

// Counts the leaves: (a & b) | c gives 3. An incomplete tree counts as 0.
uint32_t Search::termCount() const {
  uint32_t terms = 0;
  if (root) SearchWalk::preorder(root, [&](const SearchNode* node) { terms += node->type() != SN_TYPE_COMPOUND; });
  return terms;
}

void Search::clear() {
  delete root;
  root = nullptr;
  text = "";
}

// Takes ownership of node. The tree so far becomes the left side: adding a, then b with OR, then c
// with AND gives (a | b) & c. For the first node op has no effect.
SearchNode* Search::addNode(SearchNode* node, uint32_t op) {
  if (!node) return root;
  root = root ? new SN_Compound(op, root, node) : node;
  return root;
}

bool Search::matches(const Meta* record) const { return !root || root->match(record); }

// A keyword found earlier is returned at once, so a second call does not take another word out of
// the tree. If none was found, text stays empty and the next call searches again.
const i4_str& Search::prepare() {
  if (!isEmptyString(text)) return text;
  if (root) root = root->prepare(text);
  // When the keyword was the whole search, nothing is left to test. A match-all node stands in,
  // since write refuses a search without a root.
  if (!root) root = new SN_MatchAll();
  return text;
}

i4_str& Search::print(i4_str& out) const {
  out += "search( ";
  if (root) root->print(out);
  out += " )";
  return out;
}

void Search::setRoot(SearchNode* node) {
  // Setting the present root again must not delete it. Otherwise the old tree goes and the search
  // owns the new one.
  if (node == root) return;
  delete root;
  root = node;
}

// Reads one node and, through SN_Compound::read, the subtrees below it. A null result means that
// nothing was kept; a failure deep in the tree passes up through the compounds and discards the
// whole of it.
SearchNode* Search::readNode(i4_file* f) {
  if (!f || readDepth >= SEARCH_MAX_DEPTH) return nullptr;
  struct DepthGuard {
    // Counts down on every way out, exceptions included. Siblings thus do not add up: a compound
    // with two leaves reaches depth 2, not 3.
    DepthGuard() { ++readDepth; }
    ~DepthGuard() { --readDepth; }
  } guard;
  SearchNode* node = nullptr;
  try {
    switch (f->read_8()) {
      case SN_TYPE_COMPOUND:
        node = new SN_Compound();
        break;
      case SN_TYPE_FINDSTR:
        node = new SN_FindStr();
        break;
      case SN_TYPE_STRTAGCOMPARE:
        node = new SN_StrTagCompare();
        break;
      case SN_TYPE_INTTAGCOMPARE:
        node = new SN_IntTagCompare();
        break;
      case SN_TYPE_MATCHALL:
        node = new SN_MatchAll();
        break;
      default:
        // The length of an unknown node cannot be told, so there is no way to skip it and read on.
        return nullptr;
    }
    if (node->read(f)) return node;
  } catch (i4_err&) {
  }
  // Reached when the node's own read failed or threw; this also frees a left side that had been
  // read. Null when the type byte itself could not be read.
  delete node;
  return nullptr;
}
