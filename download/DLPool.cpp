#include "download/DLPool.h"

#include <deque>
#include <mutex>

#include "core/meta/FileMeta.h"
#include "core/meta/MetaTag.h"
#include "core/meta/UserMeta.h"
#include "core/report/UIGateway.h"
#include "core/settings/XMLStringTable.h"
#include "download/CompPartialFile.h"
#include "download/Download.h"
#include "download/PartialFile.h"
#include "i4min/file/file_system.h"
#include "i4min/string/format.h"

namespace {

constexpr uint8_t kSingleFileMarker = 0xE0;
constexpr uint8_t kSplitMarker = 0xE1;
constexpr int kStringAlreadyDownloading = 15;
constexpr int kStringCouldntLoadParts = 42;

std::mutex offeredLock;
std::deque<OfferedSource> offered;  // guarded by offeredLock

}  // namespace

DLPool::~DLPool() {
  while (auto* download = static_cast<Download*>(downloadList.removeAt(0))) download->release();
}

Download* DLPool::findByHash(const UniqueID& hash) {
  if (hash.isZero()) return nullptr;
  Download* found = nullptr;
  downloadList.lock();
  LLIterator walk(&downloadList);
  while (auto* download = static_cast<Download*>(walk.next())) {
    if (download->fileHash == hash) {
      found = download;
      found->addRef();
      break;
    }
  }
  downloadList.unlock();
  return found;
}

void DLPool::resumeDownloads(const char* tempDir) {
  DirectoryListing listing;
  if (!i4_get_directory(tempDir, listing)) {
    mainUI->report("%s: %s", xmlStringTable.get(kStringCouldntLoadParts), tempDir);
    return;
  }
  for (const i4_str& name : listing.files) resumeStateFile(tempDir, name, true);
  // Split downloads, each in a directory of its own (those just moved too).
  DirectoryListing again;
  if (!i4_get_directory(tempDir, again)) return;
  for (const i4_str& dir : again.dirs) {
    if (dir == "." || dir == "..") continue;
    i4_str path;
    i4_sprintf(path, "%s%c%s", tempDir, '/', dir.c_str());
    DirectoryListing inside;
    if (!i4_get_directory(path, inside)) continue;
    for (const i4_str& name : inside.files) resumeStateFile(path.c_str(), name, false);
  }
}

void DLPool::resumeStateFile(const char* dir, const i4_str& name, bool topLevel) {
  i4_str ignored, base, extension;
  i4_split_path(name.c_str(), ignored, base, extension);
  if (extension != "met") return;
  i4_str path;
  i4_sprintf(path, "%s%c%s", dir, '/', name.c_str());
  FileMeta record;
  if (topLevel) {
    StateFileRead read = PartialFile::readStateFile(path.c_str(), kSingleFileMarker, record);
    if (read != StateFileRead::Unusable) {
      if (base.c_str() && *base.c_str()) record.setById(TAG_TEMPFILENAME, base.c_str());
      resumeDownload(&record, 0, read == StateFileRead::Whole);
      return;
    }
    // A split download an older layout left here: moved into a directory of
    // its own, where the pass over the directories finds it.
    if (PartialFile::readStateFile(path.c_str(), kSplitMarker, record) == StateFileRead::Whole &&
        !CompPartialFile::moveOldLayout(dir, base.c_str(), record))
      mainUI->reportError("ERROR: %s could not be moved into a directory of its own\n", path.c_str());
    return;
  }
  int32_t number = PartialFile::leadingNumber(base.c_str());
  if (number <= 0) return;
  StateFileRead read = PartialFile::readStateFile(path.c_str(), kSplitMarker, record);
  if (read != StateFileRead::Unusable) resumeDownload(&record, number, read == StateFileRead::Whole);
}

void DLPool::resumeDownload(FileMeta* record, int32_t number, bool recordWhole) {
  if (Download* listed = findByHash(record->fileHash)) {
    listed->release();
    mainUI->report("%s %s.", xmlStringTable.get(kStringAlreadyDownloading), record->name());
    return;
  }
  auto* download = new Download;
  download->addRef();
  download->load(record, number, recordWhole);
  mainUI->log("Start Old Download: %s", record->name());
  downloadList.add(download);
}

int32_t DLPool::addSourceTo(const UniqueID& hash, UserMeta* source, uint32_t extra) {
  if (source == nullptr) return 0;
  std::lock_guard<std::mutex> guard(offeredLock);
  if (offered.size() == kMaxOfferedSources) offered.pop_front();
  offered.push_back({hash, source->id, source->port, source->hash, source->buddyIP, source->buddyPort, extra});
  return 0;
}

std::vector<OfferedSource> DLPool::takeOfferedSources() {
  std::lock_guard<std::mutex> guard(offeredLock);
  std::vector<OfferedSource> taken(offered.begin(), offered.end());
  offered.clear();
  return taken;
}
