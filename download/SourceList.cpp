#include "download/SourceList.h"

#include "core/meta/UserMeta.h"
#include "download/StandInCalls.h"

void SourceList::setRank(const UserMeta* user, uint32_t rank) {
  StandInCalls::record({"SourceList::setRank", nullptr, {}, {user ? user->id : 0u, rank}, ""});
}
