// A random generator of its own, for diagnostics that replay a sequence from
// a seed the user typed: it yields exactly what the process-wide rand()
// yields after srand(seed), without reseeding the process-wide generator, so
// node picks and identifiers drawn elsewhere stay unpredictable.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "core/util/UniqueID.h"

class SeededRandom {
 public:
  explicit SeededRandom(uint32_t seed);
  SeededRandom(const SeededRandom&) = delete;
  SeededRandom& operator=(const SeededRandom&) = delete;

  // The next value, 0 .. RAND_MAX, as rand() would give it.
  int32_t next();
  // An identifier whose bytes take the low byte of one value each, byte 0
  // first (as UniqueID::randomize takes them from rand()).
  UniqueID nextId();

 private:
  // The state lives inside the object, which the generator's bookkeeping
  // points into: the object is neither copied nor moved.
  char state_[128];
  random_data data_;
};
