#include "i4min/net/socket_set.h"

#include <cerrno>

#include "i4min/memory/malloc4.h"

short i4_poll_events(uint32_t flags) {
  short events = 0;
  if (flags & I4_SOCKET_READABLE) events |= POLLIN;
  if (flags & I4_SOCKET_WRITABLE) events |= POLLOUT;
  if (flags & I4_SOCKET_ERROR) events |= POLLERR;
  return events;
}

uint32_t i4_ready_flags(short revents) {
  uint32_t flags = 0;
  if (revents & POLLIN) flags |= I4_SOCKET_READABLE;
  if (revents & POLLOUT) flags |= I4_SOCKET_WRITABLE;
  if (revents & (POLLERR | POLLHUP | POLLNVAL)) flags |= I4_SOCKET_ERROR;
  return flags;
}

linux_socket_set::~linux_socket_set() { i4_free(entries_); }

int linux_socket_set::poll(int timeout_ms) {
  int n;
  do {
    n = ::poll(entries_, static_cast<nfds_t>(count_), timeout_ms < 0 ? -1 : timeout_ms);
  } while (n < 0 && errno == EINTR);
  return n;
}

void linux_socket_set::add(int fd, uint32_t flags) {
  if (count_ == capacity_) {
    capacity_ += 32;
    entries_ = static_cast<pollfd*>(i4_realloc(entries_, sizeof(pollfd) * capacity_));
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
