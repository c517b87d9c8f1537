/*
 * Counts, search by search, how many answers come from two given ports. doTask acts as the clock
 * that opens a new counter and starts a search, and onFinished adds to whichever counter is open
 * when an answer ends.
 */
#include "overlay/RouterTester.h"

#include <cstdlib>

#include "core/report/UIGateway.h"
#include "core/util/Digest.h"
#include "overlay/Node.h"
#include "overlay/Service.h"

RouterTester::RouterTester(TesterParts parts, const char* text, uint32_t portA, uint32_t portB)
    : parts_(std::move(parts)), portA_(portA), portB_(portB) {
  md4OfString(&target_, text);
  char* hex = target_.toHex();
  mainUI->report("router test will search for %s", hex);
  free(hex);
}

bool RouterTester::doTask(int32_t elapsedMs) {
  if (finished_) return false;
  // Tested before step_ is raised, so step_ stops at 179, the last index of successes_.
  if (step_ >= kSteps - 1) {
    finished_ = true;
    dump();
    return false;
  }
  if (elapsedMs > 0) timer_ += static_cast<uint32_t>(elapsedMs);
  if (timer_ <= static_cast<uint32_t>(kPeriodMs)) return false;
  timer_ = 0;
  step_++;
  successes_[step_] = 0;
  if (parts_.search) parts_.search(new ServiceSearch(target_), this, kSearchNodes);
  return false;
}

void RouterTester::onFinished(ServiceSearch* search, Node* node, uint32_t next, uint32_t total) {
  if (search == nullptr || node == nullptr) return;
  char* hex = search->hash.toHex();
  mainUI->log("service: %s\tresult: (%d,%d)\tdest: [%d:%d]", hex, static_cast<int>(next), static_cast<int>(total),
              static_cast<int>(node->ip), static_cast<int>(node->port));
  free(hex);
  // Until the first search step_ is -1 and there is no counter to add to.
  if (step_ >= 0 && (node->port == portA_ || node->port == portB_)) successes_[step_]++;
}

std::string RouterTester::dumpLine() const {
  std::string line = "router dump";
  for (int32_t i = 0; i <= step_; i++) line += ", " + std::to_string(successes_[i]);
  return line;
}

void RouterTester::dump() { mainUI->log("%s", dumpLine().c_str()); }
