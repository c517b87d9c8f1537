// The requests of a logged-in GUI. After the opcode (integers
// little-endian; hash := 16 bytes; str := u16 count (0xFFFF refused),
// count bytes; Tree := a search expression in its wire form;
// File := hash, u32, u16, u32 t, Tag[t]):
//
//   101 quit            102 str command line   202 Tree search
//   203 (nothing)       204 (nothing)          205 Tree   206 (nothing)
//   207 hash start a kept result     208/209/210 hash pause/resume/cancel
//   211 hash, u8 priority (0-3)      212, 214 (nothing)   215 shared dirs
//   216 u16 count (the rest ignored) 217/218 download status on/off
//   219/220 upload status on/off     224 shared files     225 options
//   226 File start a download        227 hash crumb runs  228 disk status
//   229 hash, u8 upload priority (0-2)
//
// Any other opcode (100 after the login included) gets the debug line of
// the default frame handler and the connection stays. A payload shorter
// than its request raises the read error, which closes the connection.
#include <memory>

#include "core/meta/FileMeta.h"
#include "core/net/MessageQ.h"
#include "core/report/UIGateway.h"
#include "core/search/Search.h"
#include "core/util/UniqueID.h"
#include "download/DLPool.h"
#include "download/Download.h"
#include "i4min/error/error.h"
#include "overlay/Service.h"
#include "transfer/TransferGateway.h"
#include "ui/console/Servant.h"
#include "ui/remote/FlockController.h"
#include "ui/remote/TcpipUI.h"

namespace {

enum : uint8_t {
  IGUI_QUIT = 101,
  IGUI_COMMAND = 102,
  IGUI_SEARCH = 202,
  IGUI_SEARCH_MSG8 = 203,
  IGUI_MSG7 = 204,
  IGUI_SEARCH_MSG6 = 205,
  IGUI_SEARCH_MSG9 = 206,
  IGUI_DOWNLOAD_RESULT = 207,
  IGUI_PAUSE = 208,
  IGUI_RESUME = 209,
  IGUI_CANCEL = 210,
  IGUI_SET_PRIORITY = 211,
  IGUI_NOP_212 = 212,
  IGUI_NOP_214 = 214,
  IGUI_GET_SHARED_DIRS = 215,
  IGUI_LIST_216 = 216,
  IGUI_DOWNLOAD_STATUS_ON = 217,
  IGUI_DOWNLOAD_STATUS_OFF = 218,
  IGUI_UPLOAD_STATUS_ON = 219,
  IGUI_UPLOAD_STATUS_OFF = 220,
  IGUI_GET_SHARED_FILES = 224,
  IGUI_GET_OPTIONS = 225,
  IGUI_DOWNLOAD_META = 226,
  IGUI_GET_DOWNLOAD_PARTS = 227,
  IGUI_GET_DISK_STATUS = 228,
  IGUI_SHARED_PRIORITY = 229,
};

// The shortest keyword the overlay searches for.
constexpr size_t kMinKeyword = 3;

// 16 bytes of the frame; fewer raise the read error.
UniqueID readHash(i4_file* frame) {
  if (frame->size() - frame->tell() < 16) i4_error("read hash error");
  UniqueID hash;
  hash.read(frame);
  return hash;
}

// Runs action on the listed download of the hash (nothing for none).
template <class Action>
void withDownload(const UniqueID& hash, Action action) {
  Download* download = dlPool.findByHash(hash);
  if (!download) return;
  action(download);
  download->release();
}

}  // namespace

bool GUIController::handlePacket(uint8_t opcode, i4_file* frame) {
  switch (opcode) {
    case IGUI_QUIT:
      if (Servant* console = servant) console->stopRunning();
      if (owner_->host().quit) owner_->host().quit();
      break;
    case IGUI_COMMAND: {
      i4_str line(frame);
      if (Servant* console = servant) console->postRemoteLine(line.c_str(), queue());
      break;
    }
    case IGUI_SEARCH:
      if (search_->read(frame)) postSearch();
      break;
    case IGUI_SEARCH_MSG6:
      search_->read(frame);
      queue().post(IMSG_UNHANDLED6, nullptr);
      break;
    case IGUI_SEARCH_MSG8:
      queue().post(IMSG_UNHANDLED8, nullptr);
      break;
    case IGUI_SEARCH_MSG9:
      queue().post(IMSG_UNHANDLED9, nullptr);
      break;
    case IGUI_MSG7:
      queue().post(IMSG_SEARCHNODE, nullptr);
      break;
    case IGUI_DOWNLOAD_RESULT:
      if (FileMeta* record = owner_->findResult(readHash(frame))) {
        if (!queue().post(IMSG_STARTDOWNLOAD, record)) delete record;
      }
      break;
    case IGUI_PAUSE:
      withDownload(readHash(frame), [](Download* d) { d->pause(); });
      break;
    case IGUI_RESUME:
      withDownload(readHash(frame), [](Download* d) { d->resume(); });
      break;
    case IGUI_CANCEL:
      withDownload(readHash(frame), [](Download* d) { d->cancel(); });
      break;
    case IGUI_SET_PRIORITY: {
      UniqueID hash = readHash(frame);
      uint8_t priority = frame->read_8();
      if (priority <= 3) withDownload(hash, [priority](Download* d) { dlPool.setPriority(d, priority); });
      break;
    }
    case IGUI_NOP_212:
    case IGUI_NOP_214:
      break;
    case IGUI_GET_SHARED_DIRS:
      sendSharedDirs();
      break;
    case IGUI_LIST_216:
      frame->read_16();
      break;
    case IGUI_DOWNLOAD_STATUS_ON:
    case IGUI_DOWNLOAD_STATUS_OFF:
      downloadStatusOn = opcode == IGUI_DOWNLOAD_STATUS_ON;
      break;
    case IGUI_UPLOAD_STATUS_ON:
    case IGUI_UPLOAD_STATUS_OFF:
      uploadStatusOn = opcode == IGUI_UPLOAD_STATUS_ON;
      break;
    case IGUI_GET_SHARED_FILES:
      sendSharedFiles();
      break;
    case IGUI_GET_OPTIONS:
      sendOptions();
      break;
    case IGUI_DOWNLOAD_META: {
      auto record = std::make_unique<FileMeta>();
      if (record->fromNetwork(frame) && queue().post(IMSG_STARTDOWNLOAD, record.get())) record.release();
      break;
    }
    case IGUI_GET_DOWNLOAD_PARTS:
      withDownload(readHash(frame), [this](Download* d) { sendDownloadParts(d); });
      break;
    case IGUI_GET_DISK_STATUS:
      sendDiskStatus();
      break;
    case IGUI_SHARED_PRIORITY: {
      UniqueID hash = readHash(frame);
      uint8_t value = frame->read_8();
      if (value <= 2) transferGateway.setFilePriority(hash, value);
      break;
    }
    default:
      return TCPConnection::handleMessage(opcode, frame);
  }
  return true;
}

void GUIController::postSearch() {
  SearchNode* root = search_->getRoot();
  if (!root) return;
  // The controller's tree stays as the GUI sent it; the overlay gets a
  // search of its own, which it frees when the search ends.
  Search copy;
  copy.setRoot(root->clone());
  const i4_str& keyword = copy.prepare();
  if (keyword.length() < kMinKeyword) return;
  auto* request = new ServiceSearch(keyword.c_str());
  SearchNode* rest = copy.getRoot();
  if (rest && rest->type() != SN_TYPE_MATCHALL) request->setRoot(rest->clone());
  if (!queue().post(IMSG_SEARCH, request)) request->release();
}
