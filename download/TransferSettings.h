// STAND-IN until the transfer settings are built: the temporary directory
// (every download in progress), the incoming directory (every finished
// download) and "saveCor" (whether a download that fails its final check is
// kept aside), "resHD" (bytes to keep free on disk) and "hordeEnabled". The
// real settings keep them in "pref.met" under "temp",
// "incoming" and "saveCor"; this one keeps them in memory.
#pragma once

#include <cstdint>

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
  // Bytes of free disk space to keep; 0 until set. Any thread.
  static uint64_t resHD();
  static void setResHD(uint64_t bytes);
  // Whether one download at a time is the horde download (default true).
  // Any thread.
  static bool hordeEnabled();
  static void setHordeEnabled(bool enabled);
  // "frAllow": who may view our shared files: 0 everyone, 1 friends, 2
  // nobody (refused), anything else nobody (no answer). 0 until set. Any
  // thread.
  static int32_t frAllow();
  static void setFrAllow(int32_t value);
};
