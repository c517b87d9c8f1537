#include "transfer/FriendList.h"

FriendList friendList;

FriendList::~FriendList() { clear(); }

void FriendList::load(const char* path) {
  clear();
  users_.load(path);
}

bool FriendList::save(const char* path) { return users_.save(path, true); }

void FriendList::clear() { users_.deleteAll(); }
