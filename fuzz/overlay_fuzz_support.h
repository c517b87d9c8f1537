// What the overlay fuzz targets share: one overlay endpoint in a private
// network namespace, whose queued datagrams the target takes and checks
// instead of sending them.
#pragma once

#include <cstdint>

#include "core/net/Packet.h"
#include "core/net/ProtocolHolder.h"
#include "core/net/UDPAnnex.h"
#include "fuzz/fuzz_support.h"
#include "overlay/Datagram.h"

namespace fuzz {

// The quiet reporter, a network of the process's own and an endpoint on a
// port of it; once, from LLVMFuzzerInitialize. The endpoint is never freed.
inline UDPDynamicAnnex* openOverlayEndpoint() {
  quiet();
  enterPrivateNetwork();
  protocolHolder.install(nullptr);
  return new UDPDynamicAnnex(0, 1000);
}

// A datagram the overlay queued fits a receiver and has an overlay type;
// answers that type.
inline uint8_t checkOverlayDatagram(UDPPacket& packet) {
  check(packet.length() >= 2 && packet.length() <= UDPAnnex::kReceiveSize, "sent datagrams fit a receiver");
  const uint8_t type = packet.data()[1];
  check(type >= INODE_BOOT && type <= INODE_NUMBUDDIES, "sent datagrams have an overlay type");
  return type;
}

}  // namespace fuzz
