/*
 * Turns the numbered queue messages of the transfer side into calls on the download pool, the
 * client pool, the gateway, the chat pool and the partner manager. handleMessage finds the action
 * by the id's place in a table, and the action reads the one data word as the type that id
 * implies. dropMessage does the matching clean-up for messages that will not run, so the two must
 * agree on the type and the owner of each id's data.
 */
#include "transfer/TransferHandler.h"

#include <memory>
#include <set>
#include <string>

#include "core/meta/FileMeta.h"
#include "core/report/UIGateway.h"
#include "download/DLPool.h"
#include "download/Download.h"
#include "download/PartialFile.h"
#include "download/TransferSettings.h"
#include "i4min/file/file_system.h"
#include "i4min/memory/malloc4.h"
#include "i4min/net/proxy.h"
#include "i4min/string/format.h"
#include "transfer/ClientPool.h"
#include "transfer/MessagePool.h"
#include "transfer/PartnerManager.h"
#include "transfer/Peer.h"
#include "transfer/TransferGateway.h"

TransferHandler transferHandler(&clientPool);

namespace {

// Nothing checks the type: the message id alone says what the word points to, so poster, action
// and dropMessage must name the same one.
template <typename T>
T* as(uintptr_t data) {
  return reinterpret_cast<T*>(data);
}

// Runs the action on the download named by a 12-14 message, then gives back
// the reference its poster took.
template <typename Call>
void withHeldDownload(uintptr_t data, Call call) {
  Download* download = as<Download>(data);
  if (!download) return;
  call(download);
  // Last, because the pointer must not be used once the reference is given back.
  download->release();
}

// The base and the extension of name at its last '.' (extension empty
// without one).
void splitExtension(const char* name, i4_str& base, i4_str& extension) {
  // Both outputs are cleared first so that nothing of an earlier name stays in them. "12.part.met"
  // gives base "12.part" and extension "met"; the directory part is thrown away.
  i4_str dir;
  base = "";
  extension = "";
  i4_split_path(name, dir, base, extension);
}

void moveReported(const char* from, const char* to) {
  if (i4_move_file(from, to) != 0) mainUI->reportError("error attempting to copy %s to %s\n", from, to);
}

}  // namespace

// An entry's place is its id less kFirstId, so id 32 is entry 22, and an unused id needs its
// nullptr to keep the later ones in place. An entry left out at the end still compiles and becomes
// null.
const TransferHandler::Action TransferHandler::kActions[] = {
    &TransferHandler::startDownload,   // 10
    &TransferHandler::endDownload,     // 11
    &TransferHandler::pauseDownload,   // 12
    &TransferHandler::resumeDownload,  // 13
    &TransferHandler::cancelDownload,  // 14
    nullptr,                           // 15
    &TransferHandler::rescanShared,    // 16
    nullptr,                           // 17
    &TransferHandler::addSharedFile,   // 18
    nullptr,                           // 19
    &TransferHandler::nothing,         // 20
    nullptr,                           // 21
    &TransferHandler::startChat,       // 22
    &TransferHandler::checkDiskSpace,  // 23
    &TransferHandler::openSlot,        // 24
    nullptr,                           // 25
    nullptr,                           // 26
    nullptr,                           // 27
    &TransferHandler::restartDoor,     // 28
    &TransferHandler::importTemp,      // 29
    nullptr,                           // 30
    nullptr,                           // 31
    &TransferHandler::addSource,       // 32
    &TransferHandler::addLinkSource,   // 33
    &TransferHandler::selectActive,    // 34
    &TransferHandler::connectFailed,   // 35
    &TransferHandler::switchHorde,     // 36
};

TransferHandler::TransferHandler(ClientPool* pool, DLPool* downloads, TransferGateway* gateway)
    : pool_(pool), downloads_(downloads), gateway_(gateway) {}

TransferHandler::TransferHandler(ClientPool* pool) : TransferHandler(pool, &dlPool, &transferGateway) {}

void TransferHandler::registerMessages(MessageQ& queue) {
  // An id needs both a place in kIds, to be registered here, and an entry in kActions, to have an
  // effect.
  for (uint32_t id : kIds) queue.setHandler(this, id);
}

void TransferHandler::handleMessage(MessageQ::Message* message) {
  // Checked before the subtraction: an id outside 10 to 36 would index outside the table.
  if (message->id < kFirstId || message->id > kLastId) return;
  Action action = kActions[message->id - kFirstId];
  if (action) (this->*action)(message->data);
}

// The counterpart of the actions below. Id 11 has no case because its Download carries no
// reference, and the ids whose data is a mere flag have nothing to free.
void TransferHandler::dropMessage(MessageQ::Message* message) {
  const uintptr_t data = message->data;
  switch (message->id) {
    case IMSG_STARTDOWNLOAD:
    // Message 18 normally passes its record on, but undelivered it still belongs to the message,
    // so it is deleted like that of 10.
    case IMSG_ADDSHAREDFILE: delete as<FileMeta>(data); break;
    case IMSG_PAUSEDOWNLOAD:
    case IMSG_RESUMEDOWNLOAD:
    case IMSG_CANCELDOWNLOAD: withHeldDownload(data, [](Download*) {}); break;
    case IMSG_STARTCHAT: delete as<UserMeta>(data); break;
    case IMSG_OPENSLOT:
      if (Peer* peer = pool_ ? pool_->findPeerBySerial(data) : nullptr) peer->release();
      break;
    case IMSG_RESTARTDOOR:
      if (auto* proxy = as<i4_proxy_settings>(data)) {
        // Frees what the settings hold while the struct can still be read; i4_free then gives back
        // the struct itself.
        i4_proxy_settings_free(proxy);
        i4_free(proxy);
      }
      break;
    case IMSG_IMPORTTEMP: delete as<i4_str>(data); break;
    case IMSG_ADDSOURCE: delete as<AddSourceMsg>(data); break;
    case IMSG_ADDLINKSOURCE: delete as<LinkSource>(data); break;
    case IMSG_CONNECTFAILED: delete as<PeerAddressMsg>(data); break;
    default: break;
  }
}

void TransferHandler::startDownload(uintptr_t data) {
  std::unique_ptr<FileMeta> record(as<FileMeta>(data));
  // The pool gets a plain pointer and the record dies when this method returns, so the pool must
  // copy whatever it keeps.
  if (record) downloads_->startDownload(record.get());
}

void TransferHandler::endDownload(uintptr_t data) { downloads_->endDownload(as<Download>(data)); }

void TransferHandler::pauseDownload(uintptr_t data) {
  withHeldDownload(data, [](Download* download) { download->pause(); });
}

void TransferHandler::resumeDownload(uintptr_t data) {
  withHeldDownload(data, [](Download* download) { download->resume(); });
}

void TransferHandler::cancelDownload(uintptr_t data) {
  withHeldDownload(data, [](Download* download) { download->cancel(); });
}

void TransferHandler::rescanShared(uintptr_t) { gateway_->rescanShared(); }

void TransferHandler::addSharedFile(uintptr_t data) { gateway_->addSharedFile(as<FileMeta>(data)); }

void TransferHandler::nothing(uintptr_t) {}

void TransferHandler::startChat(uintptr_t data) {
  std::unique_ptr<UserMeta> user(as<UserMeta>(data));
  MessagePool& chats = chats_ ? *chats_ : messagePool;
  if (MessageSession* session = chats.getSession(user.get())) chats.tellChanged(session);
}

void TransferHandler::checkDiskSpace(uintptr_t) { downloads_->checkDiskSpace(); }

void TransferHandler::openSlot(uintptr_t data) { downloads_->openSlotBySerial(data); }

void TransferHandler::restartDoor(uintptr_t data) {
  auto* proxy = as<i4_proxy_settings>(data);
  // Called without settings too; only the freeing is skipped then. The settings must last until
  // the call returns.
  gateway_->startDoor(proxy, 1000);
  if (!proxy) return;
  i4_proxy_settings_free(proxy);
  i4_free(proxy);
}

void TransferHandler::importTemp(uintptr_t data) {
  std::unique_ptr<i4_str> path(as<i4_str>(data));
  i4_str temp = TransferSettings::tempDir();
  // The temporary directory is not imported into itself, which would only renumber its files. The
  // resume below follows in either case, and after the moves, so that it comes upon the imported
  // files.
  if (path && i4strcmp(path->c_str(), temp.c_str()) != 0) importTempDirectory(path->c_str(), temp.c_str());
  downloads_->resumeDownloads(temp.c_str());
}

void TransferHandler::addSource(uintptr_t data) {
  std::unique_ptr<AddSourceMsg> source(as<AddSourceMsg>(data));
  if (source) downloads_->addSourceTo(source->fileHash, &source->user, nullptr);
}

void TransferHandler::addLinkSource(uintptr_t data) {
  std::unique_ptr<LinkSource> source(as<LinkSource>(data));
  if (source) downloads_->addSourceLink(source->fileHash, source->link.c_str());
}

void TransferHandler::selectActive(uintptr_t data) {
  if (TransferSettings::hordeEnabled()) downloads_->selectHighest(data != 0);
}

void TransferHandler::switchHorde(uintptr_t data) { (horde_ ? *horde_ : partnerManager).setHordeEnabled(data != 0); }

void TransferHandler::connectFailed(uintptr_t data) {
  std::unique_ptr<PeerAddressMsg> address(as<PeerAddressMsg>(data));
  if (address) pool_->connectFailed(address->ip, address->port);
}

void TransferHandler::importTempDirectory(const char* source, const char* destination) {
  DirectoryListing listing;
  if (!source || !*source || !i4_get_directory(source, listing)) {
    mainUI->reportError("that directory %s does not exist.\n", source ? source : "");
    return;
  }
  std::set<std::string> names;
  for (const i4_str& name : listing.files) names.insert(name.c_str());
  for (const i4_str& name : listing.files) {
    i4_str dataName, extension, number, partExtension;
    splitExtension(name.c_str(), dataName, extension);
    // Two splits are needed: "12.part.met" gives "12.part" and "met", then "12.part" gives "12"
    // and "part". The pair is moved only if the listing also names "12.part".
    if (extension != "met") continue;
    splitExtension(dataName.c_str(), number, partExtension);
    if (partExtension != "part" || !names.count(dataName.c_str())) continue;
    i4_str newName, from, to;
    PartialFile::makeTempName(newName, ".part");
    i4_sprintf(from, "%s%c%s", source, '/', dataName.c_str());
    i4_sprintf(to, "%s%c%s", destination, '/', newName.c_str());
    moveReported(from.c_str(), to.c_str());
    i4_sprintf(from, "%s%c%s", source, '/', name.c_str());
    i4_sprintf(to, "%s%c%s.met", destination, '/', newName.c_str());
    // Clears a state file already standing under the new number, so that the move does not meet
    // one.
    i4_unlink(to);
    moveReported(from.c_str(), to.c_str());
  }
}
