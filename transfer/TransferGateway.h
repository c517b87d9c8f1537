// The owner of the transfer side: the known files (every file ever hashed,
// "known.met"), the shared files (what peers may fetch now), the peer door,
// and the start, load, stop and save of the transfer side.
//
// "known.met" (the base directory): the record-list disk form of FileMeta
// records, 0x0E, u32 count, one FileMeta disk record per file; written
// through the safe writer. "friend.met" belongs to the friend list.
//
// Start: init on the main thread once the task thread runs (messages, peer
// listeners, tasks), load on the task thread for the start-up message
// (settings, shared directories, friends, known files, the resume of the
// temporary directory, hashing, the door). Stop: shutdown on the main thread
// once every other thread has ended. Every other operation runs on the task
// thread unless it says otherwise.
//
// The shared directories ("share.dat"), the hashing thread and the importers
// are reached through the Sharing hooks, bound by whoever builds them; a hook
// left empty does nothing. The download engine reaches the shared files
// through SharedFiles (download/), which init binds to this gateway.
//
// Locks: the shared-file list's lock is taken before the shared-directory
// list's (its hooks run under it and must never take it); the known-file
// list's lock is held alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "core/meta/FileList.h"
#include "core/util/UniqueID.h"
#include "download/ProtocolManager.h"
#include "download/SharedFiles.h"
#include "i4min/string/string.h"

class ClientPool;
class DLPool;
class FileMeta;
class FriendList;
class MessageQ;
class NetworkGateway;
class SocketPool;
class TaskThread;
class TransferHandler;
struct i4_proxy_settings;

class TransferGateway {
 public:
  // What the gateway drives. The defaults are the program's own objects,
  // but for the task thread and the socket pool, which the application
  // hands in; tests give their own. Empty parts are skipped.
  struct Host {
    TaskThread* taskThread = nullptr;
    MessageQ* messages;
    std::function<SocketPool*()> socketPool;
    ClientPool* clients;
    DLPool* downloads;
    FriendList* friends;
    TransferHandler* handler;
    std::function<NetworkGateway*()> network;
    Host();
  };

  // The shared directories (ShareList), the hashing thread (HashThread) and
  // the importers (ImportMaster).
  struct Sharing {
    std::function<void(const char* path)> load;  // "share.dat"
    std::function<void(const char* path)> save;
    // Files the record (not owned) in the directory's list ("!Incomplete
    // Files" for a download's record).
    std::function<void(const char* directory, FileMeta* record)> addFile;
    // Takes the record out of every directory list that holds it.
    std::function<void(FileMeta* record)> removeFile;
    // Empties every directory's list.
    std::function<void()> clearFiles;
    // Appends a copy of every shared directory's path.
    std::function<void(std::vector<i4_str>& out)> forEachDirectory;
    // The file list of a shared directory or of "!Incomplete Files", or null.
    std::function<FileList*(const char* directory)> findDirectory;
    // Makes the paths the shared directories.
    std::function<void(const std::vector<i4_str>& paths)> setDirectories;
    // Starts a hashing pass over the directories.
    std::function<void(std::vector<i4_str> paths)> hashDirectories;
    // Stops the hashing thread and waits for it.
    std::function<void()> stopHashing;
    // Whether a pass over the directories runs or its records still wait to
    // be shared. Any thread.
    std::function<bool()> hashing;
    std::function<void()> registerImporters;
  };

  // The transfer events the front end hears (TransferUI), each may be empty.
  struct Events {
    std::function<void()> cantListen;
    std::function<void(FileMeta* record)> sharedFileChanged;
    std::function<void(FileMeta* record)> sharedFileRemoved;
  };

  // The name under which the shared records of downloads are filed.
  static constexpr const char* kIncompleteFiles = "!Incomplete Files";
  // A known.met is of the old kind when its first record above one crumb
  // lacks crumb hashes.
  static constexpr uint32_t kCrumbBytes = 486400;
  static constexpr int32_t kLoadListenMs = 500;

  TransferGateway();
  // Deletes every known and shared record and an unopened door; unbinds
  // what init bound.
  virtual ~TransferGateway();
  TransferGateway(const TransferGateway&) = delete;
  TransferGateway& operator=(const TransferGateway&) = delete;

  // Before init.
  void setHost(Host host) { host_ = std::move(host); }
  void setSharing(Sharing sharing) { sharing_ = std::move(sharing); }
  // The front end's events (any time before the task thread uses them).
  void setTransferUI(Events events) { events_ = std::move(events); }

  // Registers the transfer messages, the four peer listeners (downloads,
  // uploads, friends, chats) and the download and upload tasks, the
  // importers; binds the shared files for the download engine and the door
  // for the settings. Main thread, once, after the task thread started.
  void init();
  // Settings, "share.dat", "friend.met", "known.met" (each error reported;
  // the known files are then left empty, the friends read before it kept),
  // message 29 with the temporary directory,
  // hashing of the shared directories, the door (500 ms), the upload queue.
  // Task thread, for the start-up message; the calling thread counts as the
  // task thread from now on.
  void load();
  // Peer pool stop, hashing stop, every download shut down with its state
  // file, the upload pool, then saveAll. Main thread, after every other
  // thread ended.
  void shutdown();
  // "friend.met", "known.met" (safe writer), "share.dat", the settings into
  // the settings record. Files whose path is not known yet are skipped.
  void saveAll();

  // Shares the record (taken over; null ignored). Off the task thread it is
  // posted as message 18. A hash shared already: the stored record takes the
  // new content and the new one is deleted. Otherwise "# Sent" 0.0 and
  // Priority 0 are added when missing, the record is listed, filed in its
  // directory (or "!Incomplete Files") and its location published.
  void addSharedFile(FileMeta* record);
  // Withdraws the shared record of the hash from the shared files and from
  // every directory list that holds it, tells the front end, deletes it.
  // Nothing when there is none. Any thread.
  void removeSharedFile(const UniqueID& fileHash);
  // The shared record of the hash takes its final path and date and is
  // filed under its new directory; false when there is none. Any thread.
  bool setSharedPath(const UniqueID& fileHash, const char* path, uint32_t date);
  // Posts message 16. Any thread.
  void requestRescan();
  // Message 16: every shared record goes, the downloads share theirs again
  // and the hashing thread walks the shared directories anew.
  void rescanShared();
  // Makes the paths the shared directories, saves "share.dat", requests a
  // rescan. The caller keeps the list.
  void setSharedDirectories(const std::vector<i4_str>& paths);
  // Appends a copy of every shared directory path.
  void forEachDirectory(std::vector<i4_str>& out);
  // The file list of the directory (or "!Incomplete Files"), or null.
  FileList* findDirectory(const char* directory);

  // Installs the proxy setting (null: none) when it differs; opens the peer
  // door on the door port unless one exists or a proxy was just installed.
  // A door that cannot listen is reported (cantListen) and kept unserviced,
  // so no second door is tried until the port changes.
  void startDoor(const i4_proxy_settings* proxy, int32_t waitMs);
  // The door port changed: the old door goes, a new one is opened (no
  // proxy, 500 ms) and the shared files are published at the new port.
  void moveDoor();
  // Stops listening: the door leaves the socket pool (a door that never
  // joined it is deleted) and peerDoor is cleared; nothing without a door.
  // Task thread.
  void closeDoor();

  // Sets the upload priority of the file in the known and shared records
  // and the score of its group in the upload queue. Task thread: the queue
  // has no lock of its own.
  void setFilePriority(const UniqueID& fileHash, int32_t priority);
  // An upload of the file ended after bytes: "# Sent" of its known and its
  // shared record grows by bytes / size (an empty file keeps its value).
  void addSent(const UniqueID& fileHash, uint64_t bytes);

  FileList& knownFiles() { return knownFiles_; }
  FileList& sharedFiles() { return sharedFiles_; }

 private:
  // The shared files as the download engine sees them.
  class DownloadSide : public SharedFiles {
   public:
    explicit DownloadSide(TransferGateway& gateway) : gateway_(gateway) {}
    void addSharedFile(FileMeta* record) override { gateway_.addSharedFile(record); }
    void removeSharedFile(const UniqueID& fileHash) override { gateway_.removeSharedFile(fileHash); }
    bool setSharedPath(const UniqueID& fileHash, const char* path, uint32_t date) override {
      return gateway_.setSharedPath(fileHash, path, date);
    }
    FileList& sharedFiles() override { return gateway_.sharedFiles(); }
    bool stillSharing() override { return gateway_.sharing_.hashing && gateway_.sharing_.hashing(); }

   private:
    TransferGateway& gateway_;
  };

  bool onTaskThread() const;
  void loadFriends();
  void loadKnownFiles();
  void shareNew(FileMeta* record);
  // Files the record under its directory; under the shared list's lock.
  void fileRecord(FileMeta* record);
  void refile(FileMeta* record);
  std::vector<i4_str> sharedDirectories();
  void hashSharedDirectories();
  void publish(FileMeta* record);

  Host host_;
  Sharing sharing_;
  Events events_;
  FileList knownFiles_;
  FileList sharedFiles_;
  ProtocolManager protocolManager_;
  DownloadSide downloadSide_{*this};
  std::atomic<std::thread::id> taskThread_{};
  void* unservicedDoor_ = nullptr;  // a door that could not listen
  bool initialized_ = false;
};

// The one gateway of the program.
extern TransferGateway transferGateway;
