// The slot-request list: one entry per remote user to whom an
// ICLT_START_UPLOAD_REQ has been sent, so that a user who offers several of
// our downloads is asked for an upload slot once. An entry counts the sources
// waiting on it and keeps the queue rank the user last reported; it is
// forgotten when its count falls to 0, or when a look-up finds it older than
// kMaxAgeMs (the request is then sent again). The one list is sourceList.
// Task thread only; no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/meta/UserMeta.h"

class FileSource;
class UniqueID;

struct SourceListEntry {
  UserMeta user;      // a copy of the remote user's record
  uint32_t rank = 0;  // the queue rank last reported
  uint32_t stamp = 0; // when the request was sent, ms of the list's clock
  uint32_t count = 1; // sources waiting on this request
};

class SourceList {
 public:
  // An entry is kept this long (ms) after its request.
  static constexpr int32_t kMaxAgeMs = 1199999;

  SourceList();
  virtual ~SourceList() = default;

  // A source enters the on-queue state: the user's entry counts it; without
  // an entry, a source with a connected Peer sends ICLT_START_UPLOAD_REQ for
  // its download's file and makes one; one without a Peer gets neither.
  // Null does nothing.
  void add(FileSource* source);
  // The user's entry, or null; an entry older than kMaxAgeMs is deleted
  // here and null answered. The entry stays the list's.
  SourceListEntry* find(const UserMeta* user);
  // The rank the user's queue gave us, kept in the user's live entry.
  void setRank(const UserMeta* user, uint32_t rank);
  // A source leaves the on-queue state: the count of the user's entry (aged
  // or not) goes down; at 0 the entry goes and 0 is answered, else the new
  // count; -1 without an entry.
  int32_t release(const UserMeta* user);
  // The first entry whose user hash is hash, or null.
  SourceListEntry* findByHash(const UniqueID& hash);
  void clear() { entries_.clear(); }
  size_t size() const { return entries_.size(); }

  // Milliseconds since the list's start (the process's monotonic clock
  // unless a test sets its own).
  std::function<uint32_t()> now;

 private:
  std::vector<std::unique_ptr<SourceListEntry>> entries_;
};

// The one list of the program.
extern SourceList& sourceList;
