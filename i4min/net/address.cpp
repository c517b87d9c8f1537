/*
 * Turns host texts into IPv4 addresses and wraps an address with its port in an object that can
 * print, copy and compare itself. Host texts pass through resolve_ipv4, which tries the dotted
 * form first and asks lookup_ipv4 only when that fails. The functions about this machine take its
 * own name from gethostname and hand it straight to lookup_ipv4. Addresses and ports stay in
 * network order inside the objects; only set_port and get_port convert.
 */
#include "i4min/net/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"

namespace {

// The IPv4 addresses the resolver gives for host, in its order, without
// repeats. Empty when the name does not resolve.
std::vector<uint32_t> lookup_ipv4(const char* host) {
  std::vector<uint32_t> found;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps the resolver from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) != 0) return found;
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in)) continue;
    uint32_t ip = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
    bool seen = false;
    // A linear search keeps the resolver's order, which matters because callers take the first
    // entry as the preferred address.
    for (uint32_t f : found) seen = seen || f == ip;
    if (!seen) found.push_back(ip);
  }
  freeaddrinfo(list);
  return found;
}

// Host texts are cut at 255 characters before they are looked at.
std::string cut_host(const char* host) {
  std::string text(host ? host : "");
  if (text.size() > 255) text.resize(255);
  return text;
}

// A dotted IPv4 text in network order; false for anything else (the
// all-ones address included, which the dotted parser cannot tell from an
// error, so it goes to the resolver like a name).
bool parse_dotted(const std::string& text, uint32_t* ip) {
  in_addr a{};
  if (inet_aton(text.c_str(), &a) == 0 || a.s_addr == INADDR_NONE) return false;
  *ip = a.s_addr;
  return true;
}

// Writes ip only on success, which is what lets i4_gethostbyname_r leave its caller's value
// untouched on failure. An empty or null host fails before any look-up.
bool resolve_ipv4(const char* host, uint32_t* ip) {
  std::string text = cut_host(host);
  if (text.empty()) return false;
  if (parse_dotted(text, ip)) return true;
  std::vector<uint32_t> found = lookup_ipv4(text.c_str());
  if (found.empty()) return false;
  *ip = found.front();
  return true;
}

}  // namespace

i4_tcpip_address::i4_tcpip_address() {
  std::memset(&address_, 0, sizeof(address_));
  address_.sin_family = AF_INET;
}

i4_tcpip_address::i4_tcpip_address(const sockaddr_in& address) : address_(address) {
  // The family is forced whatever the caller passed, since print_name hands the whole structure to
  // getnameinfo, which goes by it.
  address_.sin_family = AF_INET;
}

// Delegating to the default constructor zeroes the structure and sets the family before address
// and port are filled in.
i4_tcpip_address::i4_tcpip_address(uint32_t ip_network_order, uint16_t port) : i4_tcpip_address() {
  address_.sin_addr.s_addr = ip_network_order;
  set_port(port);
}

i4_tcpip_address::~i4_tcpip_address() { i4_free(name_); }

void i4_tcpip_address::print(i4_file* file) {
  // Network order puts the first number at the lowest address, so reading bytes gives the right
  // text on any machine.
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&address_.sin_addr.s_addr);
  file->printf("%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

i4_address* i4_tcpip_address::clone() { return new i4_tcpip_address(address_); }

void i4_tcpip_address::set_port(uint16_t port) { address_.sin_port = htons(port); }

uint16_t i4_tcpip_address::get_port() { return ntohs(address_.sin_port); }

// The cast yields null for a null pointer or another kind of address, and both compare as unequal.
bool i4_tcpip_address::equals(i4_address* other) {
  auto* o = dynamic_cast<i4_tcpip_address*>(other);
  return o && o->ip() == ip();
}

int i4_tcpip_address::write_ip(i4_file* file) { return file->write(&address_.sin_addr.s_addr, 4); }

int i4_tcpip_address::print_name(i4_file* file) {
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes a missing name an error; without it the dotted address would come back as if
  // it were a name.
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address_), sizeof(address_), host, sizeof(host),
                  nullptr, 0, NI_NAMEREQD) != 0)
    return 0;
  file->printf("%s", host);
  return 1;
}

// The old name is freed before the new one is copied, so name must not point into the kept name.
void i4_tcpip_address::set_host_name(const char* name) {
  i4_free(name_);
  name_ = i4strdup(name);
}

i4_tcpip_address* i4_resolve_address(const char* host) {
  uint32_t ip = 0;
  if (!resolve_ipv4(host, &ip)) return nullptr;
  return new i4_tcpip_address(ip, 0);
}

int i4_gethostbyname_r(const char* host, uint32_t* ip) { return resolve_ipv4(host, ip) ? 1 : 0; }

namespace {

bool own_host_name(std::string* name) {
  char buffer[256];
  if (gethostname(buffer, sizeof(buffer)) != 0) return false;
  // gethostname may leave a truncated name without a terminator, so one is set by hand.
  buffer[sizeof(buffer) - 1] = 0;
  *name = buffer;
  return true;
}

}  // namespace

int i4_local_ip(sockaddr_in* out) {
  std::string name;
  if (!own_host_name(&name)) return 0;
  std::vector<uint32_t> found = lookup_ipv4(name.c_str());
  if (found.empty()) return 0;
  std::memset(out, 0, sizeof(*out));
  out->sin_family = AF_INET;
  out->sin_addr.s_addr = found.front();
  return 1;
}

// The address array is replaced without releasing an earlier one, so info must be fresh or have
// gone through i4_free_host_info.
void i4_fill_local_host_info(i4_host_info& info) {
  std::string name;
  if (!own_host_name(&name)) return;
  std::vector<uint32_t> found = lookup_ipv4(name.c_str());
  if (found.empty()) return;
  info.name = name.c_str();
  info.address_count = static_cast<uint32_t>(found.size());
  info.addresses = new i4_tcpip_address*[found.size()];
  for (size_t i = 0; i < found.size(); i++) info.addresses[i] = new i4_tcpip_address(found[i], 0);
}

// Pointers and counts are reset along with the release, so a second call finds nothing to delete
// and the record can be filled again.
void i4_free_host_info(i4_host_info& info) {
  delete[] info.aliases;
  info.aliases = nullptr;
  info.alias_count = 0;
  for (uint32_t i = 0; i < info.address_count; i++) delete info.addresses[i];
  delete[] info.addresses;
  info.addresses = nullptr;
  info.address_count = 0;
  info.name = "";
}

int i4_socket_last_error() { return 0; }
