/*
 * Tries the importers on a newly hashed file in the order they were appended and stops at the
 * first that accepts it. One open file serves them all, and an importer's failure costs only the
 * remaining tags. registerImporters must run before import, since an empty list leaves the record
 * untagged.
 */
#include "transfer/ImportMaster.h"

#include <memory>
#include <new>

#include "core/meta/FileMeta.h"
#include "core/report/UIGateway.h"
#include "i4min/error/error.h"
#include "i4min/file/file.h"
#include "i4min/file/file_system.h"
#include "transfer/AVIImporter.h"
#include "transfer/FlacImporter.h"
#include "transfer/HashThread.h"
#include "transfer/Importer.h"

ImportMaster importMaster;

ImportMaster::~ImportMaster() {
  while (auto* importer = static_cast<Importer*>(importers_.removeAt(0))) delete importer;
}

void ImportMaster::registerImporters() {
  if (importers_.size() > 0) return;
  importers_.add(new MP3Importer);
  importers_.add(new AVIImporter);
  importers_.add(new PictureImporter);
  importers_.add(new RMImporter);
  importers_.add(new AppImporter);
  importers_.add(new DocImporter);
  importers_.add(new FlacImporter);
  // This one accepts every file, so an importer appended after it would never be asked.
  importers_.add(new DefaultImporter);
}

bool ImportMaster::import(FileMeta* record) {
  // The path as it stands: a '\\' in a shared name is part of the name, so
  // "..\\x.mp3" is that file and never one in the directory above.
  std::unique_ptr<i4_file> file(HashThread::openShareable(record->path.c_str()));
  if (!file) return false;
  i4_str dir, name, extension("");
  i4_split_path(record->name(), dir, name, extension);
  extension.to_lower();
  // Importers compare and dereference the extension, so a null text becomes "".
  const char* ext = extension.c_str() ? extension.c_str() : "";
  try {
    for (uint32_t i = 0; i < importers_.size(); ++i) {
      // An importer that declined may have moved the position.
      file->seek(0);
      if (static_cast<Importer*>(importers_.get(i))->import(record, file.get(), ext)) break;
    }
  } catch (const i4_err&) {
    if (mainUI) mainUI->debug("Exception in import\n");
  } catch (const std::bad_alloc&) {
    if (mainUI) mainUI->debug("Exception in import\n");
  }
  return true;
}
