/*
 * Binds the client pool to the core, opens the door for peers and takes both down again.
 */
#include "transfer/TransferStart.h"

#include "core/net/SocketPool.h"
#include "core/settings/CoreOptions.h"
#include "transfer/PeerDoor.h"
#include "transfer/TransferHandler.h"

void TransferStart::init(const ClientPool::Host& host, MessageQ& queue) {
  clientPool.setHost(host);
  transferHandler.registerMessages(queue);
}

bool TransferStart::openDoor(SocketPool* sockets, const std::function<void()>& cantListen) {
  uint16_t port = PeerDoor::configuredPort();
  coreOptions.setOwnPort(port);
  auto* door = new PeerDoor(port, &clientPool);
  // Until the socket pool takes the door it belongs to this method, which deletes it on either
  // failure.
  if (!sockets || !door->listen(kListenTimeoutMs)) {
    delete door;
    if (cantListen) cantListen();
    return false;
  }
  sockets->addConnection(door);
  return true;
}

void TransferStart::stop() {
  clientPool.stop();
  peerDoor = nullptr;
}
