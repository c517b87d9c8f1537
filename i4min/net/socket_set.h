// Sets of sockets polled together for readiness.
//
// Readiness flags, shared by the sockets: 1 readable, 2 writable, 4 error,
// 8 hung up. A hang-up or an invalid descriptor shows as the error flag, so
// a dead socket is noticed instead of polled for ever; a stream whose other
// side has closed its half shows as hung up (when asked), even while unread
// data wait before its end. A set is used by one thread at a time.
#pragma once

#include <poll.h>

#include <cstdint>

enum : uint32_t {
  I4_SOCKET_READABLE = 1,
  I4_SOCKET_WRITABLE = 2,
  I4_SOCKET_ERROR = 4,
  I4_SOCKET_HANGUP = 8,
};

// Poll events for readiness flags, and readiness flags for returned events.
short i4_poll_events(uint32_t flags);
uint32_t i4_ready_flags(short revents);

// A set of sockets waited on together.
class i4_socket_set {
 public:
  virtual ~i4_socket_set() = default;
  // Waits at most timeout_ms (negative: no limit) until a member is ready
  // or the set is woken; answers the count of ready members, 0 on time-out
  // or wake-up, -1 on error.
  virtual int poll(int timeout_ms) = 0;
  // Ends the poll in progress at once, or the next one when none is in
  // progress; wake-ups given before a poll collapse into one. Any thread.
  // A set that cannot be woken ignores it (its polls end by time-out).
  virtual void wake() {}
};

// The set over poll(): an array of entries grown 32 at a time. A descriptor
// is added at most once. Wake-ups go through an event descriptor of the set's
// own, polled in a spare entry behind the members.
class linux_socket_set : public i4_socket_set {
 public:
  linux_socket_set();
  ~linux_socket_set() override;
  linux_socket_set(const linux_socket_set&) = delete;
  linux_socket_set& operator=(const linux_socket_set&) = delete;

  int poll(int timeout_ms) override;
  void wake() override;
  // Appends an entry for the descriptor watching the flags.
  void add(int fd, uint32_t flags);
  // Takes the descriptor's entry out; the later entries keep their order.
  void remove(int fd);
  // The flags the last poll reported for the descriptor, masked by flags;
  // 0 when the descriptor is not in the set.
  uint32_t get_ready(int fd, uint32_t flags) const;

  int count() const { return count_; }
  int capacity() const { return capacity_; }
  // The descriptor of entry i (0 <= i < count).
  int descriptor_at(int i) const { return entries_[i].fd; }

 private:
  // Takes a wake-up out of the spare entry; true when one was there.
  bool take_wake_up();

  pollfd* entries_ = nullptr;  // capacity_ members and the spare entry
  int count_ = 0;
  int capacity_ = 0;
  int wake_fd_ = -1;  // -1: the set cannot be woken
};
