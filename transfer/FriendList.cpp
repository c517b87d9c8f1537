#include "transfer/FriendList.h"

#include <algorithm>

#include "core/meta/Meta.h"
#include "core/meta/UserMeta.h"
#include "download/StandInCalls.h"

bool FriendList::isFriend(const UserMeta* user) {
  return user && std::find(friendIds.begin(), friendIds.end(), user->id) != friendIds.end();
}

void FriendList::setFriendFlag(const UserMeta* user, int flag) {
  StandInCalls::record({"FriendList::setFriendFlag", nullptr, {}, {user ? user->id : 0u, uint32_t(flag)}, ""});
}

void FriendList::gotDirectories(const UserMeta* user, const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) joined += name + "\n";
  StandInCalls::record({"FriendList::gotDirectories", nullptr, {}, {user ? user->id : 0u,
                        uint32_t(names.size())}, joined});
}

void FriendList::gotFiles(const UserMeta* user, const char* directory, MetaList* files) {
  StandInCalls::record({"FriendList::gotFiles", nullptr, {}, {user ? user->id : 0u,
                        files ? files->list()->size() : 0u}, directory ? directory : ""});
}
