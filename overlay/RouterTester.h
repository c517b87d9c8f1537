// The router test: does a search for one key reach the expected nodes?
// Every kPeriodMs, for kSteps steps, it searches the MD4 of a text and
// counts per step the answers that came from either of two UDP ports (the
// nodes expected to answer); after the last step's search has started it
// writes the counts to the log once and then idles.
//
// Task thread only; the client never deletes the tester.
#pragma once

#include <cstdint>
#include <string>

#include "core/net/TaskThread.h"
#include "core/util/UniqueID.h"
#include "overlay/Requester.h"
#include "overlay/TesterParts.h"

class RouterTester : public TimeSliceTask, public ResultCallback {
 public:
  static constexpr int32_t kSteps = 180;
  static constexpr int32_t kPeriodMs = 300000;
  static constexpr int32_t kSearchNodes = 2;

  // Target the MD4 of text; reports "router test will search for <hex>".
  RouterTester(TesterParts parts, const char* text, uint32_t portA, uint32_t portB);
  ~RouterTester() override = default;

  // Steps and searches every kPeriodMs; at the first pass after the last
  // step started, dumps; afterwards nothing. Always answers false.
  bool doTask(int32_t elapsedMs) override;
  void onResult(Service*) override {}
  // Logs the answering node; an answer from port A or B counts for the
  // current step.
  void onFinished(ServiceSearch* search, Node* node, uint32_t next, uint32_t total) override;
  // "router dump" and ", <count>" for each step so far, to the log.
  void dump();
  std::string dumpLine() const;

  const UniqueID& target() const { return target_; }
  int32_t step() const { return step_; }
  bool finished() const { return finished_; }

 private:
  TesterParts parts_;
  uint32_t timer_ = 0;
  UniqueID target_;
  uint16_t successes_[kSteps] = {};
  int32_t step_ = -1;
  uint32_t portA_;
  uint32_t portB_;
  bool finished_ = false;
};
