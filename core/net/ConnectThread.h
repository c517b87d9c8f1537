// Outgoing connects. A connect blocks, so each runs on a connect thread of
// its own; the pending-connect list remembers the connects in flight and
// refuses a second one to the same address and port.
#pragma once

#include <memory>

#include "core/net/Thread.h"
#include "core/util/LL.h"
#include "i4min/threads/linux/linux_threads.h"

class i4_protocol;
class SocketPool;
class TCPConnection;

class PendingConnectList {
 public:
  // Connected connections join this pool. The list never owns its entries.
  explicit PendingConnectList(SocketPool* pool);
  ~PendingConnectList() = default;
  PendingConnectList(const PendingConnectList&) = delete;
  PendingConnectList& operator=(const PendingConnectList&) = delete;

  // Starts connecting an outgoing connection on a connect thread of its own
  // and answers true. While a connect to the same IPv4 address and port is
  // pending it deletes the new connection (unless it is that same one) and
  // answers false; the caller must not touch it afterwards. Null answers
  // true. Any thread.
  bool add(TCPConnection* connection);
  // The pending connection with the same address and port, or null. The
  // answer may be gone by the time the caller looks at it: compare only.
  TCPConnection* find(TCPConnection* connection);
  // Takes the connection off the list. Any thread.
  void remove(TCPConnection* connection);
  // Connects in flight.
  uint32_t size();

 private:
  TCPConnection* findLocked(TCPConnection* connection);

  i4_mutex_class mutex_;
  LL pending_;
  SocketPool* pool_;
};

// Connects one connection, hands it to the pool (or deletes it when the
// connect failed) and deletes itself. It keeps the protocol it connects
// through alive for its whole life, even when the protocol is replaced.
class ConnectThread : public Thread {
 public:
  ConnectThread(TCPConnection* connection, PendingConnectList* list, SocketPool* pool,
                std::shared_ptr<i4_protocol> protocol);

  // One pass: connect, leave the pending list, then join the pool (or
  // delete the failed connection), and stop.
  void run() override;
  // Deletes the thread object once it reads as stopped.
  std::function<void()> afterStopped() override;

 private:
  TCPConnection* connection_;
  PendingConnectList* list_;
  SocketPool* pool_;
  std::shared_ptr<i4_protocol> protocol_;
};
