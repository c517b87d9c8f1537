// The locked list of file records (FileMeta), with lookups by file hash, by
// size, date and name, and by search expression. Every lookup holds the
// list's lock for its whole walk; the records themselves are not locked.
#pragma once

#include <cstdint>
#include <functional>

#include "core/meta/FileMeta.h"
#include "core/meta/Meta.h"

class Search;
class UniqueID;

class FileList : public MetaList {
 public:
  FileList() = default;
  // Frees the list, not the records.
  ~FileList() override = default;

  // A new empty FileMeta: the records that loading and reading make.
  Meta* newItem() override;
  // Appends record unless a record with the same file hash is held (looked
  // up and appended under one hold of the lock, so two threads cannot both
  // append one hash). Answers the record already held, the caller keeping
  // the one it offered; null when record was appended and is now the list's.
  virtual FileMeta* add(FileMeta* record);

  // The first record with the file hash, or null. The record is not held:
  // where another thread may change or delete it, use withRecord.
  FileMeta* findByHash(const UniqueID& hash);
  // Runs use on the first record with the file hash with the list's lock
  // held, so no other thread changes or deletes the record meanwhile; false
  // when none is listed. use must not take the list's lock again.
  bool withRecord(const UniqueID& hash, const std::function<void(FileMeta&)>& use);
  // Appends every record with the file hash to other (shared, not copied).
  void collectByHash(const UniqueID& hash, MetaList* other);
  // The first record of exactly this size, date and name, or null.
  FileMeta* findBySizeDateName(uint32_t size, uint32_t date, const char* name);
  // Appends to other, in list order, every record the search accepts (all
  // of them for a search without expression), at most limit of them (0: no
  // limit). Nothing for other == this.
  void search(Search* search, MetaList* other, uint32_t limit);
};
