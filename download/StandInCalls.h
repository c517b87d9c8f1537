// STAND-IN support: the record of what the peer protocol handed to receivers
// that later work builds (upload pool, partner manager). Each stand-in
// receiver appends one call here, so tests can see every frame's effect.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/util/UniqueID.h"

class Peer;

// One call: the receiver's name ("PartnerManager::offer"), the Peer it
// concerns (not owned; compare only), a file hash when the call has one,
// its numbers and its text.
struct StandInCall {
  std::string receiver;
  const Peer* peer = nullptr;
  UniqueID hash;
  std::vector<uint32_t> numbers;
  std::string text;
};

// Any thread.
class StandInCalls {
 public:
  static void record(StandInCall call);
  // The calls so far, oldest first; the record is emptied.
  static std::vector<StandInCall> take();

 private:
  static std::mutex& lock();
  static std::vector<StandInCall>& calls();
};
