#include "download/StandInCalls.h"

#include <utility>

std::mutex& StandInCalls::lock() {
  static std::mutex mutex;
  return mutex;
}

std::vector<StandInCall>& StandInCalls::calls() {
  static std::vector<StandInCall> made;
  return made;
}

void StandInCalls::record(StandInCall call) {
  std::lock_guard<std::mutex> hold(lock());
  // A peer that keeps sending must not grow the record without bound; tests
  // take it long before this.
  constexpr size_t kMaxKept = 10000;
  if (calls().size() >= kMaxKept) calls().erase(calls().begin());
  calls().push_back(std::move(call));
}

std::vector<StandInCall> StandInCalls::take() {
  std::lock_guard<std::mutex> hold(lock());
  std::vector<StandInCall> out;
  out.swap(calls());
  return out;
}
