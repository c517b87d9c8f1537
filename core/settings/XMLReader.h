// A small reader for the user-interface description: it turns one whole text
// held in memory into a tree of elements with their attributes and text.
//
// It is deliberately not a general XML parser. It knows elements, attributes
// in double quotes, text and comments; it decodes the five named entities and
// decimal character references in attribute values only; any other markup
// declaration ("<!DOCTYPE", "<![CDATA[") ends the parse and keeps what was
// built. Element and attribute names compare without regard to ASCII case.
// Bytes are taken as they are; there is no notion of a character encoding.
#pragma once

#include <cstdint>

#include "core/util/LL.h"
#include "i4min/string/string.h"

class XMLNode;

// One attribute of an element: its name, its value after entity decoding, and
// the element it was parsed for (not owned).
class XMLAttr {
 public:
  XMLAttr(const char* name, const char* value, XMLNode* owner);
  XMLAttr(const XMLAttr& other);
  XMLAttr& operator=(const XMLAttr&) = delete;
  virtual ~XMLAttr();

  const char* name() const { return name_.c_str(); }
  const char* value() const { return value_.c_str(); }
  XMLNode* owner() const { return owner_; }
  void setOwner(XMLNode* owner) { owner_ = owner; }

 private:
  i4_str name_;
  i4_str value_;
  XMLNode* owner_;
};

// One element. It owns its children and its attributes, both kept in document
// order; the parent pointer is not owned.
class XMLNode {
 public:
  // An element with that name and an empty text; appended to parent's children
  // when parent is not null.
  XMLNode(const char* name, XMLNode* parent);
  // Deep copy: name, text, parent pointer, copies of every attribute and of
  // every child (whose parent is the copy). The copy is not added to the
  // parent's children.
  XMLNode(const XMLNode& other);
  XMLNode& operator=(const XMLNode&) = delete;
  virtual ~XMLNode();

  // Makes this element the child's parent and appends it; the child is owned.
  void addChild(XMLNode* child);
  // Unlinks the child without deleting it; false when it is not a child.
  bool removeChild(XMLNode* child);
  // First child / attribute whose name equals name ignoring ASCII case; null
  // when there is none.
  XMLNode* findChild(const char* name) const;
  XMLAttr* findAttribute(const char* name) const;
  // Appends a heap copy of the attribute, owned by this element.
  void addAttribute(const XMLAttr& attribute);
  void clearAttributes();
  // Deletes every child with its subtree and empties the list.
  void deleteChildren();

  // Null past the end.
  XMLNode* childAt(uint32_t index) const;
  XMLAttr* attributeAt(uint32_t index) const;
  uint32_t childCount() const { return children_.count(); }
  uint32_t attributeCount() const { return attributes_.count(); }
  // The number of ancestors.
  uint32_t depth() const;

  void setName(const char* name) { name_ = name; }
  void setText(const char* text) { text_ = text; }
  void setParent(XMLNode* parent) { parent_ = parent; }
  const char* name() const { return name_.c_str(); }
  const char* text() const { return text_.c_str(); }
  XMLNode* parent() const { return parent_; }

 private:
  i4_str text_;
  i4_str name_;
  XMLNode* parent_;
  // Mutable: the list's read operations are not const.
  mutable LL children_;
  mutable LL attributes_;
};

// The parser. It owns every element that its last parse created: parsing
// again, clear() and the destructor delete them. The parsed text is not
// copied; the caller keeps it alive for the duration of parse() only. One
// thread at a time.
class XMLParser {
 public:
  XMLParser();
  XMLParser(const XMLParser&) = delete;
  XMLParser& operator=(const XMLParser&) = delete;
  virtual ~XMLParser();

  // Deletes the previous document and parses text (NUL-terminated, or null
  // for none). Answers the first element the text created (the document), or
  // null when it created none. A malformed attribute raises i4_err whose text
  // is the message followed by an excerpt of up to 200 bytes of the text from
  // the start of the tag's attribute list; the elements built so far stay
  // with the parser until the next parse.
  XMLNode* parse(const char* text);
  // Deletes every element of the last parse.
  void clear();
  // The document of the last parse, or null.
  XMLNode* document() const { return static_cast<XMLNode*>(elements_.firstItem()); }
  // The elements of the last parse in document order (the first is the
  // document; later top-level elements are only reachable here).
  uint32_t elementCount() const { return elements_.count(); }
  XMLNode* elementAt(uint32_t index) const { return static_cast<XMLNode*>(elements_.get(index)); }

 private:
  bool parseNext();
  bool parseMarkup();
  bool parseTextRun();
  void parseAttributes(const char* from, const char* to);
  void skipWhiteSpace();
  const char* end() const { return textStart_ + textLength_; }
  [[noreturn]] void malformed(const char* message, const char* from) const;

  const char* tokenStart_;
  const char* cursor_;
  const char* textStart_;
  int32_t textLength_;
  i4_str scratch_;
  XMLNode* current_;
  mutable LL elements_;
};

// The one parser of the program, asked once at start to parse "ui.xml".
extern XMLParser xmlParser;

// From start, follows findChild() for each name of names (count entries; a
// null name is skipped). Answers the element reached, or null when start is
// null or a step finds nothing.
XMLNode* xmlFindPath(XMLNode* start, const char* const* names, int count);
// False when element is null or lacks the attribute; otherwise out becomes a
// copy of its value and the answer is true.
bool xmlGetAttribute(const XMLNode* element, const char* name, i4_str& out);
