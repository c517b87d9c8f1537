// The settings of the transfer side and the paths of its four files.
//
// They live in the settings record ("pref.met") under the keys "doorPort",
// "incoming", "temp", "saveCor", "verifyCancel", "pmAllow", "frAllow",
// "resHD" (kilobytes in the record, bytes here) and "hordeEnabled"; load
// reads them, save writes them back into the record (the core writes the
// file at shut-down). The setters change the values held here only.
//
// There is one set of transfer settings in the process: every operation is a
// static one over it, reachable as TransferSettings::x() or through the one
// object transferSettings. The two directory texts are guarded by a lock and
// handed out as copies; the other values are single words that any thread
// may read.
//
// The class depends on the core alone, so it lives beside the download
// engine that reads it. Moving the peer door (transfer/) is reached through
// a hook that the transfer gateway binds.
#pragma once

#include <cstdint>
#include <functional>

#include "i4min/string/string.h"

class CoreOptions;
class DLPool;

class TransferSettings {
 public:
  static constexpr uint16_t kDefaultDoorPort = 4662;
  static constexpr uint32_t kDefaultResHDKB = 102400;
  static constexpr uint64_t kDefaultResHD = uint64_t{kDefaultResHDKB} * 1024;

  // Builds the four paths from the base directory of options and reads every
  // key, missing ones (and a "doorPort" outside 1..65535, an empty
  // "incoming" or "temp") taking their defaults; hands the door port to the
  // own user record and creates the missing directories of the incoming and
  // temporary paths. Task thread (start-up); tests on their own options.
  static void load(CoreOptions& options);
  static void load();
  // Writes every key into the settings record of options ("resHD" as
  // kilobytes). Nothing is written to disk.
  static void save(CoreOptions& options);
  static void save();

  // The directories without a trailing '/'. Any thread; the answer is a copy.
  static i4_str incomingDir();
  static i4_str tempDir();
  // Sets the incoming directory and creates its missing directories. Any
  // thread.
  static void setIncoming(const char* path);
  // Makes path the temporary directory and creates its missing directories.
  // False, changing nothing, when path is the current one, and when pool
  // holds any download (then "Can't change temporary directory with pending
  // downloads." is reported). Task thread.
  static bool setTemp(const char* path, DLPool& pool);
  static bool setTemp(const char* path);
  // Sets the temporary directory text alone: nothing is checked or created
  // (tests and tools that point the engine at a directory of their own).
  static void setTempDir(const char* path);

  // The peer door's TCP port, always 1..65535.
  static uint16_t doorPort();
  // Moves the peer door to port: the settings record and the own user record
  // take it, then the door hook (bound by the transfer gateway) closes the
  // old door, opens the new one and republishes the shared files. The same
  // port changes nothing. False, changing nothing, for a port outside
  // 1..65535. Task thread.
  static bool setDoorPort(uint32_t port);
  // The hook setDoorPort calls once the port changed (none: nothing).
  static void setDoorHook(std::function<void()> moveDoor);

  // Full paths of "known.met", "friend.met", "share.dat" and "uploadq.dat";
  // empty until load. Any thread; copies.
  static i4_str knownMetPath();
  static i4_str friendMetPath();
  static i4_str shareDatPath();
  static i4_str uploadQueuePath();

  // A download failing its final check is kept aside (true, the default) or
  // deleted.
  static bool saveCor();
  static void setSaveCor(bool keep);
  // Passed to the remote GUI only (default 1).
  static uint32_t verifyCancel();
  static void setVerifyCancel(uint32_t value);
  // Whose private messages are taken (0 everyone, 1 friends and open chats,
  // 2 open chats only) and who may see the shared lists (0 everyone, 1
  // friends, 2 nobody).
  static uint32_t pmAllow();
  static void setPmAllow(uint32_t value);
  static uint32_t frAllow();
  static void setFrAllow(uint32_t value);
  // Bytes to keep free on the temporary and incoming file systems; 0 until
  // loaded.
  static uint64_t resHD();
  static void setResHD(uint64_t bytes);
  // Whether one download at a time is the horde download (default true).
  static bool hordeEnabled();
  static void setHordeEnabled(bool enabled);
};

// The one settings object of the program (its operations are static).
extern TransferSettings transferSettings;
