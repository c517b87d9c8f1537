// The event interfaces through which the core, the transfer side and the
// overlay tell the installed user interface what happened. Every operation
// has a body here, so a user interface overrides only the events it shows
// and every other event is dropped.
//
// Arguments are borrowed for the call: a user interface that wants to keep a
// record copies it. None of the interfaces is deleted through itself (their
// destructors are protected); an implementation is deleted through its own
// class.
#pragma once

#include <cstdint>

class Download;
class Explorer;
class FileMeta;
class LLsafe;
class MessageSession;
class Node;
class Service;
class ServiceSearch;
class UniqueID;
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

// Events of the overlay. Task thread.
class FlockUI {
 public:
  virtual void networkSize(uint32_t users, uint32_t indexSize) { (void)users, (void)indexSize; }
  virtual void searchResult(Service* result) { (void)result; }
  // A node's answer to a search is complete; next and total are the node's
  // next-result index and its total match count.
  virtual void searchFinished(ServiceSearch* search, Node* node, uint32_t next, uint32_t total) {
    (void)search, (void)node, (void)next, (void)total;
  }
  virtual void searchEnded(const UniqueID* target) { (void)target; }
  virtual void bootFinished(bool success) { (void)success; }
  virtual void firewallStatus() {}
  virtual void explorerCreated(Explorer* lookup) { (void)lookup; }
  virtual void explorerDeleted(Explorer* lookup) { (void)lookup; }
  virtual void explorerNodesAdded(Explorer* lookup) { (void)lookup; }
  virtual void explorerTimedOut(Explorer* lookup, Node* node) { (void)lookup, (void)node; }
  virtual void explorerNodeRemoved(Explorer* lookup) { (void)lookup; }
  virtual void explorerNodeAdded(Explorer* lookup, Node* node) { (void)lookup, (void)node; }
  virtual void explorerNodeAsked(Explorer* lookup, Node* node) { (void)lookup, (void)node; }
  virtual void explorerNodeAnswered(Explorer* lookup, Node* node) { (void)lookup, (void)node; }
  virtual void explorerDestination(Explorer* lookup, Node* node) { (void)lookup, (void)node; }
  virtual void explorerReply(Explorer* lookup, uint32_t ip, uint16_t port) {
    (void)lookup, (void)ip, (void)port;
  }

  // Set by the master-mode command "see"; nothing reads it.
  uint8_t show = 0;

 protected:
  ~FlockUI() = default;
};

// The installed user interface of each kind. They start (and end, once the
// front end is gone) at built-in interfaces that keep every default, so they
// are never null.
extern CoreUI* coreUI;
extern TransferUI* transferUI;
extern FlockUI* flockUI;

// Points the three at the built-in default interfaces again.
void resetEventInterfaces();
