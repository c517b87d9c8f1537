// Connections through a proxy: SOCKS4 (4a for host names), SOCKS5 (without
// authentication or with user name and password) and HTTP CONNECT (with Basic
// authorization), plus the URL splitter and Base64 writer they share.
//
// A proxy socket is connected (or connecting) to the proxy; its wait runs
// the proxy's handshake as a state machine until the tunnel to the target
// stands, after which it behaves like the plain TCP socket it wraps.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>

#include "i4min/net/address.h"
#include "i4min/net/socket.h"
#include "i4min/string/string.h"

class i4_file;

enum : uint32_t {
  I4_PROXY_NONE = 0,
  I4_PROXY_SOCKS4 = 1,
  I4_PROXY_SOCKS5 = 2,
  I4_PROXY_HTTP = 3,
};

// Which proxy to use. Type 0 means no proxy whatever the other fields hold,
// and a missing record means the same. Texts are i4_malloc copies owned by
// the record.
struct i4_proxy_settings {
  uint32_t type;
  char* host;          // the proxy's host name or dotted address, or null
  uint32_t port;       // the proxy's TCP port
  char* user;          // for SOCKS5 or HTTP authorization, or null
  char* password;      // the same, or null
  i4_address* address; // the proxy's resolved address with its port; null until first used
};

// Sets every field to 0 or null (type 0).
void i4_proxy_settings_init(i4_proxy_settings* s);
// A new record of type 0 (i4_malloc): release it with i4_proxy_settings_free,
// then i4_free.
i4_proxy_settings* i4_proxy_settings_new();
// A deep copy (texts duplicated, address cloned), released like a new one.
// Null gives null.
i4_proxy_settings* i4_proxy_settings_copy(const i4_proxy_settings* s);
// Frees the texts and deletes the address (leaving the fields null); the
// record itself stays the caller's. Null is ignored.
void i4_proxy_settings_free(i4_proxy_settings* s);
// True when both name the same proxy: a missing record or type 0 on either
// side counts as no proxy; otherwise type, port, host, user and password
// must match exactly (a missing text matches only a missing one). The cached
// address is not compared.
bool i4_proxy_settings_equal(const i4_proxy_settings* a, const i4_proxy_settings* b);

// A target address that keeps the host name as text, so that a SOCKS5, HTTP
// or SOCKS4a proxy resolves it instead of this client. Its IPv4 address is
// 0.0.0.0 until a proxy reply fills it in.
class i4_proxy_address : public i4_tcpip_address {
 public:
  i4_proxy_address(const i4_str& host, uint16_t port);
  // Writes the name (the dotted form when there is none).
  void print(i4_file* file) override;
  // Copies the name and the socket address.
  i4_address* clone() override;
  // Writes the name and answers 1 (a reverse look-up when there is none).
  int print_name(i4_file* file) override;

 private:
  i4_proxy_address(const char* name, const sockaddr_in& address);
};

// The handshake states of a proxy socket (the value 1 is not used).
enum : int32_t {
  I4_PROXY_HTTP_SEND = 0,
  I4_PROXY_HTTP_REPLY = 2,
  I4_PROXY_SOCKS4_SEND = 3,
  I4_PROXY_SOCKS4_REPLY = 4,
  I4_PROXY_SOCKS4_BOUND = 5,
  I4_PROXY_SOCKS5_GREET = 6,
  I4_PROXY_SOCKS5_METHOD = 7,
  I4_PROXY_SOCKS5_AUTH = 8,
  I4_PROXY_SOCKS5_SEND = 9,
  I4_PROXY_SOCKS5_REPLY = 10,
  I4_PROXY_SOCKS5_BOUND = 11,
  I4_PROXY_PEER_BOUND = 12,
  I4_PROXY_FAILED = 13,
  I4_PROXY_CONNECTED = 14,
};

// The state a proxy socket starts in for a proxy type (3 for SOCKS4, 6 for
// SOCKS5, 0 for HTTP CONNECT).
int32_t i4_proxy_start_state(uint32_t type);

// A socket through a proxy. Used by one thread at a time.
class i4_proxy_sock : public i4_tcpip_sock {
 public:
  // Takes over the descriptor of a socket connected (or connecting) to the
  // proxy and deletes that socket object. Keeps a clone of the target (may
  // be null) and a copy of the protocol's user name and password (protocol
  // may be null: no credentials), so the protocol may go away meanwhile.
  i4_proxy_sock(i4_protocol* protocol, i4_tcpip_sock* connected, int32_t start_state, bool bind_mode,
                i4_address* target);
  ~i4_proxy_sock() override;

  // Only once the tunnel stands; before that they move nothing and answer 0.
  int read(void* buffer, int n) override;
  int write(const void* buffer, int n) override;
  // Runs the handshake (negotiate).
  uint32_t wait(uint32_t flags, int timeout_ms, i4_progress_callback* progress = nullptr) override;

  // Drives the handshake for at most timeout_ms (below 1: no limit). Answers
  // flags & 2 as soon as the proxy granted the tunnel, the plain socket wait
  // once it stands, flags & 4 after a failure (0 when 4 was not asked), and
  // 0 when the time ran out or no target was given where one is needed.
  uint32_t negotiate(uint32_t flags, int timeout_ms, i4_progress_callback* progress);
  // Bind mode: waits without limit until a peer has connected through the
  // proxy; then hands that connection over as a new blocking socket in out,
  // a clone of the target in address, and answers true (this socket is left
  // without descriptor, failed). False when the handshake failed.
  virtual bool accept_bound(i4_socket*& out, i4_address*& address);
  // A clone of the target address (null without one), owned by the caller.
  virtual i4_address* target_address();

  int32_t state() const { return state_; }

 private:
  class step;  // the time and progress of one negotiate call
  // Each handler acts on its state: nothing to go on with the next pass, or
  // the answer of negotiate.
  using outcome = std::optional<uint32_t>;
  outcome run_state(step& s);
  outcome http_send(step& s);
  outcome http_reply(step& s);
  outcome socks4_send(step& s);
  outcome socks4_reply(step& s);
  outcome socks5_greet(step& s);
  outcome socks5_method(step& s);
  outcome socks5_auth(step& s);
  outcome socks5_send(step& s);
  outcome socks5_reply(step& s);
  // Fails the handshake (state 13) through set_state.
  outcome fail(step& s);
  void set_state(int32_t state, i4_progress_callback* progress);
  // Waits for one flag with the time left; answers the flags found.
  uint32_t wait_step(step& s, uint32_t flag);
  // Sends the whole message with one write; false when it did not all go out.
  bool send_message(const void* data, size_t n);
  // Reads exactly n bytes into buffer, waiting for the rest while the time
  // lasts; false on time-out, cancel, closed connection or error.
  bool gather(step& s, uint8_t* buffer, size_t n);
  // Reads the HTTP reply header byte by byte until it is complete; false
  // when it does not complete in time or within the reply buffer.
  bool gather_header(step& s);
  // The CONNECT request for the target, with authorization when a user is set.
  std::string http_request();
  // SOCKS4 or SOCKS5 request for the target; false when the name is too long.
  bool socks4_request(std::string* out);
  bool socks5_request(std::string* out);
  // Reads one SOCKS5 reply whole (any address type); false when refused.
  bool socks5_read_reply(step& s);
  void take_reported_address(const uint8_t* ip, const uint8_t* port);
  const char* target_name() const;

  i4_address* target_ = nullptr;
  i4_proxy_settings* credentials_ = nullptr;
  bool bind_mode_;
  int32_t state_;
  char reply_[1024];  // the HTTP reply header, NUL-terminated
  uint32_t reply_length_ = 0;
};

// Splits a URL of the form scheme "://" host [":" port] path. Answers 1 with
// scheme, host, path (from the "/" after host or port; "/" when the URL ends
// there) and file name (after the last "/" of the path); port is written
// only when the URL gives one. Answers 0 for a null text, a text without
// ":" or without "/" after it, or without host. Each part is cut at 4095
// characters.
int i4_split_url(const char* url, i4_str& scheme, i4_str& host, i4_str& path, i4_str& file_name, int& port);

// Writes n bytes in Base64 (RFC 4648, "=" padding, no line breaks).
void i4_base64_write(i4_file* file, const void* bytes, uint32_t n);

// Compares exactly n bytes upper-cased as signed characters (stopping where
// both texts end); -1, 0 or 1.
int i4_strnicmp(const char* a, const char* b, uint32_t n);

// Whether a block of header lines is complete (a line followed by an empty
// line): 0 not yet, 1 complete, 2 complete with a line beginning
// "Authorization: Basic " (any case).
int i4_header_has_basic_auth(const char* header);
