/*
 * Answers lookups by walking the inherited linked list from a null cursor until a null item, so
 * the cost grows with the number of records. Calls that touch one list guard that list; those that
 * fill a second list take a pair lock over both before the walk starts. Results point to the
 * listed records themselves, and a record appended to a second list stays in this one too.
 */
#include "core/meta/FileList.h"

#include <mutex>

#include "core/search/Search.h"

Meta* FileList::newItem() { return new FileMeta(); }

FileMeta* FileList::add(FileMeta* record) {
  if (!record) return nullptr;
  std::lock_guard<MetaList> hold(*this);
  LLNode* cursor = nullptr;
  while (auto* held = static_cast<FileMeta*>(records_.next(cursor))) {
    if (held->fileHash == record->fileHash) return held;
  }
  records_.append(record);
  return nullptr;
}

FileMeta* FileList::findByHash(const UniqueID& hash) {
  std::lock_guard<MetaList> hold(*this);
  LLNode* cursor = nullptr;
  while (auto* record = static_cast<FileMeta*>(records_.next(cursor))) {
    if (record->fileHash == hash) return record;
  }
  return nullptr;
}

bool FileList::withRecord(const UniqueID& hash, const std::function<void(FileMeta&)>& use) {
  std::lock_guard<MetaList> hold(*this);
  LLNode* cursor = nullptr;
  while (auto* record = static_cast<FileMeta*>(records_.next(cursor))) {
    if (!(record->fileHash == hash)) continue;
    use(*record);
    return true;
  }
  return false;
}

void FileList::collectByHash(const UniqueID& hash, MetaList* other) {
  // Appending matches to the list being walked would put them ahead of the cursor again, and the
  // walk would not end.
  if (!other || other == this) return;
  LLsafePairLock hold(list(), other->list());
  LLNode* cursor = nullptr;
  while (auto* record = static_cast<FileMeta*>(records_.next(cursor))) {
    if (record->fileHash == hash) other->list()->append(record);
  }
}

FileMeta* FileList::findBySizeDateName(uint32_t size, uint32_t date, const char* name) {
  std::lock_guard<MetaList> hold(*this);
  LLNode* cursor = nullptr;
  while (auto* record = static_cast<FileMeta*>(records_.next(cursor))) {
    if (record->matches(size, date, name)) return record;
  }
  return nullptr;
}

void FileList::search(Search* search, MetaList* other, uint32_t limit) {
  if (!other || other == this) return;
  LLsafePairLock hold(list(), other->list());
  uint32_t found = 0;
  LLNode* cursor = nullptr;
  while (auto* record = static_cast<FileMeta*>(records_.next(cursor))) {
    if (search && !search->matches(record)) continue;
    other->list()->append(record);
    // With limit 2 the walk ends at the second match; with limit 0 the first match already makes
    // found 1, so the test does not stop it.
    if (++found == limit) break;
  }
}
