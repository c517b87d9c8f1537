/*
 * Picks the shared-file list in force through one atomic pointer: the bound implementation, or,
 * while that is null, a local list built on first use.
 */
#include "download/SharedFiles.h"

#include <atomic>

#include "core/meta/FileMeta.h"

namespace {

// The list the engine uses while no transfer side is bound; it owns its
// records for the life of the process.
class LocalSharedFiles : public SharedFiles {
 public:
  ~LocalSharedFiles() override { files_.deleteAll(); }

  void addSharedFile(FileMeta* record) override {
    if (!record) return;
    removeSharedFile(record->fileHash);
    // A non-null answer is a record already in the list, which another thread may have added since
    // the removal above. It takes over the content and the new record is deleted.
    if (FileMeta* held = files_.add(record)) {
      held->copyFrom(record);
      delete record;
    }
  }

  void removeSharedFile(const UniqueID& fileHash) override {
    FileMeta* found = files_.findByHash(fileHash);
    if (found && files_.list()->remove(found)) delete found;
  }

  bool setSharedPath(const UniqueID& fileHash, const char* path, uint32_t date) override {
    return files_.withRecord(fileHash, [&](FileMeta& record) {
      record.setPath(path);
      record.date = date;
    });
  }

  FileList& sharedFiles() override { return files_; }

 private:
  FileList files_;
};

LocalSharedFiles& local() {
  static LocalSharedFiles files;
  return files;
}

std::atomic<SharedFiles*> bound{nullptr};

}  // namespace

SharedFiles& SharedFiles::current() {
  SharedFiles* files = bound.load();
  return files ? *files : local();
}

void SharedFiles::bind(SharedFiles* files) { bound = files; }

void SharedFiles::unbind(SharedFiles* files) {
  // The exchange clears the pointer only while files is still the bound one, so a later bind
  // stays. On failure it writes to its first argument, hence the copy.
  SharedFiles* expected = files;
  bound.compare_exchange_strong(expected, nullptr);
}
