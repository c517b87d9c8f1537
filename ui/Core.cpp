#include "ui/Core.h"

#include "core/net/ConnectThread.h"
#include "core/net/ProtocolHolder.h"
#include "core/net/SocketPool.h"
#include "core/settings/CoreOptions.h"
#include "core/settings/XMLReader.h"
#include "core/settings/XMLStringTable.h"
#include "i4min/file/file_system.h"
#include "overlay/FlockGateway.h"
#include "transfer/TransferGateway.h"
#include "ui/AdminOptions.h"
#include "ui/UIInterfaces.h"
#include "ui/console/Servant.h"

namespace {

constexpr int kTaskThreadPriority = 3;
// Appended to the base directory as written; the file layer maps the
// backslashes to "/".
constexpr const char* kDefaultSkinDir = "\\skins\\default\\";
constexpr const char* kUiFile = "ui.xml";

}  // namespace

Core core;
CoreHandler coreHandler;
FclcHandler fclcHandler;

Core::Core() = default;

Core::~Core() {
  // A run that ended without shut-down (an unrecoverable error) may leave
  // the task thread working on the pool: the process is ending, so the pool
  // is left to it rather than pulled away.
  if (state() != STOPPED) return;
  delete pendingConnects_;
  delete socketPool_;
}

void Core::start() {
  // Each run waits for its own start-up message.
  fclcHandler.rearm();
  coreHandler.registerWith(messageQ);
  if (servant) servant->registerHandlers(messageQ);
  startTime_.get_current();
  coreOptions.load();
  protocolHolder.install(coreOptions.proxySettings());
  filter_.load(coreOptions.filterPath.c_str());
  socketPool_ = new STSocketPool();
  pendingConnects_ = new PendingConnectList(socketPool_);
  addTask(socketPool_);
  addTask(&messageQ);
  messageQ.setTaskThread(this);
  TaskThread::start();
  setPriority(kTaskThreadPriority);
}

void Core::stopThread() { stopAndWait(); }

void Core::wake() {
  TaskThread::wake();
  if (socketPool_) socketPool_->wake();
}

void Core::shutdown() {
  coreOptions.save();
  // The stopped thread still lists the pool: a later start would run it
  // after it was deleted.
  clearTasks();
  delete pendingConnects_;
  pendingConnects_ = nullptr;
  delete socketPool_;
  socketPool_ = nullptr;
}

void Core::reloadFilters() { filter_.load(coreOptions.filterPath.c_str()); }

void Core::loadUiDescription() {
  i4_str& base = coreOptions.baseDir;
  i4_get_current_dir(base);
  size_t n = base.length();
  if (n > 0 && *base.at(n - 1) == '/') base.truncate(n - 1);

  i4_str defaultPath(base);
  defaultPath.append(kDefaultSkinDir, i4strlen(kDefaultSkinDir));
  defaultPath.append(kUiFile, i4strlen(kUiFile));

  const char* uiPath = coreOptions.getText("uiPath");
  if (!isEmptyString(uiPath)) {
    i4_str path(uiPath);
    path.append(kUiFile, i4strlen(kUiFile));
    if (xmlStringTable.loadFile(path.c_str(), xmlParser)) return;
  }
  xmlStringTable.loadFile(defaultPath.c_str(), xmlParser);
}

void Core::setCoreUI(CoreUI* ui) { coreUI = ui; }

int32_t Core::connectionCount() const { return socketPool_ ? socketPool_->connectionCount() : 0; }

void CoreHandler::registerWith(MessageQ& queue) { queue.setHandler(this, IMSG_RELOADFILTERS); }

void CoreHandler::handleMessage(MessageQ::Message* message) {
  if (message->id == IMSG_RELOADFILTERS) core.reloadFilters();
}

void FclcHandler::registerWith(MessageQ& queue) {
  queue.setHandler(this, IMSG_STARTUP);
  queue.setHandler(this, IMSG_SHUTDOWN);
}

void FclcHandler::handleMessage(MessageQ::Message* message) {
  if (message->id == IMSG_STARTUP) {
    // The main thread waits for this message before it runs anything else.
    struct SignalOnExit {
      FclcHandler& handler;
      ~SignalOnExit() {
        handler.started_ = true;
        handler.startedEvent_.signal();
      }
    } signalOnExit{*this};
    core.reloadFilters();
    transferGateway.load();
    if (flockGateway) flockGateway->refreshLink();
    adminOptions.load(coreOptions);
    coreUI->coreStarted();
  } else if (message->id == IMSG_SHUTDOWN) {
    core.stopHook();
    transferGateway.saveAll();
    if (flockGateway) flockGateway->stopLink();
    adminOptions.save(coreOptions);
  }
}

void FclcHandler::waitForStartup() {
  while (!started_) startedEvent_.wait(0);
}
