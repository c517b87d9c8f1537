#include "download/PartnerManager.h"

namespace {
CrumbNoticeLog notices;
}  // namespace

void PartnerManager::notifyCrumbDone(const UniqueID& fileHash, uint32_t crumb) { notices.add(fileHash, crumb); }

std::vector<CrumbNotice> PartnerManager::takeNotices() { return notices.take(); }
