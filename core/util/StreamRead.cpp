#include "core/util/StreamRead.h"

uint32_t readUpTo(i4_file* file, void* buffer, uint32_t n) {
  uint8_t* at = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (file && done < n) {
    int got = file->read(at + done, static_cast<int>(n - done));
    if (got <= 0) break;
    done += static_cast<uint32_t>(got);
  }
  return done;
}

bool writeWhole(i4_file* file, const void* buffer, uint32_t n) {
  const uint8_t* at = static_cast<const uint8_t*>(buffer);
  uint32_t done = 0;
  while (file && done < n) {
    int put = file->write(at + done, static_cast<int>(n - done));
    if (put <= 0) break;
    done += static_cast<uint32_t>(put);
  }
  return done == n;
}
