// The search test: how close do searches for random IDs get? kTrackers
// trackers, each with an ID drawn from the seed the user gave, search their
// ID every kStepMs and keep per search a sample: the results received and
// the kBest answering nodes nearest the ID. The dump writes, per tracker,
// the results of every finished sample and the address of each of its best
// nodes.
//
// The seed drives a generator of the tester's own: the same seed gives the
// same IDs in every run, and the process-wide generator is left alone.
//
// Task thread only; the client never deletes a tester.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/net/TaskThread.h"
#include "core/util/SeededRandom.h"
#include "core/util/UniqueID.h"
#include "overlay/Node.h"
#include "overlay/Requester.h"
#include "overlay/TesterParts.h"

// One search of a tracker.
struct SearchSample {
  static constexpr int kBest = 4;

  // Counts no results and holds no nodes.
  void clear();
  // Places a copy of node with value among the best nodes by distance to
  // id, nearest first; a node farther than all kBest is dropped.
  void offer(const UniqueID& id, const Node& node, uint32_t value);

  uint32_t results = 0;
  std::unique_ptr<Node> best[kBest];
  uint32_t values[kBest] = {};
};

class SearchTrackData : public ResultCallback {
 public:
  static constexpr uint32_t kStepMs = 900000;
  // The first search comes this long after the start.
  static constexpr uint32_t kFirstSearchMs = 120000;

  // Draws the tracker's ID from random; each search asks destinations
  // nodes.
  void setType(SeededRandom& random, uint32_t destinations);
  // Runs the timer; every kStepMs the current sample is finished and a new
  // search starts.
  void step(int32_t elapsedMs, const TesterParts& parts);
  void onResult(Service* service) override;
  // A node's answer ended: it joins the current sample's best nodes.
  void onFinished(ServiceSearch* search, Node* node, uint32_t next, uint32_t total) override;

  UniqueID id;
  uint32_t timer = kStepMs - kFirstSearchMs;
  uint32_t searchCount = 0;
  std::vector<std::unique_ptr<SearchSample>> samples;  // finished ones
  std::unique_ptr<SearchSample> current;
  uint32_t destinations = 2;
};

class SearchTester : public TimeSliceTask {
 public:
  static constexpr uint32_t kTrackers = 40;

  // Trackers with IDs drawn from a generator seeded with seed.
  SearchTester(TesterParts parts, uint32_t seed, uint32_t destinations);
  ~SearchTester() override = default;

  // Steps every tracker. Always answers false.
  bool doTask(int32_t elapsedMs) override;
  // "DUMP0" lines with each tracker's results per finished sample, then
  // "DUMP1" .. "DUMP4" lines with the address of each sample's best nodes,
  // to the log.
  void dump();

  SearchTrackData& tracker(uint32_t i) { return trackers_[i]; }

 private:
  std::string resultsOf(SearchTrackData& tracker);
  std::string bestOf(SearchTrackData& tracker, int place);

  TesterParts parts_;
  SearchTrackData trackers_[kTrackers];
};
