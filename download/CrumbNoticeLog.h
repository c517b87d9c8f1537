// The crumb notices that the built-in upload and partner hooks collect while
// nothing is bound to them (download/UploadHooks.h, download/PartnerHooks.h):
// the engine's tests read here which crumbs would have been announced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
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
  // The most notices kept. At the cap the oldest goes, so that crumbs
  // verified while nothing is bound never grow the log.
  static constexpr size_t kMaxKept = 10000;

  void add(const UniqueID& fileHash, uint32_t crumb);
  // The notices kept, oldest first; the log is emptied.
  std::vector<CrumbNotice> take();

 private:
  std::mutex lock_;
  std::deque<CrumbNotice> notices_;  // guarded by lock_
};
