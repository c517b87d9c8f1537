/*
 * Opens TCP sockets directly or through the configured proxy, and holds the settings that decide
 * which. The record behind proxy_ is shared between threads, so after construction it is read and
 * swapped under mutex_, and callers get copies or clones. connect and listen read the proxy type
 * first; with a proxy they connect a plain socket to it and wrap that in an i4_proxy_sock, which
 * carries out the handshake.
 */
#include <memory>

#include "i4min/memory/malloc4.h"
#include "i4min/net/proxy.h"
#include "i4min/net/socket.h"

// ---- i4_protocol ----

i4_protocol::i4_protocol() : proxy_(i4_proxy_settings_new()) {}

i4_protocol::~i4_protocol() {
  // This releases the fields only; the record itself needs the separate i4_free.
  i4_proxy_settings_free(proxy_);
  i4_free(proxy_);
}

// The new record is built before the lock is taken and the old one released after it, so the lock
// covers just the pointer swap.
void i4_protocol::set_proxy(const i4_proxy_settings* settings) {
  i4_proxy_settings* fresh = settings ? i4_proxy_settings_copy(settings) : i4_proxy_settings_new();
  i4_proxy_settings* old;
  {
    i4_lock guard(mutex_);
    old = proxy_;
    proxy_ = fresh;
  }
  i4_proxy_settings_free(old);
  i4_free(old);
}

i4_proxy_settings* i4_protocol::copy_proxy_settings() {
  i4_lock guard(mutex_);
  return i4_proxy_settings_copy(proxy_);
}

uint32_t i4_protocol::proxy_type() {
  i4_lock guard(mutex_);
  return proxy_->type;
}

// Resolves the proxy's host on first use and caches the result in the record, so set_proxy drops
// it together with the old settings. The look-up runs with the mutex held, so other users of the
// settings wait for it. A failure is not cached and the next call tries again. The caller gets a
// clone because set_proxy may delete the cached object at any time.
i4_address* i4_protocol::proxy_address() {
  i4_lock guard(mutex_);
  if (!proxy_->address) {
    i4_tcpip_address* a = i4_resolve_address(proxy_->host);
    if (!a) return nullptr;
    a->set_port(static_cast<uint16_t>(proxy_->port));
    proxy_->address = a;
  }
  return proxy_->address->clone();
}

// ---- i4_tcpip_protocol ----

i4_socket_set* i4_tcpip_protocol::create_socket_set() { return new linux_socket_set(); }

i4_address* i4_tcpip_protocol::get_address(const i4_str& host, uint16_t port, uint32_t) {
  uint32_t type = proxy_type();
  // These two proxies receive the host name as text, so no local look-up happens. For SOCKS4 the
  // name is resolved here.
  if (type == I4_PROXY_SOCKS5 || type == I4_PROXY_HTTP) return new i4_proxy_address(host, port);
  i4_tcpip_address* a = i4_resolve_address(host.c_str());
  if (a) a->set_port(port);
  return a;
}

void i4_tcpip_protocol::local_host_info(i4_host_info& info) { i4_fill_local_host_info(info); }

i4_socket* i4_tcpip_protocol::connect(i4_address* address, uint32_t type, bool blocking) {
  if (!address) return nullptr;
  uint32_t proxy = proxy_type();
  std::unique_ptr<i4_address> via(proxy != I4_PROXY_NONE ? proxy_address() : nullptr);
  // An unresolved proxy ends the attempt; it must not fall back to a direct connection.
  if (proxy != I4_PROXY_NONE && !via) return nullptr;
  auto sock = std::make_unique<i4_tcpip_sock>(type);
  if (sock->creation_failed() || !sock->connect(via ? via.get() : address, blocking)) return nullptr;
  if (proxy == I4_PROXY_NONE) return sock.release();
  // The handshake runs outside the protocol's lock: the proxy socket has its
  // own copy of the credentials, so a slow proxy holds up no other connect.
  auto tunnel = std::make_unique<i4_proxy_sock>(this, sock.release(), i4_proxy_start_state(proxy), false, address);
  // A blocking caller gets a socket whose tunnel stands, or null after at most 15 seconds.
  // Otherwise the handshake advances through the caller's own waits.
  if (blocking && tunnel->wait(I4_SOCKET_WRITABLE, 15000) == 0) return nullptr;
  return tunnel.release();
}

i4_socket* i4_tcpip_protocol::listen(uint16_t port, int timeout_ms, uint32_t type, i4_address* target) {
  auto sock = std::make_unique<i4_tcpip_sock>(type);
  if (sock->creation_failed()) return nullptr;
  uint32_t proxy = proxy_type();
  // Without a proxy the port is bound on this machine, and timeout_ms and target go unused.
  if (proxy == I4_PROXY_NONE) return sock->bind_and_listen(port) ? sock.release() : nullptr;
  std::unique_ptr<i4_address> via(proxy_address());
  if (!via || !sock->connect(via.get(), false)) return nullptr;
  auto bound = std::make_unique<i4_proxy_sock>(this, sock.release(), i4_proxy_start_state(proxy), true, target);
  if (bound->wait(I4_SOCKET_READABLE, timeout_ms) == 0) return nullptr;
  return bound.release();
}

i4_tcpip_protocol* i4_create_tcpip_protocol(const i4_proxy_settings* settings) {
  auto* p = new i4_tcpip_protocol();
  // Replaces the empty record the constructor made; null settings leave the protocol without a
  // proxy.
  p->set_proxy(settings);
  return p;
}

i4_tcpip_protocol* i4_create_tcpip_protocol(uint32_t, const i4_proxy_settings* settings) {
  return i4_create_tcpip_protocol(settings);
}
