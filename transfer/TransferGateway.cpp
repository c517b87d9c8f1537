/*
 * Runs the transfer side from start to save, keeping two record lists, the known and the shared
 * files. A shared record is owned by the shared list, while the directory lists hold plain
 * pointers to it, so each change to one is matched in the other through the sharing hooks. Records
 * enter through addSharedFile, which updates a record of the same hash or passes the new one to
 * shareNew for scoring, filing and publishing. The door code keeps one listening door, and a port
 * change closes it before opening the next. Call init before load, because load already posts
 * messages and opens the door.
 */
#include "transfer/TransferGateway.h"

#include <memory>
#include <mutex>

#include "core/meta/FileMeta.h"
#include "core/meta/MetaTag.h"
#include "core/meta/SafeFile.h"
#include "core/net/MessageQ.h"
#include "core/net/NetworkGateway.h"
#include "core/net/SocketPool.h"
#include "core/net/TaskThread.h"
#include "core/report/UIGateway.h"
#include "core/settings/CoreOptions.h"
#include "core/settings/XMLStringTable.h"
#include "download/DLPool.h"
#include "download/TransferSettings.h"
#include "i4min/error/error.h"
#include "i4min/file/file_system.h"
#include "i4min/net/proxy.h"
#include "transfer/ClientPool.h"
#include "transfer/FriendList.h"
#include "transfer/MessagePool.h"
#include "transfer/PartnerManager.h"
#include "transfer/PeerDoor.h"
#include "transfer/TransferHandler.h"
#include "transfer/UploadPool.h"

namespace {

// Uploaded volume as a multiple of the file's size: 1.5 means one and a half copies were sent.
constexpr const char* kSentTag = "# Sent";

// Tests the pointer first, so a string without a buffer counts as empty too.
bool isEmpty(const i4_str& text) { return !text.c_str() || !*text.c_str(); }

}  // namespace

TransferGateway transferGateway;

// The network entry is a function, not a pointer, so each use reads networkGateway anew and
// follows a gateway set or cleared after construction.
TransferGateway::Host::Host()
    : messages(&messageQ),
      clients(&clientPool),
      downloads(&dlPool),
      friends(&friendList),
      handler(&transferHandler),
      network([] { return networkGateway; }) {}

TransferGateway::TransferGateway() = default;

TransferGateway::~TransferGateway() {
  if (initialized_) {
    SharedFiles::unbind(&downloadSide_);
    PartnerHooks::unbind(&partnerManager);
    TransferSettings::setDoorHook(nullptr);
  }
  // unservicedDoor_ is an untyped pointer used for comparison only, so the delete goes through
  // peerDoor, and only while both still name the same door.
  if (unservicedDoor_ && peerDoor == unservicedDoor_) delete peerDoor;
  knownFiles_.deleteAll();
  sharedFiles_.deleteAll();
}

// Until load stores an id, taskThread_ holds the default one, which belongs to no running thread;
// every caller then counts as the task thread and nothing is posted.
bool TransferGateway::onTaskThread() const {
  std::thread::id taskThread = taskThread_.load();
  return taskThread == std::thread::id() || taskThread == std::this_thread::get_id();
}

// ---------------------------------------------------------------- start and stop

void TransferGateway::init() {
  initialized_ = true;
  SharedFiles::bind(&downloadSide_);
  UploadHooks::bind(&uploadPool);
  PartnerHooks::bind(&partnerManager);
  // Only the program's own peers object takes the socket pool; the cast yields null for another
  // implementation, which is left as it is.
  if (auto* own = dynamic_cast<ProgramUploadPeers*>(&uploadPool.peers())) own->socketPool = host_.socketPool;
  TransferSettings::setDoorHook([this] { moveDoor(); });
  if (host_.handler && host_.messages) host_.handler->registerMessages(*host_.messages);
  if (ClientPool* clients = host_.clients) {
    if (host_.downloads) {
      clients->addListener(host_.downloads);
      host_.downloads->setPeers(&clients->sourcePeers());
    }
    clients->addListener(&uploadPool);
    if (host_.friends) clients->addListener(host_.friends);
    clients->addListener(&messagePool);
  }
  if (TaskThread* tasks = host_.taskThread) {
    if (host_.downloads) tasks->addTask(host_.downloads);
    tasks->addTask(&uploadPool);
  }
  if (sharing_.registerImporters) sharing_.registerImporters();
  // The protocol manager is initialised before it becomes a task, so the task thread never runs it
  // unprepared.
  protocolManager_.init();
  if (TaskThread* tasks = host_.taskThread) tasks->addTask(&protocolManager_);
}

void TransferGateway::load() {
  // Stored before anything else, since addSharedFile decides by this id whether to post a record
  // or share it directly.
  taskThread_ = std::this_thread::get_id();
  // The settings come first because the paths and the door port used below are asked of them.
  TransferSettings::load();
  if (sharing_.load) sharing_.load(TransferSettings::shareDatPath().c_str());
  loadFriends();
  loadKnownFiles();
  if (host_.messages) {
    auto* temp = new i4_str(TransferSettings::tempDir());
    // A successful post hands the string over to the message; a failed one leaves it here to be
    // freed.
    if (!host_.messages->post(IMSG_IMPORTTEMP, temp)) delete temp;
  }
  hashSharedDirectories();
  startDoor(coreOptions.proxySettings(), kLoadListenMs);
  i4_str queuePath = TransferSettings::uploadQueuePath();
  uploadPool.setQueuePath(queuePath.c_str());
  uploadPool.queue().load(queuePath.c_str());
}

void TransferGateway::loadFriends() {
  if (!host_.friends) return;
  i4_str path = TransferSettings::friendMetPath();
  // Stays false when load throws, so an exception and a false result both lead to keepAside.
  bool whole = false;
  try {
    whole = host_.friends->load(path.c_str());
  } catch (i4_err&) {
    // The friends read before the error stay: the save at shut-down would
    // otherwise erase every friend from the file.
    mainUI->reportError("Error loading: %s", path.c_str());
  }
  // The save at shut-down holds only what was read: the damaged file goes
  // aside first.
  if (!whole) i4_safe_file::keepAside(path.c_str());
}

void TransferGateway::loadKnownFiles() {
  i4_str path = TransferSettings::knownMetPath();
  knownFiles_.deleteAll();
  bool whole = false;
  try {
    whole = knownFiles_.load(path.c_str());
  } catch (i4_err&) {
    mainUI->reportError("Error loading: %s", path.c_str());
    knownFiles_.deleteAll();
  }
  // After a false result without an exception, the records read so far stay in the list; only the
  // exception path empties it.
  if (!whole) i4_safe_file::keepAside(path.c_str());
  bool old = false;
  {
    std::lock_guard<MetaList> hold(knownFiles_);
    LLNode* cursor = nullptr;
    while (auto* record = static_cast<FileMeta*>(knownFiles_.list()->next(cursor))) {
      // Small files say nothing about the format: a record of 486400 bytes is passed over, one of
      // 486401 decides. With no such record the list counts as current.
      if (record->fileSize() <= kCrumbBytes) continue;
      old = !record->hasCrumbs();
      break;
    }
  }
  if (!old) return;
  i4_str text("Old known.met");
  xmlStringTable.lookup("oldKnownMet", text);
  mainUI->report("%s", text.c_str());
  // Every shared file is hashed again, crumb hashes included.
  knownFiles_.deleteAll();
}

void TransferGateway::shutdown() {
  // The sources of change stop first: peers, hashing, downloads, then uploads. saveAll comes last
  // so that it writes the final state.
  if (host_.clients) host_.clients->stop();
  if (sharing_.stopHashing) sharing_.stopHashing();
  if (host_.downloads) host_.downloads->stopAll();
  uploadPool.shutdown();
  UploadHooks::unbind(&uploadPool);
  PartnerHooks::unbind(&partnerManager);
  saveAll();
}

void TransferGateway::saveAll() {
  i4_str friends = TransferSettings::friendMetPath();
  if (host_.friends && !isEmpty(friends)) host_.friends->save(friends.c_str());
  i4_str known = TransferSettings::knownMetPath();
  if (!isEmpty(known)) knownFiles_.save(known.c_str(), true);
  i4_str shares = TransferSettings::shareDatPath();
  if (sharing_.save && !isEmpty(shares)) sharing_.save(shares.c_str());
  TransferSettings::save();
}

// ---------------------------------------------------------------- shared files

void TransferGateway::addSharedFile(FileMeta* record) {
  if (!record) return;
  // The front end, the upload queue and the overlay are task-thread
  // business.
  if (!onTaskThread() && host_.messages && host_.messages->post(IMSG_ADDSHAREDFILE, record)) return;
  // The held record is updated in place, so pointers to it in the directory lists stay valid. Its
  // path is compared before copyFrom can change it, and the record is refiled only when the two
  // differ.
  bool replaced = sharedFiles_.withRecord(record->fileHash, [&](FileMeta& held) {
    bool moved = held.path != record->path;
    held.copyFrom(record);
    if (moved) refile(&held);
  });
  if (replaced) {
    delete record;
    return;
  }
  shareNew(record);
}

void TransferGateway::shareNew(FileMeta* record) {
  // Defaults go in only where the tag is missing, so a count or priority the record brings along
  // survives.
  if (!record->findTag(kSentTag)) {
    float none = 0.0f;
    record->set(kSentTag, &none, TAGTYPE_FLOAT);
  }
  if (!record->findTagById(TAG_PRIORITY)) {
    uint32_t none = 0;
    record->setById(TAG_PRIORITY, &none);
  }
  // Read after the default was set, so a record without a priority gets score 0. The cast restores
  // the sign: a stored 0xFFFFFFFF becomes -1.
  uploadPool.queue().setScore(record->fileHash, static_cast<int32_t>(record->getIntById(TAG_PRIORITY)));
  {
    // Listing and filing share one hold of the lock, so another thread holding it finds the record
    // in both places or in neither.
    std::lock_guard<MetaList> hold(sharedFiles_);
    sharedFiles_.list()->append(record);
    fileRecord(record);
  }
  if (events_.sharedFileChanged) events_.sharedFileChanged(record);
  publish(record);
}

void TransferGateway::fileRecord(FileMeta* record) {
  if (!sharing_.addFile) return;
  if (isEmpty(record->path)) {
    sharing_.addFile(kIncompleteFiles, record);
    return;
  }
  // The path as it stands here: a '\\' is part of a file's name, and
  // reading it as a separator would file a file named "..\\x" under the
  // directory above, which the share list would then share.
  const std::string path = record->path.c_str();
  // "/data/a/x.bin" is filed under "/data/a"; "x.bin" and "/x.bin" both give an empty directory
  // name. The temporary string lives until the addFile call returns.
  const size_t slash = path.rfind('/');
  sharing_.addFile(slash == std::string::npos ? "" : path.substr(0, slash).c_str(), record);
}

void TransferGateway::refile(FileMeta* record) {
  // Removal comes first and goes by the record, not by its old path, which has already been
  // overwritten here; without it the record would stand in two directories.
  if (sharing_.removeFile) sharing_.removeFile(record);
  fileRecord(record);
}

void TransferGateway::publish(FileMeta* record) {
  NetworkGateway* network = host_.network ? host_.network() : nullptr;
  if (!network) return;
  // The transient tags are stripped from a local copy, so the shared record keeps its own.
  FileMeta copy(*record);
  copy.stripTransientTags();
  network->publishLocation(&copy);
}

void TransferGateway::removeSharedFile(const UniqueID& fileHash) {
  FileMeta* stored = nullptr;
  {
    std::lock_guard<MetaList> hold(sharedFiles_);
    LLIterator walk(sharedFiles_.list());
    while (auto* record = static_cast<FileMeta*>(walk.next())) {
      if (!(record->fileHash == fileHash)) continue;
      stored = record;
      // This only unlinks the record; it must outlive the hook and the event below, which still
      // receive it.
      walk.removeCurrent();
      break;
    }
    if (!stored) return;
    // From every list, wherever its path filed it at any time.
    if (sharing_.removeFile) sharing_.removeFile(stored);
  }
  // Raised after the lock is released and before the delete: a listener may read the record but
  // must not keep the pointer.
  if (events_.sharedFileRemoved) events_.sharedFileRemoved(stored);
  delete stored;
}

bool TransferGateway::setSharedPath(const UniqueID& fileHash, const char* path, uint32_t date) {
  return sharedFiles_.withRecord(fileHash, [&](FileMeta& record) {
    // A null path is stored as empty, which makes refile put the record under "!Incomplete Files".
    record.setPath(path ? path : "");
    record.date = date;
    refile(&record);
  });
}

void TransferGateway::requestRescan() {
  if (host_.messages) host_.messages->post(IMSG_RESCANSHARED, nullptr);
}

void TransferGateway::rescanShared() {
  {
    std::lock_guard<MetaList> hold(sharedFiles_);
    // The directory lists go first: they must never hold a deleted record.
    if (sharing_.clearFiles) sharing_.clearFiles();
  }
  sharedFiles_.deleteAll();
  // Runs after the deletion, which would otherwise take the downloads' fresh records along with
  // the old ones.
  if (host_.downloads) host_.downloads->reshareParts();
  hashSharedDirectories();
}

std::vector<i4_str> TransferGateway::sharedDirectories() {
  std::vector<i4_str> paths;
  forEachDirectory(paths);
  return paths;
}

void TransferGateway::hashSharedDirectories() {
  if (sharing_.hashDirectories) sharing_.hashDirectories(sharedDirectories());
}

void TransferGateway::setSharedDirectories(const std::vector<i4_str>& paths) {
  if (sharing_.setDirectories) sharing_.setDirectories(paths);
  if (sharing_.save) sharing_.save(TransferSettings::shareDatPath().c_str());
  // The rescan is only posted, so the new directories are in place and saved before the message
  // asks for the pass over them.
  requestRescan();
}

void TransferGateway::forEachDirectory(std::vector<i4_str>& out) {
  if (sharing_.forEachDirectory) sharing_.forEachDirectory(out);
}

FileList* TransferGateway::findDirectory(const char* directory) {
  return sharing_.findDirectory ? sharing_.findDirectory(directory) : nullptr;
}

// ---------------------------------------------------------------- the door

void TransferGateway::startDoor(const i4_proxy_settings* proxy, int32_t waitMs) {
  bool changed = coreOptions.setProxy(proxy);
  const i4_proxy_settings* installed = coreOptions.proxySettings();
  // Applies only to a proxy that has just changed; with an unchanged proxy, or after switching to
  // none, the door is still opened.
  if (changed && installed && installed->type != I4_PROXY_NONE) return;
  if (peerDoor) return;
  auto* door = new PeerDoor(TransferSettings::doorPort(), host_.clients);
  SocketPool* sockets = host_.socketPool ? host_.socketPool() : nullptr;
  // Without a socket pool listen is not even tried, and the door takes the same path as one that
  // failed to listen.
  if (sockets && door->listen(waitMs)) {
    sockets->addConnection(door);
    unservicedDoor_ = nullptr;
    return;
  }
  unservicedDoor_ = door;
  if (events_.cantListen) events_.cantListen();
}

void TransferGateway::closeDoor() {
  PeerDoor* door = peerDoor;
  if (!door) return;
  // Cleared on both paths, because startDoor returns early while peerDoor is set.
  peerDoor = nullptr;
  if (door == unservicedDoor_) {
    unservicedDoor_ = nullptr;
    delete door;
    return;
  }
  SocketPool* sockets = host_.socketPool ? host_.socketPool() : nullptr;
  if (sockets) sockets->removeConnection(door);
}

void TransferGateway::moveDoor() {
  // The order matters: startDoor would keep an existing door, and the locations are published
  // again only after the new door was tried.
  closeDoor();
  startDoor(nullptr, kLoadListenMs);
  if (NetworkGateway* network = host_.network ? host_.network() : nullptr) network->republishLocations();
}

// ---------------------------------------------------------------- counters

void TransferGateway::setFilePriority(const UniqueID& fileHash, int32_t priority) {
  // Stored unsigned and read back signed in shareNew, so a negative priority survives: -1 is kept
  // as 0xFFFFFFFF.
  uint32_t value = static_cast<uint32_t>(priority);
  auto set = [&](FileMeta& record) { record.setById(TAG_PRIORITY, &value); };
  knownFiles_.withRecord(fileHash, set);
  sharedFiles_.withRecord(fileHash, set);
  // A download's own record is left alone: its "Priority" tag is the saved
  // download priority.
  uploadPool.queue().setScore(fileHash, priority);
}

void TransferGateway::addSent(const UniqueID& fileHash, uint64_t bytes) {
  auto grow = [bytes](FileMeta& record) {
    long double size = record.fileSize();
    if (size == 0) return;
    // Turns the stored ratio back into bytes, adds the new ones and divides again: size 1000,
    // ratio 0.5 and 250 more bytes give (500 + 250) / 1000 = 0.75. A size of zero has returned
    // above, before the division.
    long double copies = (size * record.getFloat(kSentTag) + static_cast<long double>(bytes)) / size;
    float sent = static_cast<float>(copies);
    record.set(kSentTag, &sent, TAGTYPE_FLOAT);
  };
  knownFiles_.withRecord(fileHash, grow);
  FileMeta* changed = nullptr;
  sharedFiles_.withRecord(fileHash, [&](FileMeta& record) {
    grow(record);
    changed = &record;
  });
  // The event waits until withRecord has returned, and is skipped when the file is known but not
  // shared.
  if (changed && events_.sharedFileChanged) events_.sharedFileChanged(changed);
}
