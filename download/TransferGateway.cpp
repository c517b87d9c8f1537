/*
 * Holds one process-wide list of shared file records, which adding, removing and editing reach
 * through sharedFiles() with the file hash as the key.
 */
#include "download/TransferGateway.h"

#include <mutex>

#include "core/meta/FileMeta.h"

namespace {

// The list owns its records for the life of the process.
struct SharedFiles {
  ~SharedFiles() { files.deleteAll(); }
  FileList files;
};

}  // namespace

FileList& TransferGateway::sharedFiles() {
  static SharedFiles shared;
  return shared.files;
}

void TransferGateway::addSharedFile(FileMeta* record) {
  if (!record) return;
  // A record already listed under this hash goes first, so the new one replaces it.
  removeSharedFile(record->fileHash);
  sharedFiles().add(record);
}

void TransferGateway::removeSharedFile(const UniqueID& fileHash) {
  FileList& files = sharedFiles();
  FileMeta* found = files.findByHash(fileHash);
  if (found && files.list()->remove(found)) delete found;
}

bool TransferGateway::setSharedPath(const UniqueID& fileHash, const char* path, uint32_t date) {
  FileList& files = sharedFiles();
  // The lock covers the walk and both writes, so another holder never sees the new path with the
  // old date.
  std::lock_guard<MetaList> hold(files);
  LLNode* cursor = nullptr;
  while (auto* record = static_cast<FileMeta*>(files.list()->next(cursor))) {
    if (!(record->fileHash == fileHash)) continue;
    record->setPath(path);
    record->date = date;
    return true;
  }
  return false;
}
