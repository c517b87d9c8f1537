/*
 * Keeps the friends' contact records together with the directory and file lists they last showed,
 * and drives the single list request that may wait for a connection. request() sends at once on a
 * connected peer or leaves the target in pendingUser_, from where newPeer() sends it when that
 * friend connects, holding a use on the Peer until an answer, a new request or its deletion.
 * Answers enter through gotDirectories() and gotFiles(), which fill the cache that fetchDirs() and
 * fetchFiles() look in first. lock_ is not recursive and covers the friend entries, not the
 * pending request or the held peer.
 */
#include "transfer/FriendList.h"

#include <cstring>
#include <utility>

#include "core/meta/FileMeta.h"
#include "core/report/UIGateway.h"
#include "core/settings/XMLStringTable.h"
#include "transfer/ClientPool.h"
#include "transfer/Peer.h"

FriendList friendList;

namespace {

// Numbered texts of the string table.
enum : int { kAsking = 30, kForFileList = 31, kWaiting = 32, kCantConnect = 33 };

// The built-in text is put in first and is the answer unless lookup() replaces it.
i4_str keyed(const char* key, const char* builtIn) {
  i4_str out(builtIn);
  xmlStringTable.lookup(key, out);
  return out;
}

// A missing text becomes an empty string, because a null pointer must not reach a %s.
const char* numbered(int n) {
  const char* text = xmlStringTable.get(n);
  return text ? text : "";
}

void reportAsking(Peer* peer) {
  mainUI->report("%s %s %s", numbered(kAsking), peer->getUserName(), numbered(kForFileList));
}

// Calling an empty std::function throws, so an unset event is skipped here.
template <typename F, typename... Args>
void tell(const F& event, Args... args) {
  if (event) event(args...);
}

}  // namespace

FriendCacheDir::FriendCacheDir(const char* name) : name(name ? name : "") {}

FriendCacheDir::~FriendCacheDir() { files.deleteAll(); }

void FriendCacheDir::listFiles(const std::function<void(MetaList*)>& print) {
  mainUI->report("%d files:", static_cast<int>(files.list()->size()));
  // From fetchFiles() this runs with the list's lock_ held, so print must not call back into
  // FriendList.
  if (print) print(&files);
}

// The copied record may carry a status from elsewhere, so it is reset after the copy.
FriendCache::FriendCache(const UserMeta& record) : user(record) { user.status = kNotConnected; }

FriendCacheDir* FriendCache::findDirectory(const char* name) {
  if (!name) return nullptr;
  for (auto& directory : directories)
    if (std::strcmp(directory->name.c_str(), name) == 0) return directory.get();
  return nullptr;
}

// Clearing destroys the old entries with their file records, so earlier FriendCacheDir pointers
// become invalid and every file list has to be fetched again.
void FriendCache::setDirectories(const std::vector<std::string>& names) {
  directories.clear();
  for (const std::string& name : names) directories.push_back(std::make_unique<FriendCacheDir>(name.c_str()));
}

void FriendCache::listDirectories() {
  mainUI->report("%d directories:", static_cast<int>(directories.size()));
  int n = 0;
  for (auto& directory : directories) mainUI->report("%d) %s", ++n, directory->name.c_str());
}

FriendList::FriendList(ClientPool* pool) : pool_(pool) {}

ClientPool& FriendList::pool() { return pool_ ? *pool_ : clientPool; }

bool FriendList::load(const char* path) {
  UserList users;
  bool whole = false;
  try {
    whole = users.load(path);
  } catch (...) {
    adopt(users);
    throw;
  }
  adopt(users);
  return whole;
}

// Equal records are not merged here as they are in addFriend(), and friendsChanged is not told.
void FriendList::adopt(UserList& users) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (LLIterator it(users.list()); it.hasMore();)
      friends_.push_back(std::make_unique<FriendCache>(*static_cast<UserMeta*>(it.next())));
  }
  // The friends hold copies by now, so the records that were read can go.
  users.deleteAll();
}

bool FriendList::save(const char* path) {
  UserList users;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Copies are taken so that the file is written without lock_ held.
    for (auto& entry : friends_) users.add(new UserMeta(entry->user));
  }
  bool saved = users.save(path, true);
  users.deleteAll();
  return saved;
}

void FriendList::clear() {
  // Done before lock_ is taken: giving back a held use may end in peerDeleted(), which locks the
  // same mutex.
  request(nullptr, nullptr);
  std::lock_guard<std::mutex> hold(lock_);
  friends_.clear();
}

// The pointer is good only while lock_ stays held, since a removal frees the entry. With several
// equal entries the first in list order wins.
FriendCache* FriendList::findLocked(UserMeta* record) {
  if (!record) return nullptr;
  for (auto& entry : friends_)
    if (record->equals(&entry->user)) return entry.get();
  return nullptr;
}

void FriendList::notifyChanged() const { tell(events_.friendsChanged); }

void FriendList::addFriend(UserMeta* record) {
  if (!record) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& entry : friends_)
      if (entry->user.equals(record)) return;
    friends_.push_back(std::make_unique<FriendCache>(*record));
  }
  // Told after the lock is released, so a handler may call snapshot() or size() without deadlock.
  notifyChanged();
}

bool FriendList::addAddress(uint32_t ip, uint16_t port) {
  if (ip == 0) return false;
  UserMeta record;
  record.id = ip;
  record.port = port;
  addFriend(&record);
  return true;
}

void FriendList::removeFriend(int32_t number) {
  // The entry is moved out so that its record outlives the erase and can still be compared below,
  // outside the lock.
  std::unique_ptr<FriendCache> removed;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // With 3 friends the numbers 1 to 3 pass and 3 becomes index 2; zero, negative and larger
    // numbers change nothing.
    if (number < 1 || static_cast<size_t>(number) > friends_.size()) return;
    removed = std::move(friends_[static_cast<size_t>(number - 1)]);
    friends_.erase(friends_.begin() + (number - 1));
  }
  if (pendingUser_ && removed->user.equals(&*pendingUser_)) request(nullptr, nullptr);
  // newPeer() clears pendingUser_ once it has sent the request, so a request already sent is
  // recognised by the user of the held peer.
  if (heldPeer_ && heldPeer_->user.equals(&removed->user)) letGoHeldPeer();
}

void FriendList::removeUser(UserMeta* record) {
  // Positions start at 1, so 0 means no match. removeFriend() locks for itself and is therefore
  // called after this block.
  int32_t number = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (size_t i = 0; i < friends_.size() && number == 0; ++i)
      if (friends_[i]->user.equals(record)) number = static_cast<int32_t>(i + 1);
  }
  if (number) removeFriend(number);
}

bool FriendList::isFriend(UserMeta* user) {
  std::lock_guard<std::mutex> hold(lock_);
  return findLocked(user) != nullptr;
}

std::optional<UserMeta> FriendList::findByHash(const UniqueID& userHash) {
  std::lock_guard<std::mutex> hold(lock_);
  if (userHash.isZero()) return std::nullopt;
  for (auto& entry : friends_)
    if (entry->user.hash == userHash) return entry->user;
  return std::nullopt;
}

bool FriendList::setFriendFlag(UserMeta* user, int flag) {
  std::lock_guard<std::mutex> hold(lock_);
  FriendCache* entry = findLocked(user);
  // Only eight bits are kept, so 256 would be stored as 0.
  if (entry) entry->friendFlag = static_cast<uint8_t>(flag);
  return entry != nullptr;
}

std::vector<UserMeta> FriendList::snapshot() {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<UserMeta> out;
  out.reserve(friends_.size());
  for (auto& entry : friends_) out.emplace_back(entry->user);
  return out;
}

size_t FriendList::size() {
  std::lock_guard<std::mutex> hold(lock_);
  return friends_.size();
}

void FriendList::letGoHeldPeer() {
  // The member is emptied before the release, so that a peerDeleted() arriving during it finds
  // nothing held.
  if (Peer* held = std::exchange(heldPeer_, nullptr)) held->release();
}

void FriendList::ask(Peer* peer, const std::optional<std::string>& directory) {
  reportAsking(peer);
  // Null asks for the directory list. A present but empty name is still a name and is passed as
  // one.
  peer->sendAskShared(directory ? directory->c_str() : nullptr);
}

void FriendList::request(UserMeta* user, const char* directory) {
  letGoHeldPeer();
  pendingUser_.reset();
  pendingDirectory_.reset();
  if (!user) return;
  UserMeta target(*user);
  pendingUser_.emplace(target);
  if (directory) pendingDirectory_ = directory;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Remembered so that gotFiles() accepts a list for this directory even if it is not cached. A
    // request for directories clears it.
    if (FriendCache* entry = findLocked(&target)) entry->askedDirectory = pendingDirectory_;
  }
  // Without an ID there is nothing to connect to; the request stays pending and goes out if that
  // friend connects by itself.
  if (target.id == 0) {
    mainUI->report("Need to look for user. Not yet implemented.");
    return;
  }
  Peer* peer = nullptr;
  uint32_t status = FriendCache::kNotConnected;
  // A listed peer is asked at once, while a connecting one leaves the request to newPeer().
  // Results not named here leave the friend's status as it was.
  switch (pool().connect(&target, &peer, false)) {
    case ClientPool::kListed:
      ask(peer, pendingDirectory_);
      return;
    case ClientPool::kConnecting:
      status = FriendCache::kWaiting;
      mainUI->report("%s", numbered(kWaiting));
      break;
    case ClientPool::kBothLowID:
      status = FriendCache::kUnreachable;
      mainUI->report("%s", numbered(kCantConnect));
      break;
    default:
      return;
  }
  std::lock_guard<std::mutex> hold(lock_);
  // The entry is looked up again because lock_ was free during connect() and the friend may have
  // been removed.
  if (FriendCache* entry = findLocked(&target)) entry->user.status = status;
}

void FriendList::fetchDirs(UserMeta* user, bool again) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    FriendCache* entry = findLocked(user);
    if (entry && !entry->directories.empty() && !again) return entry->listDirectories();
  }
  // request() takes lock_ itself, so it has to come after the block above.
  request(user, nullptr);
  mainUI->report("%s", keyed("fetchingDirs", "fetching requested dirs...").c_str());
}

void FriendList::fetchFiles(UserMeta* user, const char* directory, bool again) {
  std::string name(directory ? directory : "");
  bool cached = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    FriendCache* entry = findLocked(user);
    // Without any cached directory the name cannot be checked, so the directory list is requested
    // first and the files have to be asked for again later.
    cached = entry && !entry->directories.empty();
    if (cached) {
      FriendCacheDir* found = entry->findDirectory(name.c_str());
      if (!found) {
        mainUI->report("%s (%s)", keyed("invalidDir", "invalid directory name!").c_str(), name.c_str());
        return;
      }
      // A directory with no records counts as not fetched: right after setDirectories() each one
      // has 0 files, so the first call requests them.
      if (found->files.list()->size() > 0 && !again) return found->listFiles(events_.printFiles);
    }
  }
  if (cached) {
    request(user, name.c_str());
    mainUI->report("%s", keyed("fetchingFiles", "fetching requested files...").c_str());
    return;
  }
  request(user, nullptr);
  mainUI->report("%s",
                 keyed("noFetchNoDir", "can't fetch files without dirs!\nfetching requested dirs...").c_str());
}

void FriendList::gotDirectories(UserMeta* user, const std::vector<std::string>& names) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (FriendCache* entry = findLocked(user)) entry->setDirectories(names);
  }
  tell(events_.gotFriendDirectories, user);
}

void FriendList::gotFiles(UserMeta* user, const char* directory, MetaList* files) {
  const char* name = directory ? directory : "";
  {
    std::lock_guard<std::mutex> hold(lock_);
    FriendCache* entry = findLocked(user);
    FriendCacheDir* cached = entry ? entry->findDirectory(name) : nullptr;
    // The name must match the last one asked exactly. After a request for directories
    // askedDirectory is unset, which does not equal even an empty name.
    if (entry && !cached && entry->askedDirectory == std::optional<std::string>(name)) {
      entry->directories.push_back(std::make_unique<FriendCacheDir>(name));
      cached = entry->directories.back().get();
    }
    if (cached) {
      // The old records go first, so the new list replaces them; null files leaves the directory
      // empty.
      cached->files.deleteAll();
      if (files) cached->files.copyFrom(files);
    }
  }
  tell(events_.gotFriendFiles, user, name);
}

void FriendList::answered(Peer* peer) {
  if (peer && peer == heldPeer_) letGoHeldPeer();
}

void FriendList::deniedBy(Peer* peer) {
  tell(events_.peerUser, &peer->user);
  setFriendFlag(&peer->user, 0);
  // Last, because giving back the use may destroy the peer whose user is read above.
  answered(peer);
}

std::optional<std::string> FriendList::directoryName(UserMeta* user, int32_t d) {
  std::lock_guard<std::mutex> hold(lock_);
  FriendCache* entry = findLocked(user);
  if (!entry || d < 1 || static_cast<size_t>(d) > entry->directories.size()) return std::nullopt;
  return std::string(entry->directories[static_cast<size_t>(d - 1)]->name.c_str());
}

std::unique_ptr<FileMeta> FriendList::fileRecord(UserMeta* user, int32_t d, int32_t n) {
  std::lock_guard<std::mutex> hold(lock_);
  FriendCache* entry = findLocked(user);
  if (!entry || d < 1 || static_cast<size_t>(d) > entry->directories.size() || n < 1) return nullptr;
  // n counts from 1 and get() from 0. An n past the end is left to get(), whose null is checked
  // next.
  auto* record = static_cast<FileMeta*>(entry->directories[static_cast<size_t>(d - 1)]->files.get(n - 1));
  if (!record) return nullptr;
  auto copy = std::make_unique<FileMeta>();
  copy->copyTags(record);
  copy->fileHash = record->fileHash;
  return copy;
}

void FriendList::newPeer(Peer* peer) {
  bool found = false;
  bool asks = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& entry : friends_) {
      if (!peer->user.equals(&entry->user)) continue;
      // Compared before copyFrom() overwrites the entry, which may change the fields that equals()
      // looks at.
      asks = pendingUser_ && entry->user.equals(&*pendingUser_);
      entry->user.copyFrom(&peer->user);
      // Set after the copy, which could otherwise replace it with the status in the peer's record.
      entry->user.status = FriendCache::kConnected;
      found = true;
      break;
    }
  }
  if (!found) return tell(events_.friendConnected, &peer->user);
  if (asks) {
    letGoHeldPeer();
    // The new use keeps the peer alive until its answer arrives.
    peer->addRef("FriendList::newPeer");
    heldPeer_ = peer;
    ask(peer, pendingDirectory_);
    // The request is out now; clearing the user keeps a later connection of this friend from
    // sending it again.
    pendingUser_.reset();
  }
  notifyChanged();
}

void FriendList::peerDeleted(Peer* peer) {
  // The Peer is being destroyed: its use is forgotten, never given back.
  if (peer == heldPeer_) heldPeer_ = nullptr;
  bool found = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& entry : friends_) {
      if (!peer->user.equals(&entry->user)) continue;
      entry->user.status = FriendCache::kNotConnected;
      found = true;
      break;
    }
  }
  // A friend's departure shows as a list change; only for other users is peerDisconnected told,
  // with the peer's totals.
  if (found) return notifyChanged();
  tell(events_.peerDisconnected, &peer->user, peer->totalReceived(), peer->totalSent());
}
