// Friends: the users whose contact records the client keeps, with what each
// last showed of its shared directories and files, and the one list request
// that waits for a friend's connection.
//
// "friend.met" (safe writer; ".bak" while writing), the record-list disk form
// of user records:
//
//   file   = 0x0E count(u32) user x count
//   user   = id(u32) port(u16) userHash(16) tagList
//            (id and port written as 0 for a low ID)
//
// Only the contact records are stored: a loaded friend starts not connected,
// with an empty cache.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/meta/FileList.h"
#include "core/meta/UserMeta.h"
#include "i4min/string/string.h"
#include "overlay/PeerEventHandler.h"

class ClientPool;
class MetaList;

// One cached directory of a friend: its name and the file records last
// received for it (owned).
class FriendCacheDir {
 public:
  explicit FriendCacheDir(const char* name);
  virtual ~FriendCacheDir();
  FriendCacheDir(const FriendCacheDir&) = delete;
  FriendCacheDir& operator=(const FriendCacheDir&) = delete;

  // Reports "%d files:" and the records through print (the console's
  // file-list printer).
  void listFiles(const std::function<void(MetaList*)>& print);

  i4_str name;
  FileList files;
};

// One friend. user.status is its connection state (FriendCache::Status).
class FriendCache {
 public:
  enum Status : uint32_t { kNotConnected = 0, kWaiting = 1, kConnected = 2, kUnreachable = 3 };

  // A friend with a copy of the record, status 0, nothing cached.
  explicit FriendCache(const UserMeta& record);
  virtual ~FriendCache() = default;
  FriendCache(const FriendCache&) = delete;
  FriendCache& operator=(const FriendCache&) = delete;

  // The cached directory of exactly that name, or null.
  FriendCacheDir* findDirectory(const char* name);
  // The cached directories become new empty ones of these names, in order.
  void setDirectories(const std::vector<std::string>& names);
  // Reports "%d directories:" and "%d) %s" for each (numbered from 1).
  void listDirectories();

  UserMeta user;
  std::vector<std::unique_ptr<FriendCacheDir>> directories;
  // 1 when it last answered a list request, 0 when it last refused one.
  uint8_t friendFlag = 1;
  // The directory whose file list was last asked of this friend: a file
  // list for a directory that is neither cached nor asked is not stored.
  std::optional<std::string> askedDirectory;
};

class FriendList : public PeerEventHandler {
 public:
  // What the friend list tells the front end, and the console's printer of
  // file lists. Unset members: nothing happens.
  struct Events {
    std::function<void()> friendsChanged;
    std::function<void(UserMeta* user)> friendConnected;
    std::function<void(UserMeta* user, uint64_t received, uint64_t sent)> peerDisconnected;
    std::function<void(UserMeta* user, const char* directory)> gotFriendFiles;
    std::function<void(UserMeta* user)> gotFriendDirectories;
    std::function<void(UserMeta* user)> peerUser;
    std::function<void(MetaList* files)> printFiles;
  };

  // The peer pool used to reach friends: the program's unless set (not owned).
  explicit FriendList(ClientPool* pool = nullptr);
  ~FriendList() = default;
  FriendList(const FriendList&) = delete;
  FriendList& operator=(const FriendList&) = delete;

  // Main thread, before use.
  void setEvents(Events events) { events_ = std::move(events); }
  const Events& events() const { return events_; }
  void setPool(ClientPool* pool) { pool_ = pool; }
  ClientPool& pool();

  // Appends a friend for every record of the file: a damaged file gives the
  // records read before the damage, a missing one none; the friends held
  // already stay. An error that escapes the reader passes on, the records
  // read before it appended. Answers whether the file read whole (false
  // for a missing one too). Task thread.
  bool load(const char* path);
  // Writes every friend's record through the safe writer; false when the
  // file was not replaced (the previous one stays). Main thread, at stop.
  bool save(const char* path);
  // Removes every friend and the pending request (a held Peer is let go).
  void clear();

  // Appends a friend with a copy of the record unless an equal one exists
  // (then nothing); tells friendsChanged when added.
  void addFriend(UserMeta* record);
  // addFriend with a record of that ID and port; false for an ID of 0.
  bool addAddress(uint32_t ip, uint16_t port);
  // Removes the friend at the 1-based position (nothing when none); a
  // request waiting for it is dropped.
  void removeFriend(int32_t number);
  // Removes the first friend equal to the record.
  void removeUser(UserMeta* record);
  // Whether the user is a friend. Any thread.
  bool isFriend(UserMeta* user);
  // A copy of the record of the friend whose user hash this is (not for a
  // zero hash); nothing when none.
  std::optional<UserMeta> findByHash(const UniqueID& userHash);
  // The friend's flag becomes flag; false when the user is no friend.
  bool setFriendFlag(UserMeta* user, int flag);
  // Copies of every friend's record, in list order.
  std::vector<UserMeta> snapshot();
  // How many friends there are.
  size_t size();

  // The list request for the user's directories (directory null) or for the
  // files of one directory; replaces a waiting one. A null user only clears
  // it. Task thread.
  void request(UserMeta* user, const char* directory);
  // Shows the friend's cached directories, or (again set, none cached, or
  // no friend) requests them. Task thread.
  void fetchDirs(UserMeta* user, bool again);
  // Shows the cached files of the friend's directory, or requests them.
  // Task thread.
  void fetchFiles(UserMeta* user, const char* directory, bool again);
  // The answers of a peer: its directory list (95) and the files of one of
  // its directories (96, the records stay the caller's). Stored only for a
  // friend; gotFiles only for a directory it has cached or was asked for.
  // The front end hears of both either way. Task thread.
  void gotDirectories(UserMeta* user, const std::vector<std::string>& names);
  void gotFiles(UserMeta* user, const char* directory, MetaList* files);
  // An answer (95, 96 or 97) arrived on peer: a use taken for its request is
  // given back. Task thread.
  void answered(Peer* peer);
  // The peer refused to show its lists (97): the front end's peerUser, its
  // friend flag 0, and the answer counts as arrived. Task thread.
  void deniedBy(Peer* peer);

  // The friend's directory at 1-based number d (its name), and the record of
  // file n of it (a copy); nothing when out of range.
  std::optional<std::string> directoryName(UserMeta* user, int32_t d);
  std::unique_ptr<FileMeta> fileRecord(UserMeta* user, int32_t d, int32_t n);

  // The pool's events.
  void peerDeleted(Peer* peer) override;
  void newPeer(Peer* peer) override;

  // The Peer on which a use is held for a request, for tests; null when none.
  Peer* heldPeer() const { return heldPeer_; }
  // Whether a request waits for a connection.
  bool requestWaits() const { return pendingUser_.has_value(); }

 private:
  // The friend equal to the record (record->equals on the friend's); null
  // when none. Call with lock_ held.
  FriendCache* findLocked(UserMeta* record);
  // Appends a friend for each record and deletes the records.
  void adopt(UserList& users);
  // Gives back the use held for the request, if any.
  void letGoHeldPeer();
  void ask(Peer* peer, const std::optional<std::string>& directory);
  void notifyChanged() const;

  ClientPool* pool_;
  Events events_;
  std::mutex lock_;  // guards friends_
  std::vector<std::unique_ptr<FriendCache>> friends_;
  // The request that waits for a connection: copies, never pointers into a
  // friend entry.
  std::optional<UserMeta> pendingUser_;
  std::optional<std::string> pendingDirectory_;
  // The Peer a request went out on once it connected; one use held on it
  // until its answer arrives, the request is replaced or it goes.
  Peer* heldPeer_ = nullptr;
};

// The one friend list of the program.
extern FriendList friendList;
