// The horde: a few peers that download the same file serve each other
// first. The manager keeps it for one download at a time, the horde
// download (the highest-priority active download, which the download pool
// picks and this manager raises to priority 3): three partner slots and one
// trial slot, each holding a peer source of a download. A source on trial
// becomes a partner after 60,000 ms, replaces the weakest partner, or is
// dropped. The Peers of partner and trial sources carry the partner flag
// (no idle time-out), their uploads score 30,000, and partners hear of every
// crumb this client verifies. The same manager answers other clients'
// partner requests. All of it is switched by "hordeEnabled".
//
// Sources are told what to do through their own operations (their states
// then register and leave through the PartnerHooks calls); every call into
// a source is made under its download's lock, which the manager takes
// itself where it starts the call. The slots are guarded by a lock of their
// own, because a download deleted off the task thread still takes its
// sources out. Task thread unless said otherwise.
#pragma once

#include <cstdint>
#include <mutex>

#include "core/net/TaskThread.h"
#include "download/PartnerHooks.h"

class FileSourceInterface;
class Peer;
class UserMeta;

class PartnerManager : public TimeSliceTask, public PartnerHooks {
 public:
  static constexpr int kSlots = 3;
  // How long a source stays on trial once it is a partner.
  static constexpr uint32_t kTrialMs = 60000;
  // No candidate is asked for this long after a connect found no room.
  static constexpr uint32_t kNoRoomPauseMs = 60000;
  // The score of a source never measured as a partner: the search ends there.
  static constexpr double kUnmeasuredScore = 100.0;
  // Answers of compareSources.
  static constexpr int kNone = 0, kSecondStronger = 1, kFirstStronger = 2;

  PartnerManager() = default;
  ~PartnerManager() override;
  PartnerManager(const PartnerManager&) = delete;
  PartnerManager& operator=(const PartnerManager&) = delete;

  // The trial clock, then one candidate of the horde download asked (none
  // while a trial runs, or for 60,000 ms after a connect found no room).
  // Never busy.
  bool doTask(int32_t elapsedMs) override;

  // PartnerHooks: see there.
  bool addCandidate(FileSource* source) override;
  void removeSource(FileSource* source) override;
  void trialStarted(FileSource* source) override;
  void notifyCrumbDone(const UniqueID& fileHash, uint32_t crumb) override;
  void setHighest(Download* download, bool quiet) override;
  Download* getHighest() override { return horde_.get(); }
  void downloadRemoved(Download* download) override;

  // Another client's partner request, over asker, for the download of
  // source (null: not downloaded here): true answers ICLT_YES_PARTNER. A
  // source without a connection takes asker as its own; the trial source,
  // while we still ask it, becomes a partner. No download lock held.
  bool offer(FileSourceInterface* source, Peer* asker = nullptr);
  // The answers to our own partner request, from peer (the hash is not
  // used). No download lock held.
  void partnerAccepted(const UniqueID& fileHash, Peer* peer);
  void partnerRefused(const UniqueID& fileHash, Peer* peer);
  // A connection of the user of a partner or trial source: the Peer its
  // source uses or any other with that user's record (UserMeta::equals).
  bool isPartnerPeer(Peer* peer);
  // A partner or trial source has this user hash (a zero hash is nobody's).
  bool isPartnerSource(const UserMeta* user);
  // The first partner whose Peer this is leaves its slot and is told to
  // stop; the trial slot is not searched. No download lock held.
  void dropPeer(Peer* peer);
  // kNone when either is null; a source of the horde download is stronger
  // than one of another download; otherwise b is stronger when at least as
  // fast (kSecondStronger).
  int compareSources(FileSource* a, FileSource* b);
  // The first of the horde download's sources with the highest partner
  // score above 0.0 (the walk ends at kUnmeasuredScore), leaving out users
  // already in a slot; null when none. The horde download locked.
  FileSource* chooseCandidate(bool slotFree);
  // The trial of t ends: it takes a free slot, or replaces the weakest
  // partner (ties keep the partners), or is dropped; true when it stays a
  // partner. No download lock held.
  bool promoteTestSlot(FileSource* t);
  // IMSG_SETHORDE: off drops every partner and the trial source and gives
  // the horde download its priority back; on asks the pool for a horde
  // download. The setting is written here.
  void setHordeEnabled(bool enabled);
  // "vpart": the horde download, the trial slot and the three partner
  // slots, one report line each.
  void print();
  // "hordeEnabled" is set and no source is on trial.
  bool testSlotFree();
  // Filled partner slots, plus one for a trial source.
  int count();

  // What the slots hold (tests and views).
  FileSource* partner(int slot);
  FileSource* testSource();
  uint32_t trialTime();
  uint32_t backoff();
  // Forgets every slot, the horde download and the back-off (tests).
  void reset();

 private:
  // Index of the partner slot holding source, or -1.
  int slotOf(FileSource* source);
  int slotOfPeer(Peer* peer);
  // The Peer's user is the source's user, or that of the Peer it uses.
  static bool sameUser(FileSource* source, Peer* peer);
  void flag(FileSource* source, bool partner);
  // Clears the source's slot (partner or trial) without telling it.
  void empty(int slot);
  void clearTest();
  // Runs what under the source's download's lock.
  template <typename What>
  auto locked(FileSource* source, What what);
  // Moves t into a slot now free and makes it a partner (forced); false
  // when it refuses, which empties the slot again.
  bool installPartner(int slot, FileSource* t);

  HordeDownload horde_;
  std::recursive_mutex lock_;
  uint32_t backoff_ = 0;
  FileSource* test_ = nullptr;
  uint32_t trialTime_ = 0;
  FileSource* partners_[kSlots] = {nullptr, nullptr, nullptr};
};

// The program's manager; the overlay gateway adds it to the task thread,
// the transfer gateway binds it to the download engine.
extern PartnerManager partnerManager;
