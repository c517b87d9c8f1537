// The message queue: how work reaches the task thread from other threads,
// and how code on the task thread defers work to a later pass. Any thread
// posts a message (an id and one pointer-sized word); the task thread hands
// the oldest one per pass to the handler registered for its id. The queue
// wakes the thread that runs it while messages wait, so a message does not
// sit out the thread's sleep between passes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/net/TaskThread.h"
#include "core/util/LL.h"

// Message ids. The data word of each id, and who frees what it points to:
//   IMSG_SEARCH (ServiceSearch* nobody holds a reference to; the search it
//   starts drops it at its end), IMSG_SEARCHNODE (SearchAtNode*: a Node*
//   and such a ServiceSearch*; the handler frees the record and the node),
//   IMSG_STARTDOWNLOAD (FileMeta*, handler frees), IMSG_ENDDOWNLOAD..
//   IMSG_CANCELDOWNLOAD (Download*), IMSG_ADDSHAREDFILE (FileMeta*),
//   IMSG_STARTCHAT (UserMeta copy, handler frees), IMSG_OPENSLOT (a Peer serial),
//   IMSG_COMMANDLINE (i4_str*, handler frees), IMSG_RESTARTDOOR (proxy
//   settings, handler frees), IMSG_IMPORTTEMP (i4_str* path, handler frees),
//   IMSG_BOOTFROM (Meta*, handler frees), IMSG_ADDSOURCE/IMSG_ADDLINKSOURCE
//   (source record, handler frees), IMSG_SELECTACTIVE/IMSG_SETHORDE (0 or 1),
//   IMSG_CONNECTFAILED (peer-address record, handler frees), IMSG_CRUMBDONE
//   (none: the notices wait in their handler); the rest carry
//   nothing or a pointer that stays with its owner.
enum : uint32_t {
  IMSG_STARTUP = 0,
  IMSG_SHUTDOWN = 1,
  IMSG_SEARCH = 5,
  IMSG_UNHANDLED6 = 6,
  IMSG_SEARCHNODE = 7,
  IMSG_UNHANDLED8 = 8,
  IMSG_UNHANDLED9 = 9,
  IMSG_STARTDOWNLOAD = 10,
  IMSG_ENDDOWNLOAD = 11,
  IMSG_PAUSEDOWNLOAD = 12,
  IMSG_RESUMEDOWNLOAD = 13,
  IMSG_CANCELDOWNLOAD = 14,
  IMSG_RESCANSHARED = 16,
  IMSG_UNHANDLED17 = 17,
  IMSG_ADDSHAREDFILE = 18,
  IMSG_RESERVED20 = 20,
  IMSG_STARTCHAT = 22,
  IMSG_CHECKDISKSPACE = 23,
  IMSG_OPENSLOT = 24,
  IMSG_RELOADFILTERS = 25,
  IMSG_COMMANDLINE = 27,
  IMSG_RESTARTDOOR = 28,
  IMSG_IMPORTTEMP = 29,
  IMSG_RETESTFIREWALL = 30,
  IMSG_BOOTFROM = 31,
  IMSG_ADDSOURCE = 32,
  IMSG_ADDLINKSOURCE = 33,
  IMSG_SELECTACTIVE = 34,
  IMSG_CONNECTFAILED = 35,
  IMSG_SETHORDE = 36,
  IMSG_CRUMBDONE = 37,
};

class MessageHandler;

class MessageQ : public TimeSliceTask {
 public:
  // One queued message. The data word holds a pointer or a plain number,
  // by id; the queue never frees what it points to.
  struct Message {
    uint32_t id;
    uintptr_t data;
    void* pointer() const { return reinterpret_cast<void*>(data); }
  };

  // Ids are below this; the handler table has one entry per id.
  static constexpr uint32_t kIdCount = 256;

  MessageQ();
  // Deletes every queued entry (never what the data points to).
  ~MessageQ() override;
  MessageQ(const MessageQ&) = delete;
  MessageQ& operator=(const MessageQ&) = delete;

  // Queues a message at the back (urgent: at the front). Any thread. An id
  // of kIdCount or more is refused (false): the caller keeps its data.
  bool post(uint32_t id, uintptr_t data, bool urgent = false);
  template <typename T>
  bool post(uint32_t id, T* data, bool urgent = false) {
    return post(id, reinterpret_cast<uintptr_t>(data), urgent);
  }
  template <typename N>
    requires std::is_integral_v<N>
  bool post(uint32_t id, N number, bool urgent = false) {
    return post(id, static_cast<uintptr_t>(number), urgent);
  }
  bool post(uint32_t id, std::nullptr_t, bool urgent = false) { return post(id, uintptr_t{0}, urgent); }

  // Registers the handler of an id, replacing an earlier one; there is no
  // removal. False (nothing stored) for an id of kIdCount or more.
  bool setHandler(MessageHandler* handler, uint32_t id);
  // The thread whose passes run this queue (not owned; null: none). Every
  // post wakes it, and so does a pass that leaves messages waiting. Set it
  // before messages are posted from other threads, and clear it before the
  // thread object goes.
  void setTaskThread(TaskThread* thread) { taskThread_ = thread; }

  // Dispatches the oldest message, if any, and removes it (also when its
  // handler raises). An id without a handler is reported on the debug
  // channel. Answers true when a handler ran. Task thread only.
  bool doTask(int32_t elapsedMs) override;

  // Messages waiting.
  uint32_t size() { return messages_.size(); }

  // Empties the queue without running it: each message goes to its
  // handler's dropMessage, which frees what the handler would have owned.
  // Main thread, once the task thread has stopped (a message posted then,
  // say at start-up after an early quit, would otherwise never be freed).
  void dropAll();

 private:
  class Dispatched;
  // Takes a dispatched message out of the list and deletes it; wakes the
  // thread again while more are waiting.
  void finish(Message* message);
  void wakeTaskThread();

  LLsafe messages_;
  std::atomic<MessageHandler*> handlers_[kIdCount];
  std::atomic<TaskThread*> taskThread_{nullptr};
};

// Receives the messages of the ids it was registered for, on the task thread.
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  // The message lives only during the call; the handler owns what its data
  // points to as the id's contract says.
  virtual void handleMessage(MessageQ::Message* message) = 0;
  // A message that will never be handled (MessageQ::dropAll): frees or
  // releases what the id's contract gives the handler. Default: nothing.
  virtual void dropMessage(MessageQ::Message*) {}
};

// The one queue of the program, run as the second task of the task thread.
extern MessageQ messageQ;
