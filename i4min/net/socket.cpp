#include "i4min/net/socket.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "i4min/error/error.h"
#include "i4min/time/time.h"

namespace {

// A poll of one descriptor that survives interruptions: an interrupted poll
// is started again with the time that is left.
int poll_descriptor(int fd, short events, int timeout_ms, short* revents) {
  pollfd p{fd, events, 0};
  i4_time_stamp start;
  for (;;) {
    int n = ::poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
    if (n >= 0 || errno != EINTR) {
      *revents = p.revents;
      return n;
    }
    if (timeout_ms > 0) {
      int64_t left = timeout_ms - i4_time_stamp::milli_diff(i4_time_stamp(), start);
      timeout_ms = static_cast<int>(std::max<int64_t>(left, 0));
    }
  }
}

}  // namespace

// ---- blocking-call registry ----

i4_blocking_call::i4_blocking_call(i4_tcpip_sock* s) : thread(i4_current_thread_id()), socket(s) {
  i4_lock guard(s->lock_);
  if (s->closed) {
    canceled_ = true;
    return;
  }
  s->blocking_call_ = this;
}

i4_blocking_call::~i4_blocking_call() {
  if (canceled_) return;
  i4_lock guard(socket->lock_);
  socket->blocking_call_ = nullptr;
}

// ---- construction ----

i4_tcpip_sock::i4_tcpip_sock(uint32_t type) : type_(type) {
  fd_ = ::socket(AF_INET, (type == I4_STREAM_SOCKET ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    creation_failed_ = true;
    return;
  }
  // ICMP errors of datagram sockets queue up for ready() to drain.
  int on = 1;
  setsockopt(fd_, SOL_IP, IP_RECVERR, &on, sizeof(on));
}

i4_tcpip_sock::i4_tcpip_sock(int fd, uint32_t type) : fd_(fd), type_(type) {}

i4_tcpip_sock::~i4_tcpip_sock() {
  if (fd_ >= 0) ::close(fd_);
}

int i4_tcpip_sock::take_descriptor() {
  i4_lock guard(lock_);
  int fd = fd_;
  fd_ = -1;
  return fd;
}

bool i4_tcpip_sock::blocked() {
  i4_lock guard(lock_);
  return blocking_call_ != nullptr;
}

// ---- stream transfer ----

namespace {

// The count of a recv or send as the socket reports it: 0 (the peer closed,
// or nothing to move) and failures are -1, "would block" and interruptions 0.
int transfer_result(ssize_t r) {
  if (r > 0) return static_cast<int>(r);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  return -1;
}

}  // namespace

int i4_tcpip_sock::read(void* buffer, int n) {
  if (n <= 0) return -1;
  return transfer_result(::recv(fd_, buffer, static_cast<size_t>(n), 0));
}

int i4_tcpip_sock::write(const void* buffer, int n) {
  if (n <= 0) return -1;
  return transfer_result(::send(fd_, buffer, static_cast<size_t>(n), MSG_NOSIGNAL));
}

int i4_tcpip_sock::peek(void* buffer, int n) {
  if (n <= 0) return -1;
  return transfer_result(::recv(fd_, buffer, static_cast<size_t>(n), MSG_PEEK | MSG_DONTWAIT));
}

int i4_tcpip_sock::waiting() {
  int n = 0;
  return fd_ >= 0 && ::ioctl(fd_, FIONREAD, &n) == 0 && n > 0 ? n : 0;
}

// ---- listening and connecting ----

bool i4_tcpip_sock::accept(i4_socket*& out) {
  int fd;
  {
    i4_blocking_call call(this);
    if (call.canceled()) {
      i4_debug_printf("accept canceled\n");
      return false;
    }
    do {
      fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
  }
  if (fd < 0) return false;
  out = new i4_tcpip_sock(fd, type_);
  return true;
}

bool i4_tcpip_sock::bind_and_listen(uint16_t port) {
  // A listening stream socket may take its port back while old connections
  // linger. A datagram socket may not share its port: a second one would
  // take the first one's datagrams, so a taken port must fail to bind.
  int on = 1;
  if (type_ == I4_STREAM_SOCKET && setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;
  if (type_ != I4_STREAM_SOCKET) return true;
  return ::listen(fd_, 128) == 0;
}

bool i4_tcpip_sock::connect(i4_address* address, bool blocking) {
  auto* a = dynamic_cast<i4_tcpip_address*>(address);
  if (!a || fd_ < 0) return false;
  const sockaddr* to = reinterpret_cast<const sockaddr*>(&a->socket_address());
  if (!blocking) {
    set_blocking(false);
    ::connect(fd_, to, sizeof(sockaddr_in));
    return true;
  }
  i4_blocking_call call(this);
  if (call.canceled()) return false;
  // The connect runs without blocking and is waited for by poll, because a
  // poll also notices an abort that came before it started.
  set_blocking(false);
  bool ok = ::connect(fd_, to, sizeof(sockaddr_in)) == 0 || (errno == EINPROGRESS && wait_connected());
  set_blocking(true);
  return ok && !closed;
}

bool i4_tcpip_sock::wait_connected() {
  short revents = 0;
  if (poll_descriptor(fd_, POLLOUT, -1, &revents) <= 0 || closed) return false;
  int error = 0;
  socklen_t len = sizeof(error);
  return getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

// ---- datagrams ----

int i4_tcpip_sock::read_from(void* buffer, int n, i4_address** sender) {
  sockaddr_in from{};
  socklen_t len = sizeof(from);
  ssize_t r = ::recvfrom(fd_, buffer, n > 0 ? static_cast<size_t>(n) : 0, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (r > 0 && sender) *sender = new i4_tcpip_address(from);
  return static_cast<int>(r);
}

int i4_tcpip_sock::send_to(const void* buffer, int n, i4_address* to) {
  auto* a = dynamic_cast<i4_tcpip_address*>(to);
  if (!a) return -1;
  return static_cast<int>(::sendto(fd_, buffer, n > 0 ? static_cast<size_t>(n) : 0, MSG_NOSIGNAL,
                                   reinterpret_cast<const sockaddr*>(&a->socket_address()), sizeof(sockaddr_in)));
}

// ---- readiness ----

uint32_t i4_tcpip_sock::poll_once(uint32_t flags, int timeout_ms) {
  i4_blocking_call call(this);
  if (call.canceled()) {
    i4_debug_printf("select canceled\n");
    return 0;
  }
  short revents = 0;
  if (poll_descriptor(fd_, i4_poll_events(flags), timeout_ms, &revents) <= 0) return 0;
  // An abort frees the poll by shutting the connection down, which the poll
  // reports as readiness; the caller must see the failure instead.
  if (closed) return 0;
  return i4_ready_flags(revents);
}

uint32_t i4_tcpip_sock::wait(uint32_t flags, int timeout_ms, i4_progress_callback* progress) {
  if (!progress) return poll_once(flags, timeout_ms);
  i4_time_stamp start;
  for (;;) {
    uint32_t found = poll_once(flags, 100);
    if (found) return found;
    // An aborted socket answers every poll at once: polling on would only
    // spin (and print) until the time runs out, or for ever without a limit.
    if (closed) return 0;
    if (timeout_ms < 0) {  // no limit: nothing to measure against
      progress->update(0.0f);
      continue;
    }
    int64_t elapsed = std::min<int64_t>(i4_time_stamp::milli_diff(i4_time_stamp(), start), timeout_ms);
    progress->update(static_cast<float>(elapsed + 1) / static_cast<float>(timeout_ms + 1));
    if (elapsed >= timeout_ms) return 0;
  }
}

void i4_tcpip_sock::add_to_set(i4_socket_set* set, uint32_t flags) {
  if (auto* s = dynamic_cast<linux_socket_set*>(set)) s->add(fd_, flags);
}

void i4_tcpip_sock::remove_from_set(i4_socket_set* set) {
  if (auto* s = dynamic_cast<linux_socket_set*>(set)) s->remove(fd_);
}

uint32_t i4_tcpip_sock::ready(i4_socket_set* set, uint32_t flags) {
  auto* s = dynamic_cast<linux_socket_set*>(set);
  if (!s) return 0;
  uint32_t found = s->get_ready(fd_, flags);
  if (type_ == I4_DATAGRAM_SOCKET && (found & I4_SOCKET_ERROR)) drain_error_queue();
  return found;
}

void i4_tcpip_sock::drain_error_queue() {
  for (int drained = 0; drained < kMaxErrorsDrained; drained++) {
    char data[64];
    char control[8192];
    sockaddr_in from{};
    iovec io{data, sizeof(data)};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof(from);
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    if (::recvmsg(fd_, &m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) perror("recvmsg");
      break;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) {
        fputs("}}} unknown message on error queue\n", stderr);
        continue;
      }
      auto* e = reinterpret_cast<sock_extended_err*>(CMSG_DATA(c));
      if (e->ee_origin == SO_EE_ORIGIN_ICMP) continue;  // a refusal: nothing to report
      fputs(e->ee_origin == SO_EE_ORIGIN_LOCAL ? "}}} local error\n" : "}}} strange error\n", stderr);
    }
  }
  int error = 0;
  socklen_t length = sizeof error;
  getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
}

// ---- control ----

int i4_tcpip_sock::abort() {
  i4_lock guard(lock_);
  if (closed || fd_ < 0) return 0;
  closed = 1;
  // Shutting down wakes a thread blocked in accept, connect, poll or a
  // transfer on this socket, and every later call on it ends at once; the
  // descriptor itself stays open until the owner deletes the socket.
  ::shutdown(fd_, SHUT_RDWR);
  return 1;
}

void i4_tcpip_sock::set_blocking(bool blocking) {
  int non_blocking = blocking ? 0 : 1;
  ioctl(fd_, FIONBIO, &non_blocking);
}

i4_address* i4_tcpip_sock::local_address() {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return new i4_tcpip_address();
  return new i4_tcpip_address(a);
}

i4_address* i4_tcpip_sock::remote_address() {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return nullptr;
  return new i4_tcpip_address(a);
}
