// Upload slots: each serves one downloader at a time. An idle slot takes
// the best waiting request from the upload queue, connects to that user and
// tells it ICLT_SLOT_OPEN; the user's range request then starts an Upload.
// A running upload keeps the slot while its score beats the best waiting
// request. UploadSlotInterface is the face the user interface sees;
// UploadSlotTuner adds and drops slots on trial by the measured upload rate.
//
// Everything runs on the task thread; a slot's lock guards its upload and
// request pointers against the user interface's reads.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/meta/UserMeta.h"
#include "core/util/RefCounter.h"
#include "core/util/UniqueID.h"
#include "i4min/string/string.h"
#include "i4min/threads/linux/linux_threads.h"
#include "transfer/UploadPeers.h"

class Peer;
class Upload;
class UploadPool;

class UploadSlotInterface : public RefCounter {
 public:
  // Bytes per ms of the running upload, else 0.
  virtual double getRate() = 0;
  // A copy of the upload peer's record, else of the pending request (true);
  // false when the slot has neither.
  virtual bool getUserMeta(UserMeta& out) = 0;
  // The upload's file name into out, empty without an upload; answers out.
  virtual const char* getFileName(i4_str& out) = 0;
  // The upload's file hash into out; false without an upload.
  virtual bool getFileHash(UniqueID& out) = 0;
  virtual int32_t getScore() = 0;
  virtual uint32_t getBytesSent() = 0;
};

class UploadSlot : public UploadSlotInterface {
 public:
  // The score of a slot without an upload.
  static constexpr int32_t kIdleScore = -30000;
  // A pending request is tried again (or dropped) after this long.
  static constexpr int32_t kRequestMs = 90000;
  // Counter after a refused connect (next attempt 60,000 ms later) and
  // after the awaited user connected (15,000 ms left to ask).
  static constexpr int32_t kRetryCounter = 30000;
  static constexpr int32_t kNewPeerCounter = 75000;
  // An upload whose peer has taken no byte this long (UploadPeers::
  // bytesTaken: acknowledged, not merely handed to our socket, whose buffers
  // take megabytes that nobody reads) is ended as if its peer had gone (a
  // reader that stopped reading, a download that can never be read again).
  // The clock runs on while the same peer moves to other files: a peer that
  // reads nothing must not keep its slot by asking.
  static constexpr int32_t kStalledMs = 120000;
  // Until its peer has taken kTrustedBytes since the slot began serving it,
  // the slot gives way after kUntakenMs without a byte taken: a peer that
  // never reads takes no more than its kernel's receive buffer (128 KiB by
  // default; it grows only as it is read), so users that read nothing each
  // hold a slot for kUntakenMs, not kStalledMs, and a fetch queued behind
  // them waits (kUntakenMs per slot's turn) accordingly. An honest slow
  // reader takes bytes at every round trip and never comes near it.
  static constexpr int32_t kUntakenMs = 15000;
  static constexpr uint64_t kTrustedBytes = 1024 * 1024;

  // pool is not owned and outlives the slot.
  explicit UploadSlot(UploadPool* pool);
  // A pending request and a running upload's user go back to the head of
  // their groups; the upload's peer hears ICLT_SLOT_CLOSED and rank 1.
  ~UploadSlot() override;

  void tick(int32_t elapsedMs);
  // Reaches the pending request's user.
  void connect();
  // A new connection of the awaited user: told the slot is open and held
  // beside any connection of the user told before; true.
  bool newPeer(Peer* peer);
  // A connection went away (going: the Peer is being destroyed, so no use
  // of it is given back), or its downloader ended the transfer: true when
  // it was this slot's. A pending request waits on as long as another
  // connection told of the slot is held; else, when its connection went,
  // it is queued again at the head of its group, and an ended one is
  // dropped.
  bool peerGone(Peer* peer, bool going = true);
  // A connect to that address failed: the matching request is dropped.
  bool cancelRequest(uint32_t ip, uint16_t port);
  bool isWaitingFor(Peer* peer);
  // A range request; true when this slot handled it.
  bool startUpload(const UniqueID& hash, const uint32_t starts[3], const uint32_t ends[3], Peer* peer);
  // Installs upload (a reference is taken); false for null. A running
  // upload ends first; its downloader, when another than upload's, is told
  // ICLT_SLOT_CLOSED (with notify) and queued again for its file.
  bool switchUpload(Upload* upload, const uint32_t starts[3], const uint32_t ends[3], bool notify);
  // The peer's upload of the shared file: the last one while packets still
  // hold it (Upload::takeBack), else a new one; null when the file is not
  // offered or cannot be opened, with noDescriptor set (when given) when it
  // could not be opened for lack of a descriptor.
  Upload* openUpload(const UniqueID& hash, Peer* peer, bool* noDescriptor = nullptr);
  // Ends upload when it is the running one.
  void removeUpload(Upload* upload);
  // Replaces the pending request with a copy of user (or none); the old one
  // goes back to the head of its group.
  void setRequest(const UserMeta* user);
  void dropRequest();
  bool isUser(const UserMeta* user);
  void pauseUpload();
  void resumeUpload();
  // The upload peer's name, else the request's, else empty.
  i4_str getUserName();
  // 0.0 with an upload, else 3.0.
  double idleRate();

  double getRate() override;
  bool getUserMeta(UserMeta& out) override;
  const char* getFileName(i4_str& out) override;
  bool getFileHash(UniqueID& out) override;
  int32_t getScore() override { return score_; }
  uint32_t getBytesSent() override;

  void setScore(int32_t score) { score_ = score; }
  int32_t counter() const { return counter_; }
  bool waiting() const { return waiting_ != 0; }
  bool hasRequest() const { return request_ != nullptr; }
  Upload* upload() const { return upload_; }
  // The first peer on which this slot holds a use for its pending request,
  // or null.
  Peer* heldPeer() const { return held_.empty() ? nullptr : held_.front(); }

 private:
  // A use of the peer taken for the pending request, beside those held.
  void hold(Peer* peer, const char* reason);
  // Every use held for the pending request given back.
  void letGo();
  // Forgets the peer among those held; with giveBack its use is given back.
  void unhold(Peer* peer, bool giveBack);
  // The pending request's "w" hash (zero when absent) and whether it is
  // the user of the peer.
  UniqueID requestHash();
  bool requestIs(const UserMeta* user);
  // The shared record of the hash, when its file is still offered: shared,
  // and for a finished file in a directory that is shared now.
  bool offered(const UniqueID& hash, SharedFileInfo& info);
  // Ends a dead upload (see kStalledMs).
  void watchStall(int32_t elapsedMs);
  // The peer's file cannot be opened now (no descriptor left): the peer is
  // not told the file is missing (it is shared) but that it has no slot,
  // and it waits in the queue for the file.
  void cannotServeNow(Peer* peer, const UniqueID& hash);
  // ICLT_FILE_NOT_FOUND, or cannotServeNow when noDescriptor.
  void refuse(Peer* peer, const UniqueID& hash, bool noDescriptor);
  void changed();

  UploadPool* pool_;
  i4_mutex_class lock_;
  uint32_t waiting_ = 0;
  int32_t counter_ = 0;
  int32_t score_ = kIdleScore;
  Upload* upload_ = nullptr;
  std::unique_ptr<UserMeta> request_;
  // The connections of the awaited user told that the slot is open: two
  // when the user's own connect crossed our call, and it listens on the one
  // it listed first, which we cannot know; all stay open until it asks.
  std::vector<Peer*> held_;
  int32_t stalledMs_ = 0;
  // The upload peer's bytesTaken at the last tick and when the slot began
  // serving it.
  uint64_t lastTaken_ = 0;
  uint64_t firstTaken_ = 0;
  // bytesTaken of the upload's peer (0 once it went).
  uint64_t taken(Upload* upload);
};

// Adds a slot on trial while the upload bandwidth is not used up and drops
// the weakest on trial when it is; each change stays only when the measured
// upload rate shows it helped.
class UploadSlotTuner {
 public:
  enum State : int32_t { kIdle = 0, kAdded = 1, kAddTrial = 2, kDropTrial = 3, kPause = 4 };

  explicit UploadSlotTuner(UploadPool* pool) : pool_(pool) {}
  void tick(int32_t elapsedMs);
  void uploadStarted();
  void uploadEnded();

  State state() const { return state_; }
  UploadSlot* underTest() const { return underTest_; }
  double baseline() const { return baseline_; }

 private:
  void test();
  void addSlot();
  void dropSlot();
  void reallyDrop(UploadSlot* slot);
  double currentRate();

  UploadPool* pool_;
  UploadSlot* underTest_ = nullptr;
  int32_t counter_ = 0;
  State state_ = kIdle;
  double baseline_ = 0.0;
};
