/*
 * Carries messages from posting threads to handlers on the task thread, one per pass. A message
 * stays in the list while its handler runs and is removed and deleted afterwards, so size() still
 * counts it during the call.
 */
#include "core/net/MessageQ.h"

#include "core/report/UIGateway.h"

MessageQ messageQ;

MessageQ::MessageQ() {
  for (auto& handler : handlers_) handler = nullptr;
}

MessageQ::~MessageQ() {
  while (void* entry = messages_.removeAt(0)) delete static_cast<Message*>(entry);
}

void MessageQ::dropAll() {
  while (auto* message = static_cast<Message*>(messages_.removeAt(0))) {
    // The id needs no range check, as post() refuses ids outside the table.
    if (MessageHandler* handler = handlers_[message->id].load()) handler->dropMessage(message);
    delete message;
  }
}

bool MessageQ::post(uint32_t id, uintptr_t data, bool urgent) {
  if (id >= kIdCount) return false;
  auto* message = new Message{id, data};
  if (urgent) {
    messages_.addFirst(message);
  } else {
    messages_.add(message);
  }
  // Wake only after queueing, or the thread could find the list empty and sleep again.
  wakeTaskThread();
  return true;
}

bool MessageQ::setHandler(MessageHandler* handler, uint32_t id) {
  if (id >= kIdCount) return false;
  handlers_[id] = handler;
  return true;
}

void MessageQ::wakeTaskThread() {
  if (TaskThread* thread = taskThread_.load()) thread->wake();
}

void MessageQ::finish(Message* message) {
  // Removed by pointer, because an urgent post during the handler may have put another message in
  // front.
  messages_.remove(message);
  delete message;
  if (messages_.size() > 0) wakeTaskThread();
}

// Finishes the dispatched message however the handler ends, so a handler
// that raises does not see the same message again.
class MessageQ::Dispatched {
 public:
  Dispatched(MessageQ& queue, Message* message) : queue_(queue), message_(message) {}
  ~Dispatched() { queue_.finish(message_); }
  Dispatched(const Dispatched&) = delete;
  Dispatched& operator=(const Dispatched&) = delete;

 private:
  MessageQ& queue_;
  Message* message_;
};

bool MessageQ::doTask(int32_t) {
  messages_.lock();
  auto* message = static_cast<Message*>(messages_.firstItem());
  messages_.unlock();
  if (!message) return false;
  // Built before the handler lookup, so a message without a handler is removed too.
  Dispatched done(*this, message);
  MessageHandler* handler = message->id < kIdCount ? handlers_[message->id].load() : nullptr;
  if (!handler) {
    mainUI->debug("Message Handler not found: %d\n", static_cast<int>(message->id));
    return false;
  }
  handler->handleMessage(message);
  return true;
}
