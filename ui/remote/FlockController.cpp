/*
 * Accepts remote GUI connections, checks their login and queues the packets that report the
 * client's state to them. The door admits a newcomer or makes a silent connection give way, judged
 * by the loginsWaiting() count in the TcpipUI they share; a controller raises that count when
 * built and lowers it once. The first frame goes to handleLogin, which attaches the controller,
 * raises the frame limit and sends the initial state. Later packets are built by GuiPackets and go
 * through send(), while clock() and doTask() close connections that wait too long or fall too far
 * behind.
 */
#include "ui/remote/FlockController.h"

#include <algorithm>
#include <string>

#include "core/net/MessageQ.h"
#include "core/net/Packet.h"
#include "core/net/SocketPool.h"
#include "core/search/Search.h"
#include "download/Download.h"
#include "i4min/error/error.h"
#include "transfer/TransferGateway.h"
#include "transfer/UploadPool.h"
#include "ui/AdminOptions.h"
#include "ui/Core.h"
#include "ui/UIText.h"
#include "ui/remote/GuiHandles.h"
#include "ui/remote/GuiPackets.h"
#include "ui/remote/TcpipUI.h"

namespace {

// A login string: u16 count and the bytes, kept whole (a NUL inside does
// not shorten it, so "pass\0x" is not "pass"). 0xFFFF and a short payload
// raise the read error.
std::string readLoginText(i4_file* frame) {
  uint16_t length = frame->read_16();
  if (length == 0xFFFF) i4_error("read string error");
  // The count sizes the text before the read: 04 00 followed by "pass" gives four bytes. A count
  // of 0 reads nothing and gives an empty text.
  std::string text(length, '\0');
  if (length) frame->readAll(text.data(), length);
  return text;
}

bool sameText(const std::string& given, const i4_str& stored) {
  // Comparing against the std::string covers its full length, and a null stored text matches
  // nothing.
  const char* s = stored.c_str();
  return s && given == s;
}

// Whether the login names the stored credentials. Blank stored credentials
// allow no remote control at all.
bool credentialsMatch(const std::string& name, const std::string& pass) {
  // Must come before the comparison, or an empty login would match blank stored credentials.
  if (isEmptyString(adminOptions.name) || isEmptyString(adminOptions.pass)) return false;
  return sameText(name, adminOptions.name) && sameText(pass, adminOptions.pass);
}

// Reports a refused login's text (its key, the text when the key is
// missing) through the limiter; answers the refusal.
int refuseLogin(const char* key, const char* builtIn) {
  const i4_str text = uiText(key, builtIn);
  // The text is both the limiter's kind and a "%s" argument, so a percent sign in a translation is
  // not taken as a format.
  guiLoginLog.logKind(text.c_str(), "%s", text.c_str());
  return 0;
}

}  // namespace

LogLimiter guiLoginLog({}, LogLimiter::Channel::Report);

FlockControllerDoor::FlockControllerDoor(uint16_t port, TcpipUI* owner) : TCPDoor(port), owner_(owner) {}

bool FlockControllerDoor::full() const { return owner_->loginsWaiting() >= GUIController::kMaxLoginsWaiting; }

// Eight waiting logins plus the attached GUI make 9.
uint32_t FlockControllerDoor::mostPerAddress() const { return GUIController::kMaxLoginsWaiting + 1; }

uint32_t FlockControllerDoor::firstFrameLimit() const { return GUIController::kMaxLoginFrame; }

bool FlockControllerDoor::admitLater() { return full() && longestWaiting() == nullptr; }

bool FlockControllerDoor::acceptAllowed() {
  if (!full()) return true;
  // giveWay() lowers the waiting count at once, so the newcomer's place is free before the old
  // connection is deleted.
  GUIController* oldest = longestWaiting();
  if (oldest) oldest->giveWay();
  return oldest != nullptr;
}

GUIController* FlockControllerDoor::longestWaiting() {
  if (!pool()) return nullptr;
  GUIController* oldest = nullptr;
  pool()->forEachLive([&](ClockedConnection* connection) {
    auto* gui = dynamic_cast<GUIController*>(connection);
    // Passes over connections of other kinds or owners, those whose login came, and those already
    // closing, which must not be chosen twice.
    if (!gui || gui->owner() != owner_ || !gui->waitingForLogin() || gui->closing()) return;
    if (gui->waitedMs() < GUIController::kLoginGraceMs) return;
    if (!oldest || gui->waitedMs() > oldest->waitedMs()) oldest = gui;
  });
  return oldest;
}

TCPConnection* FlockControllerDoor::createConnection(i4_socket* socket) { return new FlockController(socket, owner_); }

// ---------------------------------------------------------------------------

GUIController::GUIController(i4_socket* socket, TcpipUI* owner)
    : TCPConnection(socket, kProtocolMarker), owner_(owner), search_(new Search()) {
  search_->addRef();
  statusTask_.setInterval(kStatusIntervalMs);
  setFrameLimit(kMaxLoginFrame);
  // Pairs with waiting_ starting as true; stopWaiting() takes this one back.
  ++owner_->loginsWaiting();
}

GUIController::~GUIController() {
  stopWaiting();
  owner_->detachController(this);
  statusTask_.setOwner(nullptr);
  statusTask_.unlist();
  search_->release();
}

MessageQ& GUIController::queue() { return owner_->host().queue ? *owner_->host().queue : messageQ; }

TaskThread& GUIController::tasks() { return owner_->host().tasks ? *owner_->host().tasks : core; }

void GUIController::stopWaiting() {
  // Login, deadline, giving way and destruction can each end the wait of the same connection; the
  // flag keeps the shared count from dropping twice.
  if (!waiting_) return;
  waiting_ = false;
  --owner_->loginsWaiting();
}

void GUIController::giveWay() {
  stopWaiting();
  requestClose();
  // Removed at the end of the slice, with the newcomer added.
  if (pool()) pool()->removeConnection(this);
}

int GUIController::handleLogin(uint8_t opcode, i4_file* frame) {
  // Comes before any check, so a refused login also gives up its waiting place right away.
  stopWaiting();
  if (opcode != IGUI_LOGIN) return 0;
  std::string name = readLoginText(frame);
  std::string pass = readLoginText(frame);
  if (!credentialsMatch(name, pass)) return refuseLogin("invalidNamePass", "Invalid name and pass");
  // Tried only after the credentials match, so a wrong password cannot take the single attachment.
  if (!owner_->attachController(this)) return refuseLogin("anotherControl", "Another Control attempt");
  loggedIn_ = true;
  setFrameLimit(kMaxRequestFrame);
  statusTask_.setOwner(this);
  statusTask_.listOn(&tasks());
  sendInitialState();
  return 1;
}

void GUIController::clock(int32_t elapsedMs) {
  TCPConnection::clock(elapsedMs);
  const int32_t ms = std::max(elapsedMs, 0);
  // Only a GUI that fell behind is timed: a slow one with a short queue may
  // take its time.
  const bool behind = !wrote_ && heldBytes() >= kReadPauseBytes;
  // Added in 64 bits and capped one past the limit, so the count cannot overflow yet still
  // triggers the close: 19900 + 500 becomes 20001, above 20000. A byte written, or a queue below
  // kReadPauseBytes, starts it again from 0.
  stalledMs_ = behind ? static_cast<int32_t>(std::min<int64_t>(int64_t{stalledMs_} + ms, kMaxStallMs + 1)) : 0;
  // doTask() sets this again when bytes go out, so the flag covers the time between two clock
  // passes.
  wrote_ = false;
  if (stalledMs_ > kMaxStallMs) requestClose();
  if (!waiting_) return;
  waitedMs_ = static_cast<int32_t>(std::min<int64_t>(int64_t{waitedMs_} + ms, kLoginDeadlineMs + 1));
  if (waitedMs_ > kLoginDeadlineMs) {
    stopWaiting();
    requestClose();
  }
}

bool GUIController::readAllowed() {
  // Exactly 32 queued messages still allow a read; 33 do not.
  return heldBytes() < kReadPauseBytes && queue().size() <= kMaxQueuedMessages;
}

bool GUIController::doTask() {
  // send() may set the flag on any thread; the close itself happens here, in the controller's own
  // slice.
  if (overflowed_) requestClose();
  const int32_t savedReceive = receiveBudget;
  const int32_t savedSend = sendBudget;
  receiveBudget = sendBudget = kUnlimitedBudget;
  bool busy = TCPConnection::doTask();
  receiveBudget = savedReceive;
  sendBudget = savedSend;
  // Has to be noted before bytesSent is cleared, since the stall timer depends on it.
  if (bytesSent > 0) wrote_ = true;
  bytesSent = 0;
  bytesReceived = 0;
  return busy;
}

bool GUIController::send(Packet* packet) {
  if (!packet) return false;
  // The packet is owned from the call on, so the refusing paths delete it.
  if (overflowed_) {
    delete packet;
    return false;
  }
  // The new packet counts too: a queue that would reach exactly 32 MiB is accepted, one byte more
  // is not.
  if (heldBytes() + packet->heldBytes() > kMaxQueuedBytes) {
    // Dropped by its next slice, with everything queued. (Not from here:
    // the pool deletes controllers under its removal lock, and this may run
    // under the remote UI's attachment lock, which a deletion takes.)
    overflowed_ = true;
    delete packet;
    return false;
  }
  queuePacket(packet);
  return true;
}

void GUIController::sendOptions() { send(GuiPackets::options(GuiOptions::current())); }

void GUIController::sendInitialState() {
  sendOptions();
  if (LLsafe* list = owner_->downloadList()) {
    // Held for the whole walk, so the list stays put while the packets are built; sending here
    // only queues them.
    list->lock();
    LLIterator it(list);
    while (auto* download = static_cast<Download*>(it.next())) sendDownload(download);
    list->unlock();
  }
  for (UploadSlot* slot : uploadSlots()) sendUpload(slot);
}

void GUIController::sendDownload(Download* download) { send(GuiPackets::download(download, guiHandles)); }

void GUIController::sendUpload(UploadSlot* slot) { send(GuiPackets::upload(slot, guiHandles)); }

void GUIController::sendDownloadParts(Download* download) { send(GuiPackets::downloadParts(download, guiHandles)); }

void GUIController::sendDiskStatus() { send(GuiPackets::diskStatus(GuiDiskStatus::current())); }

void GUIController::sendSharedDirs() {
  std::vector<i4_str> paths;
  // Without a host callback an empty list is still sent, so the request gets its answer.
  if (owner_->host().sharedDirs) paths = owner_->host().sharedDirs();
  send(GuiPackets::sharedDirs(paths));
}

void GUIController::sendSharedFiles() { send(GuiPackets::sharedFiles(transferGateway.sharedFiles())); }

void GUIController::sendStatus() {
  // The two subscriptions are independent, and a missing download list skips only the second
  // packet.
  if (uploadStatusOn) send(GuiPackets::uploadStatus(GuiPackets::uploadRows(uploadSlots(), guiHandles)));
  if (!downloadStatusOn) return;
  if (LLsafe* list = owner_->downloadList())
    send(GuiPackets::downloadStatus(GuiPackets::downloadRows(list, guiHandles)));
}

std::vector<UploadSlot*> GUIController::uploadSlots() {
  // The host's own slots take precedence over the global pool, as with queue() and tasks().
  if (owner_->host().uploadSlots) return owner_->host().uploadSlots();
  return uploadPool.slots();
}
