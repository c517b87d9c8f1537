// The ordered importers that give a newly hashed file's record its "Type",
// "Format" and media tags (transfer/Importer.h).
#pragma once

#include "core/util/LL.h"

class FileMeta;
class Importer;

// Owns its importers. Only the hashing thread imports, one file at a time
// (the importers are not reentrant); registration happens at start, before
// that thread runs.
class ImportMaster {
 public:
  ImportMaster() = default;
  // Deletes every importer.
  virtual ~ImportMaster();
  ImportMaster(const ImportMaster&) = delete;
  ImportMaster& operator=(const ImportMaster&) = delete;

  // Appends, in this order: MP3Importer, AVIImporter, PictureImporter,
  // RMImporter, AppImporter, DocImporter, FlacImporter, DefaultImporter.
  // The first importer that takes a file wins; a second call adds nothing.
  // Main thread, at start.
  void registerImporters();

  // Adds the tags of the file at record's path to record (owned by the
  // caller): each importer in turn, from offset 0, until one takes it; the
  // extension is the last one of the record's name, lower-cased. Answers
  // false only when the path, as it stands, is not a regular file of at most
  // 4,294,967,295 bytes that can be opened (HashThread::openShareable; no
  // tag added then); otherwise true, whatever the file holds.
  // Raises nothing: an i4_err from an importer ends the import ("Exception
  // in import\n" as a debug line) and the tags added before it stay.
  // Hashing thread.
  bool import(FileMeta* record);

 private:
  LL importers_;
};

// The program's importers, filled at start by the transfer side.
extern ImportMaster importMaster;
