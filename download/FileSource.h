// The sources of a download: every place that has some or all of its file.
// FileSourceInterface is the one face the download, its states and the front
// end see of a source; a download owns its sources. Everything here runs on
// the task thread, inside the owning download's operations (its lock held).
#pragma once

#include <cstdint>

#include "core/meta/UserMeta.h"

class BoolArray;
class Download;
class Peer;

class FileSourceInterface {
 public:
  virtual ~FileSourceInterface() = default;

  // Bytes per millisecond received from this source.
  virtual double getSpeed() = 0;
  // The source state's code (status text 78 + code); 0 by default.
  virtual int32_t getStateCode() { return 0; }
  // Null by default.
  virtual const char* getName() { return nullptr; }
  virtual const char* getFileName() { return nullptr; }
  virtual UserMeta* getUserMeta() { return nullptr; }
  virtual uint32_t getQueuePlace() { return 0; }
  virtual BoolArray* getFileStatus() { return nullptr; }
  virtual bool matchesLink(const char* link) { return (void)link, false; }
  virtual bool matchesUser(const UserMeta* user) { return (void)user, false; }
  virtual void pause() = 0;
  virtual void resume() {}
  virtual void cancel() = 0;
  virtual void downloadComplete() = 0;
  virtual void shutdown() = 0;
  // The same user was found again.
  virtual void foundAgain() {}
  virtual void peerGone(Peer* peer) { (void)peer; }
  // A file status from peer; true when this source took it.
  virtual bool gotFileStatus(Peer* peer, BoolArray* bits) { return (void)peer, (void)bits, false; }
  virtual bool gotCrumbAvailable(Peer* peer, uint32_t crumb) { return (void)peer, (void)crumb, false; }
  virtual void newPeer(Peer* peer) { (void)peer; }
  virtual bool slotClosed(Peer* peer) { return (void)peer, false; }
  virtual void placeInQueue(Peer* peer, uint32_t place) { (void)peer, (void)place; }
  virtual bool noFile(Peer* peer) { return (void)peer, false; }
  // Starts asking the peer for a slot; true when it did.
  virtual bool ask() { return false; }
  // Asks the peer for the file's hash set; true when it was asked.
  virtual bool requestHashSet() { return false; }
  // A data block from peer was written.
  virtual void gotBlock(Peer* peer) { (void)peer; }
  virtual bool openSlot(Peer* peer) { return (void)peer, false; }
  virtual void gotFileName(const char* name, Peer* peer) { (void)name, (void)peer; }
  virtual bool connectRejected(uint32_t ip, uint16_t port) { return (void)ip, (void)port, false; }
  virtual bool connectFailed(uint32_t ip, uint16_t port) { return (void)ip, (void)port, false; }
  // The three outstanding requests as half-open ranges; all zero by default.
  virtual void getRequests(uint32_t starts[3], uint32_t ends[3]);
  virtual void requestBlocks() {}
  virtual void releaseRequest(int32_t slot) { (void)slot; }
  virtual double partnerScore(bool slotFree) { return (void)slotFree, -1.0; }
  virtual int32_t askPartner() { return 0; }
  virtual void dropPartner() {}
  virtual bool becomePartner(Peer* peer, bool force) { return (void)peer, (void)force, false; }
  // The download pool's pass; false makes the download delete the source.
  virtual bool tick(int32_t elapsedMs) { return (void)elapsedMs, true; }
};

// STAND-IN until peer sources are built: a peer source only keeps its user
// record and answers whether a record names the same user. It never asks,
// has no crumbs (so adds no weight to the crumb bookkeeping) and its state
// code is 0.
class FileSource : public FileSourceInterface {
 public:
  // A copy of user (null: an empty record) is kept; the download and the
  // peer are not owned.
  FileSource(const UserMeta* user, Download* download, Peer* peer);

  double getSpeed() override { return 0.0; }
  UserMeta* getUserMeta() override { return &user_; }
  const char* getName() override { return user_.name(); }
  // UserMeta::equals of the kept record and user.
  bool matchesUser(const UserMeta* user) override { return user_.equals(user); }
  void pause() override {}
  void cancel() override {}
  void downloadComplete() override {}
  void shutdown() override {}

 private:
  UserMeta user_;
};
