// The queue messages of the transfer side: how other threads hand it work on
// the task thread. So far only IMSG_CONNECTFAILED; the download, sharing,
// chat and horde messages join as those parts arrive.
#pragma once

#include "core/net/MessageQ.h"

class ClientPool;

class TransferHandler : public MessageHandler {
 public:
  // Failed connects go to pool (not owned).
  explicit TransferHandler(ClientPool* pool);

  // Registers this handler for its ids on the queue. Main thread, at start.
  void registerMessages(MessageQ& queue);
  // IMSG_CONNECTFAILED: the pool's listeners hear of the address in the
  // PeerAddressMsg, which is deleted. Task thread.
  void handleMessage(MessageQ::Message* message) override;

 private:
  ClientPool* pool_;
};

// The handler of the program's pool.
extern TransferHandler transferHandler;
