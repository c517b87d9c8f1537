// The user-visible texts of the program.
//
// XMLStringTable holds the 90 numbered messages (each with a fixed key and a
// built-in English text) and answers look-ups of any other key for which the
// caller brings its own default. Replacement texts come from the user-interface
// description "ui.xml": under the root's child "STRINGS", an element named
// after a key carries the text in its attribute "label" (names compare without
// regard to ASCII case; the first match in document order wins).
//
// StringTable is the numbered table filled from a plain-text language file
// ("default.str" or "<language>.str"): line k of the file replaces entry k.
//
// Both tables are filled on the main thread during start, before the task
// thread runs, and only read afterwards, from every thread, without locks.
#pragma once

#include <cstdint>

#include "i4min/string/string.h"

class XMLNode;
class XMLParser;

// Number of numbered messages (0 to 89).
constexpr int kMessageCount = 90;

// A row of the built-in message table: key (null for message 0) and text.
struct MessageKey {
  const char* key;
  const char* text;
};
// The constant table of the 90 messages, index = message number. Messages
// 1-14 are download status names (status n gives message n), 78-89 the
// status names of download sources (state c gives message 78 + c), 52-62 the
// display names of well-known tags.
extern const MessageKey messageKeys[kMessageCount];

// The numbered texts read from the language file.
class StringTable {
 public:
  StringTable();
  StringTable(const StringTable&) = delete;
  StringTable& operator=(const StringTable&) = delete;
  virtual ~StringTable();

  // Replaces the entries by n empty texts.
  void allocate(uint32_t n);
  // Entry index becomes a copy of text; nothing happens when index >= count.
  void set(uint32_t index, const char* text);
  // Reads the language file at path over the entries: line k (from 0) replaces
  // entry k; a line is read in pieces of at most 1023 bytes (a longer line
  // gives several entries) and its text ends at its first CR or LF. Lines past
  // the last entry are read and ignored. Answers the number of pieces read, 0
  // when the file cannot be opened (the entries then stay as they are).
  uint32_t loadFile(const char* path);
  // Reports every entry through mainUI with the format "%s"; answers the count.
  uint32_t print() const;

  uint32_t count() const { return count_; }
  // The text of entry index, or null past the end.
  const char* at(uint32_t index) const;

 private:
  uint32_t count_;
  i4_str* entries_;
};

// The keyed table of the 90 messages and the loaded description.
class XMLStringTable {
 public:
  // Every entry holds its built-in text; no document.
  XMLStringTable();
  XMLStringTable(const XMLStringTable&) = delete;
  XMLStringTable& operator=(const XMLStringTable&) = delete;
  virtual ~XMLStringTable();

  // Keeps root (not owned; null for none). With a document, every message n
  // takes the "label" of STRINGS/<key n> when present, else its built-in text;
  // with null the entries keep what they hold.
  void load(XMLNode* root);
  // Reads the description file at path, parses it with parser and loads the
  // document. Answers false, changing nothing, when the file cannot be opened.
  // A text that does not parse prints "XML Error " and the parser's message
  // on standard output as one line and loads null.
  bool loadFile(const char* path, XMLParser& parser);
  // The text of message n for 1 <= n <= 89; null otherwise.
  const char* get(int n) const;
  // text holds the caller's default; it becomes the "label" of STRINGS/<key>
  // when a document is loaded and has one, else it stays as it was.
  void lookup(const char* key, i4_str& text) const;
  // The "label" of STRINGS/<key>, or the empty text when there is none.
  i4_str lookupString(const char* key) const;
  XMLNode* document() const { return document_; }

 private:
  // The label of STRINGS/<key> in the document, or null.
  const char* label(const char* key) const;

  i4_str* entries_;
  XMLNode* document_;
};

extern StringTable stringTable;
extern XMLStringTable xmlStringTable;
// The display names of the download priorities 0 to 3 (low, normal, high,
// highest); null until the first initStringTables.
extern i4_str* priorityNames;

// Fills stringTable with the built-in texts and lays the language file at
// path over them; makes the priority names (renamed through xmlStringTable)
// only when they do not exist yet.
void initStringTables(const char* path);
// The same on given tables; names is the priority-name array pointer that is
// filled when null.
void initStringTables(const char* path, StringTable& numbered, const XMLStringTable& keyed,
                      i4_str*& names);
// Gives eleven well-known tags their display names from xmlStringTable
// (messages 52 to 62).
void setTagDisplayNames();
void setTagDisplayNames(const XMLStringTable& keyed);
