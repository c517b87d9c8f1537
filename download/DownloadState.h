// What a download does in each of its states. A download holds exactly one
// state object; a transition makes the new one and hands it to
// Download::setState, which deletes the old one, so constructors and
// destructors are part of the transition. Every operation runs with the
// download's lock held; one that changes the state touches none of its own
// fields afterwards (its object is gone).
//
// The code is the number of the status text in the text table:
//   1 Queued, 2 Looking..., 4 Paused, 5 Insufficient Disk Space., 7 Done,
//   8 Hashing..., 9 Error loading., 10 Completing, 11 Complete,
//   12 Corrupted, 13 Error hashing. (3, 6 and 14 belong to no state).
#pragma once

#include <cstdint>

class Download;
class Peer;
class i4_ram_file_class;

enum : int32_t {
  DL_QUEUED = 1,
  DL_LOOKING = 2,
  DL_PAUSED = 4,
  DL_DISKFULL = 5,
  DL_DONE = 7,
  DL_HASHING = 8,
  DL_ERROR_LOADING = 9,
  DL_COMPLETING = 10,
  DL_COMPLETE = 11,
  DL_CORRUPTED = 12,
  DL_ERROR_HASHING = 13,
};

class DownloadState {
 public:
  DownloadState(Download* download, int32_t code) : download(download), code(code) {}
  virtual ~DownloadState() = default;
  DownloadState(const DownloadState&) = delete;
  DownloadState& operator=(const DownloadState&) = delete;

  // min(file size, one part).
  virtual uint32_t getPartSize();
  virtual uint32_t getWantedBytes() { return 0; }
  virtual bool isPaused() { return false; }
  virtual void tick(int32_t elapsedMs) { (void)elapsedMs; }
  virtual void pause() {}
  virtual void resume() {}
  // Discards the files, posts IMSG_ENDDOWNLOAD and ends in Done (7).
  virtual void cancel();
  virtual void diskFull() {}
  virtual void diskAvailable() {}
  virtual void hashingDone(bool complete) { (void)complete; }
  // A data block; dropped unless downloading.
  virtual void gotData(i4_ram_file_class* reader, Peer* peer) { (void)reader, (void)peer; }
  virtual bool openSlot(Peer* peer) { return (void)peer, false; }
  virtual void gotFileName(const char* name, Peer* peer) { (void)name, (void)peer; }
  // Makes the download the horde download; true.
  virtual bool makeHighest();
  virtual bool isActive() { return true; }
  virtual void connectRejected(uint32_t ip, uint16_t port) { (void)ip, (void)port; }
  virtual void connectFailed(uint32_t ip, uint16_t port) { (void)ip, (void)port; }

  Download* const download;
  const int32_t code;

 protected:
  // When the download is the horde download, the role goes (its priority
  // restored, IMSG_SELECTACTIVE posted).
  void dropHordeRole();
  // The download's speed becomes 0.
  void noSpeed();
};

// Waits for the pool's connection gate. A queued download without gaps
// (one that an earlier completion could not finish) completes on the first
// tick after a disk check that found room.
class DLS_Queued : public DownloadState {
 public:
  // roomSeen: a disk check just found room. A download with nothing
  // missing completes at a tick after a disk check found room and, when
  // retryWaitMs is given (a completion to try again), that much later.
  explicit DLS_Queued(Download* download, bool roomSeen = false, int32_t retryWaitMs = 0);
  uint32_t getWantedBytes() override { return getPartSize(); }
  void tick(int32_t elapsedMs) override;
  void pause() override;
  void diskFull() override;
  void diskAvailable() override { roomSeen_ = true; }

 private:
  bool roomSeen_;
  int32_t retryWaitMs_;
};

// Drives the sources; measures the speed.
class DLS_Downloading : public DownloadState {
 public:
  explicit DLS_Downloading(Download* download);
  // Ends the horde role of the download, if it has it.
  ~DLS_Downloading() override;
  uint32_t getWantedBytes() override { return getPartSize(); }
  void tick(int32_t elapsedMs) override;
  void pause() override;
  void diskFull() override;
  // Reads u32 start and u32 end, then writes the block; a reader holding
  // fewer bytes raises (the lock is still released by the download).
  void gotData(i4_ram_file_class* reader, Peer* peer) override;
  bool openSlot(Peer* peer) override;
  void gotFileName(const char* name, Peer* peer) override;
  void connectRejected(uint32_t ip, uint16_t port) override;
  void connectFailed(uint32_t ip, uint16_t port) override;

  static constexpr int32_t kSampleMs = 2000;
  static constexpr int32_t kHashSetWaitMs = 60000;
  static constexpr uint32_t kSmallFile = 737280;

 private:
  void sampleSpeed(int32_t elapsedMs);
  void findMoreSources();
  void askForHashSet(int32_t elapsedMs);

  int32_t hashSetTimer_ = kHashSetWaitMs;
  int32_t speedTimer_ = 0;
  double samples_[8] = {};
  // 64 bits and signed: the count can drop when a crumb fails its check.
  int64_t lastBytes_;
  int32_t sampleIndex_ = 0;
};

class DLS_Paused : public DownloadState {
 public:
  explicit DLS_Paused(Download* download);
  bool isPaused() override { return true; }
  void resume() override;
  bool makeHighest() override { return false; }
  bool isActive() override { return false; }
};

class DLS_DiskFull : public DownloadState {
 public:
  explicit DLS_DiskFull(Download* download);
  void pause() override;
  void diskAvailable() override;
  bool makeHighest() override { return false; }
  bool isActive() override { return false; }
};

class DLS_Done : public DownloadState {
 public:
  explicit DLS_Done(Download* download, int32_t code = DL_DONE);
  void cancel() override {}
  bool makeHighest() override { return false; }
  bool isActive() override { return false; }
};

class DLS_Hashing : public DownloadState {
 public:
  explicit DLS_Hashing(Download* download);
  void cancel() override;
  void hashingDone(bool complete) override;
};

class DLS_PausedHashing : public DownloadState {
 public:
  explicit DLS_PausedHashing(Download* download);
  bool isPaused() override { return true; }
  void cancel() override;
  void hashingDone(bool complete) override;
  bool makeHighest() override { return false; }
  bool isActive() override { return false; }
};

class DLS_ErrorLoading : public DownloadState {
 public:
  explicit DLS_ErrorLoading(Download* download);
  bool makeHighest() override { return false; }
  bool isActive() override { return false; }
};
