// The pool of all downloads of the client (the one instance dlPool). It owns
// the list of downloads and ticks them from the task thread, gates how fast
// new peer connections are opened, watches the free disk space, sums the
// download rates, saves every partial file every 300,000 ms, starts, resumes
// and ends downloads, routes peer events to them and keeps their priorities
// together with the one horde download.
//
// Operations run on the task thread unless they say otherwise. Lock order:
// the pool lock (the list's own mutex) before a download's lock, never the
// reverse.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/meta/FileHash.h"
#include "core/util/LL.h"
#include "core/util/UniqueID.h"
#include "core/net/TaskThread.h"
#include "download/SourceIndex.h"
#include "i4min/string/string.h"
#include "overlay/PeerEventHandler.h"

class Download;
struct i4_directory_struct;
using DirectoryListing = i4_directory_struct;
class FileMeta;
class FileSourceInterface;
class MessageQ;
class Peer;
class SourcePeers;
class UserMeta;

class DLPool : public TimeSliceTask, public PeerEventHandler, public LLSortFuntor {
 public:
  DLPool();
  // Releases every listed download.
  virtual ~DLPool();
  DLPool(const DLPool&) = delete;
  DLPool& operator=(const DLPool&) = delete;

  // The periodic tick: connection gate, disk check (at once, then every
  // 60,000 ms), every download's tick, the total speed into the settings
  // (raising "maxDownSpeed" when above it), the save every 300,000 ms.
  // Busy only while it needs the task thread back within the short pause:
  // bytes are awaited or a connect is in flight at a source, or the
  // connection gate opens before the idle pause would end. A download that
  // waits for sources lets the thread sleep.
  bool doTask(int32_t elapsedMs) override;
  // Starts a download of the record (borrowed), unless one runs already or
  // the file is shared; the first download of an empty pool becomes the
  // horde download. Then checks the disk. While the shared directories are
  // still being looked through and the incoming directory holds a file of
  // the record's name (or a numbered copy of it) and size, a copy of the
  // record waits and is decided once the look has ended, so that a finished
  // file is not fetched again.
  void startDownload(FileMeta* record);
  // Recreates the saved downloads of the temporary directory: every
  // "<name>.met" in it whose first byte is 0xE0, and every "<N>.<...>.met"
  // in a subdirectory whose first byte is 0xE1 (N positive). A split state
  // file lying directly in the directory, whose record reads whole, is moved
  // with its parts into a directory of its own first (a failed move is
  // reported; it is tried again at the next resume). A state file that did
  // not read whole still makes a download, left in Error loading. with its
  // files untouched. Then IMSG_SELECTACTIVE (data 1) is posted.
  void resumeDownloads(const char* tempDir);
  // Recreates one saved download, unless one of that hash is listed already;
  // a non-zero number is a split download's.
  void resumeDownload(FileMeta* record, int32_t number, bool recordWhole = true);
  // Removes a finished or cancelled listed download: its horde role goes,
  // its uploads stop, the list's reference is released, IMSG_CHECKDISKSPACE
  // is posted. Nothing for null or a download not listed.
  void endDownload(Download* download);
  // Every download hears whether the smaller free space of the temporary
  // and incoming file systems is above "resHD" (after a failed write, above
  // "resHD" and kRoomAfterFailedWrite more).
  void checkDiskSpace();
  // A download's write fell short: the disk is checked at the next message
  // pass and every kFailedDiskCheckMs until the room above is there, so the
  // downloads pause and resume without a restart. Task thread.
  void writeFailed();
  // The first listed download of the hash with a reference added, which the
  // caller releases, or null (always for a zero hash). Any thread.
  Download* findByHash(const UniqueID& hash);
  // A peer found for the file of hash (the record is borrowed): the
  // download's source for it, or null when no download of the hash is
  // listed. The source stays the download's.
  FileSourceInterface* addSourceTo(const UniqueID& hash, UserMeta* user, Peer* peer);
  // The source link (borrowed) for the file of hash: the download adds the
  // source it names, or nothing; nothing when no download of the hash is
  // listed.
  void addSourceLink(const UniqueID& hash, const char* link);

  // A listed Peer and its going reach the downloads holding its sources
  // (the source index's), not every download.
  void newPeer(Peer* peer) override;
  void peerDeleted(Peer* peer) override;
  void connectFailed(uint32_t ip, uint16_t port) override;
  void connectRefused(uint32_t ip, uint16_t port);
  // A peer offers us an upload slot (ICLT_SLOT_OPEN, or a slot a source gave
  // up). The caller holds one use of the peer, which this gives back on every
  // path while the peer is listed: offered to the downloads in list order
  // until one takes it; none took it: ICLT_CANCEL_TRANSFER. A peer the peer
  // pool no longer lists is left alone. True when a download took it.
  bool openSlot(Peer* peer);
  // IMSG_OPENSLOT: the peer of that serial, when it is still listed, is
  // offered as openSlot does (the poster's use given back); a peer gone
  // meanwhile took its uses with it, and nothing happens.
  void openSlotBySerial(uint64_t serial);
  // A source gives up the slot its peer opened: IMSG_OPENSLOT with the
  // peer's serial. The caller has taken one use of the peer for it.
  void postOpenSlot(Peer* peer);
  // The peer closed our slot: offered to the downloads in list order until
  // one takes it.
  void slotClosed(Peer* peer);
  // The peer's queue rank for us: kept in the slot-request list for its
  // user, then told to every download's sources.
  void placeInQueue(Peer* peer, uint32_t rank);
  // The listed sources of the pool's downloads by connection and user.
  SourceIndex& sourceIndex() { return sourceIndex_; }
  // What the peer's frames name its sources by, for the source index.
  SourceIndex::PeerNames namesOf(Peer* peer);
  // The peer connections the sources use (none until the transfer side
  // binds them; not owned).
  SourcePeers& peers() { return *peers_; }
  void setPeers(SourcePeers* peers);

  // Priority 3 asks the download to become the horde download; lowering the
  // horde download posts IMSG_SELECTACTIVE. Then the list is re-sorted, and
  // a priority that changed is written to the download's state file.
  void setPriority(Download* download, int32_t priority);
  // Chooses the horde download (while "hordeEnabled" is set, not after
  // stopAll, and only when no horde download holds 3): the first in
  // priority order that accepts; with lowerOthers every other download at 3
  // goes to 2.
  void selectHighest(bool lowerOthers);
  // Takes the horde role from download, when it has it, under its lock
  // (quiet: the caller chooses the next).
  void clearHighest(Download* download);
  // a before b: a has the greater priority.
  bool compare(void* a, void* b) override;
  // A source began a connection (one under way, not an answer that made
  // none): the gate shuts for kQuietMs.
  void connectionStarted();
  // Asks over a connection that is there open nothing, so the gate does not
  // pace them: each connection is asked at most once per kAskPaceMs, so a
  // peer named a source of every download hears the asks one at a time, and
  // a peer that answers none holds no download back. True (and counted as
  // the connection's ask) when none went over it within kAskPaceMs.
  bool takeAskTurn(Peer* peer);
  // The connections whose ask turn is remembered (those asked within
  // kAskPaceMs, up to the next pass). Task thread.
  size_t askTurnsKept() const { return askedAt_.size(); }
  // Every download's partial file hands its shared record to the shared
  // files again (after a rescan of the shared directories).
  void reshareParts();
  // Shut-down: every download is shut down (state files saved; one in
  // Error loading. keeps its file as it was), its horde role dropped, and
  // released; the horde download is not chosen again. Called once by the
  // transfer gateway's shut-down, after the hashing thread has stopped.
  void stopAll();
  // "\nDLPool:" and "%d) %s %d" (index, name, priority) per download, under
  // the pool lock.
  void dump();
  // The number of listed downloads. Any thread (a snapshot).
  uint32_t downloadCount() { return downloadList.size(); }
  // Whether a source may start a connection now: the line has room and no
  // connect started within kQuietMs.
  bool connectAllowed() const { return connectAllowed_; }
  // Whether the line has room for another download to go on (a queued one
  // leaves the queue): fewer than two transfers, or a tenth of the limit
  // left. As of the last pass.
  bool bandwidthLeft() const { return bandwidthLeft_; }
  // Sources in a transferring state. Atomic: a download whose last use
  // ends on its completion thread destroys its sources there.
  std::atomic<int32_t> transferringCount{0};

  // The free bytes of the file system holding a path (i4_disk_free_space
  // unless replaced, as tests do).
  std::function<uint64_t(const char*)> freeSpace;
  // Queues a resumed download's check of its parts on the hashing thread
  // (called on the thread that resumes, without the download's lock). The
  // hashing thread takes a reference here and later runs
  // Download::checkResumedParts, which ends in Download::hashingDone or
  // Download::hashingFailed and gives the reference back. Bound by the
  // transfer side (none: the download stays hashing).
  std::function<void(Download*)> checkResumed;
  // The front end's download events (bound by the application to its
  // transfer UI; none: dropped). Changed: a download was made, loaded, or
  // refused a cancel. Removed: the pool lets the download go as soon as the
  // call returns. Task thread.
  std::function<void(Download*)> downloadChanged;
  std::function<void(Download*)> downloadRemoved;
  // The console's page viewer starts capturing report lines (bound by the
  // console; none: lines are printed as they come). Called by
  // Download::showUserFileStatus, on the thread that runs the command.
  std::function<void()> startPaging;

  static constexpr int32_t kSaveMs = 300000;
  static constexpr int32_t kDiskCheckMs = 60000;
  static constexpr int32_t kFailedDiskCheckMs = 5000;
  // A disk that just refused a write shows a few bytes free: resuming on
  // those would only fail again.
  static constexpr uint64_t kRoomAfterFailedWrite = PART_SIZE;
  static constexpr uint32_t kQuietMs = 500;
  static constexpr uint32_t kAskPaceMs = 250;

  // Download pointers, each holding one reference; the list's lock is the
  // pool lock.
  LLsafe downloadList;

 private:
  // One state file of the listing of dir: at the top level (0xE0, or 0xE1 to
  // move), or in a download's own directory (0xE1).
  void resumeStateFile(const char* dir, const i4_str& name, bool topLevel);
  // Whether the incoming directory may hold the finished file of the record
  // that the shared files do not list yet.
  bool mayBeFinishedHere(FileMeta& record);
  // The waiting starts, once the shared directories are looked through.
  void startWaiting();
  // Both passes over a listed temporary directory.
  void resumeAll(const char* tempDir, const DirectoryListing& listing);
  void checkBandwidth();
  void saveAll();
  // Calls visit on every listed download under the pool lock.
  void forEach(const std::function<void(Download*)>& visit);
  // The first listed download, in list order, holding a source that a frame
  // of peer may concern (the source index's) for which pick answers true,
  // under the pool lock; true when one did. Downloads without such a source
  // are not visited.
  bool anyOfPeers(Peer* peer, const std::function<bool(Download*)>& pick);
  // The first listed download for which pick answers true, under the pool
  // lock; true when one did.
  bool anyOf(const std::function<bool(Download*)>& pick);
  // Take a download off the list, its sources dropped under the list lock
  // (a peer that goes tells the listed downloads only): unlist answers
  // whether it was listed; unlistFirst saves the first one before, and
  // answers it or null. The caller gets the list's reference.
  bool unlist(Download* download);
  Download* unlistFirst();

  int32_t saveTimer_ = kSaveMs;
  int32_t diskTimer_ = 0;
  bool writeFailed_ = false;
  uint32_t connectQuietTime_ = kQuietMs;
  // The pool's clock (the elapsed time its passes were given), and the last
  // ask over each connection by serial; entries older than kAskPaceMs go at
  // the next pass, so it holds at most the connections asked that recently.
  uint64_t clockMs_ = 0;
  std::unordered_map<uint64_t, uint64_t> askedAt_;
  void forgetOldAsks();
  bool stopping_ = false;
  bool connectAllowed_ = true;
  bool bandwidthLeft_ = true;
  SourcePeers* peers_;
  std::vector<std::unique_ptr<FileMeta>> waitingStarts_;
  SourceIndex sourceIndex_;
};

// The one pool of the program.
extern DLPool dlPool;
