// The web server's response head as the HTTP source collects and reads it.
//
// Input: the bytes a server sends, from the first byte of a response.
//
// Checks: the head's end is found only just after a blank line (LF LF or
// LF CR LF) and never past the input; reading it twice gives the same
// result; a head read begins with "HTTP/" and has a status of at most three
// digits; the texts kept (Location, the Content-Range total) are pieces of
// the input and no longer than a line may be; a Content-Range taken has
// both numbers, in the input's digits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "download/HttpSource.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool isPiece(const std::string& piece, const char* bytes, size_t n) {
  return piece.empty() || std::string(bytes, n).find(piece) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > HttpSource::kBufferSize) return 0;
  const char* bytes = reinterpret_cast<const char*>(data);
  uint32_t n = uint32_t(size);
  uint32_t end = HttpResponseHead::findEnd(bytes, n);
  require(end <= n);
  if (end) {
    require(bytes[end - 1] == '\n');
    require(bytes[end - 2] == '\n' || (end >= 3 && bytes[end - 2] == '\r' && bytes[end - 3] == '\n'));
  }
  uint32_t length = end ? end : n;
  HttpResponseHead first, second;
  bool read = first.parse(bytes, length);
  require(second.parse(bytes, length) == read);
  if (!read) return 0;
  require(length >= 10 && std::memcmp(bytes, "HTTP/", 5) == 0);
  require(first.status == second.status && first.status >= 0 && first.status <= 999);
  require(first.location == second.location && first.rangeTotal == second.rangeTotal);
  require(first.contentLength == second.contentLength && first.close == second.close);
  require(first.identity == second.identity && first.hasRange == second.hasRange);
  require(first.location.size() <= HttpResponseHead::kMaxLine && isPiece(first.location, bytes, length));
  require(first.rangeTotal.size() <= HttpResponseHead::kMaxLine && isPiece(first.rangeTotal, bytes, length));
  if (first.hasRange) {
    require(isPiece(std::to_string(first.rangeFirst), bytes, length));
    require(isPiece(std::to_string(first.rangeLast), bytes, length));
  }
  return 0;
}
