// The word filter: words read from "filters.txt", one per line, and the test
// whether a record holds any of them in one of its text tags (ASCII case
// ignored). Search results that hold a filtered word are dropped before they
// reach the user.
#pragma once

#include <cstdint>

#include "core/util/LL.h"
#include "i4min/string/string.h"
#include "i4min/threads/linux/linux_threads.h"

class FileList;
class Meta;
class Search;

class FilterMaster {
 public:
  // Longest word taken from one line; a longer line gives several words.
  static constexpr int MAX_WORD = 255;

  FilterMaster();
  virtual ~FilterMaster();
  FilterMaster(const FilterMaster&) = delete;
  FilterMaster& operator=(const FilterMaster&) = delete;

  // Forgets every word. Takes no lock: for the owner while no other thread
  // uses the filter.
  void clear();
  // Replaces the words by those of the file at path: every line (ended by a
  // line feed or a carriage return) in pieces of at most MAX_WORD bytes;
  // empty pieces add nothing. False, with no words, when the file cannot be
  // opened. Any thread.
  bool load(const char* path);
  // Adds one word; a null or empty word adds nothing. Any thread.
  void addWord(const char* word);
  // True when some text tag of the record contains some word. Any thread.
  bool isFiltered(const Meta* record);
  // Removes the records that isFiltered accepts from list and deletes them.
  // Takes the filter's lock, then the list's. Any thread.
  void removeMatches(FileList* list);
  // out becomes every word in file order, each followed by "\r\n".
  void wordsText(i4_str& out);
  // Writes text unchanged to path (null: the file last loaded), replacing
  // the file; the words stay until the next load. False when the file cannot
  // be opened or written.
  bool save(const char* text, const char* path);

 private:
  void addWordLocked(const char* word, size_t length);

  i4_mutex_class lock_;
  i4_str fileName_;
  Search* search_;
  LL words_;  // owned i4_str copies, file order
};
