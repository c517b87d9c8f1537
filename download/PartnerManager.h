// STAND-IN until horde partners are built: the partner manager only collects
// the crumb notices meant for the partners of a file.
#pragma once

#include <cstdint>
#include <vector>

#include "download/CrumbNoticeLog.h"

class PartnerManager {
 public:
  // Tells the horde partners of the file that the crumb is here now. Any thread.
  static void notifyCrumbDone(const UniqueID& fileHash, uint32_t crumb);
  // The notices given so far, oldest first; the record is emptied.
  static std::vector<CrumbNotice> takeNotices();
};
