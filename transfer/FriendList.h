// STAND-IN until friends are built: the friend list only keeps the user
// records "friend.met" held and writes them back unchanged, so a run never
// loses the user's friends; it listens to the peer pool without acting. A
// user is a friend when a held record equals it; what peers send about their
// shared files is recorded in StandInCalls.
//
// "friend.met": the record-list disk form of user records (0x0E, u32 count,
// each UserMeta disk record), written through the safe writer.
#pragma once

#include <string>
#include <vector>

#include "core/meta/UserMeta.h"
#include "overlay/PeerEventHandler.h"

class FriendList : public PeerEventHandler {
 public:
  FriendList() = default;
  // Deletes the records it holds.
  ~FriendList();
  FriendList(const FriendList&) = delete;
  FriendList& operator=(const FriendList&) = delete;

  // Replaces the held records by those of the file (a damaged file: those
  // read before the damage; a missing one: none). Task thread.
  void load(const char* path);
  // Writes the held records through the safe writer; false when the file
  // was not replaced (the previous one stays). Main thread, at stop.
  bool save(const char* path);
  // Deletes every held record.
  void clear();
  // The held records (the list owns them).
  UserList& users() { return users_; }

  // Whether a held record equals the user (shared-file view with "frAllow"
  // 1). Task thread.
  bool isFriend(UserMeta* user);
  // The peer showed (1) or refused (0) its shared files. Task thread.
  void setFriendFlag(UserMeta* user, int flag);
  // The peer's shared directories, in its order. Task thread.
  void gotDirectories(UserMeta* user, const std::vector<std::string>& names);
  // The peer's files of one directory (the records stay the caller's).
  // Task thread.
  void gotFiles(UserMeta* user, const char* directory, MetaList* files);

 private:
  UserList users_;
};

// The one friend list of the program.
extern FriendList friendList;
