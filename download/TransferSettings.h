// STAND-IN until the transfer settings are built: only the temporary
// directory, the folder that holds every download in progress. The real
// settings keep it in "pref.met" under "temp"; this one keeps it in memory.
#pragma once

#include "i4min/string/string.h"

class TransferSettings {
 public:
  // The temporary directory without a trailing '/'; "temp" until set. Any
  // thread; the answer is a copy.
  static i4_str tempDir();
  // Any thread.
  static void setTempDir(const char* path);
};
