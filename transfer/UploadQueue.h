// STAND-IN until uploads are built: the upload queue keeps nothing; no
// "uploadq.dat" is read or written and the group scores are not kept.
#pragma once

#include <cstdint>

#include "core/util/UniqueID.h"

class UploadQueue {
 public:
  // Would read the saved queue from path. Task thread.
  static void load(const char* path) { (void)path; }
  // Would give the queue group of the file the score. Task thread.
  static void setScore(const UniqueID& fileHash, int32_t score) { (void)fileHash, (void)score; }
};
