// STAND-IN until uploads are built: the upload pool only collects the crumb
// notices a partial file gives when a crumb passes its check, so that tests
// can see what would be announced to the peers it serves, and the files
// whose uploads were stopped.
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
  // Stand-in: the hash is recorded. Any thread.
  static void stopUploadsOf(const UniqueID& fileHash, bool completing);
  // The hashes given to stopUploadsOf so far, oldest first; emptied.
  static std::vector<CrumbNotice> takeStopped();
};
