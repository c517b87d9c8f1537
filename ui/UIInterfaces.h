// The event interfaces through which the core and the transfer side tell
// the installed user interface what happened (the overlay's own, FlockUI,
// sits with the overlay and is included here). Every operation
// has a body here, so a user interface overrides only the events it shows
// and every other event is dropped.
//
// Arguments are borrowed for the call: a user interface that wants to keep a
// record copies it. None of the interfaces is deleted through itself (their
// destructors are protected); an implementation is deleted through its own
// class.
#pragma once

#include <cstdint>

#include "core/util/AtomicPointer.h"
#include "overlay/FlockUI.h"

class Download;
class FileMeta;
class LLsafe;
class MessageSession;
class UploadSlot;
class UserMeta;

// Events of the core. Task thread.
class CoreUI {
 public:
  // The start-up message has loaded the saved state.
  virtual void coreStarted() {}

 protected:
  ~CoreUI() = default;
};

// Events of the download and transfer side. Task thread, except
// hashingFile and hashingDone, which come from the hashing thread.
class TransferUI {
 public:
  virtual void serviceCount(uint32_t records) { (void)records; }
  // The peer door cannot listen: reports the port and a hint through mainUI.
  virtual void cantListen();
  virtual void downloadChanged(Download* download) { (void)download; }
  // The download may be destroyed as soon as the call returns.
  virtual void downloadRemoved(Download* download) { (void)download; }
  virtual void uploadRemoved(uint32_t handle) { (void)handle; }
  virtual void uploadChanged(UploadSlot* slot) { (void)slot; }
  virtual void friendsChanged() {}
  virtual void friendConnected(UserMeta* user) { (void)user; }
  virtual void peerDisconnected(UserMeta* user, uint64_t received, uint64_t sent) {
    (void)user, (void)received, (void)sent;
  }
  virtual void gotFriendFiles(UserMeta* user, const char* directory) { (void)user, (void)directory; }
  virtual void gotFriendDirectories(UserMeta* user) { (void)user; }
  virtual void peerUser(UserMeta* user) { (void)user; }
  virtual void hashingFile(const char* name) { (void)name; }
  virtual void hashingDone() {}
  virtual void sharedFileChanged(FileMeta* file) { (void)file; }
  virtual void sharedFileRemoved(FileMeta* file) { (void)file; }
  virtual void chatMessage(MessageSession* session, const char* text) { (void)session, (void)text; }
  virtual void chatSessionChanged(MessageSession* session) { (void)session; }
  // The download pool's locked list of downloads, or null for none; a
  // caller walks it under the list's own lock.
  virtual LLsafe* downloadList() { return nullptr; }

 protected:
  ~TransferUI() = default;
};

// The installed user interface of each kind. They start (and end, once the
// front end is gone) at built-in interfaces that keep every default, so they
// are never null. The overlay's flockUI is declared with its interface.
extern AtomicPointer<CoreUI> coreUI;
extern AtomicPointer<TransferUI> transferUI;

// Points the three at the built-in default interfaces again.
void resetEventInterfaces();
