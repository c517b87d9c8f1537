// The holder of the installed network protocol, through which every socket,
// door, UDP endpoint and outgoing connect of the program is made.
#pragma once

#include <memory>

#include "i4min/net/proxy.h"
#include "i4min/net/socket.h"
#include "i4min/threads/linux/linux_threads.h"

// Ownership is shared: get() hands out a reference that keeps the protocol
// alive, so a protocol replaced by install() lives on until the last caller
// still using it (a connect thread in a proxy handshake, say) lets go. Hold
// the answer of get() for the length of a call, not longer. Any thread.
class ProtocolHolder {
 public:
  ProtocolHolder() = default;
  ProtocolHolder(const ProtocolHolder&) = delete;
  ProtocolHolder& operator=(const ProtocolHolder&) = delete;

  // The installed protocol, or null before the first install.
  std::shared_ptr<i4_protocol> get();
  // Installs a new TCP/IP protocol with a copy of the proxy settings (null:
  // direct connections) in place of the one held; the old one goes when its
  // last user is done.
  void install(const i4_proxy_settings* settings);

 private:
  i4_mutex_class mutex_;
  std::shared_ptr<i4_protocol> protocol_;
};

// The one holder of the program.
extern ProtocolHolder protocolHolder;
