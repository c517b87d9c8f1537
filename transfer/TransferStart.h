// STAND-IN until the transfer gateway is built: what of its start and stop
// the peer side needs so far. init wires the pool to the core and registers
// the transfer messages, openDoor opens the peer door on "doorPort"; stop
// forgets the door (the socket pool deletes it with every Peer).
#pragma once

#include <functional>

#include "transfer/ClientPool.h"

class MessageQ;
class SocketPool;

class TransferStart {
 public:
  // The most a listen through a proxy may wait.
  static constexpr int kListenTimeoutMs = 5000;

  // Gives the pool its host and registers the transfer handler on queue.
  // Main thread, after the core started.
  static void init(const ClientPool::Host& host, MessageQ& queue);
  // Hands the door port to the settings' own record (the hellos carry it)
  // and opens the door in sockets. When it cannot listen, cantListen is
  // called and false answered. Main thread, after the overlay started.
  static bool openDoor(SocketPool* sockets, const std::function<void()>& cantListen);
  // Stops the pool and forgets the door. Main thread, after the task thread
  // has stopped and before the socket pool goes.
  static void stop();
};
