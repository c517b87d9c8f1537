#include "transfer/UploadQueue.h"

#include <algorithm>

#include "core/meta/MetaTag.h"
#include "core/meta/SafeFile.h"
#include "core/report/UIGateway.h"
#include "core/settings/XMLStringTable.h"
#include "i4min/error/error.h"
#include "i4min/file/file.h"
#include "transfer/Peer.h"
#include "transfer/UploadPool.h"

namespace {

i4_str text(const char* key, const char* builtIn) {
  i4_str out(builtIn);
  xmlStringTable.lookup(key, out);
  return out;
}

// The record written for a slot that serves nobody: no address, no hash.
bool emptyUser(const UserMeta& user) { return user.id == 0 && user.port == 0 && user.hash == UniqueID(); }

bool writeEntry(i4_file* f, const UniqueID& hash, UserMeta& user) {
  return hash.write(f) && user.toDisk(f);
}

}  // namespace

UniqueID UploadQueue::wantedFile(UserMeta& request) {
  auto* value = static_cast<UniqueID*>(request.getValue(kHashTag, TAGTYPE_128));
  return value ? *value : UniqueID();
}

void UploadQueue::clear() {
  groups_.clear();
  groupCount_ = requestCount_ = 0;
  bestScore_ = -30000;
}

void UploadQueue::add(Peer* peer, const UniqueID& hash) {
  int64_t position = enqueue(peer->user, hash);
  if (position < 0) return;
  pool_->addRankNotice(peer, static_cast<uint32_t>(groupCount_ * static_cast<uint64_t>(position)));
}

int64_t UploadQueue::findUser(const UserMeta& user) {
  for (auto& group : groups_) {
    int64_t place = 1;
    for (auto& request : group->requests) {
      if (request->equals(&user)) return place;
      place++;
    }
  }
  for (UploadSlot* slot : pool_->slots())
    if (slot->isUser(&user)) return 0;
  return -1;
}

int64_t UploadQueue::enqueue(const UserMeta& user, const UniqueID& hash) {
  int64_t found = findUser(user);
  if (found >= 0) return found;
  if (requestCount_ >= maxRequests_) return -1;
  UploadQueueGroup* group = findOrAddGroup(hash);
  group->requests.push_back(std::make_unique<UserMeta>(user));
  group->requestCount++;
  requestCount_++;
  return group->requestCount;
}

void UploadQueue::requeue(const UserMeta& user, const UniqueID& hash) {
  if (findUser(user) >= 0 || requestCount_ >= maxRequests_) return;
  UploadQueueGroup* group = findOrAddGroup(hash);
  group->requests.push_front(std::make_unique<UserMeta>(user));
  group->requestCount++;
  requestCount_++;
}

UploadQueueGroup* UploadQueue::findGroup(const UniqueID& hash) {
  for (auto& group : groups_)
    if (group->fileHash == hash) return group.get();
  return nullptr;
}

UploadQueueGroup* UploadQueue::findOrAddGroup(const UniqueID& hash) {
  if (UploadQueueGroup* group = findGroup(hash)) return group;
  auto group = std::make_unique<UploadQueueGroup>();
  group->fileHash = hash;
  SharedFileInfo info;
  group->score = pool_->peers().sharedFile(hash, info) ? info.priority : 0;
  groupCount_++;
  bestScore_ = std::max(bestScore_, group->score);
  groups_.push_back(std::move(group));
  return groups_.back().get();
}

bool UploadQueue::eligible(const UploadQueueGroup& group) {
  if (pool_->peers().hashingDone()) return true;
  SharedFileInfo info;
  return pool_->peers().sharedFile(group.fileHash, info);
}

std::unique_ptr<UserMeta> UploadQueue::popBest(int32_t threshold) {
  for (;;) {
    if (bestScore_ <= threshold) return nullptr;
    bestScore_ = kSearchFloor;
    auto candidate = groups_.end();
    for (auto it = groups_.begin(); it != groups_.end(); ++it) {
      if ((*it)->score > bestScore_ && eligible(**it)) {
        bestScore_ = (*it)->score;
        candidate = it;
      }
    }
    if (candidate == groups_.end() || bestScore_ <= threshold) return nullptr;
    UploadQueueGroup* group = candidate->get();
    if (group->requests.empty()) {
      groups_.erase(candidate);
      groupCount_--;
      continue;
    }
    std::unique_ptr<UserMeta> request = std::move(group->requests.front());
    group->requests.pop_front();
    group->requestCount--;
    requestCount_--;
    // Turns: the group goes to the end of the list.
    groups_.splice(groups_.end(), groups_, candidate);
    if (pool_->findSlotForUser(request.get())) return nullptr;
    request->set(kHashTag, &group->fileHash, TAGTYPE_128);
    servedCount_++;
    return request;
  }
}

void UploadQueue::setScore(const UniqueID& hash, int32_t score) {
  if (UploadQueueGroup* group = findGroup(hash)) group->score = score;
}

uint32_t UploadQueue::saveLimit() {
  double hours = pool_->peers().uptimeMs() / 3600000.0;
  if (hours == 0) hours = 1.0;
  double perTwelveHours = static_cast<uint32_t>(servedCount_ * 12u) / hours;
  if (perTwelveHours > 4294967295.0) return UINT32_MAX;
  return std::max<uint32_t>(500, static_cast<uint32_t>(perTwelveHours));
}

bool UploadQueue::save(const char* path) {
  i4_safe_file safe(path, I4_FILE_WRITE | I4_FILE_TRUNCATE);
  i4_file* f = safe.file();
  if (!f) {
    mainUI->report("%s", text("UQnotSaved", "Upload Queue not saved").c_str());
    return false;
  }
  uint32_t left = saveLimit();
  auto take = [&left](uint32_t n) {
    uint32_t k = std::min(n, left);
    left -= k;
    return k;
  };
  bool ok = f->write_64(static_cast<uint64_t>(pool_->peers().nowSeconds())) == 8;
  ok = ok && f->write_32(groupCount_ + 1) == 4;
  std::vector<UploadSlot*>& slots = pool_->slots();
  uint32_t n = take(static_cast<uint32_t>(slots.size()));
  ok = ok && f->write_32(n) == 4;
  for (uint32_t i = 0; ok && i < n; i++) {
    UserMeta user;
    UniqueID hash;
    slots[i]->getUserMeta(user);
    slots[i]->getFileHash(hash);
    ok = writeEntry(f, hash, user);
  }
  for (auto& group : groups_) {
    uint32_t count = take(static_cast<uint32_t>(group->requests.size()));
    ok = ok && f->write_32(count) == 4;
    auto it = group->requests.begin();
    for (uint32_t i = 0; ok && i < count; i++, ++it) ok = writeEntry(f, group->fileHash, **it);
  }
  if (!ok) safe.abandon();
  return safe.close();
}

void UploadQueue::read(i4_file* f) {
  uint32_t lists = f->read_32();
  for (uint32_t l = 0; l < lists; l++) {
    uint32_t n = f->read_32();
    for (uint32_t i = 0; i < n; i++) {
      UniqueID hash;
      UserMeta user;
      if (!hash.read(f) || !user.fromDisk(f)) i4_error("uploadq.dat ends inside an entry");
      // A slot's pending request is saved without a file hash; the "w" tag
      // it was handed out with still names the file it waits for, so it
      // goes back to that file's group rather than to a group of no file.
      if (hash == UniqueID()) hash = wantedFile(user);
      // A low ID means nothing after a restart: the file stores none.
      if (isLowID(user.id)) user.id = 0, user.port = 0;
      // Idle slots leave empty records: they are nobody's request.
      if (emptyUser(user)) continue;
      if (requestCount_ >= maxRequests_) return;
      enqueue(user, hash);
    }
  }
}

// The file's time is the 32-bit clock sign-extended; any other value is
// not one this program wrote, so it counts as old. The age is taken in
// unsigned arithmetic, which cannot overflow once the file is not ahead.
bool UploadQueue::recent(int64_t saved, int64_t now) {
  if (saved < INT32_MIN || saved > INT32_MAX || now < saved) return false;
  return static_cast<uint64_t>(now) - static_cast<uint64_t>(saved) < static_cast<uint64_t>(kMaxAgeSeconds);
}

bool UploadQueue::load(const char* path) {
  i4_safe_file safe(path, I4_FILE_READ);
  i4_file* f = safe.file();
  if (!f) {
    mainUI->report("%s", text("UQnotLoaded", "Upload Queue not loaded").c_str());
    return false;
  }
  try {
    int64_t saved = static_cast<int64_t>(f->read_64());
    if (!recent(saved, pool_->peers().nowSeconds())) {
      mainUI->report("%s", text("UQold", "Upload Queue old. Starting Fresh").c_str());
      return false;
    }
    read(f);
    // Bytes after the last list: a count said fewer than were saved.
    if (f->tell() == f->size()) return true;
  } catch (i4_err&) {
    mainUI->reportError("Error loading: %s", path);
  }
  // The next save holds only the requests read: the damaged file goes aside.
  safe.close();
  i4_safe_file::keepAside(path);
  return true;
}
