#include "download/UploadPool.h"

namespace {
CrumbNoticeLog notices;
CrumbNoticeLog stopped;  // the crumb word holds the completing flag
}  // namespace

void UploadPool::notifyCrumbDone(const UniqueID& fileHash, uint32_t crumb) { notices.add(fileHash, crumb); }

std::vector<CrumbNotice> UploadPool::takeNotices() { return notices.take(); }

void UploadPool::stopUploadsOf(const UniqueID& fileHash, bool completing) { stopped.add(fileHash, completing ? 1 : 0); }

std::vector<CrumbNotice> UploadPool::takeStopped() { return stopped.take(); }
