/*
 * Splits the client's output and events between one attached GUI controller and the wrapped
 * console interfaces. An operation that feeds the GUI first asks controller() whether one is
 * attached, builds its packet only then, and hands it to sendToController, which looks again under
 * attachLock_ because the attachment may have changed in between. A false answer from there sends
 * error lines and several transfer events on to the wrapped UI instead. Search results are also
 * copied into results_, where findResult looks them up by hash.
 */
#include "ui/remote/TcpipUI.h"

#include "core/meta/FileMeta.h"
#include "core/net/Packet.h"
#include "core/net/SocketPool.h"
#include "download/Download.h"
#include "transfer/UploadSlot.h"
#include "ui/UIText.h"
#include "ui/remote/FlockController.h"
#include "ui/remote/GuiHandles.h"
#include "ui/remote/GuiPackets.h"

namespace {

// Formats the variable arguments of the calling operation into a local
// buffer of the given size.
#define FORMAT_INTO(buffer, size, fmt)                         \
  char buffer[size];                                           \
  do {                                                         \
    va_list args;                                              \
    va_start(args, fmt);                                       \
    GuiPackets::formatCut(buffer, sizeof buffer, fmt, args);   \
    va_end(args);                                              \
  } while (0)

// IGUI_SEARCH_RESULT of a file record: the opcode and the record's network
// form.
TCPPacket* fileResultPacket(FileMeta& record) {
  // One byte for the opcode plus the record: a record of 200 bytes asks for 201.
  auto* packet = new TCPPacket(1 + record.byteSize());
  packet->file()->write_8(IGUI_SEARCH_RESULT);
  record.toNetwork(packet->file());
  packet->finalizeLength();
  return packet;
}

}  // namespace

TcpipUI::TcpipUI(UIGateway* ui, CoreUI* core, TransferUI* transfer)
    : ui_(ui), coreUI_(core), transferUI_(transfer) {
  // The qualified call sets only this object's flag; the override would also write the value back
  // to ui, where it was just read.
  UIGateway::setVerbose(ui->verbose());
  setLogFile(ui->logFileName());
}

// results_ holds the heap copies kept by addSearchResult, so they are freed here.
TcpipUI::~TcpipUI() { results_.deleteAll(); }

void TcpipUI::setVerbose(bool on) {
  UIGateway::setVerbose(on);
  if (ui_) ui_->setVerbose(on);
}

void TcpipUI::report(const char* format, ...) {
  FORMAT_INTO(text, GuiPackets::kReportBuffer, format);
  if (controller()) sendToController(GuiPackets::report(text));
  // Passed as an argument, not as the format, so that a percent sign in the finished text, as in
  // "50% done", is not read as a conversion.
  ui_->report("%s", text);
}

void TcpipUI::reportError(const char* format, ...) {
  FORMAT_INTO(text, GuiPackets::kReportBuffer, format);
  if (controller() && sendToController(GuiPackets::error(text))) return;
  ui_->reportError("%s", text);
}

void TcpipUI::debug(const char* format, ...) {
  if (!verbose()) return;
  FORMAT_INTO(text, GuiPackets::kReportBuffer, format);
  ui_->debug("%s", text);
}

void TcpipUI::print(const char* format, ...) {
  FORMAT_INTO(text, GuiPackets::kPrintBuffer, format);
  ui_->print("%s", text);
}

void TcpipUI::addSearchResult(FileMeta* record) {
  if (!record || !controller()) return;
  auto* copy = new FileMeta(*record);
  // Sent before it is kept, so a result that could not be queued leaves results_ unchanged.
  if (!sendToController(fileResultPacket(*copy))) {
    delete copy;
    return;
  }
  if (results_.add(copy)) delete copy;  // a record of that hash is kept already
}

void TcpipUI::downloadChanged(Download* download) {
  if (controller()) sendToController(GuiPackets::download(download, guiHandles));
  transferUI_->downloadChanged(download);
}

void TcpipUI::downloadRemoved(Download* download) {
  if (controller()) sendToController(GuiPackets::downloadRemoved(download->fileHash));
  // Done with or without a GUI attached, so the handle table keeps no entry for a download that is
  // gone.
  guiHandles.release(download);
  transferUI_->downloadRemoved(download);
}

void TcpipUI::uploadRemoved(uint32_t handle) {
  // Handle 0: the slot was never named to a GUI.
  if (!handle || !controller() || !sendToController(GuiPackets::uploadRemoved(handle)))
    transferUI_->uploadRemoved(handle);
}

void TcpipUI::uploadChanged(UploadSlot* slot) {
  if (!controller() || !sendToController(GuiPackets::upload(slot, guiHandles))) transferUI_->uploadChanged(slot);
}

void TcpipUI::hashingFile(const char* name) {
  if (!controller() || !sendToController(GuiPackets::hashing(name))) transferUI_->hashingFile(name);
}

void TcpipUI::friendsChanged() {
  if (!controller() || !sendToController(GuiPackets::friendsChanged())) transferUI_->friendsChanged();
}

LLsafe* TcpipUI::downloadList() { return transferUI_->downloadList(); }

bool TcpipUI::attachController(GUIController* controller) {
  std::lock_guard<std::recursive_mutex> hold(attachLock_);
  if (controller_) return false;
  controller_ = controller;
  return true;
}

void TcpipUI::detachController(GUIController* controller) {
  std::lock_guard<std::recursive_mutex> hold(attachLock_);
  // The comparison lets a controller that attachController refused call this without cutting off
  // the attached one.
  if (controller_ == controller) controller_ = nullptr;
}

GUIController* TcpipUI::controller() {
  std::lock_guard<std::recursive_mutex> hold(attachLock_);
  return controller_;
}

// Takes the packet over whatever the answer, so callers must not touch or delete it after a false.
bool TcpipUI::sendToController(Packet* packet) {
  if (!packet) return false;
  std::lock_guard<std::recursive_mutex> hold(attachLock_);
  if (!controller_) {
    delete packet;
    return false;
  }
  return controller_->send(packet);
}

FileMeta* TcpipUI::findResult(const UniqueID& hash) {
  // Kept records are never removed while the remote UI lives.
  FileMeta* found = results_.findByHash(hash);
  return found ? new FileMeta(*found) : nullptr;
}

// ---------------------------------------------------------------------------

FlockTcpUI::FlockTcpUI(UIGateway* ui, CoreUI* core, TransferUI* transfer, FlockUI* flock)
    : TcpipUI(ui, core, transfer), previousFlockUI_(flock) {}

FlockControllerDoor* FlockTcpUI::openDoor(uint16_t port, SocketPool* pool) {
  auto* door = new FlockControllerDoor(port, this);
  // With a null pool the test stops before listen, so no port is opened that nobody would own.
  if (!pool || !door->listen(kListenTimeoutMs)) {
    delete door;
    // Goes to the wrapped UI directly, since this object's own reportError would prefer an
    // attached GUI to the console.
    wrapped()->reportError("ERROR: can't listen on remote-control port %u; remote control is off until the next start.\n",
                           static_cast<unsigned>(port));
    return nullptr;
  }
  pool->addConnection(door);
  return door;
}

void FlockTcpUI::searchResult(Service* result) {
  if (!result) return;
  if (controller()) {
    sendToController(GuiPackets::searchResult(*result));
    return;
  }
  previousFlockUI_->searchResult(result);
}
