// STAND-IN until the crumb bookkeeping and block choice are built: per crumb
// only whether it is complete (weight -1) or still missing (weight 0), which
// is what a partial file tells it when it is set up and when crumbs pass or
// fail their checks.
#pragma once

#include <cstdint>
#include <vector>

class PartialFile;

// Used under the owning download's lock.
class DLProgress {
 public:
  // One entry per crumb of the file: complete when no gap lies in it.
  void init(PartialFile* file);
  // The crumb passed its check.
  void gotCrumb(uint32_t index);
  // The crumb failed its check and is wholly missing again.
  void crumbFailed(uint32_t index);
  // -1 complete, 0 missing; 0 for an index out of range.
  int32_t getWeight(uint32_t index) const;
  uint32_t crumbCount() const { return uint32_t(weights_.size()); }

 private:
  bool valid(uint32_t index) const;

  std::vector<int32_t> weights_;
};
