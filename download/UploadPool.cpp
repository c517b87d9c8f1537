#include "download/UploadPool.h"

namespace {
CrumbNoticeLog notices;
}  // namespace

UploadPool uploadPool;

void UploadPool::notifyCrumbDone(const UniqueID& fileHash, uint32_t crumb) { notices.add(fileHash, crumb); }

std::vector<CrumbNotice> UploadPool::takeNotices() { return notices.take(); }
