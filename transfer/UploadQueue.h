// The requests waiting for an upload slot, grouped by requested file. Groups
// take turns by score (the file's Priority); the best request goes to a slot
// that becomes free or whose upload scores lower. The queue survives
// restarts in "uploadq.dat", all integers little-endian:
//
//   file   = saveTime(s64, seconds since 1970) listCount(u32 L) list x L
//   list   = count(u32 n) entry x n
//   entry  = fileHash(16) user
//   user   = id(u32) port(u16) userHash(16) tagList   (UserMeta disk form;
//            id and port 0 for a low ID)
//
// List 0 holds one entry per slot (its upload's hash or 16 zero bytes, and
// the upload's or pending request's user, else an empty record); lists 1 ..
// L - 1 are the groups in order. A pending request's record carries its
// file in the tag "w" (type 1, 16 bytes), by which the loader queues it
// again under that file. Task thread only.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "core/meta/UserMeta.h"
#include "core/util/UniqueID.h"

class Peer;
class UploadPool;
class i4_file;

// The requests for one file, in queue order.
class UploadQueueGroup {
 public:
  std::list<std::unique_ptr<UserMeta>> requests;
  int32_t score = 0;
  UniqueID fileHash;
  uint32_t requestCount = 0;
};

class UploadQueue {
 public:
  // Waiting requests never pass this many: strangers cannot grow the queue
  // without bound; past it nothing is queued (and no rank is sent). Five
  // times the 1,000 waiting users the client is sized for; a door that takes
  // one connection per pass fills it within half a minute of a flood.
  static constexpr uint32_t kMaxRequests = 5000;
  // A saved queue this old (or future-dated) is ignored.
  static constexpr int64_t kMaxAgeSeconds = 43200;
  // The floor from which popBest searches.
  static constexpr int32_t kSearchFloor = -29999;
  // The name of the tag carrying a handed-out request's file hash.
  static constexpr const char* kHashTag = "w";

  // The file hash of a handed-out request's "w" tag; zero when it has none.
  static UniqueID wantedFile(UserMeta& request);

  // pool is not owned and outlives the queue.
  explicit UploadQueue(UploadPool* pool) : pool_(pool) {}

  // Queues the peer for the file and notes its rank for the next pass.
  void add(Peer* peer, const UniqueID& hash);
  // The user's 1-based place in its group, 0 when a slot serves or awaits
  // it, -1 when the queue is full (nothing queued).
  int64_t enqueue(const UserMeta& user, const UniqueID& hash);
  // Puts the user back at the head of its group unless it is queued or in
  // a slot already.
  void requeue(const UserMeta& user, const UniqueID& hash);
  // The best request whose group scores strictly above threshold, with the
  // tag "w"; null when none. The caller owns it.
  std::unique_ptr<UserMeta> popBest(int32_t threshold);
  void setScore(const UniqueID& hash, int32_t score);

  // Writes the queue (safely: the old file stays until the new one is
  // whole); the queue is unchanged. False when it could not be saved.
  bool save(const char* path);
  // Queues the entries of a recent file; a short file keeps the entries read
  // ("Error loading: %s"). False when nothing could be loaded.
  bool load(const char* path);
  // True when a file saved at `saved` (seconds) is loaded at `now`: not
  // ahead of the clock, younger than kMaxAgeSeconds, a 32-bit clock value.
  static bool recent(int64_t saved, int64_t now);
  // Reads the file's lists from f (what load does after opening it).
  // Raises i4_err on a short file; what was read before stays queued.
  void read(i4_file* f);

  int32_t bestScore() const { return bestScore_; }
  uint32_t groupCount() const { return groupCount_; }
  uint32_t requestCount() const { return requestCount_; }
  uint32_t servedCount() const { return servedCount_; }
  const std::list<std::unique_ptr<UploadQueueGroup>>& groups() const { return groups_; }
  // Lowers the cap on waiting requests (tests); at most kMaxRequests.
  void setMaxRequests(uint32_t n) { maxRequests_ = n < kMaxRequests ? n : kMaxRequests; }
  // Empties the queue (tests, shut-down).
  void clear();

 private:
  // 1-based place in its group, 0 in a slot, -1 not found.
  int64_t findUser(const UserMeta& user);
  UploadQueueGroup* findGroup(const UniqueID& hash);
  UploadQueueGroup* findOrAddGroup(const UniqueID& hash);
  bool eligible(const UploadQueueGroup& group);
  // The entry limit E of a save.
  uint32_t saveLimit();

  UploadPool* pool_;
  int32_t bestScore_ = -30000;
  uint32_t groupCount_ = 0;
  std::list<std::unique_ptr<UploadQueueGroup>> groups_;
  uint32_t requestCount_ = 0;
  uint32_t servedCount_ = 0;
  uint32_t maxRequests_ = kMaxRequests;
};
