// STAND-IN until friends are built: the friend list as far as the peer
// protocol reaches it. Who is a friend is set by tests; what peers send
// about their shared files is recorded in StandInCalls.
#pragma once

#include <string>
#include <vector>

class MetaList;
class UserMeta;

class FriendList {
 public:
  // Whether the user is a friend (shared-file view with "frAllow" 1): a user
  // whose ID is in friendIds. Task thread.
  static bool isFriend(const UserMeta* user);
  // The peer showed (1) or refused (0) its shared files. Task thread.
  static void setFriendFlag(const UserMeta* user, int flag);
  // The peer's shared directories, in its order. Task thread.
  static void gotDirectories(const UserMeta* user, const std::vector<std::string>& names);
  // The peer's files of one directory (the records stay the caller's).
  // Task thread.
  static void gotFiles(const UserMeta* user, const char* directory, MetaList* files);

  static inline std::vector<uint32_t> friendIds;
};
