// STAND-IN until the slot-request list is built: it only records the queue
// ranks that peers report (StandInCalls), keyed by the peer's user record.
#pragma once

#include <cstdint>

class UserMeta;

class SourceList {
 public:
  // The rank the user's upload queue gave us. Task thread.
  static void setRank(const UserMeta* user, uint32_t rank);
};
