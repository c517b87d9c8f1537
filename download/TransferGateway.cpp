#include "download/TransferGateway.h"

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
  removeSharedFile(record->fileHash);
  sharedFiles().add(record);
}

void TransferGateway::removeSharedFile(const UniqueID& fileHash) {
  FileList& files = sharedFiles();
  FileMeta* found = files.findByHash(fileHash);
  if (found && files.list()->remove(found)) delete found;
}
