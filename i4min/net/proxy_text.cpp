// The text helpers of the proxy handshakes: URL splitting, Base64, the
// case-blind prefix comparison and the header-block test.
#include <cstdlib>
#include <cstring>
#include <string>

#include "i4min/file/file.h"
#include "i4min/memory/memory.h"
#include "i4min/net/proxy.h"

namespace {

// Parts of a URL are kept to at most 4095 characters.
i4_str url_part(const char* from, size_t n) { return i4_str(from, n > 4095 ? 4095 : n); }

}  // namespace

int i4_split_url(const char* url, i4_str& scheme, i4_str& host, i4_str& path, i4_str& file_name, int& port) {
  if (!url) return 0;
  size_t start = strspn(url, ":");
  const char* colon = strchr(url + start, ':');
  if (!colon) return 0;
  scheme = url_part(url + start, colon - (url + start));
  if (!strchr(colon, '/')) return 0;
  const char* h = colon + strspn(colon, "/:");
  size_t host_length = strcspn(h, ":/");
  if (host_length == 0) return 0;
  host = url_part(h, host_length);
  const char* rest = h + host_length;
  if (*rest == ':') {
    size_t port_length = strcspn(rest + 1, "/");
    if (port_length > 0) port = atoi(std::string(rest + 1, port_length).c_str());
    rest += 1 + port_length;
  }
  // A URL that ends after the host or port asks for the root.
  path = *rest ? url_part(rest, strlen(rest)) : i4_str("/");
  // path starts with a slash here, since rest stopped at one or the root was substituted, so last
  // is not null.
  const char* last = strrchr(path.c_str(), '/');
  file_name = last + 1;
  return 1;
}

void i4_base64_write(i4_file* file, const void* bytes, uint32_t n) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const uint8_t* b = static_cast<const uint8_t*>(bytes);
  for (uint32_t i = 0; i < n; i += 3) {
    uint32_t left = n - i;
    // Missing bytes count as zero bits: the single byte 0x61 makes the group 0x610000, written as
    // "YQ==".
    uint32_t group = b[i] << 16 | (left > 1 ? b[i + 1] << 8 : 0) | (left > 2 ? b[i + 2] : 0);
    file->printf("%c%c%c%c", alphabet[group >> 18 & 63], alphabet[group >> 12 & 63],
                 left > 1 ? alphabet[group >> 6 & 63] : '=', left > 2 ? alphabet[group & 63] : '=');
  }
}

int i4_strnicmp(const char* a, const char* b, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    // Compared as signed, a byte of 0x80 or more sorts before ASCII.
    signed char x = static_cast<signed char>(i4_toupper(static_cast<unsigned char>(a[i])));
    signed char y = static_cast<signed char>(i4_toupper(static_cast<unsigned char>(b[i])));
    if (x != y) return x < y ? -1 : 1;
    // Both strings end here, so nothing past the terminators is read.
    if (x == 0) return 0;
  }
  return 0;
}

// Answers 0 until the blank line has arrived, then 2 if a Basic authorization line was seen,
// otherwise 1.
int i4_header_has_basic_auth(const char* header) {
  static const char basic[] = "Authorization: Basic ";
  bool authorized = false;
  for (const char* line = header;;) {
    const char* end = strchr(line, '\n');
    if (!end) return 0;
    if (i4_strnicmp(line, basic, sizeof(basic) - 1) == 0) authorized = true;
    const char* next = end + 1;
    // A lone trailing '\r' does not match, so the next pass finds no newline and answers 0.
    if (next[0] == '\n' || (next[0] == '\r' && next[1] == '\n')) return authorized ? 2 : 1;
    line = next;
  }
}
