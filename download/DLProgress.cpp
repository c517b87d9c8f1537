#include "download/DLProgress.h"

#include "core/report/UIGateway.h"
#include "download/PartialFile.h"

void DLProgress::init(PartialFile* file) {
  weights_.assign(file->crumbCount(), 0);
  for (uint32_t c = 0; c < weights_.size(); ++c) {
    Range crumb = file->crumbRange(c);
    weights_[c] = file->overlaps(crumb.start, crumb.end) ? 0 : -1;
  }
}

bool DLProgress::valid(uint32_t index) const {
  if (index < weights_.size()) return true;
  mainUI->reportError("ERROR: DLProgress::gotCrumb(%u) %u\n", index, crumbCount());
  return false;
}

void DLProgress::gotCrumb(uint32_t index) {
  if (valid(index)) weights_[index] = -1;
}

void DLProgress::crumbFailed(uint32_t index) {
  if (valid(index)) weights_[index] = 0;
}

int32_t DLProgress::getWeight(uint32_t index) const { return index < weights_.size() ? weights_[index] : 0; }
