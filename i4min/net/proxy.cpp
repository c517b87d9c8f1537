/*
 * Carries a TCP connection through a SOCKS4, SOCKS5 or HTTP CONNECT proxy, and manages the
 * settings records and named targets this needs. A proxy socket starts in the state for its proxy
 * type, and its wait runs negotiate, which calls the handler for state_ until one gives an answer.
 * Send handlers write a request and move to the matching reply state; reply handlers move on
 * towards connected, bound or failed. In bind mode a second reply announces the peer, after which
 * accept_bound hands the descriptor to a new socket.
 */
#include "i4min/net/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"
#include "i4min/string/format.h"
#include "i4min/time/time.h"

// ---- settings records ----

void i4_proxy_settings_init(i4_proxy_settings* s) { *s = i4_proxy_settings{0, nullptr, 0, nullptr, nullptr, nullptr}; }

i4_proxy_settings* i4_proxy_settings_new() {
  auto* s = static_cast<i4_proxy_settings*>(i4_malloc(sizeof(i4_proxy_settings)));
  // The memory comes raw from i4_malloc, so every field must be set before the record is copied or
  // freed.
  i4_proxy_settings_init(s);
  return s;
}

i4_proxy_settings* i4_proxy_settings_copy(const i4_proxy_settings* s) {
  if (!s) return nullptr;
  i4_proxy_settings* c = i4_proxy_settings_new();
  c->type = s->type;
  c->port = s->port;
  c->host = i4strdup(s->host);
  c->user = i4strdup(s->user);
  c->password = i4strdup(s->password);
  // Cloning the cached address spares the copy a new look-up, and each record can then delete its
  // own.
  c->address = s->address ? s->address->clone() : nullptr;
  return c;
}

void i4_proxy_settings_free(i4_proxy_settings* s) {
  if (!s) return;
  i4_free(s->host);
  i4_free(s->user);
  i4_free(s->password);
  delete s->address;
  // Nulling the fields keeps a second call from releasing the same memory twice.
  s->host = s->user = s->password = nullptr;
  s->address = nullptr;
}

namespace {

bool same_text(const char* a, const char* b) {
  // With at least one side null, the pointers are equal only when both are; a null text therefore
  // differs from an empty one.
  if (!a || !b) return a == b;
  return strcmp(a, b) == 0;
}

}  // namespace

bool i4_proxy_settings_equal(const i4_proxy_settings* a, const i4_proxy_settings* b) {
  bool a_none = !a || a->type == I4_PROXY_NONE;
  bool b_none = !b || b->type == I4_PROXY_NONE;
  // A type 0 record with a host filled in equals a null pointer, while a SOCKS5 record equals
  // neither.
  if (a_none || b_none) return a_none == b_none;
  return a->type == b->type && a->port == b->port && same_text(a->host, b->host) && same_text(a->user, b->user) &&
         same_text(a->password, b->password);
}

// ---- proxy addresses ----

i4_proxy_address::i4_proxy_address(const i4_str& host, uint16_t port) {
  set_host_name(host.c_str());
  set_port(port);
}

// Used by clone, so that a copy keeps both the name and any IP address a proxy reply has filled in
// since.
i4_proxy_address::i4_proxy_address(const char* name, const sockaddr_in& address) : i4_tcpip_address(address) {
  set_host_name(name);
}

void i4_proxy_address::print(i4_file* file) {
  if (host_name())
    file->printf("%s", host_name());
  else
    i4_tcpip_address::print(file);
}

i4_address* i4_proxy_address::clone() { return new i4_proxy_address(host_name(), socket_address()); }

int i4_proxy_address::print_name(i4_file* file) {
  if (!host_name()) return i4_tcpip_address::print_name(file);
  file->printf("%s", host_name());
  return 1;
}

// ---- proxy sockets ----

int32_t i4_proxy_start_state(uint32_t type) {
  switch (type) {
    case I4_PROXY_SOCKS4:
      return I4_PROXY_SOCKS4_SEND;
    case I4_PROXY_SOCKS5:
      return I4_PROXY_SOCKS5_GREET;
    // Any type other than the two SOCKS ones lands here, I4_PROXY_NONE included, so callers check
    // for "no proxy" first.
    default:
      return I4_PROXY_HTTP_SEND;
  }
}

// The clock and progress callback of one negotiate call.
class i4_proxy_sock::step {
 public:
  step(int timeout_ms, i4_progress_callback* p) : timeout(timeout_ms), progress(p) {}

  int64_t elapsed() const { return i4_time_stamp::milli_diff(i4_time_stamp(), start); }
  // Milliseconds left, -1 without limit; 0 once the time has run out, so
  // that later waits only look.
  int left() const {
    if (timeout < 1) return -1;
    // With a timeout of 15000 and 15020 ms elapsed this gives 0, not -20, which could be mistaken
    // for the negative value that means no limit.
    return static_cast<int>(std::max<int64_t>(timeout - elapsed(), 0));
  }

  // Default construction reads the clock, so timing begins when the step is created.
  i4_time_stamp start;
  int timeout;
  i4_progress_callback* progress;
};

// The base class takes the descriptor out of connected before the body deletes that object, so the
// connection stays open under the new owner.
i4_proxy_sock::i4_proxy_sock(i4_protocol* protocol, i4_tcpip_sock* connected, int32_t start_state, bool bind_mode,
                             i4_address* target)
    : i4_tcpip_sock(connected->take_descriptor(), connected->type()),
      target_(target ? target->clone() : nullptr),
      credentials_(protocol ? protocol->copy_proxy_settings() : nullptr),
      bind_mode_(bind_mode),
      state_(start_state) {
  delete connected;
  reply_[0] = 0;
}

i4_proxy_sock::~i4_proxy_sock() {
  delete target_;
  i4_proxy_settings_free(credentials_);
  i4_free(credentials_);
}

// The handshake itself calls i4_tcpip_sock::read and write by their qualified names, because these
// overrides move nothing until the tunnel stands.
int i4_proxy_sock::read(void* buffer, int n) {
  return state_ == I4_PROXY_CONNECTED ? i4_tcpip_sock::read(buffer, n) : 0;
}

int i4_proxy_sock::write(const void* buffer, int n) {
  return state_ == I4_PROXY_CONNECTED ? i4_tcpip_sock::write(buffer, n) : 0;
}

uint32_t i4_proxy_sock::wait(uint32_t flags, int timeout_ms, i4_progress_callback* progress) {
  return negotiate(flags, timeout_ms, progress);
}

i4_address* i4_proxy_sock::target_address() { return target_ ? target_->clone() : nullptr; }

// Runs one handler per pass until one answers. A SOCKS5 connect without a password goes through
// states 6, 7, 9, 10 and 14; the reply handler then answers "writable", which comes back as 0 if
// the caller did not ask for that flag.
uint32_t i4_proxy_sock::negotiate(uint32_t flags, int timeout_ms, i4_progress_callback* progress) {
  step s(timeout_ms, progress);
  for (;;) {
    switch (state_) {
      case I4_PROXY_FAILED:
        return flags & I4_SOCKET_ERROR;
      case I4_PROXY_CONNECTED:
        return wait_step(s, flags);
      case I4_PROXY_PEER_BOUND:
        // A bound peer waits for accept_bound: readable, nothing else.
        return flags & I4_SOCKET_READABLE;
      default:
        break;
    }
    // The test asks whether there is an answer, not whether it is nonzero: an outcome holding 0
    // also ends the call.
    if (outcome o = run_state(s)) return *o & flags;
  }
}

i4_proxy_sock::outcome i4_proxy_sock::run_state(step& s) {
  switch (state_) {
    case I4_PROXY_HTTP_SEND:
      return http_send(s);
    case I4_PROXY_HTTP_REPLY:
      return http_reply(s);
    case I4_PROXY_SOCKS4_SEND:
      return socks4_send(s);
    // The two reply states share a handler, which looks at state_ to tell the first reply from the
    // second.
    case I4_PROXY_SOCKS4_REPLY:
    case I4_PROXY_SOCKS4_BOUND:
      return socks4_reply(s);
    case I4_PROXY_SOCKS5_GREET:
      return socks5_greet(s);
    case I4_PROXY_SOCKS5_METHOD:
      return socks5_method(s);
    case I4_PROXY_SOCKS5_AUTH:
      return socks5_auth(s);
    case I4_PROXY_SOCKS5_SEND:
      return socks5_send(s);
    case I4_PROXY_SOCKS5_REPLY:
    case I4_PROXY_SOCKS5_BOUND:
      return socks5_reply(s);
    default:
      // A state no handshake sets: nothing can come of it.
      return fail(s);
  }
}

// Gives no answer of its own: the next pass of negotiate finds the failed state and reports the
// error flag.
i4_proxy_sock::outcome i4_proxy_sock::fail(step& s) {
  set_state(I4_PROXY_FAILED, s.progress);
  return std::nullopt;
}

void i4_proxy_sock::set_state(int32_t state, i4_progress_callback* progress) {
  state_ = state;
  if (!progress) return;
  char text[257];
  switch (state) {
    case I4_PROXY_SOCKS4_REPLY:
    case I4_PROXY_SOCKS5_REPLY:
      i4_snprintf(text, sizeof(text), "Connecting to %I", static_cast<i4_printable*>(target_));
      break;
    case I4_PROXY_SOCKS4_SEND:
    case I4_PROXY_SOCKS5_GREET:
    case I4_PROXY_SOCKS5_METHOD:
      i4_snprintf(text, sizeof(text), "Connecting to ");
      break;
    default:
      i4_snprintf(text, sizeof(text), "SOCKS proxy connection");
      break;
  }
  progress->set_text(i4_str(text));
}

// ---- waiting, sending and gathering ----

uint32_t i4_proxy_sock::wait_step(step& s, uint32_t flag) {
  if (!s.progress) return poll_once(flag, s.left());
  for (;;) {
    int left = s.left();
    float fraction = 0.0f;
    if (left >= 0) {
      int64_t e = std::min<int64_t>(s.elapsed(), s.timeout);
      // Halfway through 15000 ms this is 7501/15001, about 0.5, and it ends at exactly 1 because e
      // is capped at the timeout. The added 1 keeps it above 0, the value used for waits without
      // limit.
      fraction = static_cast<float>(e + 1) / static_cast<float>(s.timeout + 1);
    }
    if (!s.progress->update(fraction)) return 0;
    uint32_t found = poll_once(flag, left < 0 ? 100 : std::min(left, 100));
    if (found) return found;
    // The time is checked after the poll, so even a wait that starts with nothing left looks at
    // the socket once.
    if (closed || left == 0 || s.left() == 0) return 0;
  }
}

// A partial write counts as failure, because nothing keeps the unsent rest for a later attempt.
bool i4_proxy_sock::send_message(const void* data, size_t n) {
  return i4_tcpip_sock::write(data, static_cast<int>(n)) == static_cast<int>(n);
}

// Never reads past n, so bytes that belong to the tunnel stay in the socket. A read of 0 goes back
// to waiting. Bytes already gathered are not kept for another call when this gives up.
bool i4_proxy_sock::gather(step& s, uint8_t* buffer, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (!(wait_step(s, I4_SOCKET_READABLE) & I4_SOCKET_READABLE)) return false;
    int r = i4_tcpip_sock::read(buffer + got, static_cast<int>(n - got));
    if (r < 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// ---- HTTP CONNECT ----

std::string i4_proxy_sock::http_request() {
  i4_ram_file_class f(nullptr, 0, 1024);
  auto* target = static_cast<i4_printable*>(target_);
  f.printf(
      "CONNECT %I:%d HTTP/1.0\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 5.0; Windows 98)\r\nHost: %I\r\n"
      "Content-Length: 0\r\nProxy-Connection: Keep-Alive\r\nPragma: no-cache\r\n",
      target, target_->get_port(), target);
  const char* user = credentials_ ? credentials_->user : nullptr;
  // An empty user counts as none, while a missing password is sent as empty. User "a" with
  // password "b" is encoded from "a:b" as "YTpi".
  if (user && *user) {
    const char* password = credentials_->password ? credentials_->password : "";
    std::string pair = std::string(user) + ":" + password;
    f.printf("Proxy-authorization: Basic ");
    i4_base64_write(&f, pair.data(), static_cast<uint32_t>(pair.size()));
    f.printf("\r\n");
  }
  // The empty line ends the header; the proxy would otherwise keep waiting for more lines.
  f.printf("\r\n");
  std::string request(reinterpret_cast<const char*>(f.buffer()), f.size());
  // The text has been copied into request by now, so the file's buffer can go.
  i4_free(f.buffer());
  return request;
}

i4_proxy_sock::outcome i4_proxy_sock::http_send(step& s) {
  if (!(wait_step(s, I4_SOCKET_WRITABLE) & I4_SOCKET_WRITABLE)) {
    // Set directly instead of through fail, so the progress text does not change.
    state_ = I4_PROXY_FAILED;
    return std::nullopt;
  }
  // The state stays as it is, which accept_bound recognises as a handshake that cannot advance.
  if (!target_) return 0;
  std::string request = http_request();
  if (!send_message(request.data(), request.size())) return fail(s);
  reply_length_ = 0;
  reply_[0] = 0;
  state_ = I4_PROXY_HTTP_REPLY;
  return std::nullopt;
}

bool i4_proxy_sock::gather_header(step& s) {
  // One byte at a time: whatever follows the header already belongs to the
  // tunnel and stays in the socket.
  while (reply_length_ < sizeof(reply_) - 1) {
    uint8_t byte;
    if (!gather(s, &byte, 1)) return false;
    reply_[reply_length_++] = static_cast<char>(byte);
    reply_[reply_length_] = 0;
    // The check reads a terminated text, hence the NUL after every byte. Both 1 and 2 mean the
    // header is complete.
    if (i4_header_has_basic_auth(reply_) != 0) return true;
  }
  return false;
}

i4_proxy_sock::outcome i4_proxy_sock::http_reply(step& s) {
  if (!gather_header(s)) {
    state_ = I4_PROXY_FAILED;
    return std::nullopt;
  }
  const char* blank = strchr(reply_, ' ');
  // In "HTTP/1.0 200 OK" the number after the first space is the status. Only 200 opens the
  // tunnel; a 407, for example, fails.
  state_ = blank && i4atoi(blank + 1) == 200 ? I4_PROXY_CONNECTED : I4_PROXY_FAILED;
  return std::nullopt;
}

// ---- SOCKS4 and SOCKS4a ----

const char* i4_proxy_sock::target_name() const {
  auto* t = dynamic_cast<i4_tcpip_address*>(target_);
  return t ? t->host_name() : nullptr;
}

bool i4_proxy_sock::socks4_request(std::string* out) {
  auto* t = dynamic_cast<i4_tcpip_address*>(target_);
  const char* name = target_name();
  if (name && strlen(name) > 255) return false;
  // In bind mode port 0 is sent instead of the target's. Both port and ip are in network order
  // already, so their bytes are appended as they lie in memory.
  uint16_t port = bind_mode_ ? 0 : htons(target_->get_port());
  uint32_t ip = name ? htonl(1) : (t ? t->ip() : 0);
  out->push_back(4);
  out->push_back(bind_mode_ ? 2 : 1);
  out->append(reinterpret_cast<const char*>(&port), 2);
  out->append(reinterpret_cast<const char*>(&ip), 4);
  out->push_back(0);  // empty user id
  if (name) out->append(name, strlen(name) + 1);
  return true;
}

i4_proxy_sock::outcome i4_proxy_sock::socks4_send(step& s) {
  if (!target_) return 0;
  if (!(wait_step(s, I4_SOCKET_WRITABLE) & I4_SOCKET_WRITABLE)) return fail(s);
  std::string request;
  if (!socks4_request(&request) || !send_message(request.data(), request.size())) return fail(s);
  set_state(I4_PROXY_SOCKS4_REPLY, s.progress);
  return std::nullopt;
}

i4_proxy_sock::outcome i4_proxy_sock::socks4_reply(step& s) {
  bool second = state_ == I4_PROXY_SOCKS4_BOUND;
  uint32_t seen = 0;
  if (second) {
    // Waiting for the peer: no answer yet is not a failure, and the caller
    // may wait again.
    seen = wait_step(s, I4_SOCKET_READABLE);
    if (!(seen & I4_SOCKET_READABLE)) return 0;
  }
  uint8_t reply[8];
  // The first byte may be 0 or 4; 90 is the code for a granted request, and any other code fails.
  if (!gather(s, reply, sizeof(reply)) || (reply[0] != 0 && reply[0] != 4) || reply[1] != 90) return fail(s);
  if (second) {
    set_state(I4_PROXY_PEER_BOUND, s.progress);
    return seen;
  }
  // SOCKS4 puts the port before the address, the reverse of SOCKS5.
  take_reported_address(reply + 4, reply + 2);
  set_state(bind_mode_ ? I4_PROXY_SOCKS4_BOUND : I4_PROXY_CONNECTED, s.progress);
  return I4_SOCKET_WRITABLE;
}

// Overwrites the target's IP address and port with what the proxy reported, but keeps its host
// name. In bind mode this is how accept_bound's caller learns the address the proxy gave. The
// bytes arrive in network order, so they are copied without conversion.
void i4_proxy_sock::take_reported_address(const uint8_t* ip, const uint8_t* port) {
  auto* t = dynamic_cast<i4_tcpip_address*>(target_);
  if (!t) return;
  uint32_t a;
  memcpy(&a, ip, 4);
  t->set_ip(a);
  memcpy(&t->socket_address().sin_port, port, 2);
}

// ---- SOCKS5 ----

i4_proxy_sock::outcome i4_proxy_sock::socks5_greet(step& s) {
  // Version 5 and two offered methods: 0 for no authentication, 2 for user name and password. Both
  // are offered even without credentials; if the proxy then picks 2, socks5_method fails.
  static const uint8_t greeting[] = {5, 2, 0, 2};
  if (!(wait_step(s, I4_SOCKET_WRITABLE) & I4_SOCKET_WRITABLE) || !send_message(greeting, sizeof(greeting)))
    return fail(s);
  set_state(I4_PROXY_SOCKS5_METHOD, s.progress);
  return std::nullopt;
}

i4_proxy_sock::outcome i4_proxy_sock::socks5_method(step& s) {
  uint8_t reply[2];
  if (!gather(s, reply, sizeof(reply)) || reply[0] != 5) return fail(s);
  if (reply[1] == 0) {
    set_state(I4_PROXY_SOCKS5_SEND, s.progress);
    return std::nullopt;
  }
  if (reply[1] != 2 || !credentials_ || !credentials_->user || !credentials_->password) return fail(s);
  size_t user = strlen(credentials_->user), password = strlen(credentials_->password);
  if (user > 255 || password > 255) {
    // The state is failed and the answer given at once, instead of on negotiate's next pass; the
    // caller sees the same error flag either way.
    fail(s);
    return I4_SOCKET_ERROR;
  }
  // Each text follows a one-byte length, hence the limit of 255. User "ab" with password "xyz" is
  // sent as 1, 2, "ab", 3, "xyz".
  std::string message(1, '\1');
  message.push_back(static_cast<char>(user));
  message.append(credentials_->user, user);
  message.push_back(static_cast<char>(password));
  message.append(credentials_->password, password);
  if (!send_message(message.data(), message.size())) return fail(s);
  set_state(I4_PROXY_SOCKS5_AUTH, s.progress);
  return std::nullopt;
}

i4_proxy_sock::outcome i4_proxy_sock::socks5_auth(step& s) {
  uint8_t reply[2];
  // The leading 1 is the version of the password exchange, which is numbered apart from the
  // protocol's 5.
  if (!gather(s, reply, sizeof(reply)) || reply[0] != 1 || reply[1] != 0) return fail(s);
  set_state(I4_PROXY_SOCKS5_SEND, s.progress);
  return std::nullopt;
}

// Unlike SOCKS4, a name goes out with a length byte and no NUL, and the port comes last.
// Connecting to "a.b" on port 80 gives 5, 1, 0, 3, 3, "a.b", 0, 80.
bool i4_proxy_sock::socks5_request(std::string* out) {
  auto* t = dynamic_cast<i4_tcpip_address*>(target_);
  const char* name = target_name();
  if (name && strlen(name) > 255) return false;
  uint16_t port = bind_mode_ ? 0 : htons(target_->get_port());
  out->push_back(5);
  out->push_back(bind_mode_ ? 2 : 1);
  out->push_back(0);
  if (name) {
    out->push_back(3);
    out->push_back(static_cast<char>(strlen(name)));
    out->append(name);
  } else {
    uint32_t ip = t ? t->ip() : 0;
    out->push_back(1);
    out->append(reinterpret_cast<const char*>(&ip), 4);
  }
  out->append(reinterpret_cast<const char*>(&port), 2);
  return true;
}

i4_proxy_sock::outcome i4_proxy_sock::socks5_send(step& s) {
  if (!target_) return 0;
  std::string request;
  if (!socks5_request(&request) || !send_message(request.data(), request.size())) return fail(s);
  set_state(I4_PROXY_SOCKS5_REPLY, s.progress);
  return std::nullopt;
}

bool i4_proxy_sock::socks5_read_reply(step& s) {
  // Version, reply code, reserved, address type; then the bound address,
  // whose length follows from its type, and the port.
  uint8_t reply[4 + 1 + 255 + 2];
  if (!gather(s, reply, 4) || reply[0] != 5 || reply[1] != 0) return false;
  size_t length;
  switch (reply[3]) {
    case 1:
      length = 4;
      break;
    case 4:
      length = 16;
      break;
    case 3:
      if (!gather(s, reply + 4, 1)) return false;
      // Counts the length byte as well as the name.
      length = 1 + reply[4];
      break;
    default:
      return false;
  }
  // A name's length byte has been read already and must not be awaited again. For a 9-character
  // name length is 10 and have is 1, so 11 more bytes are read: the name and the port. An IPv4
  // reply reads 4 + 2.
  size_t have = reply[3] == 3 ? 1 : 0;
  if (!gather(s, reply + 4 + have, length - have + 2)) return false;
  // Only the first reply updates the target; the second one in bind mode leaves the bound address
  // in place.
  if (reply[3] == 1 && state_ == I4_PROXY_SOCKS5_REPLY) take_reported_address(reply + 4, reply + 8);
  return true;
}

i4_proxy_sock::outcome i4_proxy_sock::socks5_reply(step& s) {
  bool second = state_ == I4_PROXY_SOCKS5_BOUND;
  if (!socks5_read_reply(s)) return fail(s);
  if (second) {
    set_state(I4_PROXY_PEER_BOUND, s.progress);
    return I4_SOCKET_READABLE;
  }
  // In bind mode the first reply only grants the listening address, so a second one has to follow
  // before there is a peer.
  set_state(bind_mode_ ? I4_PROXY_SOCKS5_BOUND : I4_PROXY_CONNECTED, s.progress);
  return I4_SOCKET_WRITABLE;
}

// ---- bind mode ----

bool i4_proxy_sock::accept_bound(i4_socket*& out, i4_address*& address) {
  while (state_ != I4_PROXY_PEER_BOUND && state_ != I4_PROXY_FAILED) {
    int32_t before = state_;
    negotiate(I4_SOCKET_READABLE, 0, nullptr);
    // Without a target, or when a wait fails outright, nothing moves on.
    if (state_ == before) return false;
  }
  if (state_ == I4_PROXY_FAILED) return false;
  auto* peer = new i4_tcpip_sock(take_descriptor(), I4_STREAM_SOCKET);
  peer->set_blocking(true);
  out = peer;
  address = target_address();
  // The descriptor now belongs to peer, so this socket must stop using it: reads and writes answer
  // 0 from here on.
  state_ = I4_PROXY_FAILED;
  return true;
}
