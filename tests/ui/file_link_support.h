// File links for the console tests, with hashes computed by OpenSSL's MD4 (not
// by the client's code): the part hashes are made up, and the file hash is
// the MD4 of their concatenation, as a file of two parts or more is known by.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace uitest {

struct LinkedFile {
  std::string name;
  uint32_t size = 0;
  std::vector<std::string> partHashes;  // 32 hex digits each
  std::string fileHash;                 // 32 hex digits

  // "qx3v://|file|<name>|<size>|<hash>|p=<h1>:<h2>...|" (the "p=" field only
  // with part hashes).
  std::string link() const {
    std::string text = "qx3v://|file|" + name + "|" + std::to_string(size) + "|" + fileHash + "|";
    if (partHashes.empty()) return text;
    text += "p=";
    for (size_t i = 0; i < partHashes.size(); ++i) text += (i ? ":" : "") + partHashes[i];
    return text + "|";
  }
};

// 32 lower-case hex digits of 16 bytes.
inline std::string hexDigits(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) out += std::string{digits[b >> 4], digits[b & 15]};
  return out;
}

// OpenSSL's MD4 of bytes, as 32 lower-case hex digits; scratch is a
// directory for the input file.
inline std::string opensslMd4(const std::vector<uint8_t>& bytes, const std::string& scratch) {
  const std::string path = scratch + "/md4-input";
  testsupport::writeBytes(path, bytes);
  int status = -1;
  std::string out = testsupport::runCommand(
      "openssl dgst -md4 -provider legacy -provider default -r " + path + " | cut -c1-32", &status);
  EXPECT_EQ(status, 0) << out;
  return out.substr(0, 32);
}

// A file of size bytes with `parts` made-up part hashes (seeded) and their
// file hash.
inline LinkedFile linkedFile(const std::string& name, uint32_t size, uint32_t parts, uint8_t seed,
                             const std::string& scratch) {
  LinkedFile file{name, size, {}, {}};
  std::vector<uint8_t> all;
  for (uint32_t p = 0; p < parts; ++p) {
    std::vector<uint8_t> hash(16);
    for (size_t i = 0; i < hash.size(); ++i) hash[i] = uint8_t(seed * 37 + p * 11 + i * 7 + 1);
    file.partHashes.push_back(hexDigits(hash));
    all.insert(all.end(), hash.begin(), hash.end());
  }
  file.fileHash = opensslMd4(all, scratch);
  return file;
}

// Three parts of 9,728,000 bytes, the last one short.
constexpr uint32_t kThreePartSize = 2 * 9728000 + 12345;

}  // namespace uitest
