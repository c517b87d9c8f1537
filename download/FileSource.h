// The sources of a download: every place that has some or all of its file.
// FileSourceInterface is the one face the download, its states and the front
// end see of a source; a download owns its sources. Everything here runs on
// the task thread, inside the owning download's operations (its lock held).
#pragma once

#include <cstdint>
#include <string>

#include "core/meta/UserMeta.h"
#include "core/util/BoolArray.h"
#include "core/util/UniqueID.h"

class Download;
class FileSourceState;
class Peer;
class SourceIndex;
class SourcePeers;

class FileSourceInterface {
 public:
  FileSourceInterface() = default;
  FileSourceInterface(const FileSourceInterface&) = delete;
  FileSourceInterface& operator=(const FileSourceInterface&) = delete;
  // Leaves the index that lists it.
  virtual ~FileSourceInterface();

  // Bytes per millisecond received from this source.
  virtual double getSpeed() = 0;
  // The source state's code (status text 78 + code); 0 by default.
  virtual int32_t getStateCode() { return 0; }
  // Null by default.
  virtual const char* getName() { return nullptr; }
  virtual const char* getFileName() { return nullptr; }
  virtual UserMeta* getUserMeta() { return nullptr; }
  // The peer connection attached (not owned), or null by default.
  virtual Peer* connection() { return nullptr; }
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
  // Whether the source was never reached or is given up (a peer source
  // gone or bad): at Download::kMaxSources a new source may take its place.
  virtual bool unreached() { return false; }
  // Whether the task thread must come back within its short pause for this
  // source: its connect is in flight or its block requests wait for bytes.
  // False by default.
  virtual bool busy() { return false; }

  // The download's count of sources listed when this one was (the oldest
  // has the least), and whether the user gave it (never taken away to make
  // room). Under the download's lock.
  uint64_t listedNumber = 0;
  bool givenByUser = false;

 protected:
  // The user record or the connection changed: the index that lists the
  // source (download/SourceIndex.h) reads its keys again.
  void reindex();

 private:
  friend class SourceIndex;
  SourceIndex* indexedIn_ = nullptr;  // set and cleared by the index
};

// A peer of the network that has some or all of the file, for one download:
// which crumbs it has, its place in the peer's upload queue, the name it
// shares the file under, the connection attached to it (not owned; the
// source holds no reference, its states do) and up to three outstanding block
// requests. What it does depends on where the conversation stands: that is
// its state object (FileSourceState), replaced on every transition.
//
// While a source exists the download's crumb bookkeeping counts it, for each
// crumb it has, with its state's weight (1, a partner 10).
//
// Task thread, inside the owning download's operations (its lock held).
class FileSource : public FileSourceInterface {
 public:
  // A copy of user (null: an empty record) is kept; the download and the
  // peer are not owned. Without a peer, a listed Peer of the user is
  // attached when there is one (its record is taken as takeRecord says). A
  // file of one crumb is taken to be complete at the source at once.
  FileSource(const UserMeta* user, Download* download, Peer* peer);
  // Leaves the partner manager, ends the state, takes the crumbs' weight off
  // and gives the requests back.
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  double getSpeed() override;
  int32_t getStateCode() override;
  const char* getName() override { return user_.name(); }
  const char* getFileName() override { return fileName_.empty() ? nullptr : fileName_.c_str(); }
  UserMeta* getUserMeta() override { return &user_; }
  Peer* connection() override { return peer_; }
  bool unreached() override;
  uint32_t getQueuePlace() override { return queuePlace; }
  BoolArray* getFileStatus() override { return &crumbs_; }
  // UserMeta::equals of the kept record and user.
  bool matchesUser(const UserMeta* user) override { return user_.equals(user); }
  void pause() override;
  void resume() override;
  void cancel() override;
  void downloadComplete() override;
  void shutdown() override;
  void foundAgain() override;
  // Only for the attached connection: the state hears it, then the source
  // forgets the connection.
  void peerGone(Peer* peer) override;
  // Taken only from the attached connection (a source without one takes
  // null); bits has the download's crumb count (others are refused).
  bool gotFileStatus(Peer* peer, BoolArray* bits) override;
  // Taken from any connection of the source's user.
  bool gotCrumbAvailable(Peer* peer, uint32_t crumb) override;
  // The attached connection, or (without one) a Peer of the same user,
  // which the source adopts.
  void newPeer(Peer* peer) override;
  bool slotClosed(Peer* peer) override;
  void placeInQueue(Peer* peer, uint32_t place) override;
  // From the attached connection: the peer has no hash set to give until it
  // shows a crumb; a refused hash-set request goes to the next source.
  bool noFile(Peer* peer) override;
  bool ask() override;
  // With a connection: the hash set is asked for, true; without one, or
  // while the peer's last word was that it does not have the file: false.
  bool requestHashSet() override;
  void gotBlock(Peer* peer) override;
  // Only for the attached connection; else false.
  bool openSlot(Peer* peer) override;
  // The name is kept when the peer is this source's user (cut to 300 bytes).
  void gotFileName(const char* name, Peer* peer) override;
  bool connectRejected(uint32_t ip, uint16_t port) override;
  // When the state takes the failure as its address's and another port of
  // the user's host is known, the next ask goes to that port: at once the
  // first time since the source last had a connection, else after the wait.
  bool connectFailed(uint32_t ip, uint16_t port) override;
  void getRequests(uint32_t starts[3], uint32_t ends[3]) override;
  void requestBlocks() override;
  // Slot i goes back to the crumb bookkeeping; then slot 1, and after it
  // slot 0, take the range of the next slot when they are free.
  void releaseRequest(int32_t slot) override;
  double partnerScore(bool slotFree) override;
  int32_t askPartner() override;
  void dropPartner() override;
  // Without a connection of its own the source first adopts peer when it is
  // a connection of its user; then its state decides.
  bool becomePartner(Peer* peer, bool force) override;
  // Back-off and status age advance; false once the state gives up.
  bool tick(int32_t elapsedMs) override;
  bool busy() override;

  // For the states.
  // Deletes the current state, installs next (owned) and enters it. The
  // caller must not touch the old state afterwards.
  void setState(FileSourceState* next);
  FileSourceState* state() const { return state_; }
  Peer* getPeer() const { return peer_; }
  void attach(Peer* peer);
  Download* download() const { return download_; }
  SourcePeers& peers();
  const BoolArray& crumbs() const { return crumbs_; }
  // Every crumb is taken to be here, without the state hearing of it.
  void assumeComplete();
  // Every request goes back to the crumb bookkeeping.
  void releaseRequests();
  // The user's record becomes theirs (a hello's, a slot-request entry's),
  // except that a source keeps the address it has: another port that the
  // record names on the same host is only another one to try.
  void takeRecord(const UserMeta* theirs);
  // Another port of the user's host to try when the one kept fails; 0: none.
  uint16_t otherPort() const { return otherPort_; }
  // The three request slots (end 0: free).
  uint32_t requestStart[3] = {0, 0, 0};
  uint32_t requestEnd[3] = {0, 0, 0};

  int32_t statusAge = 0;
  double partnerSpeed = 0.0;
  int32_t partnerBackoff = 0;
  bool partnerSpeedValid = false;
  int32_t retries = 0;
  uint32_t queuePlace = 0;
  bool statusKnown = false;

  // The back-off of a partner state that ended is cleared after this long.
  static constexpr int32_t kPartnerBackoffMs = 1200000;
  // A status older than this is stale.
  static constexpr int32_t kStatusMaxAgeMs = 900000;
  // The longest remote file name kept.
  static constexpr size_t kMaxFileName = 300;

 private:
  // The download's crumb bookkeeping hears that the bits changed from old to
  // the new field, with the state's weight.
  void setCrumbs(const BoolArray& bits);
  // The file-name request to a new connection while the name is unknown.
  void askName();
  // A connection of the source's user (else nothing) is attached to a
  // source that holds none; the state takes its use of it.
  void adopt(Peer* peer);
  bool isOwn(Peer* peer) const { return peer && peer == peer_; }
  // The peer answered that it does not have the file, and nothing it said
  // since showed a crumb: it has no hash set to give.
  bool lacksFile_ = false;
  // The hash set was asked of the peer, no refusal heard since.
  bool hashSetAsked_ = false;
  // A connection of the source's user, attached or not.
  bool isUserPeer(Peer* peer);
  // Whether the user's crumb notices may come over this connection.
  bool takesNoticesFrom(Peer* peer);
  // The kept port failed: the other one becomes the kept one.
  void tryOtherPort();
  uint16_t otherPort_ = 0;
  // The other port was tried since the source last had a connection.
  bool otherTried_ = false;

  FileSourceState* state_ = nullptr;
  UserMeta user_;
  BoolArray crumbs_;
  Peer* peer_ = nullptr;
  std::string fileName_;
  Download* download_;
};
