/*
 * Fills the own node record from the settings, then passes later changes of address or port on to
 * flockGateway when there is one.
 */
#include "overlay/FlockLocal.h"

#include <cstdlib>

#include "core/settings/CoreOptions.h"
#include "overlay/FlockGateway.h"

FlockLocal flockLocal;

namespace {

constexpr uint32_t kMarkerLimit = 0xFFFFFF;
constexpr int32_t kHighestPort = 65535;

}  // namespace

void FlockLocal::init() {
  contactPath = coreOptions.baseDir;
  contactPath += "/";
  contactPath += kContactFile;
  int32_t port = 0;
  // A drawn port lies in 3000 to 12999, so once stored it passes this range check at the next
  // start.
  if (!coreOptions.getInt(kPortKey, port) || port <= 0 || port > kHighestPort)
    port = static_cast<int32_t>(kFirstRandomPort + static_cast<uint32_t>(rand()) % kRandomPorts);
  node = Node();
  node.port = static_cast<uint32_t>(port);
  node.id = coreOptions.ownUser().hash;
}

void FlockLocal::savePort() { coreOptions.setInt(kPortKey, static_cast<int32_t>(node.port)); }

void FlockLocal::setIp(uint32_t ip) {
  node.ip = ip;
  if (!(coreOptions.ownId() != 0 && ip < kMarkerLimit)) coreOptions.setOwnId(ip);
  if (flockGateway) flockGateway->updateLink();
}

void FlockLocal::setPort(uint16_t port) {
  if (port == node.port) return;
  // Stored before the gateway test, so a port set without a gateway is still the one savePort
  // writes.
  node.port = port;
  if (flockGateway == nullptr) return;
  flockGateway->openSocket(FlockGateway::kSocketWaitMs, FlockGateway::kMarker);
  flockGateway->helloRound();
}
