/*
 * Keeps a bounded, process-wide queue of calls behind one mutex, which record and take each hold
 * from start to end.
 */
#include "download/StandInCalls.h"

#include <iterator>
#include <utility>

std::mutex& StandInCalls::lock() {
  static std::mutex mutex;
  return mutex;
}

std::deque<StandInCall>& StandInCalls::calls() {
  static std::deque<StandInCall> made;
  return made;
}

void StandInCalls::record(StandInCall call) {
  std::lock_guard<std::mutex> hold(lock());
  if (calls().size() >= kMaxKept) calls().pop_front();
  calls().push_back(std::move(call));
}

std::vector<StandInCall> StandInCalls::take() {
  std::lock_guard<std::mutex> hold(lock());
  std::vector<StandInCall> out(std::make_move_iterator(calls().begin()), std::make_move_iterator(calls().end()));
  // Moving the calls out leaves emptied entries in the queue, so it is cleared.
  calls().clear();
  return out;
}
