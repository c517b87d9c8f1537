// A part of a split download: the byte range [start, end) of the download
// kept in a file of its own, whose byte 0 is the part's first byte. The part
// opens its file on first use and closes it itself.
//
// A large download has hundreds of parts (a file just under 4 GiB has 442),
// so the parts of one download share an OpenPartFiles: at most its limit of
// part files stay open, and a part that needs its file closes the least
// recently opened one that nobody is using at that moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

#include "download/FilePart.h"

class CompFilePart;

// The open part files of one download. Any thread.
class OpenPartFiles {
 public:
  explicit OpenPartFiles(size_t limit) : limit_(limit) {}
  OpenPartFiles(const OpenPartFiles&) = delete;
  OpenPartFiles& operator=(const OpenPartFiles&) = delete;

  // The part is about to use its file: opens it when closed, keeps it open
  // until unpin, and closes idle files beyond the limit (oldest first; while
  // every open file is in use the limit is passed for that moment). False
  // when the file cannot be opened.
  bool pin(CompFilePart& part);
  void unpin(CompFilePart& part);
  // Closes the part's file when open; false when it was not open.
  bool close(CompFilePart& part);
  // How many part files are open now.
  size_t openCount();

 private:
  void evictIdle();

  std::mutex mutex_;
  std::list<CompFilePart*> open_;  // oldest opened first
  size_t limit_;
};

class CompFilePart : public FilePart {
 public:
  // The part [start, end) in the file at path (base start); stale unless that
  // file exists with the expected modification time. With openFiles null the
  // part keeps its file open until closed.
  CompFilePart(const char* path, uint32_t start, uint32_t end, uint32_t expectedModTime,
               OpenPartFiles* openFiles = nullptr);
  // Closes the file when open.
  ~CompFilePart() override;

  // Opens path read-write, creating it when missing; none when that fails.
  void makeTempFile() override;
  // Closes the file and deletes it from the disk: 0 when it was deleted.
  int remove() override;
  // When the part's file exists: the integer tag "<index>mod" of meta becomes
  // its modification time (set in place, or appended).
  void saveTags(Meta& meta, int32_t index) override;
  // Closes the file: true when it was open.
  bool close() override;

 protected:
  bool beginUse() override;
  void endUse() override;

 private:
  friend class OpenPartFiles;
  // Deletes the open file, if any (the caller holds the open-files lock).
  bool closeFile();

  OpenPartFiles* openFiles_;
  int32_t uses_ = 0;  // reads, writes and hashes under way; guarded by openFiles_
};
