// IPv4 addresses of the network layer and host-name look-ups.
//
// Addresses are objects the caller owns and deletes. Look-ups go through the
// thread-safe resolver (getaddrinfo/getnameinfo), take IPv4 only and keep the
// first address found; any thread may call them, and they block while the
// resolver works.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "i4min/string/format.h"
#include "i4min/string/string.h"

class i4_file;

// An address of the network layer (printable through the %I conversion).
class i4_address : public i4_printable {
 public:
  ~i4_address() override = default;
  // Writes the address as text.
  void print(i4_file* file) override = 0;
  // A new copy, owned by the caller.
  virtual i4_address* clone() = 0;
  // Port in host order (stored in network order).
  virtual void set_port(uint16_t port) = 0;
  virtual uint16_t get_port() = 0;
  // True when both hold the same IPv4 address; ports are not compared.
  virtual bool equals(i4_address* other) = 0;
  // Writes the four address bytes in network order with one write; answers
  // the write's count.
  virtual int write_ip(i4_file* file) = 0;
  // Writes the host name that a reverse look-up finds and answers 1, or
  // answers 0 without writing when there is none.
  virtual int print_name(i4_file* file) = 0;
};

// An IPv4 address with its port, and a host name that only proxy addresses
// set (names a proxy resolves instead of this client).
class i4_tcpip_address : public i4_address {
 public:
  // 0.0.0.0, port 0.
  i4_tcpip_address();
  explicit i4_tcpip_address(const sockaddr_in& address);
  // From an IPv4 address in network order and a port in host order.
  i4_tcpip_address(uint32_t ip_network_order, uint16_t port);
  ~i4_tcpip_address() override;
  i4_tcpip_address(const i4_tcpip_address&) = delete;
  i4_tcpip_address& operator=(const i4_tcpip_address&) = delete;

  // "%d.%d.%d.%d" of the address bytes in network order.
  void print(i4_file* file) override;
  // Copies the socket address, not the host name.
  i4_address* clone() override;
  void set_port(uint16_t port) override;
  uint16_t get_port() override;
  bool equals(i4_address* other) override;
  int write_ip(i4_file* file) override;
  int print_name(i4_file* file) override;

  // The socket address (family AF_INET, port and address in network order).
  sockaddr_in& socket_address() { return address_; }
  const sockaddr_in& socket_address() const { return address_; }
  // The IPv4 address in network order.
  uint32_t ip() const { return address_.sin_addr.s_addr; }
  void set_ip(uint32_t ip_network_order) { address_.sin_addr.s_addr = ip_network_order; }
  // The host name kept for a proxy to resolve; null for plain addresses.
  const char* host_name() const { return name_; }

 protected:
  // Replaces the kept host name by a copy of name (null clears it).
  void set_host_name(const char* name);

 private:
  sockaddr_in address_;
  char* name_ = nullptr;
};

// Resolves a host text (cut at 255 characters): a dotted IPv4 address is
// taken as it is, any other text is looked up by name and its first IPv4
// address taken. Answers a new address with port 0, or null when nothing is
// found.
i4_tcpip_address* i4_resolve_address(const char* host);

// Fills out with the first IPv4 address of this host (port 0); answers 1, or
// 0 leaving out untouched when the host's name does not resolve.
int i4_local_ip(sockaddr_in* out);
// Resolves host like i4_resolve_address into an IPv4 address in network
// order; answers 1, or 0 leaving ip untouched.
int i4_gethostbyname_r(const char* host, uint32_t* ip);

// What is known about this host: its name, its aliases and its IPv4 addresses
// (port 0). Filled by i4_protocol::local_host_info, released with
// i4_free_host_info.
struct i4_host_info {
  i4_str name;
  uint32_t alias_count = 0;
  i4_str* aliases = nullptr;
  uint32_t address_count = 0;
  i4_tcpip_address** addresses = nullptr;
};

// Fills info from the host's name (gethostname) and its look-up; leaves it
// untouched when the name does not resolve. The resolver knows no aliases,
// so the alias list stays empty.
void i4_fill_local_host_info(i4_host_info& info);
// Frees the aliases, deletes the addresses and empties the name.
void i4_free_host_info(i4_host_info& info);

// The last socket error code; always 0 on this platform.
int i4_socket_last_error();
