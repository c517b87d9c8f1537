#include "core/net/MessageQ.h"

#include "core/report/UIGateway.h"

MessageQ messageQ;

MessageQ::MessageQ() {
  for (auto& handler : handlers_) handler = nullptr;
}

MessageQ::~MessageQ() {
  while (void* entry = messages_.removeAt(0)) delete static_cast<Message*>(entry);
}

bool MessageQ::post(uint32_t id, uintptr_t data, bool urgent) {
  if (id >= kIdCount) return false;
  auto* message = new Message{id, data};
  if (urgent) {
    messages_.addFirst(message);
  } else {
    messages_.add(message);
  }
  return true;
}

bool MessageQ::setHandler(MessageHandler* handler, uint32_t id) {
  if (id >= kIdCount) return false;
  handlers_[id] = handler;
  return true;
}

namespace {

// Takes the dispatched message out of the queue however the handler ends,
// so a handler that raises does not see the same message again.
class DispatchedMessage {
 public:
  DispatchedMessage(LLsafe& list, MessageQ::Message* message) : list_(list), message_(message) {}
  ~DispatchedMessage() {
    list_.remove(message_);
    delete message_;
  }
  DispatchedMessage(const DispatchedMessage&) = delete;
  DispatchedMessage& operator=(const DispatchedMessage&) = delete;

 private:
  LLsafe& list_;
  MessageQ::Message* message_;
};

}  // namespace

bool MessageQ::doTask(int32_t) {
  messages_.lock();
  auto* message = static_cast<Message*>(messages_.firstItem());
  messages_.unlock();
  if (!message) return false;
  DispatchedMessage done(messages_, message);
  MessageHandler* handler = message->id < kIdCount ? handlers_[message->id].load() : nullptr;
  if (!handler) {
    mainUI->debug("Message Handler not found: %d\n", static_cast<int>(message->id));
    return false;
  }
  handler->handleMessage(message);
  return true;
}
