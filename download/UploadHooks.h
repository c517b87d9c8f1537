// What the download engine tells the upload side: a crumb passed its check
// (the peers downloading that file from us hear of it), and a file's uploads
// are to stop or go on while the download is being completed or ends.
//
// The transfer side (above this layer) binds its upload pool at start;
// until something is bound the built-in hooks collect the crumb notices, so
// the engine runs alone in tests.
#pragma once

#include <cstdint>
#include <vector>

#include "download/CrumbNoticeLog.h"

class UploadHooks {
 public:
  virtual ~UploadHooks() = default;

  // Task thread.
  virtual void notifyCrumbDone(const UniqueID& fileHash, uint32_t crumb) = 0;
  // hold: the uploads of the file hold (it is being completed); false lets
  // them go on. Task thread.
  virtual void stopUploadsOf(const UniqueID& fileHash, bool hold) = 0;

  // The bound hooks, or the built-in ones. Any thread.
  static UploadHooks& current();
  // Binds hooks (not owned; null: the built-in ones again). Bind before
  // other threads use them; unbind before hooks go.
  static void bind(UploadHooks* hooks);
  static void unbind(UploadHooks* hooks);
  // The built-in hooks' crumb notices, oldest first; the record is emptied.
  static std::vector<CrumbNotice> takeNotices();
};
