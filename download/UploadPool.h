// STAND-IN until uploads are built: the upload pool only collects the crumb
// notices a partial file gives when a crumb passes its check, so that tests
// can see what would be announced to the peers it serves; stopping the
// uploads of a file does nothing. The one object uploadPool is already a
// task and a peer listener that the transfer side starts and stops; its tick,
// its peer events and its shut-down do nothing yet. The peer requests it
// receives are recorded in StandInCalls.
#pragma once

#include <cstdint>
#include <vector>

#include "core/net/TaskThread.h"
#include "download/CrumbNoticeLog.h"
#include "overlay/PeerEventHandler.h"

class Peer;

class UploadPool : public TimeSliceTask, public PeerEventHandler {
 public:
  // Never busy. Task thread.
  bool doTask(int32_t elapsedMs) override { return (void)elapsedMs, false; }
  // Would write the upload queue and close every slot. Main thread, at stop.
  void shutdown() {}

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
  void onRequestParts(Peer* peer, const UniqueID& fileHash, const uint32_t starts[3], const uint32_t ends[3]);
  // ICLT_START_UPLOAD_REQ: the peer asks for an upload slot for the file.
  // Task thread.
  void onStartUploadRequest(Peer* peer, const UniqueID& fileHash);
  // ICLT_END_OF_DOWNLOAD / ICLT_CANCEL_TRANSFER: the peer's upload ends.
  // Task thread.
  void onEndTransfer(Peer* peer);
};

// The one upload pool of the program.
extern UploadPool uploadPool;
