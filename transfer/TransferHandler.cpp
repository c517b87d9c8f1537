#include "transfer/TransferHandler.h"

#include "transfer/ClientPool.h"
#include "transfer/Peer.h"

TransferHandler transferHandler(&clientPool);

TransferHandler::TransferHandler(ClientPool* pool) : pool_(pool) {}

void TransferHandler::registerMessages(MessageQ& queue) { queue.setHandler(this, IMSG_CONNECTFAILED); }

void TransferHandler::handleMessage(MessageQ::Message* message) {
  if (message->id != IMSG_CONNECTFAILED) return;
  auto* address = static_cast<PeerAddressMsg*>(message->pointer());
  if (!address) return;
  pool_->connectFailed(address->ip, address->port);
  delete address;
}
