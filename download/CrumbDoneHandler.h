// Crumbs pass their check on the task thread and on the hashing thread; the
// peers serving or partnering on the file are told on the task thread only.
// A notice waits here and IMSG_CRUMBDONE wakes the task thread to hand every
// waiting notice to the upload pool and the partner manager, oldest first.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "core/net/MessageQ.h"
#include "download/CrumbNoticeLog.h"

class CrumbDoneHandler : public MessageHandler {
 public:
  // Keeps the notice and posts IMSG_CRUMBDONE. Any thread.
  void post(const UniqueID& fileHash, uint32_t crumb);
  // Registers for IMSG_CRUMBDONE.
  void registerWith(MessageQ& queue) { queue.setHandler(this, IMSG_CRUMBDONE); }
  // Delivers every waiting notice. Task thread.
  void handleMessage(MessageQ::Message* message) override;
  void deliver();

 private:
  std::mutex lock_;
  std::vector<CrumbNotice> waiting_;  // guarded by lock_
};

// The one handler of the program.
extern CrumbDoneHandler crumbDoneHandler;
