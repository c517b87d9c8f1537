// Where a peer source's conversation with its peer stands: the base of every
// source state, the states that keep the connection open (PeerInterestedFSS)
// and the states that ask and wait. The transferring and partner states are
// in download/TransferingState.h.
//
// A transition constructs the next state, hands it to FileSource::setState
// (which deletes the old one and enters the new one); a state does not touch
// itself after that. Constructors and destructors do real work: references on
// the connection, the slot-request list, the partner manager, the pool's count
// of transferring sources.
//
// Task thread, inside the download's operations (its lock held).
#pragma once

#include <cstdint>

class Download;
class DLPool;
class FileSource;
class Peer;
class SourcePeers;
class UserMeta;

// State codes: the source's status text is entry 78 + code of the text table.
enum : int32_t {
  FSS_UNASKED = 0,
  FSS_WAIT_CONNECTION = 1,
  FSS_WAIT_CHUNKS_BQ = 2,
  FSS_ON_QUEUE = 3,
  FSS_WAIT_CHUNKS = 4,
  FSS_TRANSFERING = 5,
  FSS_BAD_SOURCE = 6,
  FSS_GONE = 7,
  FSS_NO_NEEDED = 8,
  FSS_ASKING_PARTNER = 9,
  FSS_PARTNER = 10,
  FSS_PAUSED = 11,
};

// A source in this state was never reached or is given up (gone, bad): at
// Download::kMaxSources a new source may take its place.
constexpr bool unreachedState(int32_t code) { return code == FSS_GONE || code == FSS_BAD_SOURCE; }

class FileSourceState {
 public:
  // Counted by the download (Download::countSourceState) while it lives.
  FileSourceState(FileSource* source, int32_t code);
  virtual ~FileSourceState();
  FileSourceState(const FileSourceState&) = delete;
  FileSourceState& operator=(const FileSourceState&) = delete;

  // The crumb weight of the source in the download's bookkeeping.
  virtual int32_t getWeight() { return 1; }
  // Bytes per millisecond received; 0.0 outside a transfer.
  virtual double getSpeed() { return 0.0; }
  // Runs once the state is installed: gives the source's requests back.
  virtual void enter();
  virtual void noNeededParts();
  virtual void pause() {}
  virtual void resume() {}
  virtual void cancel();
  virtual void downloadComplete() { cancel(); }
  virtual void shutdown() {}
  virtual void foundAgain();
  // Starts asking the peer; true ends the download's round of asking.
  virtual bool ask() { return false; }
  virtual void requestBlocks() {}
  virtual void refPeer(Peer* peer) { (void)peer; }
  // A connection to the source's user now exists: its status decides,
  // or it is asked for one.
  virtual void newPeer(Peer* peer);
  // The peer opened an upload slot for us: to transferring, true.
  virtual bool openSlot();
  virtual void gotStatus() {}
  virtual bool slotClosed(Peer* peer) { return (void)peer, false; }
  virtual void peerGone();
  virtual void gotBlock(Peer* peer) { (void)peer; }
  virtual bool noFile(Peer* peer) { return (void)peer, false; }
  // Keeps the place when it comes from the source's connection or, without
  // one, from its user.
  virtual void placeInQueue(Peer* peer, uint32_t place);
  virtual bool connectRejected(uint32_t ip, uint16_t port) { return (void)ip, (void)port, false; }
  // A connect to the user's address failed: to Gone, true.
  virtual bool connectFailed(uint32_t ip, uint16_t port);
  // false makes the download delete the source.
  virtual bool tick(int32_t elapsedMs) { return (void)elapsedMs, true; }
  // FileSourceInterface::busy; false.
  virtual bool busy() { return false; }
  // The partner manager's questions (see download/TransferingState.h).
  virtual int32_t askPartner();
  virtual double partnerScore(bool slotFree);
  virtual void dropPartner() {}
  virtual bool becomePartner(Peer* peer, bool force);

  const int32_t code;
  FileSource* const source;

 protected:
  Peer* peer() const;
  Download* download() const;
  DLPool& pool() const;
  SourcePeers& peers() const;
  UserMeta* user() const;
  // Whether the peer's crumbs hold one not verified here.
  bool needed() const;
  // The peer is the user of the source.
  bool isUser(Peer* peer) const;
  // The source's state becomes next (constructed by the caller).
  void to(FileSourceState* next) const;
  // Takes a reference on the connection (label), installs next, then posts
  // the connection's slot to the other downloads with that reference.
  void handOver(const char* label, FileSourceState* next) const;
};

// The base of the states that need the connection to stay open: one
// reference on the source's connection for the state's life.
class PeerInterestedFSS : public FileSourceState {
 public:
  PeerInterestedFSS(FileSource* source, int32_t code);
  // Releases one reference on the connection attached now.
  ~PeerInterestedFSS() override;
  void refPeer(Peer* peer) override;
  void newPeer(Peer* peer) override;
};

class FSS_Unasked : public FileSourceState {
 public:
  explicit FSS_Unasked(FileSource* source) : FileSourceState(source, FSS_UNASKED) {}
  // A user already asked for a slot: on queue without connecting. A
  // connection of the user that is there and not closing: asked over it in its turn
  // (DLPool::takeAskTurn; false, nothing done, before). Else connects, but
  // not while the pool's gate is shut or this client has opened "maxCon" + 2
  // connections (incoming ones have the door's own limit): then false,
  // nothing done, so that the download asks its next source. True but where
  // said.
  bool ask() override;
  void placeInQueue(Peer* peer, uint32_t place) override;
  void peerGone() override {}
};

class FSS_WaitForConnection : public FileSourceState {
 public:
  static constexpr int32_t kWaitMs = 240000;
  explicit FSS_WaitForConnection(FileSource* source) : FileSourceState(source, FSS_WAIT_CONNECTION) {}
  bool tick(int32_t elapsedMs) override;
  // The connect is in flight.
  bool busy() override { return true; }
  bool connectRejected(uint32_t ip, uint16_t port) override;

 private:
  int32_t elapsed_ = 0;
};

class FSS_WaitForChunksBQ : public PeerInterestedFSS {
 public:
  explicit FSS_WaitForChunksBQ(FileSource* source) : PeerInterestedFSS(source, FSS_WAIT_CHUNKS_BQ) {}
  void gotStatus() override;
  bool noFile(Peer* peer) override;
};

// Waits in the peer's upload queue; the user's slot request is shared with
// the user's other sources through the slot-request list.
class FSS_OnQueue : public FileSourceState {
 public:
  static constexpr uint32_t kUnverifiedWaitMs = 900000;
  static constexpr uint32_t kVerifiedWaitMs = 43200000;
  explicit FSS_OnQueue(FileSource* source);
  ~FSS_OnQueue() override;
  bool tick(int32_t elapsedMs) override;
  void placeInQueue(Peer* peer, uint32_t place) override;
  // Once the uploader told a place on it, the connection may close: the
  // uploader calls back when it opens the slot. Closed before that, the
  // request may never have left (sent on a connection we had just given
  // up, whose close went first), so the source asks again at its next turn.
  void peerGone() override;
  void pause() override;
  // Queued sources pause with their download, so one still queued at the
  // resume came to the queue while the download was paused: a slot its
  // uploader opened meanwhile was declined, and the uploader forgets a
  // request whose slot is declined. It asks again; an uploader that still
  // queues it keeps its place.
  void resume() override;
  bool ask() override { return false; }

 private:
  uint32_t elapsed_ = 0;
  Peer* held_ = nullptr;  // one reference held
};

class FSS_WaitForChunks : public PeerInterestedFSS {
 public:
  explicit FSS_WaitForChunks(FileSource* source) : PeerInterestedFSS(source, FSS_WAIT_CHUNKS) {}
  void gotStatus() override;
  bool slotClosed(Peer* peer) override;
  bool noFile(Peer* peer) override;
  void cancel() override;
  void shutdown() override { cancel(); }
};

class FSS_BadSource : public FileSourceState {
 public:
  explicit FSS_BadSource(FileSource* source) : FileSourceState(source, FSS_BAD_SOURCE) {}
  bool tick(int32_t) override { return false; }
  bool openSlot() override { return false; }
  void peerGone() override {}
  double partnerScore(bool) override { return -1.0; }
};

// The user could not be reached: waits 600,000 x 2.4^retries ms, then asks
// again; after the sixth wait the source is bad.
class FSS_Gone : public FileSourceState {
 public:
  static constexpr int32_t kMaxRetries = 5;
  explicit FSS_Gone(FileSource* source);
  bool tick(int32_t elapsedMs) override;
  void foundAgain() override;
  void newPeer(Peer* peer) override;
  void peerGone() override {}
  double partnerScore(bool) override { return -1.0; }
  uint32_t wait() const { return wait_; }

 private:
  uint32_t elapsed_ = 0;
  uint32_t wait_;
};

class FSS_NoNeededParts : public FileSourceState {
 public:
  explicit FSS_NoNeededParts(FileSource* source) : FileSourceState(source, FSS_NO_NEEDED) {}
  bool tick(int32_t elapsedMs) override;
  void gotStatus() override;
  bool openSlot() override { return false; }
  void peerGone() override {}
};

class FSS_Paused : public FileSourceState {
 public:
  explicit FSS_Paused(FileSource* source) : FileSourceState(source, FSS_PAUSED) {}
  void resume() override;
  void placeInQueue(Peer*, uint32_t) override {}
  // Pausing gives the connection up, which commonly closes it: the source
  // forgets it and stays paused, so that the resume asks again at once
  // instead of after the gone time.
  void peerGone() override {}
  bool ask() override { return false; }
};
