// A proxy's replies to the handshake, arbitrary bytes, fed through a socket
// pair to a proxy socket that negotiates until it stands or fails.
//
// The first input byte picks the handshake: bits 0-1 the proxy (SOCKS4,
// SOCKS5, HTTP CONNECT), bit 2 bind mode, bit 3 a target by host name (else
// by address), bit 4 a user name and password for the proxy. The rest is all
// the proxy ever says; then it stops sending.
//
// The handshake never hangs, ends connected only on a reply that grants the
// tunnel, and once connected the bytes that followed the reply come through
// the tunnel unchanged: the handshake never reads past its reply.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "i4min/net/proxy.h"
#include "i4min/net/socket.h"
#include "i4min/string/string.h"

namespace {

using fuzz::Bytes;

std::unique_ptr<i4_tcpip_protocol> protocolWith(uint32_t type, bool credentials) {
  i4_proxy_settings settings;
  i4_proxy_settings_init(&settings);
  settings.type = type;
  settings.host = i4strdup("127.0.0.1");
  settings.port = 1080;
  if (credentials) {
    settings.user = i4strdup("user");
    settings.password = i4strdup("secret");
  }
  std::unique_ptr<i4_tcpip_protocol> protocol(i4_create_tcpip_protocol(&settings));
  i4_proxy_settings_free(&settings);
  return protocol;
}

// The length of the reply that grants the tunnel at the front of the bytes,
// or 0 when they do not grant it. HTTP replies end at their blank line.
size_t grantedReply(uint32_t type, bool bind, bool credentials, const Bytes& r) {
  auto has = [&](size_t n) { return r.size() >= n; };
  if (type == I4_PROXY_SOCKS4) {
    size_t n = bind ? 16 : 8;
    for (size_t at = 0; at < n; at += 8) {
      if (!has(at + 8) || (r[at] != 0 && r[at] != 4) || r[at + 1] != 90) return 0;
    }
    return n;
  }
  if (type == I4_PROXY_SOCKS5) {
    if (!has(2) || r[0] != 5 || (r[1] != 0 && !(r[1] == 2 && credentials))) return 0;
    size_t at = 2;
    if (r[1] == 2) {
      if (!has(at + 2) || r[at] != 1 || r[at + 1] != 0) return 0;
      at += 2;
    }
    for (int reply = 0; reply < (bind ? 2 : 1); ++reply) {
      if (!has(at + 5) || r[at] != 5 || r[at + 1] != 0) return 0;
      size_t address = r[at + 3] == 1 ? 4 : r[at + 3] == 4 ? 16 : r[at + 3] == 3 ? 1 + r[at + 4] : 0;
      if (address == 0 || !has(at + 4 + address + 2)) return 0;
      at += 4 + address + 2;
    }
    return at;
  }
  return 0;  // HTTP: judged by the reply text itself (see below)
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  static const uint32_t kTypes[] = {I4_PROXY_SOCKS4, I4_PROXY_SOCKS5, I4_PROXY_HTTP, I4_PROXY_SOCKS5};
  uint32_t type = kTypes[data[0] & 3];
  bool bind = (data[0] & 4) != 0 && type != I4_PROXY_HTTP;
  bool byName = (data[0] & 8) != 0;
  bool credentials = (data[0] & 16) != 0;
  Bytes replies(data + 1, data + size);

  int fds[2];
  fuzz::check(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "a socket pair");
  fuzz::check(replies.empty() || write(fds[1], replies.data(), replies.size()) == static_cast<ssize_t>(replies.size()),
              "the replies fit the pair");
  shutdown(fds[1], SHUT_WR);

  std::unique_ptr<i4_tcpip_protocol> protocol = protocolWith(type, credentials);
  std::unique_ptr<i4_tcpip_address> target;
  if (byName) {
    target = std::make_unique<i4_proxy_address>(i4_str("peer.example"), 4662);
  } else {
    target = std::make_unique<i4_tcpip_address>(0x0100007F, 4662);
  }
  i4_proxy_sock socket(protocol.get(), new i4_tcpip_sock(fds[0], I4_STREAM_SOCKET), i4_proxy_start_state(type), bind,
                       target.get());
  // Each call moves at least one state on or ends; a bound socket needs two.
  int32_t state = -1;
  for (int round = 0; round < 8 && socket.state() != state; ++round) {
    state = socket.state();
    socket.wait(I4_SOCKET_WRITABLE | I4_SOCKET_ERROR, 1000);
  }
  int32_t end = socket.state();
  fuzz::check(end == I4_PROXY_CONNECTED || end == I4_PROXY_FAILED || end == I4_PROXY_PEER_BOUND,
              "the handshake ends");

  size_t granted = grantedReply(type, bind, credentials, replies);
  if (type != I4_PROXY_HTTP) {
    fuzz::check((end != I4_PROXY_FAILED) == (granted != 0), "the tunnel stands exactly on a granting reply");
  }
  if (end == I4_PROXY_CONNECTED) {
    std::string tunnel;
    char buffer[4096];
    for (int r; (r = socket.read(buffer, sizeof buffer)) > 0;) tunnel.append(buffer, static_cast<size_t>(r));
    if (type != I4_PROXY_HTTP) {
      fuzz::check(tunnel == std::string(replies.begin() + granted, replies.end()), "the tunnel keeps what followed");
    } else {
      // The header is a prefix of the replies ending in a blank line, with
      // status 200; the tunnel is the rest.
      size_t header = replies.size() - tunnel.size();
      fuzz::check(tunnel == std::string(replies.begin() + header, replies.end()), "the tunnel keeps what followed");
      std::string text(replies.begin(), replies.begin() + header);
      fuzz::check(header >= 2 && text.back() == '\n' && text.find(' ') != std::string::npos,
                  "a header ending in a blank line");
      fuzz::check(i4atoi(text.c_str() + text.find(' ') + 1) == 200, "status 200");
    }
  }
  close(fds[1]);
  return 0;
}
