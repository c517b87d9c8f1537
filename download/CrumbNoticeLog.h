// STAND-IN support: the record of crumb notices kept by the stand-in upload
// pool and partner manager until the real ones announce crumbs to peers.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "core/util/UniqueID.h"

struct CrumbNotice {
  UniqueID fileHash;
  uint32_t crumb;
};

// Any thread.
class CrumbNoticeLog {
 public:
  void add(const UniqueID& fileHash, uint32_t crumb);
  // The notices added so far, oldest first; the log is emptied.
  std::vector<CrumbNotice> take();

 private:
  std::mutex lock_;
  std::vector<CrumbNotice> notices_;
};
