/*
 * Measures over many steps whether published entries can still be found. start publishes one entry
 * per tracker, then doTask passes the elapsed time to each tracker, whose step closes the current
 * step and launches the next search. Results come back through onResult and are credited to
 * whichever step is current. The first tracker to run past its last step changes the shared
 * dumpState, and a later doTask pass writes the log.
 */
#include "overlay/PublishTester.h"

#include <algorithm>
#include <cstdlib>

#include "core/report/UIGateway.h"
#include "overlay/Service.h"

int32_t PublishTrackData::phaseFor(uint32_t randomValue) {
  // Wraps as the 32-bit product always did, without signed overflow.
  uint32_t product = randomValue * static_cast<uint32_t>(kStepMs);
  // A value of 1 gives 18 ms; 4000 gives 2400000000, which reads as -1894967296 and yields -59217
  // ms, delaying the first step by that much.
  return static_cast<int32_t>(product) / 32000;
}

PublishTrackData::PublishTrackData(PublishTester& tester)
    : timer(phaseFor(static_cast<uint32_t>(std::rand()))), tester_(tester) {
  id.randomize();
}

void PublishTrackData::publish() {
  Service entry;
  entry.serviceId = id;
  entry.descId.randomize();
  if (tester_.parts().publish) tester_.parts().publish(entry);
  // found starts at 1, so the first timer expiry does not overwrite this with kMissed.
  results[stepNumber] = kFound;
}

void PublishTrackData::step(int32_t elapsedMs) {
  if (stepNumber >= kSteps) {
    // The test for kRunning lets one tracker request the dump; those stepped after it leave the
    // state alone.
    if (tester_.dumpState == PublishTester::kRunning) tester_.dumpState = PublishTester::kDumpWanted;
    return;
  }
  // A pass after a jump of the clock counts as one step, without overflow.
  timer = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(timer) + elapsedMs, int64_t{kStepMs} + 1));
  if (timer <= kStepMs) return;
  timer = 0;
  // The old step is judged before stepNumber moves on, and found is cleared before the search
  // starts, so that even an immediate result counts for the new step.
  if (!found) results[stepNumber] = kMissed;
  stepNumber++;
  found = 0;
  if (tester_.parts().search) tester_.parts().search(new ServiceSearch(id), this, kSearchNodes);
}

void PublishTrackData::onResult(Service*) {
  // The search launched when stepNumber reaches kSteps can still report, but results has no slot
  // for it.
  if (stepNumber >= kSteps) return;
  results[stepNumber] = found ? kFoundAgain : kFound;
  found = 1;
}

std::string PublishTrackData::resultLine() const {
  std::string line = "SID " + std::to_string(number);
  for (uint32_t i = 0; i < kSteps && results[i] != kNotYet; i++) line += ", " + std::to_string(results[i]);
  return line;
}

PublishTester::PublishTester(TesterParts parts) : parts_(std::move(parts)) {
  // Each tracker keeps a reference to this tester and reaches parts() and dumpState through it.
  for (auto& tracker : trackers_) tracker = std::make_unique<PublishTrackData>(*this);
}

void PublishTester::start() {
  dumpState = kRunning;
  for (uint32_t i = 0; i < kTrackers; i++) {
    trackers_[i]->number = i + 1;
    trackers_[i]->publish();
  }
}

bool PublishTester::doTask(int32_t elapsedMs) {
  if (dumpState == kRunning) {
    for (auto& tracker : trackers_) tracker->step(elapsedMs);
  } else if (dumpState == kDumpWanted) {
    // Set before dumping, so later passes neither step nor dump again.
    dumpState = kDumped;
    dump();
  }
  return false;
}

void PublishTester::dump() {
  mainUI->log("Dumping PublishTester (%d trackers at %d sec intervals) ...", static_cast<int>(kTrackers),
              PublishTrackData::kStepMs / 1000);
  for (auto& tracker : trackers_) {
    char* hex = tracker->id.toHex();
    mainUI->log("(%d) SID: %s", static_cast<int>(tracker->number), hex);
    free(hex);
    std::string line = tracker->resultLine();
    mainUI->log("%s", line.c_str());
    mainUI->debug("%s\n", line.c_str());
  }
}
