// The remote UI: with remote control on, every output and event of the
// client passes through one FlockTcpUI standing in front of the console UI.
// Each call becomes a packet for the one attached GUI controller, goes on to
// the wrapped UI, or both, or is dropped: report lines go to both, error
// lines only to an attached GUI, debug and print lines only to the console;
// download, upload, friend, hashing and search-result events become packets
// while a GUI is attached (changed and removed downloads also still reach
// the console UI); every other event is dropped.
//
// Threads: reports, errors and hashing events come from any thread; the
// attachment is read and a packet queued under one lock, which detaching
// takes too, so a controller never goes while another thread queues on it.
// Packets are built before that lock is taken (a builder may take a
// download's lock). Attaching and detaching happen on the task thread,
// which is also the only thread that destroys a controller.
#pragma once

#include <cstdarg>
#include <functional>
#include <mutex>
#include <vector>

#include "core/meta/FileList.h"
#include "core/report/UIGateway.h"
#include "i4min/string/string.h"
#include "ui/UIInterfaces.h"

class FlockControllerDoor;
class GUIController;
class MessageQ;
class Packet;
class SocketPool;
class TaskThread;
class UploadSlot;

// What the controllers of a remote UI reach of the program. The defaults
// are the program's own objects; tests hand in their own.
struct GuiHost {
  // Where the status tasks are listed; null: the core's task thread.
  TaskThread* tasks = nullptr;
  // Where requests are posted; null: the program's message queue.
  MessageQ* queue = nullptr;
  // The shared directory paths in list order (request 215); none by default.
  std::function<std::vector<i4_str>()> sharedDirs;
  // The upload slots in their order; the upload pool's by default.
  std::function<std::vector<UploadSlot*>()> uploadSlots;
  // Request 101: ends the run at once (the interpreter's running flag is
  // cleared before this is called). Nothing more by default.
  std::function<void()> quit;
};

class TcpipUI : public UIGateway, public CoreUI, public TransferUI {
 public:
  // Wraps the three (not owned): takes the wrapped reporter's verbose flag
  // and log-file name; no controller, no results.
  TcpipUI(UIGateway* ui, CoreUI* core, TransferUI* transfer);
  ~TcpipUI() override;

  // Reporter. Texts are formatted once, into 1,024 bytes (256 for print),
  // cut to the buffer; the wrapped UI gets the same text as "%s".
  void setVerbose(bool on) override;
  I4_PRINTF_LIKE(2, 3) void report(const char* format, ...) override;
  I4_PRINTF_LIKE(2, 3) void reportError(const char* format, ...) override;
  I4_PRINTF_LIKE(2, 3) void debug(const char* format, ...) override;
  I4_PRINTF_LIKE(2, 3) void print(const char* format, ...) override;

  // With a controller attached: a copy of the record is kept for request
  // 207 and sent as a search result; without, nothing. The record is
  // borrowed.
  void addSearchResult(FileMeta* record);

  // Transfer events (task thread, except hashingFile).
  void downloadChanged(Download* download) override;
  void downloadRemoved(Download* download) override;
  void uploadRemoved(uint32_t handle) override;
  void uploadChanged(UploadSlot* slot) override;
  void hashingFile(const char* name) override;
  void friendsChanged() override;
  void chatMessage(MessageSession*, const char*) override {}
  void chatSessionChanged(MessageSession*) override {}
  LLsafe* downloadList() override;

  // False when a controller is attached already; otherwise it is attached.
  // Task thread.
  bool attachController(GUIController* controller);
  // Clears the attachment when it is that controller; waits for any other
  // thread queueing on it. Task thread.
  void detachController(GUIController* controller);
  // The attached controller or null. Only the task thread may use the
  // answer beyond the call (no other thread destroys a controller).
  GUIController* controller();
  // Queues the packet on the attached controller, which owns it from now
  // on; without one the packet is deleted. Answers whether it was queued.
  // Any thread.
  bool sendToController(Packet* packet);
  // A copy of the kept result of that file hash, or null (the caller owns
  // it). Any thread.
  FileMeta* findResult(const UniqueID& hash);

  GuiHost& host() { return host_; }
  // Connections accepted and not yet logged in. Task thread.
  uint32_t& loginsWaiting() { return loginsWaiting_; }
  UIGateway* wrapped() { return ui_; }

 protected:
  // The text formatted into buffer, cut to its size.
  static const char* format(char* buffer, uint32_t size, const char* format, va_list args);

 private:
  UIGateway* ui_;
  CoreUI* coreUI_;
  TransferUI* transferUI_;
  FileList results_;
  GuiHost host_;
  uint32_t loginsWaiting_ = 0;
  std::recursive_mutex attachLock_;  // the attachment and queueing on it
  GUIController* controller_ = nullptr;  // guarded by attachLock_
};

// The remote UI with the overlay's events, and the remote-control door.
class FlockTcpUI : public TcpipUI, public FlockUI {
 public:
  // The ten-second wait a proxy may need to open the port.
  static constexpr int kListenTimeoutMs = 10000;

  // TcpipUI over the first three; keeps the fourth (not owned). The door is
  // opened by openDoor.
  FlockTcpUI(UIGateway* ui, CoreUI* core, TransferUI* transfer, FlockUI* flock);

  // Makes the door on port and adds it to the pool when it can listen;
  // otherwise says so on the console and answers null (the client runs on
  // without remote control). The pool owns the door.
  FlockControllerDoor* openDoor(uint16_t port, SocketPool* pool);

  // With a controller attached: sent to it only; otherwise passed on to the
  // previous overlay interface.
  void searchResult(Service* result) override;

 private:
  FlockUI* previousFlockUI_;
};
