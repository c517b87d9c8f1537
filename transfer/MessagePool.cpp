#include "transfer/MessagePool.h"

#include "core/meta/UserMeta.h"
#include "download/StandInCalls.h"

bool MessagePool::gotMessage(const UserMeta* user, const char* text) {
  StandInCalls::record({"MessagePool::gotMessage", nullptr, {}, {user ? user->id : 0u}, text ? text : ""});
  return accepting;
}

void MessagePool::notAccepting(const UserMeta* user) {
  StandInCalls::record({"MessagePool::notAccepting", nullptr, {}, {user ? user->id : 0u}, ""});
}
