/*
 * Joins the hashing thread, the transfer gateway and the directory list through lambdas. bind
 * fills the thread's host and hands the gateway its sharing hooks; both sides work on the one
 * shareList_ and the one records_ queue held here. A hashed record goes from the thread into
 * records_, reaches handleMessage when that queue is run, and passes on to the gateway if
 * takeRecord yields a file.
 */
#include "ui/SharingHost.h"

#include <utility>
#include <vector>

#include "core/meta/FileMeta.h"
#include "core/util/LL.h"
#include "download/TransferSettings.h"
#include "transfer/HashThread.h"
#include "transfer/ImportMaster.h"
#include "transfer/TransferGateway.h"
#include "transfer/TransferHandler.h"
#include "ui/UIInterfaces.h"
#include "ui/console/Servant.h"

SharingHost::SharingHost(TransferGateway& gateway, HashThread& thread, TransferHandler& handler)
    : gateway_(gateway), thread_(thread), handler_(handler) {}

void SharingHost::bind() {
  shareList_.incomingDir = [] { return TransferSettings::incomingDir(); };
  HashThread::Host& host = thread_.host;
  host.knownFiles = &gateway_.knownFiles();
  host.queue = &records_;
  // Files whose path is not known yet (the settings not loaded) are skipped.
  host.savePass = [this] {
    // The paths are asked for at each save, so one that becomes known after bind is used from the
    // next pass on.
    i4_str shares = TransferSettings::shareDatPath(), known = TransferSettings::knownMetPath();
    if (!isEmptyString(shares)) shareList_.save(shares.c_str());
    if (!isEmptyString(known)) gateway_.knownFiles().save(known.c_str(), true);
  };
  host.hashingFile = [](const char* name) { transferUI->hashingFile(name); };
  host.hashingDone = [] { transferUI->hashingDone(); };
  host.keepRunning = [] { return servant == nullptr || servant->running(); };
  host.import = [](FileMeta* record) { return importMaster.import(record); };
  TransferGateway::Sharing sharing;
  sharing.load = [this](const char* path) { shareList_.load(path); };
  sharing.save = [this](const char* path) {
    if (path && *path) shareList_.save(path);
  };
  sharing.addFile = [this](const char* directory, FileMeta* record) { shareList_.addFile(directory, record); };
  sharing.removeFile = [this](FileMeta* record) { shareList_.removeFile(nullptr, record); };
  sharing.clearFiles = [this] { shareList_.clearFiles(); };
  // A finished pass still counts as hashing while its records wait: with the pass complete and 2
  // records in the queue the answer is true.
  sharing.hashing = [this] { return !thread_.passComplete() || records_.size() > 0; };
  sharing.forEachDirectory = [this](std::vector<i4_str>& out) {
    LL copies;
    shareList_.forEachDirectory(&copies);
    LLNode* cursor = nullptr;
    while (auto* path = static_cast<i4_str*>(copies.next(cursor))) {
      out.push_back(*path);
      delete path;
    }
  };
  sharing.findDirectory = [this](const char* directory) { return shareList_.findDirectory(directory); };
  sharing.setDirectories = [this](const std::vector<i4_str>& paths) {
    LL list;
    // The list holds only the addresses of the caller's strings, so its entries are good no longer
    // than this call.
    for (const i4_str& path : paths) list.add(const_cast<i4_str*>(&path));
    shareList_.setDirectories(&list);
  };
  sharing.hashDirectories = [this](std::vector<i4_str> paths) {
    // Here the list and its strings are heap copies, because paths ends with the hook; nothing on
    // this side deletes them after the hand-over.
    auto* list = new LL;
    for (const i4_str& path : paths) list->add(new i4_str(path));
    thread_.setDirectories(list);
  };
  sharing.stopHashing = [this] {
    // The wait comes first, so that the pass is over before its pending checks are dropped.
    thread_.stopAndWait();
    thread_.dropPendingChecks();
  };
  sharing.registerImporters = [] { importMaster.registerImporters(); };
  gateway_.setSharing(std::move(sharing));
  records_.setHandler(this, IMSG_ADDSHAREDFILE);
  records_.setHandler(&handler_, IMSG_ENDDOWNLOAD);
}

void SharingHost::handleMessage(MessageQ::Message* message) {
  if (message->id != IMSG_ADDSHAREDFILE) return;
  if (FileMeta* record = thread_.takeRecord(static_cast<HashedRecord*>(message->pointer())))
    gateway_.addSharedFile(record);
}
