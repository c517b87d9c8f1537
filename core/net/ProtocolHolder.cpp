#include "core/net/ProtocolHolder.h"

#include <utility>

ProtocolHolder protocolHolder;

std::shared_ptr<i4_protocol> ProtocolHolder::get() {
  i4_lock guard(mutex_);
  return protocol_;
}

void ProtocolHolder::install(const i4_proxy_settings* settings) {
  std::shared_ptr<i4_protocol> fresh(i4_create_tcpip_protocol(settings));
  std::shared_ptr<i4_protocol> old;
  {
    i4_lock guard(mutex_);
    old = std::exchange(protocol_, std::move(fresh));
  }
  // The old protocol is released here, outside the lock: when this was its
  // last reference it is deleted now, otherwise by its last user.
}
