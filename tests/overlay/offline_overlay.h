// A gateway in one process without task thread, queue or socket pool: the
// test runs its tasks and hands it datagrams itself.
#pragma once

#include <string>
#include <utility>

#include "core/settings/CoreOptions.h"
#include "overlay/FlockGateway.h"

namespace overlaytest {

// The settings as a fresh client in dir has them: base directory, own hash,
// and the UDP port (0: no "annexPort").
inline void freshSettings(const std::string& dir, int32_t annexPort) {
  coreOptions.baseDir = dir.c_str();
  coreOptions.ownUser().hash.randomize();
  coreOptions.settings().removeTag("annexPort");
  if (annexPort) coreOptions.setInt("annexPort", annexPort);
  coreOptions.setOwnId(0);
}

// The gateway is the process's flockGateway while it lives.
struct OfflineOverlay {
  explicit OfflineOverlay(const std::string& dir, int32_t annexPort = 4000, FlockGateway::Host host = {})
      : gateway(std::move(host)) {
    freshSettings(dir, annexPort);
    flockGateway = &gateway;
  }
  ~OfflineOverlay() { flockGateway = nullptr; }
  FlockGateway gateway;
};

}  // namespace overlaytest
