// STAND-IN until the transfer settings are built: the temporary directory
// (every download in progress), the incoming directory (every finished
// download) and "saveCor" (whether a download that fails its final check is
// kept aside). The real settings keep them in "pref.met" under "temp",
// "incoming" and "saveCor"; this one keeps them in memory.
#pragma once

#include "i4min/string/string.h"

class TransferSettings {
 public:
  // The temporary directory without a trailing '/'; "temp" until set. Any
  // thread; the answer is a copy.
  static i4_str tempDir();
  // Any thread.
  static void setTempDir(const char* path);
  // The incoming directory without a trailing '/'; "incoming" until set. Any
  // thread; the answer is a copy.
  static i4_str incomingDir();
  // Any thread.
  static void setIncoming(const char* path);
  // True (the default) when a corrupted download's data is kept aside in the
  // temporary directory, false when it is deleted. Any thread.
  static bool saveCor();
  static void setSaveCor(bool keep);
};
