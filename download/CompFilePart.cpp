/*
 * Opens and closes the files of a download's parts so that idle ones do not pile up. A part
 * brackets its file work with beginUse and endUse, which go to the shared OpenPartFiles as pin and
 * unpin; these count the users and close idle files beyond the limit. One mutex guards the list
 * and the use counts. A part without a shared list opens its file through haveFile and keeps it
 * until close.
 */
#include "download/CompFilePart.h"

#include <string>

#include "core/meta/Meta.h"
#include "core/meta/MetaTag.h"
#include "i4min/file/file.h"
#include "i4min/file/file_system.h"

// ---------------------------------------------------------------- open files

bool OpenPartFiles::pin(CompFilePart& part) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!part.file()) {
    part.makeTempFile();
    if (!part.file()) return false;
    open_.push_back(&part);
  }
  // The count goes up before evictIdle runs; otherwise the file just opened for this caller could
  // be the one closed.
  ++part.uses_;
  evictIdle();
  return true;
}

void OpenPartFiles::unpin(CompFilePart& part) {
  std::lock_guard<std::mutex> guard(mutex_);
  --part.uses_;
  evictIdle();
}

bool OpenPartFiles::close(CompFilePart& part) {
  std::lock_guard<std::mutex> guard(mutex_);
  open_.remove(&part);
  return part.closeFile();
}

size_t OpenPartFiles::openCount() {
  std::lock_guard<std::mutex> guard(mutex_);
  return open_.size();
}

// The caller must hold mutex_, which is not recursive, so this calls closeFile rather than close.
// With a limit of 8, nine open files and the oldest in use, the second oldest is closed and the
// loop stops.
void OpenPartFiles::evictIdle() {
  for (auto it = open_.begin(); open_.size() > limit_ && it != open_.end();) {
    if ((*it)->uses_ > 0) {
      ++it;
      continue;
    }
    (*it)->closeFile();
    // erase answers the next element, so the walk goes on without touching the removed one.
    it = open_.erase(it);
  }
}

// ---------------------------------------------------------------- the part

CompFilePart::CompFilePart(const char* path, uint32_t start, uint32_t end, uint32_t expectedModTime,
                           OpenPartFiles* openFiles)
    : FilePart(path, start, end, expectedModTime), openFiles_(openFiles) {
  base_ = start;
}

CompFilePart::~CompFilePart() { close(); }

void CompFilePart::makeTempFile() { file_ = i4_open_file(path_, I4_FILE_READ | I4_FILE_WRITE); }

bool CompFilePart::closeFile() {
  if (!file_) return false;
  delete file_;
  file_ = nullptr;
  return true;
}

// With a shared list the part must also leave that list, or the list would keep a pointer to a
// closed and perhaps destroyed part.
bool CompFilePart::close() { return openFiles_ ? openFiles_->close(*this) : closeFile(); }

int CompFilePart::remove() {
  // The handle is released before the delete, since some systems refuse to delete an open file.
  close();
  return i4_unlink(path_) ? 0 : -1;
}

void CompFilePart::saveTags(Meta& meta, int32_t index) {
  i4_file_status status;
  if (!i4_get_status(path_, status)) return;
  uint32_t modified = status.last_modified;
  meta.set((std::to_string(index) + "mod").c_str(), &modified, TAGTYPE_INT);
}

// OpenPartFiles::pin calls makeTempFile with its mutex held, so makeTempFile must not call back
// into the list.
bool CompFilePart::beginUse() { return openFiles_ ? openFiles_->pin(*this) : haveFile(); }

void CompFilePart::endUse() {
  if (openFiles_) openFiles_->unpin(*this);
}
