/*
 * Keeps two maps in step under one mutex: from key to download to sources, for the look-ups, and
 * from source to the keys it was entered under, for taking it out again. Adding, updating and
 * removing go through enter and leave, and look-ups build their keys with the same keysOf, so both
 * sides agree on the format.
 */
#include "download/SourceIndex.h"

#include <algorithm>
#include <cstring>

#include "core/meta/UserMeta.h"
#include "download/FileSource.h"

namespace {

constexpr uint8_t kConnection = 1, kUserHash = 2, kAddress = 3;

// A source is listed under up to three keys: each once in the answer.
template <typename T>
void keepEachOnce(std::vector<T>& items) {
  // unique drops only neighbouring equals, so the sort must come first; the answer is therefore in
  // pointer order, not in listing order.
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
}

}  // namespace

size_t SourceIndex::KeyHash::operator()(const Key& key) const {
  // The last shift folds high bits into the low ones. A collision costs only time, since Key's
  // operator== still compares all three fields.
  uint64_t mixed = key.a * 0x9E3779B97F4A7C15ull ^ (key.b + key.kind) * 0xC2B2AE3D27D4EB4Full;
  return size_t(mixed ^ (mixed >> 29));
}

SourceIndex::~SourceIndex() {
  for (auto& [source, listed] : listed_) source->indexedIn_ = nullptr;
}

// The keys match as UserMeta::equals does: the same non-zero hash, or the
// same address (a low ID with the same buddy); a dialled address is a high
// ID's.
std::vector<SourceIndex::Key> SourceIndex::keysOf(const PeerNames& names) {
  std::vector<Key> keys;
  if (names.peer) keys.push_back({kConnection, uint64_t(reinterpret_cast<uintptr_t>(names.peer)), 0});
  // Shares kAddress with the user's address below, so a dialled connection finds sources known
  // only by address. The port sits above the 32 address bits: port 4662 (0x1236) with ip
  // 0x0100007F gives 0x12360100007F. The cast must come before the shift, which would be undefined
  // on a narrower type.
  if (names.dialedPort != 0) keys.push_back({kAddress, uint64_t(names.dialedIp) | uint64_t(names.dialedPort) << 32, 0});
  const UserMeta* user = names.user;
  if (!user) return keys;
  // Without this test all users whose hash is not known would meet under one key.
  if (!user->hash.isZero()) {
    Key hash{kUserHash, 0, 0};
    std::memcpy(&hash.a, user->hash.data, 8);
    std::memcpy(&hash.b, user->hash.data + 8, 8);
    keys.push_back(hash);
  }
  Key address{kAddress, uint64_t(user->id) | uint64_t(user->port) << 32, 0};
  if (isLowID(user->id)) address.b = uint64_t(user->buddyIP) | uint64_t(user->buddyPort) << 32;
  keys.push_back(address);
  return keys;
}

void SourceIndex::add(FileSourceInterface* source, Download* download) {
  if (!source) return;
  std::lock_guard<std::mutex> hold(lock_);
  auto found = listed_.find(source);
  // Must run before listed.download is overwritten below, because leave looks under the old
  // download.
  if (found != listed_.end()) leave(source, found->second);
  Listed& listed = listed_[source];
  listed.download = download;
  source->indexedIn_ = this;
  enter(source, listed);
}

void SourceIndex::update(FileSourceInterface* source) {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = listed_.find(source);
  if (found == listed_.end()) return;
  leave(source, found->second);
  enter(source, found->second);
}

void SourceIndex::remove(FileSourceInterface* source) {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = listed_.find(source);
  if (found == listed_.end()) return;
  leave(source, found->second);
  source->indexedIn_ = nullptr;
  listed_.erase(found);
}

void SourceIndex::enter(FileSourceInterface* source, Listed& listed) {
  // Runs with lock_ held, so neither of these two calls on the source may come back into the
  // index: the mutex is not recursive.
  listed.keys = keysOf({source->connection(), source->getUserMeta()});
  for (const Key& key : listed.keys) byKey_[key][listed.download].push_back(source);
}

// Goes by the keys stored at entry, not by fresh ones: the source's user or connection may have
// changed since, and fresh keys would miss the old places.
void SourceIndex::leave(FileSourceInterface* source, const Listed& listed) {
  for (const Key& key : listed.keys) {
    auto byDownload = byKey_.find(key);
    if (byDownload == byKey_.end()) continue;
    auto sources = byDownload->second.find(listed.download);
    if (sources == byDownload->second.end()) continue;
    Sources& list = sources->second;
    list.erase(std::remove(list.begin(), list.end(), source), list.end());
    // Empty lists and maps are dropped at once, so downloadsOf can name each download it meets
    // without checking that it still has a source.
    if (list.empty()) byDownload->second.erase(sources);
    if (byDownload->second.empty()) byKey_.erase(byDownload);
  }
}

std::vector<Download*> SourceIndex::downloadsOf(const PeerNames& names) {
  std::vector<Download*> downloads;
  std::lock_guard<std::mutex> hold(lock_);
  for (const Key& key : keysOf(names)) {
    auto byDownload = byKey_.find(key);
    if (byDownload == byKey_.end()) continue;
    for (auto& [download, sources] : byDownload->second) downloads.push_back(download);
  }
  keepEachOnce(downloads);
  return downloads;
}

// A source matching by both connection and hash is collected twice, then reduced to one. The
// answer is a copy, so the caller goes through it without lock_ held.
std::vector<FileSourceInterface*> SourceIndex::sourcesOf(Download* download, const PeerNames& names) {
  std::vector<FileSourceInterface*> found;
  std::lock_guard<std::mutex> hold(lock_);
  for (const Key& key : keysOf(names)) {
    auto byDownload = byKey_.find(key);
    if (byDownload == byKey_.end()) continue;
    auto sources = byDownload->second.find(download);
    if (sources == byDownload->second.end()) continue;
    found.insert(found.end(), sources->second.begin(), sources->second.end());
  }
  keepEachOnce(found);
  return found;
}

size_t SourceIndex::size() {
  std::lock_guard<std::mutex> hold(lock_);
  return listed_.size();
}
