/*
 * Repeats searches for a fixed set of random IDs and keeps what each search brought. SearchTester
 * passes the elapsed time to its trackers; a tracker starts a search with itself as the callback,
 * so answers land in its current sample until the next search moves that sample to the finished
 * list, which is what the dump reads.
 */
#include "overlay/SearchTester.h"

#include <cstdlib>
#include <utility>

#include "core/report/UIGateway.h"
#include "overlay/Service.h"

void SearchSample::clear() {
  results = 0;
  for (int i = 0; i < kBest; i++) {
    best[i].reset();
    values[i] = 0;
  }
}

// Inserts into a sorted row: the carried node takes the first free place or swaps with a farther
// one, which is then carried on. With distances 2, 5, 7, 9 stored, offering 4 leaves 2, 4, 5, 7,
// and the node at 9 is freed when carried goes out of scope.
void SearchSample::offer(const UniqueID& id, const Node& node, uint32_t value) {
  auto carried = std::make_unique<Node>(node);
  for (int i = 0; i < kBest && carried; i++) {
    if (!best[i]) {
      best[i] = std::move(carried);
      values[i] = value;
    } else if (isCloser(id, carried->id, best[i]->id)) {
      std::swap(best[i], carried);
      std::swap(values[i], value);
    }
  }
}

void SearchTrackData::setType(SeededRandom& random, uint32_t count) {
  destinations = count;
  id = random.nextId();
}

void SearchTrackData::step(int32_t elapsedMs, const TesterParts& parts) {
  if (elapsedMs > 0) timer += static_cast<uint32_t>(elapsedMs);
  // timer starts at 780000, so the first search comes once more than 120000 ms have passed and
  // later ones after more than 900000.
  if (timer <= kStepMs) return;
  searchCount++;
  timer = 0;
  if (current) samples.push_back(std::move(current));
  current = std::make_unique<SearchSample>();
  char* hex = id.toHex();
  mainUI->log("SEARCH: %s [%d]", hex, static_cast<int>(searchCount));
  free(hex);
  if (parts.search) parts.search(new ServiceSearch(id), this, static_cast<int32_t>(destinations));
}

void SearchTrackData::onResult(Service*) {
  if (current) current->results++;
  char* hex = id.toHex();
  mainUI->log("FOUND: %s [%d]", hex, static_cast<int>(searchCount));
  free(hex);
}

void SearchTrackData::onFinished(ServiceSearch*, Node* node, uint32_t, uint32_t total) {
  if (node == nullptr) return;
  if (current) current->offer(id, *node, total);
  char* hex = id.toHex();
  mainUI->log("DEST: %s %d %d %.02f [%d]", hex, static_cast<int>(node->ip), static_cast<int>(total),
              UniqueID::xorDistance(id, node->id), static_cast<int>(searchCount));
  free(hex);
}

SearchTester::SearchTester(TesterParts parts, uint32_t seed, uint32_t destinations) : parts_(std::move(parts)) {
  SeededRandom random(seed);
  for (SearchTrackData& tracker : trackers_) tracker.setType(random, destinations);
}

bool SearchTester::doTask(int32_t elapsedMs) {
  for (SearchTrackData& tracker : trackers_) tracker.step(elapsedMs, parts_);
  return false;
}

std::string SearchTester::resultsOf(SearchTrackData& tracker) {
  std::string text;
  for (const auto& sample : tracker.samples) text += std::to_string(sample->results) + ",";
  return text;
}

std::string SearchTester::bestOf(SearchTrackData& tracker, int place) {
  std::string text;
  for (const auto& sample : tracker.samples) {
    // An empty place gives 0 so that each row keeps one column per sample; the signed cast prints
    // addresses with the top bit set as negative numbers.
    const Node* node = sample->best[place].get();
    text += (node ? std::to_string(static_cast<int32_t>(node->ip)) : std::string("0")) + ",";
  }
  return text;
}

void SearchTester::dump() {
  for (SearchTrackData& tracker : trackers_) {
    char* hex = tracker.id.toHex();
    mainUI->log("DUMP0: %s, %s", hex, resultsOf(tracker).c_str());
    free(hex);
  }
  for (SearchTrackData& tracker : trackers_) {
    char* hex = tracker.id.toHex();
    for (int place = 0; place < SearchSample::kBest; place++)
      mainUI->log("DUMP%d: %s, %s", place + 1, hex, bestOf(tracker, place).c_str());
    free(hex);
  }
}
