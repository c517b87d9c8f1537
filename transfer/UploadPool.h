// The one upload pool (uploadPool): it owns the upload slots, the queue of
// peers waiting for one and the queue ranks still to be told. It is a task
// on the task thread and a listener of the peer pool; the peer protocol
// hands it start-upload requests, range requests and end or cancel
// messages. Everything runs on the task thread unless said otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/net/TaskThread.h"
#include "download/UploadHooks.h"
#include "overlay/PeerEventHandler.h"
#include "transfer/UploadPeers.h"
#include "transfer/UploadQueue.h"
#include "transfer/UploadSlot.h"

class Peer;
class Upload;

// A queue rank still to be sent; the peer is not held.
struct RankNotice {
  Peer* peer;
  uint32_t rank;
};

class UploadPool : public TimeSliceTask, public PeerEventHandler, public UploadHooks {
 public:
  static constexpr int32_t kStartSlots = 2;
  static constexpr int32_t kSaveMs = 600000;

  // peers: what the pool uses of the program (not owned; null: the
  // program's own objects). Starts with two slots.
  explicit UploadPool(UploadPeers* peers = nullptr);
  ~UploadPool() override;
  UploadPool(const UploadPool&) = delete;
  UploadPool& operator=(const UploadPool&) = delete;

  // Ticks the slots, sends the ranks, records the upload speed, runs the
  // tuner and saves the queue every 600,000 ms. Busy while a slot serves a
  // peer (an upload, a request or a peer held for one), so a running upload
  // keeps the task thread's short pause.
  bool doTask(int32_t elapsedMs) override;
  void newPeer(Peer* peer) override;
  // Also forgets the peer in every live upload, so nothing reaches it later.
  // Any thread (the Peer's destructor).
  void peerDeleted(Peer* peer) override;
  void connectFailed(uint32_t ip, uint16_t port) override;

  // ICLT_START_UPLOAD_REQ: the peer is queued for the file; a hash neither
  // shared nor known gets ICLT_FILE_NOT_FOUND and is not queued (false).
  bool onStartUploadRequest(Peer* peer, const UniqueID& fileHash);
  // ICLT_REQUEST_PARTS: the three ranges [starts[i], ends[i]) of the file.
  void onRequestParts(Peer* peer, const UniqueID& fileHash, const uint32_t starts[3], const uint32_t ends[3]);
  // ICLT_END_OF_DOWNLOAD / ICLT_CANCEL_TRANSFER: as if the peer had gone.
  void onEndTransfer(Peer* peer);

  void notifyCrumbDone(const UniqueID& fileHash, uint32_t crumb) override;
  void stopUploadsOf(const UniqueID& fileHash, bool hold) override;

  void addRankNotice(Peer* peer, uint32_t rank);
  // Removes the first notice for the peer (all: every one). Any thread.
  void removeRankNotice(Peer* peer, bool all = false);
  // The slot whose pending request or upload peer is the user, or null.
  UploadSlot* findSlotForUser(const UserMeta* user);
  // A slot for a horde partner's range request: the one already serving or
  // awaiting its user (its pending request cleared), else the lowest-scoring
  // slot that serves no partner, else a new slot; the partner's user becomes
  // the request of the last two. Null without a peer.
  UploadSlot* takeSlotForPartner(Peer* peer);
  // Lower score first; equal scores: the larger connect counter first.
  static bool compare(const UploadSlot* a, const UploadSlot* b);
  void sortSlots();
  // Saves the queue and closes every slot. Main thread, at stop.
  void shutdown();

  // Slots, in order (the pool holds one reference on each).
  std::vector<UploadSlot*>& slots() { return slots_; }
  // Appends a new slot (one reference held).
  UploadSlot* addSlot();
  // Takes the slot out of the list and releases it.
  void removeSlot(UploadSlot* slot);
  UploadQueue& queue() { return queue_; }
  UploadSlotTuner& tuner() { return tuner_; }
  UploadPeers& peers() { return *peers_; }
  // What the user interface hears of the slots (unset: nothing), on the
  // task thread: a slot was added or changed; a slot is taken out of the
  // list (before it is released).
  std::function<void(UploadSlot*)> slotChanged;
  std::function<void(UploadSlot*)> slotRemoved;
  // A copy of the notices still to be sent.
  std::vector<RankNotice> rankNotices();
  // An upload's file was opened (false) or could not be for lack of a
  // descriptor (true): the first such failure after an open that worked is
  // shown on the console and logged, through the peers' limiters (the log
  // keeps it until it can be opened, at the latest once an open works
  // again). Task thread.
  void descriptorsLacking(bool lacking, const char* path);
  // Where the queue is saved every 600,000 ms (empty: not saved).
  void setQueuePath(const char* path) { queuePath_ = path ? path : ""; }

 private:
  // The slot took peer's range request: when peer is a horde partner now,
  // the slot's upload scores as a partner's from here on.
  void raiseForPartner(UploadSlot* slot, Peer* peer);

  UploadPeers* peers_;
  std::unique_ptr<UploadPeers> ownPeers_;
  int32_t saveTimer_ = 0;
  bool lackingDescriptors_ = false;
  std::mutex noticeLock_;
  std::vector<RankNotice> notices_;
  UploadSlotTuner tuner_;
  std::vector<UploadSlot*> slots_;
  UploadQueue queue_;
  i4_str queuePath_;
};

// The one upload pool of the program.
extern UploadPool uploadPool;
