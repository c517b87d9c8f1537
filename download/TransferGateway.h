// STAND-IN until sharing is built: the shared-file list as far as partial
// files use it. A partial file registers a copy of its record once its first
// data passed a check, and takes it out again when the download is cancelled.
#pragma once

#include <cstdint>

#include "core/meta/FileList.h"
#include "core/util/UniqueID.h"

class FileMeta;

class TransferGateway {
 public:
  // Files the record (taken over) among the shared files, under
  // "!Incomplete Files" when its path is empty. Any thread.
  static void addSharedFile(FileMeta* record);
  // Deletes the shared record with this file hash, if any. Any thread.
  static void removeSharedFile(const UniqueID& fileHash);
  // Gives the shared record with this file hash its final path and date;
  // false when there is none. Any thread.
  static bool setSharedPath(const UniqueID& fileHash, const char* path, uint32_t date);
  // The shared records, for look-ups under the list's lock.
  static FileList& sharedFiles();
};
