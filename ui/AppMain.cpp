#include "ui/AppMain.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "core/meta/MetaTag.h"
#include "core/net/MessageQ.h"
#include "core/net/SocketPool.h"
#include "core/settings/CoreOptions.h"
#include "core/report/UIGateway.h"
#include "download/CrumbDoneHandler.h"
#include "download/DLPool.h"
#include "download/Download.h"
#include "i4min/error/error.h"
#include "i4min/file/file_system.h"
#include "i4min/init/init.h"
#include "i4min/main/main.h"
#include "overlay/FlockGateway.h"
#include "transfer/ClientPool.h"
#include "transfer/FriendList.h"
#include "transfer/HashThread.h"
#include "transfer/MessagePool.h"
#include "transfer/OverlayPeers.h"
#include "transfer/PartnerManager.h"
#include "transfer/TransferGateway.h"
#include "transfer/TransferHandler.h"
#include "transfer/UploadPool.h"
#include "transfer/UploadSlot.h"
#include "ui/AdminOptions.h"
#include "ui/Core.h"
#include "ui/DirectoryLock.h"
#include "ui/SharingHost.h"
#include "ui/UIInterfaces.h"
#include "ui/console/CommandWords.h"
#include "ui/console/FclcUI.h"
#include "ui/console/FlockCLC.h"
#include "ui/remote/GuiHandles.h"
#include "ui/remote/TcpipUI.h"

namespace {

std::atomic<bool> stopRequested{false};
pthread_t signalThread;
int emptyInput = -1;  // /dev/null, opened before any stop signal can arrive

// Runs on whichever thread the system picked. The console thread is the one
// whose blocking read must end, so the signal is passed on to it; there the
// interrupted read ends the console step.
void onStopSignal(int sig) {
  if (!pthread_equal(pthread_self(), signalThread)) {
    pthread_kill(signalThread, sig);
    return;
  }
  stopRequested = true;
  if (Servant* s = servant) s->stopRunning();
  // A read already waiting ends with the signal (no SA_RESTART); one about to
  // start would wait for a line that may never come, so standard input now
  // reads as ended.
  if (emptyInput >= 0) dup2(emptyInput, 0);
}

// The remote UI once "-g" has switched remote control on; it stays until
// the socket pool, and with it every GUI connection, is gone.
FlockTcpUI* remoteUI = nullptr;

// The objects the run makes and deletes itself.
struct FrontEnd {
  FlockCLC* table = nullptr;
  FclcUI* ui = nullptr;
  FlockGateway* gateway = nullptr;
};

void openLog() {
  std::string path = coreOptions.baseDir.c_str() ? coreOptions.baseDir.c_str() : "";
  path += "/log.txt";
  i4_unlink(i4_str(path.c_str()));
  mainUI->setLogFile(path.c_str());
  mainUI->log("Start Tessmar v%s", kClientVersion);
}

void runArguments() {
  std::vector<i4_str> args;
  i4_get_arguments(args);
  for (size_t i = 1; i < args.size() && !stopRequested; ++i) handleCommandLineArg(args[i].c_str());
}

// The friend list's events go to whichever transfer UI is installed at the
// time; its file lists print as the console prints every file list.
void bindFriends() {
  FriendList::Events events;
  events.friendsChanged = [] { transferUI->friendsChanged(); };
  events.friendConnected = [](UserMeta* user) { transferUI->friendConnected(user); };
  events.peerDisconnected = [](UserMeta* user, uint64_t received, uint64_t sent) {
    transferUI->peerDisconnected(user, received, sent);
  };
  events.gotFriendFiles = [](UserMeta* user, const char* directory) { transferUI->gotFriendFiles(user, directory); };
  events.gotFriendDirectories = [](UserMeta* user) { transferUI->gotFriendDirectories(user); };
  events.peerUser = [](UserMeta* user) { transferUI->peerUser(user); };
  events.printFiles = [](MetaList* files) {
    if (Servant* console = servant) console->printList(files);
  };
  friendList.setEvents(std::move(events));
}

// The transfer side's host and its events, which go to whichever transfer
// UI is installed at the time.
void bindTransferSide() {
  bindFriends();
  clientPool.setHost({[] { return core.connectionCount(); }, [] { return core.pendingConnects(); }, &messageQ});
  TransferGateway::Host host;
  host.taskThread = &core;
  host.socketPool = [] { return static_cast<SocketPool*>(core.socketPool()); };
  transferGateway.setHost(std::move(host));
  transferGateway.setTransferUI({[] { transferUI->cantListen(); },
                                 [](FileMeta* record) { transferUI->sharedFileChanged(record); },
                                 [](FileMeta* record) { transferUI->sharedFileRemoved(record); }});
  messagePool.setEvents({[](MessageSession* chat, const char* text) { transferUI->chatMessage(chat, text); },
                         [](MessageSession* chat) { transferUI->chatSessionChanged(chat); }});
}

// The shared directories and the hashing thread of the program.
SharingHost sharingHost(transferGateway, hashThread, transferHandler);

// Builds the front end and starts everything, in this order.
FrontEnd startUp() {
  FrontEnd fe;
  i4_init();
  core.loadUiDescription();
  WellKnownTagTable::fill();
  fclcHandler.registerWith(messageQ);
  crumbDoneHandler.registerWith(messageQ);
  dlPool.downloadChanged = [](Download* download) { transferUI->downloadChanged(download); };
  dlPool.downloadRemoved = [](Download* download) { transferUI->downloadRemoved(download); };
  // A resumed download shows "Hashing..." until the hashing thread has
  // checked its parts; then it is queued, paused or completed.
  uploadPool.slotChanged = [](UploadSlot* slot) { transferUI->uploadChanged(slot); };
  uploadPool.slotRemoved = [](UploadSlot* slot) { transferUI->uploadRemoved(guiHandles.release(slot)); };
  dlPool.checkResumed = [](Download* download) { hashThread.addPartial(download->partialFile(), download); };
  dlPool.startPaging = [] {
    if (Servant* console = servant) console->pager().reset();
  };
  fe.table = new FlockCLC();
  flockCLC = fe.table;
  servant = fe.table;
  // The settings hand the pager its page length when they load.
  fe.table->pager().attach();
  fe.ui = new FclcUI();
  FlockGateway::Host host;
  host.taskThread = &core;
  host.messages = &messageQ;
  host.socketPool = [] { return static_cast<SocketPool*>(core.socketPool()); };
  host.sharedFiles = [] { return &transferGateway.sharedFiles(); };
  host.filter = &core.filter();
  host.addSource = [](const UniqueID& hash, UserMeta* source) { dlPool.addSourceTo(hash, source, nullptr); };
  static OverlayPeers overlayPeers(clientPool);
  host.peers = &overlayPeers;
  host.hordeTask = &partnerManager;
  fe.gateway = new FlockGateway(std::move(host));
  networkGateway = fe.gateway;
  flockGateway = fe.gateway;
  fe.gateway->directory().setCountListener([](uint32_t stored) { transferUI->serviceCount(stored); });
  mainUI = fe.ui;
  i4_seed_random();
  core.setCoreUI(fe.ui);
  flockUI = fe.ui;
  transferUI = fe.ui;
  bindTransferSide();
  sharingHost.bind();
  core.start();
  sharingHost.records().setTaskThread(&core);
  core.addTask(&sharingHost.records());
  // The door opens when the start-up message loads the transfer side.
  transferGateway.init();
  fe.gateway->start();
  loadAdminOptions();
  openLog();
  messageQ.post(IMSG_STARTUP, nullptr);
  // Arguments and the console use what the start-up message loads, and a
  // quick quit must not save before it was loaded.
  fclcHandler.waitForStartup();
  return fe;
}

// Stops and saves everything, in this order, and deletes the front end.
void shutDown(FrontEnd& fe, UIGateway* builtInReporter) {
  core.stopThread();
  i4_wait_for_threads();
  // What was posted after the last pass (a quit right after start leaves
  // the start-up's work) is freed while its objects still exist.
  messageQ.dropAll();
  saveAdminOptions();
  fe.gateway->stop();
  transferGateway.shutdown();
  messageQ.dropAll();
  core.shutdown();
  // The connections closed with the socket pool may have posted their end
  // (an outgoing Peer that was never listed tells its connect failed).
  messageQ.dropAll();
  mainUI->log("End Tessmar");
  // Nothing may reach the objects about to go.
  mainUI = builtInReporter;
  resetEventInterfaces();
  networkGateway = nullptr;
  flockGateway = nullptr;
  servant = nullptr;
  flockCLC = nullptr;
  delete fe.gateway;
  delete fe.table;
  delete remoteUI;
  remoteUI = nullptr;
  delete fe.ui;
  i4_uninit();
}

void waitSeconds(int seconds) {
  for (int i = 0; i < seconds && !stopRequested; ++i) i4_sleep(1);
}

// On the console (the reporter built in: nothing else exists yet).
void reportDirectoryInUse() {
  i4_str dir;
  i4_get_current_dir(dir);
  mainUI->reportError(
      "ERROR: another Tessmar client is running in %s; this one ends without touching its files. "
      "Stop that client first, or start this one in another directory.\n",
      dir.c_str() ? dir.c_str() : ".");
}

// A GUI's quit: the console's read ends at once, as for a stop signal.
void interruptConsole() {
  if (emptyInput >= 0) pthread_kill(signalThread, SIGTERM);
}

// "-g": every output and event goes through a remote UI in front of the
// current ones, and its door opens on the remote-control port (read now; a
// later "aport" counts from the next start). Once per run.
void startRemoteControl() {
  if (remoteUI) return;
  remoteUI = new FlockTcpUI(mainUI, coreUI, transferUI, flockUI);
  GuiHost& host = remoteUI->host();
  host.sharedDirs = [] {
    LL paths;
    sharingHost.shareList().forEachDirectory(&paths);
    std::vector<i4_str> out;
    while (auto* path = static_cast<i4_str*>(paths.removeAt(0))) {
      out.push_back(*path);
      delete path;
    }
    return out;
  };
  host.quit = interruptConsole;
  mainUI = remoteUI;
  core.setCoreUI(remoteUI);
  transferUI = remoteUI;
  flockUI = remoteUI;
  remoteUI->openDoor(static_cast<uint16_t>(adminOptions.port), core.socketPool());
}

void waitUntilStopped() {
  while (servant->running() && !stopRequested) {
    i4_sleep(1);
    servant->askPendingQuit();
  }
}

}  // namespace

void installSignalHandling() {
  std::signal(SIGPIPE, SIG_IGN);
  signalThread = pthread_self();
  if (emptyInput < 0) emptyInput = open("/dev/null", O_RDONLY | O_CLOEXEC);
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a console read interrupted by the signal must end.
  action.sa_flags = 0;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // A closed terminal stops the run in order too, unless the client was
  // started to outlive its terminal (the hang-up signal left ignored).
  struct sigaction hangUp;
  if (sigaction(SIGHUP, nullptr, &hangUp) == 0 && hangUp.sa_handler != SIG_IGN) sigaction(SIGHUP, &action, nullptr);
}

i4_str commandLineLogText(const char* line) {
  CommandWords words(line);
  const char* word = words.next();
  if (word && std::strcmp(word, "pass") == 0 && words.next()) return i4_str("pass ***");
  return i4_str(line);
}

void handleCommandLineArg(const char* arg) {
  if (arg == nullptr || servant == nullptr) return;
  if (arg[0] == '-') {
    switch (arg[1]) {
      case 'l':
        waitUntilStopped();
        break;
      case 'q':
        servant->stopRunning();
        break;
      case 'g':
        startRemoteControl();
        break;
      case 'w': {
        int seconds = i4atoi(arg + 2);
        if (seconds < 0) seconds = 0;
        mainUI->log("Waiting %d", seconds);
        waitSeconds(seconds);
        break;
      }
      default:
        break;
    }
    return;
  }
  std::string line(arg);
  for (char& c : line)
    if (c == '.') c = ' ';
  mainUI->log("CommandLine: %s", commandLineLogText(line.c_str()).c_str());
  servant->execute(line.c_str());
  servant->pager().show(servant->input());
}

int clientMain() {
  // Taken before anything in the working directory is read or written, and
  // held until the run is over.
  DirectoryLock lock;
  if (lock.acquire(nullptr) == DirectoryLock::Result::HeldElsewhere) {
    reportDirectoryInUse();
    return kExitDirectoryInUse;
  }
  UIGateway* const builtInReporter = mainUI;
  installSignalHandling();
  FrontEnd fe = startUp();
  runArguments();
  i4_debug_printf("Welcome to Tessmar command line client %s\n", kClientVersion);
  i4_debug_printf("%s", "Enter commands at any time (type '?' for help)\n");
  while (servant->running() && !stopRequested) servant->consoleStep();
  shutDown(fe, builtInReporter);
  return 0;
}
