#include "transfer/FriendList.h"

#include "download/StandInCalls.h"

FriendList friendList;

FriendList::~FriendList() { clear(); }

void FriendList::load(const char* path) {
  clear();
  users_.load(path);
}

bool FriendList::save(const char* path) { return users_.save(path, true); }

void FriendList::clear() { users_.deleteAll(); }

bool FriendList::isFriend(UserMeta* user) {
  if (!user) return false;
  std::lock_guard<LLsafe> hold(*users_.list());
  for (LLIterator it(users_.list()); it.hasMore();)
    if (static_cast<UserMeta*>(it.next())->equals(user)) return true;
  return false;
}

void FriendList::setFriendFlag(UserMeta* user, int flag) {
  StandInCalls::record({"FriendList::setFriendFlag", nullptr, {}, {user ? user->id : 0u, uint32_t(flag)}, ""});
}

void FriendList::gotDirectories(UserMeta* user, const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) joined += name + "\n";
  StandInCalls::record(
      {"FriendList::gotDirectories", nullptr, {}, {user ? user->id : 0u, uint32_t(names.size())}, joined});
}

void FriendList::gotFiles(UserMeta* user, const char* directory, MetaList* files) {
  StandInCalls::record({"FriendList::gotFiles", nullptr, {}, {user ? user->id : 0u, files ? files->list()->size() : 0u},
                        directory ? directory : ""});
}
