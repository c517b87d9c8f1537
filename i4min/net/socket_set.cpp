#include "i4min/net/socket_set.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "i4min/memory/malloc4.h"

short i4_poll_events(uint32_t flags) {
  short events = 0;
  if (flags & I4_SOCKET_READABLE) events |= POLLIN;
  if (flags & I4_SOCKET_WRITABLE) events |= POLLOUT;
  if (flags & I4_SOCKET_ERROR) events |= POLLERR;
  if (flags & I4_SOCKET_HANGUP) events |= POLLRDHUP;
  return events;
}

uint32_t i4_ready_flags(short revents) {
  uint32_t flags = 0;
  if (revents & POLLIN) flags |= I4_SOCKET_READABLE;
  if (revents & POLLOUT) flags |= I4_SOCKET_WRITABLE;
  if (revents & (POLLERR | POLLHUP | POLLNVAL)) flags |= I4_SOCKET_ERROR;
  if (revents & POLLRDHUP) flags |= I4_SOCKET_HANGUP;
  return flags;
}

linux_socket_set::linux_socket_set() {
  entries_ = static_cast<pollfd*>(i4_malloc(sizeof(pollfd)));
  // Without the descriptor (none left) the set still works; only wake-ups
  // are lost, and its polls end by their time-out.
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

linux_socket_set::~linux_socket_set() {
  if (wake_fd_ >= 0) close(wake_fd_);
  i4_free(entries_);
}

int linux_socket_set::poll(int timeout_ms) {
  // poll() passes over an entry with a negative descriptor.
  entries_[count_].fd = wake_fd_;
  entries_[count_].events = POLLIN;
  entries_[count_].revents = 0;
  int n;
  do {
    n = ::poll(entries_, static_cast<nfds_t>(count_) + 1, timeout_ms < 0 ? -1 : timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (n > 0 && take_wake_up()) n--;
  return n;
}

void linux_socket_set::wake() {
  if (wake_fd_ < 0) return;
  uint64_t one = 1;
  // A full counter (never reached) already wakes the next poll.
  ssize_t written = write(wake_fd_, &one, sizeof one);
  (void)written;
}

bool linux_socket_set::take_wake_up() {
  if (entries_[count_].revents == 0) return false;
  // Reading the counter empties it: every wake-up so far is taken at once.
  uint64_t wakeUps;
  ssize_t got = read(wake_fd_, &wakeUps, sizeof wakeUps);
  (void)got;
  return true;
}

void linux_socket_set::add(int fd, uint32_t flags) {
  if (count_ == capacity_) {
    capacity_ += 32;
    entries_ = static_cast<pollfd*>(i4_realloc(entries_, sizeof(pollfd) * (capacity_ + 1)));
  }
  entries_[count_].fd = fd;
  entries_[count_].events = i4_poll_events(flags);
  entries_[count_].revents = 0;
  count_++;
}

void linux_socket_set::remove(int fd) {
  for (int i = 0; i < count_; i++) {
    if (entries_[i].fd != fd) continue;
    for (int j = i + 1; j < count_; j++) entries_[j - 1] = entries_[j];
    count_--;
    return;
  }
}

uint32_t linux_socket_set::get_ready(int fd, uint32_t flags) const {
  for (int i = 0; i < count_; i++)
    if (entries_[i].fd == fd) return i4_ready_flags(entries_[i].revents) & flags;
  return 0;
}
