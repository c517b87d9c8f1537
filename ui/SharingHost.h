// The program's shared directories and hashing thread, bound to the
// transfer gateway: the gateway's sharing hooks reach the directory list
// (ShareList) and the hashing thread, and the hashing thread finds the known
// files, saves "share.dat" and "known.met" at the end of each pass and tells
// the front end what it hashes.
//
// The thread's messages (18 with a HashedRecord, 11) come on a queue of
// their own, which the owner runs as a task of the task thread, so that
// message 18 of the main queue keeps its one form (a FileMeta). A record of
// a pass that a change of the shared directories has replaced is refused
// there.
#pragma once

#include "core/net/MessageQ.h"
#include "transfer/ShareList.h"

class HashThread;
class TransferGateway;
class TransferHandler;

class SharingHost : public MessageHandler {
 public:
  // gateway, thread and handler are not owned and must outlive the host.
  SharingHost(TransferGateway& gateway, HashThread& thread, TransferHandler& handler);
  SharingHost(const SharingHost&) = delete;
  SharingHost& operator=(const SharingHost&) = delete;

  // Binds the gateway's sharing hooks and the thread's host; the thread's
  // pause and wake-up are left as they are. Main thread, before the
  // gateway is loaded and before the thread first runs.
  void bind();
  // Message 18 of the hashing thread's queue: the record, unless its pass
  // was replaced, is shared. Task thread.
  void handleMessage(MessageQ::Message* message) override;

  ShareList& shareList() { return shareList_; }
  // The hashing thread's queue, to run as a task of the task thread.
  MessageQ& records() { return records_; }

 private:
  TransferGateway& gateway_;
  HashThread& thread_;
  TransferHandler& handler_;
  ShareList shareList_;
  MessageQ records_;
};
