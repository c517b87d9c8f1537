// Keeps a second client out of a working directory while one runs in it.
//
// Two clients in one directory would write the same files through the same
// scratch names and wipe each other's log. The first client takes an
// advisory lock on the file "tessmar.lock" in the directory and holds it for
// its whole run; the system releases it when the process ends in any way,
// kill -9 included, so a crashed run never blocks the next start. The file
// stays in the directory, empty; only the lock on it counts.
#pragma once

class DirectoryLock {
 public:
  // Name of the lock file in the working directory.
  static constexpr const char* kFileName = "tessmar.lock";

  enum class Result {
    Held,           // this object holds the directory
    HeldElsewhere,  // another open lock file (another client) holds it
    Unavailable,    // no lock can be taken here (a read-only directory):
                    // nothing guards the directory, nothing was changed
  };

  DirectoryLock() = default;
  // Releases the lock when held.
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  // Tries once to lock the directory (null or "": the working directory);
  // never waits. Creates the lock file when it is missing and touches
  // nothing else. Any thread; one call per object.
  Result acquire(const char* directory);
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};
