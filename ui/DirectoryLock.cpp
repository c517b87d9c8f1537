#include "ui/DirectoryLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// The lock file, created when missing. A directory that takes no new file
// may still hold one from an earlier run, which can be locked read-only.
int openLockFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0 && (errno == EROFS || errno == EACCES || errno == EPERM))
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  return fd;
}

}  // namespace

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) close(fd_);
}

DirectoryLock::Result DirectoryLock::acquire(const char* directory) {
  std::string path = directory && *directory ? std::string(directory) + "/" : std::string();
  path += kFileName;
  int fd = openLockFile(path);
  if (fd < 0) return Result::Unavailable;
  // A lock on an open file description: a second open of the file, in this
  // process or another, is refused while this one holds it.
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int error = errno;
    close(fd);
    return error == EWOULDBLOCK ? Result::HeldElsewhere : Result::Unavailable;
  }
  fd_ = fd;
  return Result::Held;
}
