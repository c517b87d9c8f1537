// What the download engine uses of the shared files: a partial file shares a
// copy of its record once its first data passed a check, takes it back when
// the download is cancelled or corrupted, and gives it its final path when
// the file is complete; the pool asks whether a file is shared already.
//
// The transfer side (above this layer) owns the shared files and binds its
// own implementation at start (TransferGateway::init); until something is
// bound, a plain in-process list stands in, so the engine runs alone in
// tests.
#pragma once

#include <cstdint>

#include "core/meta/FileList.h"
#include "core/util/UniqueID.h"

class FileMeta;

class SharedFiles {
 public:
  virtual ~SharedFiles() = default;

  // Shares the record (taken over; null ignored): a record of a hash shared
  // already replaces that one's content. Any thread.
  virtual void addSharedFile(FileMeta* record) = 0;
  // Withdraws and deletes the shared record of the hash, if any. Any thread.
  virtual void removeSharedFile(const UniqueID& fileHash) = 0;
  // Gives the shared record of the hash its final path and date; false when
  // there is none. Any thread.
  virtual bool setSharedPath(const UniqueID& fileHash, const char* path, uint32_t date) = 0;
  // The shared records, for look-ups under the list's lock.
  virtual FileList& sharedFiles() = 0;
  // Whether the shared directories are still being looked through (after a
  // start, the files found there are shared only as the look reaches them).
  // Any thread.
  virtual bool stillSharing() { return false; }

  // The bound implementation, or the built-in list. Any thread.
  static SharedFiles& current();
  // Binds files (not owned; null: the built-in list again). Bind before other
  // threads use the shared files, and unbind before files goes.
  static void bind(SharedFiles* files);
  // Unbinds files when it is the bound one.
  static void unbind(SharedFiles* files);
};
