/*
 * Runs each blocking connect on its own self-deleting thread and keeps a list of those in flight.
 * The list's add registers a connection and starts the thread; the thread connects, takes the
 * connection off the list and then passes it to the pool or deletes it. One mutex guards the list,
 * and add holds it from the duplicate check until the start is known to have worked.
 */
#include "core/net/ConnectThread.h"

#include "core/net/ProtocolHolder.h"
#include "core/net/SocketPool.h"
#include "core/net/TCPConnection.h"

PendingConnectList::PendingConnectList(SocketPool* pool) : pool_(pool) {}

TCPConnection* PendingConnectList::findLocked(TCPConnection* connection) {
  LLNode* cursor = nullptr;
  while (void* item = pending_.next(cursor)) {
    auto* pending = static_cast<TCPConnection*>(item);
    if (pending->remoteIP() == connection->remoteIP() && pending->remotePort() == connection->remotePort())
      return pending;
  }
  return nullptr;
}

TCPConnection* PendingConnectList::find(TCPConnection* connection) {
  i4_lock guard(mutex_);
  return findLocked(connection);
}

bool PendingConnectList::add(TCPConnection* connection) {
  if (!connection) return true;
  i4_lock guard(mutex_);
  if (TCPConnection* pending = findLocked(connection)) {
    // Adding the pending connection itself a second time must not delete it, because its connect
    // thread is still using it.
    if (pending != connection) delete connection;
    return false;
  }
  pending_.add(connection);
  auto* thread = new ConnectThread(connection, this, pool_, protocolHolder.get());
  thread->start();
  // The thread cannot have finished yet (it needs this lock to leave the
  // list), so a stopped thread here is one the system refused to start.
  if (thread->state() == Thread::STOPPED) {
    // Taken off directly, since remove() would lock the mutex this method already holds.
    pending_.remove(connection);
    delete thread;
    connection->onConnectFailed();
    delete connection;
    return false;
  }
  return true;
}

void PendingConnectList::remove(TCPConnection* connection) {
  i4_lock guard(mutex_);
  pending_.remove(connection);
}

uint32_t PendingConnectList::size() {
  i4_lock guard(mutex_);
  return pending_.count();
}

// ---------------------------------------------------------------------------

ConnectThread::ConnectThread(TCPConnection* connection, PendingConnectList* list, SocketPool* pool,
                             std::shared_ptr<i4_protocol> protocol)
    : connection_(connection), list_(list), pool_(pool), protocol_(std::move(protocol)) {}

void ConnectThread::run() {
  bool connected = connection_->connectSocket(protocol_);
  // Off the list before the pool may delete it, so find() never meets a
  // freed connection.
  list_->remove(connection_);
  if (connected) {
    pool_->addConnection(connection_);
  } else {
    delete connection_;
  }
  // The pool or the delete above has taken the connection, so the pointer must not be used again.
  connection_ = nullptr;
  stop();
}

std::function<void()> ConnectThread::afterStopped() {
  // Deletion waits for this callback because run() and stop() still use the object.
  return [this] { delete this; };
}
