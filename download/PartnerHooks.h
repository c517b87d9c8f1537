// What the download engine tells the horde partner manager, which lives on
// the transfer side above this layer: the partner states register and leave
// their source, a crumb passed its check, and which download is the horde
// download (the one raised to priority 3 while "hordeEnabled" is set).
//
// The transfer side binds its manager at start; until something is bound
// the built-in hooks keep the horde download's priorities, record the
// partner calls in StandInCalls and collect the crumb notices, so the
// engine runs alone in tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "download/CrumbNoticeLog.h"

class Download;
class FileSource;

// The horde download and the priority it had before it was raised to 3.
// The download is not owned: whoever ends a download tells the hooks first
// (downloadRemoved). Any thread.
class HordeDownload {
 public:
  Download* get();
  // download takes priority 3; a different horde download before it gets
  // its saved priority back (a saved 3 as 2), and download's own priority is
  // saved (3 saved as 2).
  void raise(Download* download);
  // Clears the role; the download gets its saved priority back. Answers the
  // download that had it, or null.
  Download* clear();
  // Clears the role of download, when it has it, without touching its
  // priority; true when it had it.
  bool forget(Download* download);
  // Horde off: the download gets its saved priority back (a saved 3 as 2),
  // 2 is saved for the next, and the role is cleared.
  void switchOff();
  // Forgets the download and saves priority 1 again.
  void reset();

 private:
  std::mutex lock_;
  Download* highest_ = nullptr;  // guarded by lock_
  int32_t saved_ = 1;            // guarded by lock_
};

class PartnerHooks {
 public:
  virtual ~PartnerHooks() = default;

  // The partner-asking states register their source as they begin; false
  // when no partner or trial slot takes it. Task thread, the source's
  // download locked.
  virtual bool addCandidate(FileSource* source) = 0;
  // The source leaves its partner or trial slot (a partner state ended, or
  // the source goes). Task thread, the download locked.
  virtual void removeSource(FileSource* source) = 0;
  // The source became a partner: the Peer it now holds gets the partner
  // flag, and its trial clock starts when it is on trial. Task thread, the
  // download locked.
  virtual void trialStarted(FileSource* source) = 0;
  // Tells the partners of the file that this crumb is here now. Task thread.
  virtual void notifyCrumbDone(const UniqueID& fileHash, uint32_t crumb) = 0;

  // Makes download the horde download (only while "hordeEnabled" is set);
  // null clears the role (the download's lock held by the caller, as its
  // trial source may be told to stop) and, unless quiet, posts
  // IMSG_SELECTACTIVE (data 0). Task thread, or a thread holding the
  // download's lock.
  virtual void setHighest(Download* download, bool quiet) = 0;
  // The horde download, or null. Any thread.
  virtual Download* getHighest() = 0;
  // The download is going: when it is the horde download the role is
  // cleared (no priority restored) and IMSG_SELECTACTIVE (data 0) is posted.
  // Any thread.
  virtual void downloadRemoved(Download* download) = 0;

  // The bound hooks, or the built-in ones. Any thread.
  static PartnerHooks& current();
  // Binds hooks (not owned; null: the built-in ones again). Bind before
  // other threads use them; unbind before the hooks go.
  static void bind(PartnerHooks* hooks);
  static void unbind(PartnerHooks* hooks);
  // The built-in hooks' crumb notices, oldest first; the record is emptied.
  static std::vector<CrumbNotice> takeNotices();
  // The built-in hooks forget the horde download (tests).
  static void resetBuiltIn();
};
