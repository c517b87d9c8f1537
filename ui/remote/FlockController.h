// The remote-control door and the GUI controller: one TCP connection of the
// socket pool per GUI, speaking the remote-control protocol.
//
//   Frame   := u8 0xE3, u32 n, Payload (n bytes)
//   Payload := u8 opcode, fields                 -- integers little-endian
//   str     := u16 count (0xFFFF refused), count bytes
//   Login   := u8 100, str name, str password    -- the first frame
//
// The first frame must be the login with the stored name and password; a
// refused login closes the connection without an answer, and no request of
// a connection without login ever runs. Empty stored credentials refuse
// every login. One GUI at a time is attached to the remote UI; it then gets
// the options, every download and every upload slot, and its requests
// (GuiRequests.cpp) run on the task thread.
//
// Nothing a stranger or a stuck GUI sends may stop, freeze or bloat the
// client: before login a frame is at most the largest login, a connection
// without login is closed after kLoginDeadlineMs and at most
// kMaxLoginsWaiting wait at once (when they are full, the one waiting longest
// gives way to a newcomer; while every one of them came within
// kLoginGraceMs, the newcomer waits among the door's newcomers, where one
// whose login came goes first: silent connections re-opened as they are
// closed, from however many addresses, cannot lock the owner out, see
// TCPDoor); after login frames are capped at kMaxRequestFrame; no frame is
// read while the message queue holds more than kMaxQueuedMessages, so
// posted requests cannot outrun the queue. Packets
// waiting for a GUI count by what they hold in memory (Packet::heldBytes):
// past kReadPauseBytes its requests wait unread until it catches up, so a
// GUI that asks faster than it reads stays below kMaxQueuedBytes; one that
// takes no byte for kMaxStallMs while it is that far behind, or whose
// packets would pass kMaxQueuedBytes all the same, is dropped. The refusal
// texts of logins go through guiLoginLog, so a stream of wrong passwords
// puts a few lines a minute on the console and the attached GUI.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/net/TCPConnection.h"
#include "core/report/LogLimiter.h"
#include "ui/remote/UIStatusTask.h"

class Download;
class GUIController;
class MessageQ;
class Search;
class TaskThread;
class TcpipUI;
class UploadSlot;

// The reports of refused logins ("Invalid name and pass", "Another Control
// attempt"), each kind a few a minute and the count of the rest.
extern LogLimiter guiLoginLog;

class FlockControllerDoor : public TCPDoor {
 public:
  // owner is not owned and outlives the door.
  FlockControllerDoor(uint16_t port, TcpipUI* owner);

  // True while fewer than kMaxLoginsWaiting connections wait for their
  // login; when they are full, the one that waited longest beyond
  // kLoginGraceMs is closed for the newcomer.
  bool acceptAllowed() override;
  // True while the logins waiting are full and every one of them came
  // within kLoginGraceMs: the newcomer waits among the door's newcomers
  // until one has waited that long (or logged in, or gone), instead of
  // being closed.
  bool admitLater() override;
  // One address may fill the logins waiting and hold the attached GUI: the
  // owner's own machine is one address.
  uint32_t mostPerAddress() const override;
  // A newcomer has spoken once its whole login frame came (at most
  // GUIController::kMaxLoginFrame).
  uint32_t firstFrameLimit() const override;
  // A new FlockController on the socket for the owner.
  TCPConnection* createConnection(i4_socket* socket) override;

 private:
  // The connection of this door that has waited longest for its login, if
  // it waited kLoginGraceMs or more; else null.
  GUIController* longestWaiting();
  bool full() const;

  TcpipUI* owner_;
};

class GUIController : public TCPConnection, public UIStatusOwner {
 public:
  static constexpr uint8_t IGUI_LOGIN = 100;
  // 1 + (2 + 65,534) x 2: a login with the longest name and password.
  static constexpr uint32_t kMaxLoginFrame = 131073;
  // Far above any request (the longest command line is 65,537 bytes).
  static constexpr uint32_t kMaxRequestFrame = 4u * 1024 * 1024;
  static constexpr int32_t kLoginDeadlineMs = 10000;
  static constexpr uint32_t kMaxLoginsWaiting = 8;
  // A connection that has waited less than this for its login never gives
  // way to a newcomer: an honest GUI's login comes a little after its
  // connect, while silent ones are re-opened at once.
  static constexpr int32_t kLoginGraceMs = 2000;
  static constexpr uint64_t kMaxQueuedBytes = 32u * 1024 * 1024;
  // Half the cap: room for what the requests already read still produce.
  static constexpr uint64_t kReadPauseBytes = kMaxQueuedBytes / 2;
  static constexpr int32_t kMaxStallMs = 20000;
  // Packets written in one slice while the socket takes them whole: a
  // GUI's reports are many and small (one command line makes dozens), and
  // two a slice fall behind them.
  static constexpr uint32_t kWritesPerSlice = 256;
  static constexpr uint32_t kMaxQueuedMessages = 32;
  static constexpr int32_t kStatusIntervalMs = 3000;

  // An accepted connection for owner (not owned): not logged in, no
  // subscription, status task not listed. Task thread.
  GUIController(i4_socket* socket, TcpipUI* owner);
  // Detaches from the remote UI, unlists the status task and gives up its
  // search reference. Task thread.
  ~GUIController() override;

  // The login (the first frame, the payload after the opcode): 1 accepted,
  // 0 refused. A short payload raises the read error, which closes the
  // connection too.
  int handleLogin(uint8_t opcode, i4_file* frame);
  // A request after the login (GuiRequests.cpp); always true, the
  // connection stays. Raises the read error for a short payload or a 0xFFFF
  // string.
  bool handlePacket(uint8_t opcode, i4_file* frame);
  int handleFirstMessage(uint8_t opcode, i4_file* frame) override { return handleLogin(opcode, frame); }
  bool handleMessage(uint8_t opcode, i4_file* frame) override { return handlePacket(opcode, frame); }
  // One pass of socket work exempt from the transfer budgets, counted in
  // no rate; drops a controller whose GUI does not read.
  bool doTask() override;
  // Counts the time a connection waits for its login, and the time a GUI
  // far behind takes nothing of the packets waiting for it.
  void clock(int32_t elapsedMs) override;

  // Queues an owned packet. A packet that would take the queue past
  // kMaxQueuedBytes is deleted and the GUI dropped by the controller's next
  // slice (the pool's next pass that services connections); nothing more
  // is queued meanwhile. Any thread.
  bool send(Packet* packet);

  // The packets (task thread).
  void sendOptions();
  void sendInitialState();
  void sendDownload(Download* download);
  void sendUpload(UploadSlot* slot);
  void sendDownloadParts(Download* download);
  void sendDiskStatus();
  void sendSharedDirs();
  void sendSharedFiles();
  // The upload, then the download status, of the kinds subscribed.
  void sendStatus() override;
  bool statusSubscribed() override { return uploadStatusOn || downloadStatusOn; }

  bool loggedIn() const { return loggedIn_; }
  // Whether it still waits for its login, and the time it has waited so
  // far (counted by the pool's passes). Task thread.
  bool waitingForLogin() const { return waiting_; }
  int32_t waitedMs() const { return waitedMs_; }
  TcpipUI* owner() const { return owner_; }
  // Closes a connection still waiting for its login to make room for a
  // newcomer; it stops counting as waiting at once. Task thread.
  void giveWay();
  UIStatusTask& statusTask() { return statusTask_; }

  bool uploadStatusOn = false;
  bool downloadStatusOn = false;

 protected:
  bool readAllowed() override;
  uint32_t writesPerSlice() const override { return kWritesPerSlice; }

 private:
  // Ends the wait for a login (counted once).
  void stopWaiting();
  // 202: a new ServiceSearch on the tree's keyword, posted; nothing for a
  // keyword under three characters.
  void postSearch();
  MessageQ& queue();
  TaskThread& tasks();
  std::vector<UploadSlot*> uploadSlots();

  TcpipUI* owner_;
  UIStatusTask statusTask_;
  Search* search_;
  bool loggedIn_ = false;
  bool waiting_ = true;
  int32_t waitedMs_ = 0;
  // Time since the GUI last took a byte while it was kReadPauseBytes
  // behind; task thread.
  int32_t stalledMs_ = 0;
  bool wrote_ = false;
  std::atomic<bool> overflowed_{false};
};

// The controller the door makes.
class FlockController : public GUIController {
 public:
  using GUIController::GUIController;
};
