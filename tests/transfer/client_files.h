// What the tests that run clients as programs make for them: settings with
// ports of their own, files to share, and the file hash of a file of one
// part as the test computes it itself (openssl).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"

namespace clientfiles {

// Settings with a free UDP port and a free door port.
inline swarm::ClientSettings freshSettings() {
  swarm::ClientSettings settings;
  settings.annexPort = testsupport::freeUdpPort();
  settings.doorPort = testsupport::freeTcpPort();
  return settings;
}

// A file of size bytes whose crumbs all differ.
inline void writePatterned(const std::string& path, size_t size, uint32_t seed) {
  testsupport::writeBytes(path, testsupport::patternedBytes(size, seed));
}

// The file hash of a file of one part: MD4 of its bytes, by openssl; empty
// when openssl gave none.
inline std::string md4Hex(const std::string& path) {
  std::string out =
      testsupport::runCommand("openssl dgst -md4 -provider legacy -provider default -r '" + path + "'");
  return out.substr(0, out.find(' '));
}

}  // namespace clientfiles
