// Sockets of the network layer, and the protocol that makes them.
//
// A socket is an i4_file: read and write answer the count moved, 0 when the
// call would block and -1 for an error or a closed peer. Readiness flags are
// 1 readable, 2 writable, 4 error (i4min/net/socket_set.h). Socket types: 1 is
// a stream (TCP) socket, any other value a datagram (UDP) socket.
//
// One thread at a time reads, writes or waits on a socket; abort may come from
// any other thread and frees a thread blocked in connect, accept or a wait on
// it. Sockets, addresses and sets that the protocol answers belong to the
// caller, who deletes them.
#pragma once

#include <atomic>
#include <cstdint>

#include "i4min/file/file.h"
#include "i4min/net/address.h"
#include "i4min/net/socket_set.h"
#include "i4min/string/string.h"
#include "i4min/threads/linux/linux_threads.h"

struct i4_proxy_settings;

enum : uint32_t {
  I4_DATAGRAM_SOCKET = 0,
  I4_STREAM_SOCKET = 1,
};

// Told how a long wait goes; may cancel it.
class i4_progress_callback {
 public:
  virtual ~i4_progress_callback() = default;
  // The fraction done, 0 to 1; answers false to cancel.
  virtual bool update(float fraction) = 0;
  // What is being done now.
  virtual void set_text(const i4_str& text) = 0;
};

// A socket. Seek, size and tell are 0.
class i4_socket : public i4_file {
 public:
  uint32_t seek(uint32_t) override { return 0; }
  uint32_t size() override { return 0; }
  uint32_t tell() override { return 0; }

  // Copies at most n of the bytes waiting to be read into buffer and leaves
  // them waiting; answers as read does. Nothing (0) by default.
  virtual int peek(void*, int) { return 0; }
  // How many bytes wait to be read; 0 when none or unknown (the default).
  virtual int waiting() { return 0; }
  // A listening socket's next connection: true with a new socket in out
  // (owned by the caller), false when none could be taken.
  virtual bool accept(i4_socket*& out) = 0;
  // One datagram into buffer; answers the system's count (-1 on error). With
  // sender not null and a count above 0, *sender receives a new address.
  virtual int read_from(void* buffer, int n, i4_address** sender) = 0;
  // One datagram to the address; answers the system's count (-1 on error).
  virtual int send_to(const void* buffer, int n, i4_address* to) = 0;
  // Waits at most timeout_ms (negative: no limit; 0: only looks) until one of
  // the flags holds; answers the flags found (4 may come unasked), 0 when
  // the time ran out or the wait was cancelled.
  virtual uint32_t wait(uint32_t flags, int timeout_ms, i4_progress_callback* progress = nullptr) = 0;
  // Adds the socket to a set (at most once) watching the flags / takes it out.
  virtual void add_to_set(i4_socket_set* set, uint32_t flags) = 0;
  virtual void remove_from_set(i4_socket_set* set) = 0;
  // The flags the last poll of the set found for this socket, masked by flags.
  virtual uint32_t ready(i4_socket_set* set, uint32_t flags) = 0;
  // Shuts the connection down from any thread, so that a thread blocked on
  // the socket returns and every later blocking call gives up at once.
  // Answers 1 when it acted, 0 when already closed or without descriptor.
  virtual int abort() = 0;
  // true: calls block; false: they answer at once.
  virtual void set_blocking(bool blocking) = 0;
  // New addresses owned by the caller: the local one (zero when unknown) and
  // the peer's (null when not connected).
  virtual i4_address* local_address() = 0;
  virtual i4_address* remote_address() = 0;
};

class i4_tcpip_sock;

// A thread about to block in connect, accept or poll on a socket registers
// here for the length of the call. A socket already aborted refuses the
// registration: the call must then give up at once.
class i4_blocking_call {
 public:
  explicit i4_blocking_call(i4_tcpip_sock* socket);
  ~i4_blocking_call();
  i4_blocking_call(const i4_blocking_call&) = delete;
  i4_blocking_call& operator=(const i4_blocking_call&) = delete;

  // True when the socket was already closed: do not block.
  bool canceled() const { return canceled_; }

  i4_thread_id thread;
  i4_tcpip_sock* socket;

 private:
  bool canceled_ = false;
};

// A BSD socket. Aborting shuts the connection down and marks the socket
// closed; only the owner closes the descriptor, when it deletes the socket,
// so a descriptor number is never reused while another thread still uses it.
class i4_tcpip_sock : public i4_socket {
 public:
  // A new descriptor of the type; creation_failed() tells whether one was made.
  explicit i4_tcpip_sock(uint32_t type);
  // Takes over an existing descriptor (an accepted or handed-over connection).
  i4_tcpip_sock(int fd, uint32_t type);
  ~i4_tcpip_sock() override;
  i4_tcpip_sock(const i4_tcpip_sock&) = delete;
  i4_tcpip_sock& operator=(const i4_tcpip_sock&) = delete;

  // Also -1 when the peer closed, or when n is 0 (nothing can be moved).
  int read(void* buffer, int n) override;
  int write(const void* buffer, int n) override;
  int peek(void* buffer, int n) override;
  int waiting() override;
  // Writes "accept canceled\n" to the debug output when the socket was
  // already aborted. The new socket has this socket's type.
  bool accept(i4_socket*& out) override;
  int read_from(void* buffer, int n, i4_address** sender) override;
  int send_to(const void* buffer, int n, i4_address* to) override;
  // Without progress: one poll. With progress: polls of 100 ms, telling the
  // callback the share of the time-out gone after each, until a flag holds
  // (answered) or the time-out has passed (0). The callback's answer is
  // not consulted.
  uint32_t wait(uint32_t flags, int timeout_ms, i4_progress_callback* progress = nullptr) override;
  void add_to_set(i4_socket_set* set, uint32_t flags) override;
  void remove_from_set(i4_socket_set* set) override;
  // A datagram socket showing the error flag first drains its error queue
  // (reporting local and unknown errors on standard error) and clears its
  // pending error, so the flag shows only refusals that came since.
  uint32_t ready(i4_socket_set* set, uint32_t flags) override;
  int abort() override;
  void set_blocking(bool blocking) override;
  i4_address* local_address() override;
  i4_address* remote_address() override;

  // Connects to the address (a plain or proxy IPv4 address). Blocking: waits
  // until the connection stands; false when it fails or the socket is
  // aborted meanwhile. Not blocking: makes the socket non-blocking and only
  // starts the connect; its outcome shows later as writable or error.
  bool connect(i4_address* address, bool blocking);
  // Binds to the port on every local address; a stream socket reuses the
  // address and then listens with a backlog of 128, a datagram socket fails
  // on a port that another socket holds. False on any failure.
  bool bind_and_listen(uint16_t port);
  // Hands the descriptor to the caller, who owns it from then on; the socket
  // is left without one. Owner thread only.
  int take_descriptor();

  int descriptor() const { return fd_; }
  uint32_t type() const { return type_; }
  bool creation_failed() const { return creation_failed_; }
  // True while a thread is registered in a blocking call on this socket.
  bool blocked();

  // Non-zero once the socket has been aborted; it stays set.
  std::atomic<uint32_t> closed{0};

 protected:
  // One poll of the descriptor for the flags: answers every flag found, 0 on
  // time-out or error, and 0 when an abort freed it; an already aborted
  // socket writes "select canceled\n" to the debug output and answers 0.
  uint32_t poll_once(uint32_t flags, int timeout_ms);

 private:
  friend class i4_blocking_call;
  // Reads the error queue until it is empty (at most kMaxErrorsDrained
  // entries: a flood of refusals cannot hold the caller), then clears the
  // pending error: a refusal that found the receive buffer full sets it
  // without an entry, and would otherwise show the error flag for ever.
  void drain_error_queue();
  static constexpr int kMaxErrorsDrained = 1024;
  bool wait_connected();

  i4_mutex_class lock_;  // guards closing, the descriptor's hand-over and the call link
  int fd_ = -1;
  i4_blocking_call* blocking_call_ = nullptr;
  uint32_t type_;
  bool creation_failed_ = false;
};

// The network protocol: makes addresses, sockets and socket sets, directly or
// through the proxy its settings name. Any thread may use it.
class i4_protocol {
 public:
  i4_protocol();
  virtual ~i4_protocol();
  i4_protocol(const i4_protocol&) = delete;
  i4_protocol& operator=(const i4_protocol&) = delete;

  virtual const char* name() = 0;
  virtual int id() = 0;
  // A new empty socket set.
  virtual i4_socket_set* create_socket_set() = 0;
  // A new address for the host text (port given, or 0 to set later), or
  // null when it does not resolve. With a SOCKS5 or HTTP proxy the name is
  // kept for the proxy to resolve. flags is not used. Blocks while resolving.
  virtual i4_address* get_address(const i4_str& host, uint16_t port = 0, uint32_t flags = 0) = 0;
  // A new socket connected (blocking) or connecting (not blocking) to the
  // address, through the proxy when one is configured; null when no socket
  // could be made, a blocking connect failed or the proxy refused.
  virtual i4_socket* connect(i4_address* address, uint32_t type, bool blocking) = 0;
  // Fills info with this host's name and addresses (untouched when the
  // name does not resolve); release it with i4_free_host_info.
  virtual void local_host_info(i4_host_info& info) = 0;
  // A new socket bound to the port on every local address (a stream socket
  // listening), or null. With a proxy the proxy is asked to listen for the
  // target instead, waiting at most timeout_ms; the port is not used then.
  virtual i4_socket* listen(uint16_t port, int timeout_ms, uint32_t type, i4_address* target = nullptr) = 0;

  // Replaces the proxy settings by a deep copy (null: no proxy).
  void set_proxy(const i4_proxy_settings* settings);
  // A deep copy of the proxy settings, owned by the caller (free it with
  // i4_proxy_settings_free and i4_free).
  i4_proxy_settings* copy_proxy_settings();
  // The configured proxy type (0 none, 1 SOCKS4, 2 SOCKS5, 3 HTTP CONNECT).
  uint32_t proxy_type();

 protected:
  // The proxy's address with its port, resolved on first use and cached in
  // the settings; a new copy owned by the caller, null when the proxy does
  // not resolve.
  i4_address* proxy_address();

  i4_mutex_class mutex_;  // guards the settings and the cached proxy address
  i4_proxy_settings* proxy_ = nullptr;
};

// The protocol over BSD sockets: "TCP/IP", id 0.
class i4_tcpip_protocol : public i4_protocol {
 public:
  const char* name() override { return "TCP/IP"; }
  int id() override { return 0; }
  i4_socket_set* create_socket_set() override;
  i4_address* get_address(const i4_str& host, uint16_t port = 0, uint32_t flags = 0) override;
  i4_socket* connect(i4_address* address, uint32_t type, bool blocking) override;
  void local_host_info(i4_host_info& info) override;
  i4_socket* listen(uint16_t port, int timeout_ms, uint32_t type, i4_address* target = nullptr) override;
};

// A new TCP/IP protocol holding a deep copy of the proxy settings (null: a
// record of type 0, direct connections). The caller owns it. The form with a
// leading word ignores that word.
i4_tcpip_protocol* i4_create_tcpip_protocol(const i4_proxy_settings* settings = nullptr);
i4_tcpip_protocol* i4_create_tcpip_protocol(uint32_t unused, const i4_proxy_settings* settings);
