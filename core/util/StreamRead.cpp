#include "core/util/StreamRead.h"

namespace {

// The most one call may move: i4_file counts in int, so a larger request
// would reach it as a negative count.
constexpr uint32_t MAX_PIECE = 1u << 30;

int pieceOf(uint32_t left) { return static_cast<int>(left < MAX_PIECE ? left : MAX_PIECE); }

}  // namespace

uint32_t readUpTo(i4_file* file, void* buffer, uint32_t n) {
  uint8_t* at = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (file && done < n) {
    int got = file->read(at + done, pieceOf(n - done));
    if (got <= 0) break;
    done += static_cast<uint32_t>(got);
  }
  return done;
}

bool writeWhole(i4_file* file, const void* buffer, uint32_t n) {
  const uint8_t* at = static_cast<const uint8_t*>(buffer);
  uint32_t done = 0;
  while (file && done < n) {
    int put = file->write(at + done, pieceOf(n - done));
    if (put <= 0) break;
    done += static_cast<uint32_t>(put);
  }
  return done == n;
}
