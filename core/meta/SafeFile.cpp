#include "core/meta/SafeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/report/UIGateway.h"
#include "i4min/error/error.h"
#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"

// Passes every operation to the opened file and remembers whether any write
// or flush fell short, so that a failed save is never put in place. A reader
// goes through a window of the file, its size taken once (nothing else
// writes the file while it is read), so that a kept file of thousands of
// small fields costs a few system calls instead of one per field.
class i4_safe_file::Tracker : public i4_file {
 public:
  Tracker(i4_file* opened, bool writing) : inner_(opened) {
    if (writing) return;
    size_ = opened->size();
    inner_ = new i4_buffered_file_class(opened, kReadWindow, 0);
    reading_ = true;
  }
  ~Tracker() override { delete inner_; }

  void flush() override { inner_->flush(); }
  int read(void* buffer, int n) override { return inner_->read(buffer, n); }
  int write(const void* buffer, int n) override {
    int written = inner_->write(buffer, n);
    if (written != n) failed_ = true;
    return written;
  }
  uint32_t seek(uint32_t offset) override { return inner_->seek(offset); }
  uint32_t size() override { return reading_ ? size_ : inner_->size(); }
  uint32_t tell() override { return inner_->tell(); }

  bool failed() const { return failed_; }

  // Flushes and forces the bytes to the disk; false when either fails.
  bool sync() {
    inner_->flush();
    auto* unix_file = dynamic_cast<i4_unix_file_class*>(inner_);
    if (unix_file && fsync(unix_file->descriptor()) != 0) failed_ = true;
    return !failed_;
  }

 private:
  static constexpr uint32_t kReadWindow = 65536;

  i4_file* inner_;
  uint32_t size_ = 0;
  bool reading_ = false;
  bool failed_ = false;
};

namespace {

// Damaged copies of one file kept side by side at most.
constexpr int kMaxAsideNames = 1000;

// The growth step of a form made in memory: a few steps for most kept files.
constexpr uint32_t kFormStep = 65536;

// The name as the system sees it (the mapping i4_open_file applies).
struct OsName {
  explicit OsName(const i4_str& name) { i4_os_path(name.c_str() ? name.c_str() : "", text, sizeof text); }
  char text[4096];
};

bool exists(const i4_str& name) {
  struct stat st;
  return stat(OsName(name).text, &st) == 0;
}

// Makes a completed rename durable; best effort, as not every file system
// can sync a directory.
void syncDirectoryOf(const char* path) {
  i4_str dir(path);
  const char* slash = nullptr;
  for (const char* p = path; *p; ++p)
    if (*p == '/') slash = p;
  if (slash) {
    dir.truncate(slash == path ? 1 : static_cast<size_t>(slash - path));
  } else {
    dir = ".";
  }
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  fsync(fd);
  ::close(fd);
}

}  // namespace

i4_safe_file::i4_safe_file(const char* path, uint32_t flags) {
  if (!path) return;
  target_ = path;
  temporary_ = path;
  temporary_ += ".bak";
  writing_ = (flags & I4_FILE_WRITE) != 0;
  i4_file* opened = nullptr;
  if (writing_) {
    // A ".bak" file without the real file is the only copy of the content
    // (an older run stopped before it could put it back): keep it under the
    // real name before the ".bak" name is reused for the new content.
    if (!exists(target_) && exists(temporary_))
      rename(OsName(temporary_).text, OsName(target_).text);
    opened = i4_open_file(temporary_, (flags & ~I4_FILE_APPEND) | I4_FILE_TRUNCATE);
  } else {
    opened = i4_open_file(exists(target_) ? target_ : temporary_, flags);
  }
  if (opened) file_ = new Tracker(opened, writing_);
}

i4_safe_file::~i4_safe_file() { close(); }

i4_file* i4_safe_file::file() { return file_; }

void i4_safe_file::abandon() { abandoned_ = true; }

bool i4_safe_file::writeWhole(const std::function<bool(i4_file*)>& write) {
  if (!file_ || !writing_) return false;
  i4_ram_file_class form(nullptr, 0, kFormStep);
  bool made = false;
  try {
    made = write(&form);
  } catch (const i4_err&) {
  }
  const int length = static_cast<int>(form.size());
  const bool written = made && file_->write(form.buffer(), length) == length;
  i4_free(form.buffer());
  return written;
}

bool i4_safe_file::close() {
  if (closed_) return result_;
  closed_ = true;
  if (!file_) {
    // A save that could not even start (a read-only or missing directory)
    // has kept the previous file as well, and is told like any other.
    if (writing_) reportNotSaved();
    return result_ = false;
  }
  if (!writing_) {
    delete file_;
    file_ = nullptr;
    return result_ = true;
  }
  result_ = !abandoned_ && commit();
  if (!result_) discard();
  return result_;
}

bool i4_safe_file::commit() {
  bool synced = file_->sync();
  delete file_;
  file_ = nullptr;
  if (!synced) return false;
  if (rename(OsName(temporary_).text, OsName(target_).text) != 0) return false;
  syncDirectoryOf(OsName(target_).text);
  return true;
}

void i4_safe_file::discard() {
  delete file_;
  file_ = nullptr;
  unlink(OsName(temporary_).text);
  reportNotSaved();
}

void i4_safe_file::reportNotSaved() {
  mainUI->reportError("ERROR: %s not saved, the previous file is kept\n", target_.c_str());
}

bool i4_safe_file::keepAside(const char* path) {
  if (!path || !*path) return false;
  i4_str damaged(path);
  if (!exists(damaged)) damaged += ".bak";
  if (!exists(damaged)) return false;
  i4_str aside(path);
  aside += ".bad";
  for (int k = 2; exists(aside) && k < kMaxAsideNames; ++k) {
    aside = path;
    aside += ".bad.";
    aside += std::to_string(k).c_str();
  }
  if (exists(aside) || rename(OsName(damaged).text, OsName(aside).text) != 0) {
    mainUI->reportError("ERROR: %s did not load whole and could not be kept aside\n", damaged.c_str());
    return false;
  }
  syncDirectoryOf(OsName(aside).text);
  mainUI->reportError("%s did not load whole; kept as %s\n", damaged.c_str(), aside.c_str());
  return true;
}
