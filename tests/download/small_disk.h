// A small file system of its own for tests that fill a disk: a tmpfs of the
// given size mounted at a path for the object's lifetime (needs root; a test
// skips with a message when mounted() is false).
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dltest {

class SmallDisk {
 public:
  SmallDisk(const std::string& path, const char* size) : path_(path) {
    mkdir(path.c_str(), 0777);
    mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  // Mounts it again with these flags (MS_RDONLY: read-only) and options
  // ("size=64m"): room or writability changes under a running client.
  bool remount(unsigned long flags, const char* options = "") {
    return mounted_ && mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | flags, options) == 0;
  }
  const std::string& path() const { return path_; }
  uint64_t freeBytes() const {
    struct statvfs fs;
    return statvfs(path_.c_str(), &fs) == 0 ? uint64_t(fs.f_bavail) * fs.f_frsize : 0;
  }
  // Takes all but about `leave` bytes of the free space.
  void fillLeaving(uint64_t leave) {
    emptyFiller();
    uint64_t free = freeBytes();
    std::vector<uint8_t> filler(free > leave ? free - leave : 0, 0x33);
    FILE* f = fopen((path_ + "/filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(filler.data(), 1, filler.size(), f);
    fclose(f);
  }
  void emptyFiller() { unlink((path_ + "/filler").c_str()); }

 private:
  std::string path_;
  bool mounted_ = false;
};

}  // namespace dltest
