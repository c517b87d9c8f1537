/*
 * A mutex-guarded queue of crumb notices: add drops the oldest at the cap, and take copies
 * everything out and empties it.
 */
#include "download/CrumbNoticeLog.h"

void CrumbNoticeLog::add(const UniqueID& fileHash, uint32_t crumb) {
  std::lock_guard<std::mutex> guard(lock_);
  if (notices_.size() >= kMaxKept) notices_.pop_front();
  notices_.push_back({fileHash, crumb});
}

std::vector<CrumbNotice> CrumbNoticeLog::take() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<CrumbNotice> taken(notices_.begin(), notices_.end());
  notices_.clear();
  return taken;
}
