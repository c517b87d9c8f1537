#include "transfer/MessagePool.h"

#include "core/meta/UserMeta.h"
#include "download/StandInCalls.h"

MessagePool messagePool;

bool MessagePool::gotMessage(UserMeta* user, const char* text) {
  StandInCalls::record({"MessagePool::gotMessage", nullptr, {}, {user ? user->id : 0u}, text ? text : ""});
  return accepting;
}

void MessagePool::notAccepting(UserMeta* user) {
  StandInCalls::record({"MessagePool::notAccepting", nullptr, {}, {user ? user->id : 0u}, ""});
}
