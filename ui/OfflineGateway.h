// The network gateway the client runs with while it has no overlay network:
// it starts and stops nothing, finds no download sources and never decides
// the firewall state. Every other operation keeps the interface default.
#pragma once

#include "core/net/NetworkGateway.h"

class OfflineGateway : public NetworkGateway {
 public:
  // Firewall state "not yet decided".
  static constexpr uint8_t kUndecided = 2;

  void start() override {}
  void stop() override {}
  DownloadSources* createDownloadSources() override { return nullptr; }
  uint8_t getFirewallStatus() override { return kUndecided; }
};
