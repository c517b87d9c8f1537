/*
 * Keeps the filter words in two forms: a list that preserves their spelling, and one search tree
 * in which they are joined by OR. Loading or adding a word feeds both in the same step, so they
 * describe the same words; testing and removing records ask the tree. Saving writes a file and
 * touches neither form, so edited text takes effect with the next load.
 */
#include "core/search/FilterMaster.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/meta/FileList.h"
#include "core/search/Search.h"
#include "i4min/error/error.h"
#include "i4min/file/file.h"

FilterMaster::FilterMaster() : search_(new Search()) { search_->addRef(); }

FilterMaster::~FilterMaster() {
  clear();
  search_->release();
}

void FilterMaster::clear() {
  while (auto* word = static_cast<i4_str*>(words_.removeAt(0))) delete word;
  search_->clear();
}

bool FilterMaster::load(const char* path) {
  i4_lock hold(lock_);
  clear();
  fileName_ = path;
  i4_file* f = path ? i4_open_file(path, I4_FILE_READ) : nullptr;
  if (!f) return false;
  std::unique_ptr<i4_file> file(f);
  std::vector<char> block(65536);
  char piece[MAX_WORD];
  size_t length = 0;
  for (;;) {
    int got = file->read(block.data(), int(block.size()));
    if (got <= 0) break;
    // A word may span two blocks, so piece and length are carried over from block to block. A line
    // of 300 bytes gives words of 255 and 45 bytes.
    for (int i = 0; i < got; ++i) {
      char c = block[i];
      if (c == '\n' || c == '\r') {
        addWordLocked(piece, length);
        length = 0;
        continue;
      }
      piece[length++] = c;
      if (length == MAX_WORD) {
        addWordLocked(piece, length);
        length = 0;
      }
    }
  }
  // The last line may have no line end.
  addWordLocked(piece, length);
  return true;
}

void FilterMaster::addWord(const char* word) {
  i4_lock hold(lock_);
  addWordLocked(word, word ? strlen(word) : 0);
}

void FilterMaster::addWordLocked(const char* word, size_t length) {
  if (!word || length == 0) return;
  auto* copy = new i4_str(word, length);
  if (isEmptyString(*copy)) {  // a piece that starts with a NUL byte
    delete copy;
    return;
  }
  words_.add(copy);
  // The node makes its own lower-case copy of the word.
  search_->addNode(new SN_FindStr(copy->c_str()), SN_OR);
}

bool FilterMaster::isFiltered(const Meta* record) {
  i4_lock hold(lock_);
  // A search without a root matches everything, so without the first test an empty filter would
  // accept every record.
  return search_->getRoot() && search_->matches(record);
}

void FilterMaster::removeMatches(FileList* list) {
  i4_lock hold(lock_);
  if (!list || !search_->getRoot()) return;
  FileList found;
  list->search(search_, &found, 0);
  list->removeAll(&found);
  found.deleteAll();
}

void FilterMaster::wordsText(i4_str& out) {
  i4_lock hold(lock_);
  std::string text;
  LLNode* cursor = nullptr;
  while (auto* word = static_cast<i4_str*>(words_.next(cursor))) {
    text += word->c_str();
    text += "\r\n";
  }
  out = text.c_str();
}

bool FilterMaster::save(const char* text, const char* path) {
  i4_lock hold(lock_);
  i4_file* f = i4_open_file(path ? path : fileName_.c_str(), I4_FILE_WRITE | I4_FILE_TRUNCATE);
  if (!f) return false;
  int length = int(i4strlen(text));
  bool ok = length == 0 || f->write(text, length) == length;
  delete f;
  return ok;
}
