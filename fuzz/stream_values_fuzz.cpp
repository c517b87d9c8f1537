// The small values every reader is built from, read from arbitrary bytes:
// the first input byte picks the reader (0 a stored string read with a bound
// taken from the next two bytes, 1 a stored string read whole, 2 a bit array,
// 3 a 16-byte identifier, 4 a run of raw bytes of a length from the next
// byte), the rest is the stream.
//
// A string read stops exactly after the stored string and keeps at most its
// bound; a bit array and an identifier never raise, and what they read
// writes out and reads back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/util/BoolArray.h"
#include "core/util/UniqueID.h"
#include "fuzz/fuzz_support.h"
#include "i4min/string/string.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The stored length at the front of the stream, or -1 when it is not there.
long storedLength(const Bytes& b) { return b.size() < 2 ? -1 : b[0] | b[1] << 8; }

void storedString(const Bytes& b, bool bounded, uint16_t bound) {
  fuzz::Input in(b);
  long length = storedLength(b);
  bool complete = length >= 0 && length != 0xFFFF && b.size() >= 2 + static_cast<size_t>(length);
  try {
    i4_str text = bounded ? i4_str(bound, &in) : i4_str(&in);
    fuzz::check(complete, "a string read only when whole");
    fuzz::check(in.tell() == 2 + static_cast<uint32_t>(length), "string read stops after the string");
    size_t kept = bounded && bound < length ? bound : length;
    fuzz::check(text.c_str() != nullptr && text.length() <= kept, "string keeps at most its bound");
    fuzz::check(std::memcmp(text.c_str(), b.data() + 2, text.length()) == 0, "string keeps the bytes");
    Bytes out = fuzz::written([&](i4_file* f) { i4strwrite(text.c_str(), f); return true; }, "string write");
    fuzz::Input again(out);
    fuzz::check(i4_str(&again) == text, "string reads back equal");
  } catch (const i4_err&) {
    fuzz::check(!complete, "a whole string reads");
  }
}

// The bound is the first two bytes.
void boundedString(const Bytes& b) {
  if (b.size() < 2) return;
  storedString(Bytes(b.begin() + 2, b.end()), true, static_cast<uint16_t>(b[0] | b[1] << 8));
}

void rawBytes(const Bytes& b) {
  if (b.empty()) return;
  size_t n = b[0];
  fuzz::Input in(b.data() + 1, b.size() - 1);
  try {
    i4_str text(&in, n);
    fuzz::check(b.size() - 1 >= n, "raw read only when whole");
  } catch (const i4_err&) {
    fuzz::check(b.size() - 1 < n, "whole raw bytes read");
  }
}

void bitArray(const Bytes& b) {
  fuzz::Input in(b);
  BoolArray bits;
  bool whole = bits.read(&in);
  long count = storedLength(b);
  fuzz::check(bits.size() == static_cast<uint32_t>(count < 0 ? 0 : count), "bit count as stored");
  if (bits.size() > 0) bits.get(bits.size() - 1);
  char text[64];
  bits.toString(text, sizeof text - 1);
  bits.allEqual(true);
  Bytes out = fuzz::written([&](i4_file* f) { return bits.write(f); }, "bit array write");
  if (whole) fuzz::check(out.size() == in.tell(), "bit array writes what it read");
  BoolArray again;
  fuzz::Input reread(out);
  fuzz::check(again.read(&reread) && reread.atEnd(), "bit array reads back whole");
  fuzz::check(fuzz::written([&](i4_file* f) { return again.write(f); }, "bit array rewrite") == out,
              "bit array reads back equal");
}

void identifier(const Bytes& b) {
  fuzz::Input in(b);
  UniqueID id;
  bool whole = id.read(&in);
  fuzz::check(whole == (b.size() >= 16), "identifier whole when 16 bytes came");
  for (size_t i = 0; i < 16; ++i) fuzz::check(id.data[i] == (i < b.size() ? b[i] : 0), "identifier bytes");
  char* hex = id.toHex();
  UniqueID parsed;
  fuzz::check(parsed.fromHex(hex) && parsed == id, "identifier through its hex form");
  free(hex);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static void (*const modes[])(const Bytes&) = {
      boundedString, [](const Bytes& b) { storedString(b, false, 0); }, bitArray, identifier, rawBytes,
  };
  return fuzz::runMode(modes, data, size);
}
