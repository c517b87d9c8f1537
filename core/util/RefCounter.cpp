#include "core/util/RefCounter.h"

RefCounter* RefCounter::addRef() {
  count_.fetch_add(1, std::memory_order_relaxed);
  return this;
}

bool RefCounter::release() {
  // acq_rel: the deleting thread sees every write made before other releases.
  if (count_.fetch_sub(1, std::memory_order_acq_rel) - 1 > 0) return false;
  delete this;
  return true;
}
