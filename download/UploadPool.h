// STAND-IN until uploads are built: the upload pool only collects the crumb
// notices a partial file gives when a crumb passes its check, so that tests
// can see what would be announced to the peers it serves; stopping the
// uploads of a file does nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "download/CrumbNoticeLog.h"

class UploadPool {
 public:
  // Tells the peers downloading this file from us that the crumb is here now.
  // Task thread.
  static void notifyCrumbDone(const UniqueID& fileHash, uint32_t crumb);
  // The notices given so far, oldest first; the record is emptied.
  static std::vector<CrumbNotice> takeNotices();
  // Ends the uploads of the file (completing: the file is being completed).
  // Any thread.
  static void stopUploadsOf(const UniqueID& fileHash, bool completing) { (void)fileHash, (void)completing; }
};
