/*
 * Decides whether a source entering the queue sends a new upload request or joins the one already
 * sent to its user. Entries are matched by UserMeta::equals in a linear walk, and each add that
 * was counted is paid back by one release.
 */
#include "download/SourceList.h"

#include <chrono>

#include "download/Download.h"
#include "download/FileSource.h"
#include "download/SourcePeers.h"

// Never destroyed: sources leaving the queue at exit may still count down.
SourceList& sourceList = *new SourceList;

SourceList::SourceList() {
  const auto start = std::chrono::steady_clock::now();
  now = [start] {
    auto since = std::chrono::steady_clock::now() - start;
    return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  };
}

void SourceList::add(FileSource* source) {
  if (!source) return;
  // find erases an aged entry and answers null, so that case goes on to a fresh request with a
  // count of 1.
  if (SourceListEntry* entry = find(source->getUserMeta())) {
    ++entry->count;
    return;
  }
  Peer* peer = source->getPeer();
  if (!peer) return;
  source->peers().sendStartUploadRequest(peer, source->download()->fileHash);
  auto entry = std::make_unique<SourceListEntry>();
  entry->user.copyFrom(source->getUserMeta());
  entry->stamp = now();
  entries_.push_back(std::move(entry));
}

SourceListEntry* SourceList::find(const UserMeta* user) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (!(*it)->user.equals(user)) continue;
    // The unsigned difference survives the wrap of the 32-bit clock: stamp 4294967000 and now 704
    // give an age of 1000. An age of exactly kMaxAgeMs still counts as live.
    if (int32_t(now() - (*it)->stamp) > kMaxAgeMs) {
      entries_.erase(it);
      return nullptr;
    }
    return it->get();
  }
  return nullptr;
}

void SourceList::setRank(const UserMeta* user, uint32_t rank) {
  if (SourceListEntry* entry = find(user)) entry->rank = rank;
}

int32_t SourceList::release(const UserMeta* user) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // Walks the list itself because find would erase an aged entry before its count could be
    // lowered.
    if (!(*it)->user.equals(user)) continue;
    if (--(*it)->count > 0) return int32_t((*it)->count);
    entries_.erase(it);
    return 0;
  }
  return -1;
}

SourceListEntry* SourceList::findByHash(const UniqueID& hash) {
  for (auto& entry : entries_)
    if (entry->user.hash == hash) return entry.get();
  return nullptr;
}
