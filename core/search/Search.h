// Search expressions: a keyword and a tree of conditions that says whether a
// tag record matches. The tree travels inside overlay search requests in a
// compact byte form, selects index entries and file-list entries, and drops
// search results that hold a filtered word.
//
// A search has no lock: it is built on one thread and only read after it has
// been handed on. Matching, printing, copying, writing, sizing and deleting
// walk the tree with an explicit stack, so a tree of any depth (the word
// filter builds one level per word) costs no call-stack depth; trees read
// from the wire are refused beyond SEARCH_MAX_DEPTH levels.
#pragma once

#include <cstdint>

#include "core/util/RefCounter.h"
#include "i4min/string/string.h"

class i4_file;
class Meta;

// Node type codes; the first byte of a node on the wire.
enum : uint32_t {
  SN_TYPE_COMPOUND = 0,
  SN_TYPE_FINDSTR = 1,
  SN_TYPE_STRTAGCOMPARE = 2,
  SN_TYPE_INTTAGCOMPARE = 3,
  SN_TYPE_MATCHALL = 4,
};

// Operators of SN_Compound.
enum : uint32_t {
  SN_AND = 0,
  SN_OR = 1,
  SN_ANDNOT = 2,
  SN_XOR = 3,
  SN_NOTAND = 4,  // not left, and right
};

// Operators of SN_IntTagCompare (tag value against the node's value, signed).
enum : uint32_t {
  SN_EQUAL = 0,
  SN_GREATER = 1,
  SN_LESS = 2,
  SN_GREATER_EQUAL = 3,
  SN_LESS_EQUAL = 4,
  SN_NOT_EQUAL = 5,
};

// A word or compare text read from the wire keeps at most this many bytes.
constexpr uint16_t SEARCH_MAX_TEXT = 200;
// Deepest nesting (nodes on the longest path from the root) accepted from the
// wire; far above what a console line or a remote request can build.
constexpr uint32_t SEARCH_MAX_DEPTH = 256;

// One condition of the tree (abstract).
class SearchNode {
 public:
  explicit SearchNode(uint32_t type) : nodeType(type) {}
  virtual ~SearchNode() = default;
  SearchNode(const SearchNode&) = delete;
  SearchNode& operator=(const SearchNode&) = delete;

  // A deep copy owned by the caller.
  virtual SearchNode* clone() const = 0;
  // Whether the record satisfies the condition.
  virtual bool match(const Meta* record) const = 0;
  // Takes the index keyword out of the tree where it can (see Search::prepare).
  // Answers the node that replaces this one, which may be this node, another
  // node, or null when nothing is left; a node not answered is deleted.
  virtual SearchNode* prepare(i4_str& keyword);
  // Writes the wire form (type byte first); false when it cannot be written.
  virtual bool write(i4_file* f) const = 0;
  // Reads what follows the type byte; false on malformed or truncated input
  // (stream errors pass to the caller, Search::readNode catches them).
  virtual bool read(i4_file* f) = 0;
  // Size of the wire form, type byte included.
  virtual uint32_t byteSize() const = 0;
  // Replaces the node's text or value; nothing for nodes without one.
  virtual void setText(const void* value);
  virtual uint32_t weight() const = 0;
  // Appends the node's text form to out and answers out.
  virtual i4_str& print(i4_str& out) const = 0;

  uint32_t type() const { return nodeType; }

 protected:
  uint32_t nodeType;
};

// Two subtrees joined by an operator. Owns both children.
class SN_Compound : public SearchNode {
 public:
  SN_Compound();
  // Takes ownership of left and right.
  SN_Compound(uint32_t op, SearchNode* left, SearchNode* right);
  ~SN_Compound() override;

  SearchNode* clone() const override;
  bool match(const Meta* record) const override;
  SearchNode* prepare(i4_str& keyword) override;
  bool write(i4_file* f) const override;
  bool read(i4_file* f) override;
  uint32_t byteSize() const override;
  uint32_t weight() const override;
  i4_str& print(i4_str& out) const override;

  uint32_t op() const { return oper; }
  SearchNode* left() const { return leftNode; }
  SearchNode* right() const { return rightNode; }

 private:
  friend class SearchWalk;
  SearchNode* leftNode = nullptr;
  SearchNode* rightNode = nullptr;
  uint32_t oper = SN_AND;
};

// Some text tag of the record contains the word (ASCII case ignored).
class SN_FindStr : public SearchNode {
 public:
  SN_FindStr();
  // The word is kept lower-cased.
  explicit SN_FindStr(const char* word);

  SearchNode* clone() const override;
  bool match(const Meta* record) const override;
  // Splits the word at blanks: the first token becomes the keyword, the
  // others an and-chain of words (null when there are none); deletes itself.
  SearchNode* prepare(i4_str& keyword) override;
  bool write(i4_file* f) const override;
  bool read(i4_file* f) override;
  uint32_t byteSize() const override;
  // value: a NUL-terminated text.
  void setText(const void* value) override;
  uint32_t weight() const override { return 10; }
  i4_str& print(i4_str& out) const override;

  const char* word() const { return text.c_str(); }

 private:
  i4_str text;
};

// Some text tag with exactly the given name contains the text.
class SN_StrTagCompare : public SearchNode {
 public:
  SN_StrTagCompare();
  // The text is kept lower-cased; the tag name is compared byte for byte (a
  // well-known tag is named by its one-byte wire name).
  SN_StrTagCompare(const char* tagName, const char* text);

  SearchNode* clone() const override;
  bool match(const Meta* record) const override;
  bool write(i4_file* f) const override;
  bool read(i4_file* f) override;
  uint32_t byteSize() const override;
  // value: a NUL-terminated text.
  void setText(const void* value) override;
  uint32_t weight() const override { return 3; }
  i4_str& print(i4_str& out) const override;

  const char* tagName() const { return name.c_str(); }
  const char* compareText() const { return text.c_str(); }

 private:
  i4_str text;
  i4_str name;
};

// Some integer tag with exactly the given name compares true with the value,
// both taken as signed 32-bit numbers.
class SN_IntTagCompare : public SearchNode {
 public:
  SN_IntTagCompare();
  SN_IntTagCompare(const char* tagName, uint32_t value, uint32_t op);

  SearchNode* clone() const override;
  bool match(const Meta* record) const override;
  bool write(i4_file* f) const override;
  bool read(i4_file* f) override;
  uint32_t byteSize() const override;
  // value: points to a u32.
  void setText(const void* value) override;
  uint32_t weight() const override { return 1; }
  i4_str& print(i4_str& out) const override;

  const char* tagName() const { return name.c_str(); }
  uint32_t value() const { return number; }
  uint32_t op() const { return oper; }

 private:
  uint32_t number = 0;
  i4_str name;
  uint32_t oper = SN_EQUAL;
};

// Matches every record.
class SN_MatchAll : public SearchNode {
 public:
  SN_MatchAll() : SearchNode(SN_TYPE_MATCHALL) {}
  SearchNode* clone() const override { return new SN_MatchAll(); }
  bool match(const Meta*) const override { return true; }
  bool write(i4_file* f) const override;
  bool read(i4_file*) override { return true; }
  uint32_t byteSize() const override { return 1; }
  uint32_t weight() const override { return 0; }
  i4_str& print(i4_str& out) const override;
};

// A keyword and an optional condition tree, shared by reference. The tree is
// owned by the search and deleted with it (or by Search::clear).
class Search : public RefCounter {
 public:
  Search();
  ~Search() override;
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;

  // The wire form of the tree; false without a tree or when it cannot be
  // written.
  virtual bool write(i4_file* f);
  // Replaces the tree by one read from f; false (and no tree) on malformed,
  // truncated or too deeply nested input.
  virtual bool read(i4_file* f);
  // Size of the wire form; 0 without a tree.
  virtual uint32_t byteSize();
  // The leaves of the tree (words, compares, match-alls); 0 without a tree.
  uint32_t termCount() const;

  // Deletes the tree and empties the text.
  void clear();
  // Joins node (taken over) to the tree: the first node becomes the root,
  // each later one the right side of a new root compound with op, so the
  // tree leans to the left: ((a op b) op c). Answers the root.
  SearchNode* addNode(SearchNode* node, uint32_t op);
  // True without a tree; otherwise the tree's verdict.
  bool matches(const Meta* record) const;
  // With an empty text, takes the keyword from the leftmost word of the
  // leading and-chain (falling back to a match-all tree); answers the text.
  const i4_str& prepare();
  // Appends "search( ", the tree's text and " )" to out; answers out.
  i4_str& print(i4_str& out) const;

  // Reads one node (type byte first). Answers a new node owned by the caller,
  // or null for a type above 4, a failed or truncated read, or nesting deeper
  // than SEARCH_MAX_DEPTH. Operators outside the defined ones are kept (the
  // node then never matches). Never throws.
  static SearchNode* readNode(i4_file* f);

  const i4_str& getText() const { return text; }
  void setText(const char* keyword) { text = keyword; }
  SearchNode* getRoot() const { return root; }
  // Replaces the tree by node (taken over; null for none).
  void setRoot(SearchNode* node);

 protected:
  i4_str text;
  SearchNode* root = nullptr;
};
