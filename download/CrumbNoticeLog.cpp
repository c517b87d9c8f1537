#include "download/CrumbNoticeLog.h"

void CrumbNoticeLog::add(const UniqueID& fileHash, uint32_t crumb) {
  std::lock_guard<std::mutex> guard(lock_);
  notices_.push_back({fileHash, crumb});
}

std::vector<CrumbNotice> CrumbNoticeLog::take() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<CrumbNotice> taken;
  taken.swap(notices_);
  return taken;
}
