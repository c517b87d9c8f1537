// The record of the partner calls that the built-in partner hooks receive
// while no partner manager is bound (download/PartnerHooks.h): the engine's
// tests and the fuzz targets run without the transfer side and read here
// what each frame made the engine ask for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/util/UniqueID.h"

class Peer;

// One call: the receiver's name ("PartnerManager::addCandidate"), the Peer it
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
  // The most calls kept. At the cap the oldest call goes, so that an engine
  // left unbound for long never grows the record.
  static constexpr size_t kMaxKept = 10000;

  static void record(StandInCall call);
  // The calls kept, oldest first; the record is emptied.
  static std::vector<StandInCall> take();

 private:
  static std::mutex& lock();
  static std::deque<StandInCall>& calls();
};
