// The publish test: does an entry published once stay findable? kTrackers
// trackers each publish an entry under a random ServiceID once, then search
// that ID every kStepMs for kSteps steps (48 hours) and record per step
// whether it was found; after the last step the tester writes its findings
// to the log once and stops stepping.
//
// Task thread only (its task, the search callbacks and the console command
// all run there). The tester must outlive the searches it started: the
// client never deletes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/net/TaskThread.h"
#include "core/util/UniqueID.h"
#include "overlay/Requester.h"
#include "overlay/TesterParts.h"

class PublishTester;

class PublishTrackData : public ResultCallback {
 public:
  static constexpr uint32_t kSteps = 288;
  static constexpr int32_t kStepMs = 600000;
  static constexpr int32_t kSearchNodes = 2;
  // What a step recorded.
  static constexpr uint8_t kNotYet = 0;
  static constexpr uint8_t kMissed = 1;
  static constexpr uint8_t kFound = 2;       // the step's first result
  static constexpr uint8_t kFoundAgain = 3;  // a further one

  // A random ID, no results yet, and a first step somewhere within about
  // 67 s either side of kStepMs, so the trackers do not search at once.
  explicit PublishTrackData(PublishTester& tester);

  // The phase a tracker starts with for a value of rand(): value x 600000
  // taken modulo 2^32 as a signed number, / 32000.
  static int32_t phaseFor(uint32_t randomValue);

  // Publishes the entry (ServiceID the ID, a random DescID, no tags); step
  // 0 counts as found.
  void publish();
  // Runs the timer; at each kStepMs a step with no result is marked missed
  // and the next step's search starts. At kSteps it only asks the tester
  // for its dump.
  void step(int32_t elapsedMs);
  void onResult(Service* service) override;
  void onFinished(ServiceSearch*, Node*, uint32_t, uint32_t) override {}
  // "SID <number>" and ", <result>" for each step up to the first not yet
  // recorded.
  std::string resultLine() const;

  UniqueID id;
  uint8_t results[kSteps] = {};
  uint32_t stepNumber = 0;
  int32_t timer;
  uint8_t found = 1;
  uint32_t number = 0;

 private:
  PublishTester& tester_;
};

class PublishTester : public TimeSliceTask {
 public:
  static constexpr uint32_t kTrackers = 25;
  // Dump state: running, dump wanted, dumped.
  static constexpr uint8_t kRunning = 0;
  static constexpr uint8_t kDumpWanted = 1;
  static constexpr uint8_t kDumped = 2;

  explicit PublishTester(TesterParts parts);
  ~PublishTester() override = default;

  // Numbers the trackers 1 .. kTrackers and publishes each one's entry.
  void start();
  // Steps every tracker while running; once a dump is wanted, dumps once.
  // Always answers false.
  bool doTask(int32_t elapsedMs) override;
  // The findings so far, to the log (and each tracker's line also through
  // debug).
  void dump();

  PublishTrackData& tracker(uint32_t i) { return *trackers_[i]; }
  const TesterParts& parts() const { return parts_; }
  uint8_t dumpState = kRunning;

 private:
  TesterParts parts_;
  std::unique_ptr<PublishTrackData> trackers_[kTrackers];
};
