// The queue messages of the transfer side: how the console, the worker
// threads and the other parts hand the transfer side work on the task
// thread. One handler takes every transfer id; the data of each id, and who
// frees it:
//   10 IMSG_STARTDOWNLOAD   FileMeta*, the handler deletes it
//   11 IMSG_ENDDOWNLOAD     Download* without a reference (only a listed
//                           download is touched)
//   12-14 pause, resume, cancel
//                           Download* holding ONE reference taken by the
//                           poster (DLPool::findByHash, or addRef under the
//                           pool lock); the handler releases it after the
//                           call, so a download ended by an earlier 11 is
//                           still alive when its 12-14 comes up
//   16 IMSG_RESCANSHARED    nothing
//   18 IMSG_ADDSHAREDFILE   FileMeta*, passes to the shared files
//   20 IMSG_RESERVED20      nothing; ignored
//   22 IMSG_STARTCHAT       UserMeta*, deleted (the chat pool copies it)
//   23 IMSG_CHECKDISKSPACE  nothing
//   24 IMSG_OPENSLOT        the serial of a Peer (Peer::serial) on which
//                           the poster holds one use: while that Peer is
//                           listed its slot is offered to the downloads and
//                           the use given back; a Peer gone meanwhile is
//                           not touched
//   28 IMSG_RESTARTDOOR     i4_proxy_settings* (i4_proxy_settings_new),
//                           freed
//   29 IMSG_IMPORTTEMP      i4_str* directory, deleted
//   32 IMSG_ADDSOURCE       AddSourceMsg*, deleted
//   33 IMSG_ADDLINKSOURCE   LinkSource*, deleted
//   34 IMSG_SELECTACTIVE    0 or 1
//   35 IMSG_CONNECTFAILED   PeerAddressMsg*, deleted
//   36 IMSG_SETHORDE        0 or 1; nothing to free
// A null pointer where a record is expected is ignored.
#pragma once

#include <cstdint>

#include "core/meta/UserMeta.h"
#include "core/net/MessageQ.h"
#include "core/util/UniqueID.h"
#include "i4min/string/string.h"

class ClientPool;
class DLPool;
class MessagePool;
class PartnerManager;
class TransferGateway;

// Message 32: a peer that has the file of the hash.
struct AddSourceMsg {
  UserMeta user;
  UniqueID fileHash;
};

// Message 33: a source link for the file of the hash.
struct LinkSource {
  i4_str link;
  UniqueID fileHash;
};

class TransferHandler : public MessageHandler {
 public:
  // The ids, in the order they are registered.
  static constexpr uint32_t kIds[] = {10, 14, 11, 12, 13, 16, 18, 23, 24, 22, 20, 28, 29, 32, 33, 34, 35, 36};
  static constexpr uint32_t kFirstId = 10;
  static constexpr uint32_t kLastId = 36;

  // Messages go to pool, downloads and gateway (not owned).
  TransferHandler(ClientPool* pool, DLPool* downloads, TransferGateway* gateway);
  // The program's download pool and gateway.
  explicit TransferHandler(ClientPool* pool);

  // The chat pool message 22 starts conversations in: the program's unless
  // set (not owned). Before use.
  void setChats(MessagePool* chats) { chats_ = chats; }
  // The partner manager message 36 switches: the program's unless set (not
  // owned). Before use.
  void setHorde(PartnerManager* horde) { horde_ = horde; }

  // Registers this handler for every id of kIds on the queue. Main thread,
  // at start.
  void registerMessages(MessageQ& queue);
  // Runs the message's action and frees its data as the id says; ids
  // without an action are ignored. Task thread.
  void handleMessage(MessageQ::Message* message) override;
  // Frees the record or gives back the reference that the message's id
  // hands this handler, without acting on it. Main thread, at shut-down.
  void dropMessage(MessageQ::Message* message) override;

  // Moves the single-file downloads of source ("<n>.part" with
  // "<n>.part.met") into destination, each under the next free number of the
  // temporary directory. A state file without its data file is left. A
  // missing source prints "that directory %s does not exist.\n"; a failed
  // move "error attempting to copy %s to %s\n", and the import goes on.
  // Task thread.
  static void importTempDirectory(const char* source, const char* destination);

 private:
  using Action = void (TransferHandler::*)(uintptr_t data);
  static const Action kActions[kLastId - kFirstId + 1];

  void startDownload(uintptr_t data);
  void endDownload(uintptr_t data);
  void pauseDownload(uintptr_t data);
  void resumeDownload(uintptr_t data);
  void cancelDownload(uintptr_t data);
  void rescanShared(uintptr_t data);
  void addSharedFile(uintptr_t data);
  void nothing(uintptr_t data);
  void startChat(uintptr_t data);
  void checkDiskSpace(uintptr_t data);
  void openSlot(uintptr_t data);
  void restartDoor(uintptr_t data);
  void importTemp(uintptr_t data);
  void addSource(uintptr_t data);
  void addLinkSource(uintptr_t data);
  void selectActive(uintptr_t data);
  void connectFailed(uintptr_t data);
  void switchHorde(uintptr_t data);

  ClientPool* pool_;
  DLPool* downloads_;
  TransferGateway* gateway_;
  MessagePool* chats_ = nullptr;
  PartnerManager* horde_ = nullptr;
};

// The handler of the program.
extern TransferHandler transferHandler;
