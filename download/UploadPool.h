// STAND-IN until uploads are built: the upload pool only collects the crumb
// notices a partial file gives when a crumb passes its check, so that tests
// can see what would be announced to the peers it serves; stopping the
// uploads of a file does nothing. The peer requests it receives are recorded
// in StandInCalls.
#pragma once

#include <cstdint>
#include <vector>

#include "download/CrumbNoticeLog.h"

class Peer;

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

  // ICLT_REQUEST_PARTS: the three ranges [starts[i], ends[i]) of the file
  // the peer asks for. Task thread.
  static void onRequestParts(Peer* peer, const UniqueID& fileHash, const uint32_t starts[3], const uint32_t ends[3]);
  // ICLT_START_UPLOAD_REQ: the peer asks for an upload slot for the file.
  // Task thread.
  static void onStartUploadRequest(Peer* peer, const UniqueID& fileHash);
  // ICLT_END_OF_DOWNLOAD / ICLT_CANCEL_TRANSFER: the peer's upload ends.
  // Task thread.
  static void onEndTransfer(Peer* peer);
};
