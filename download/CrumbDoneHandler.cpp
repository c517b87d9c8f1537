/*
 * Moves crumb notices from whichever thread posts them to the thread that handles the queued
 * message, which passes them to both hooks.
 */
#include "download/CrumbDoneHandler.h"

#include "download/PartnerHooks.h"
#include "download/UploadHooks.h"

CrumbDoneHandler crumbDoneHandler;

void CrumbDoneHandler::post(const UniqueID& fileHash, uint32_t crumb) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    waiting_.push_back({fileHash, crumb});
  }
  messageQ.post(IMSG_CRUMBDONE, uintptr_t{0});
}

void CrumbDoneHandler::handleMessage(MessageQ::Message* message) {
  (void)message;
  deliver();
}

void CrumbDoneHandler::deliver() {
  std::vector<CrumbNotice> notices;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Swapped out so the hooks run without the lock; a notice posted meanwhile joins the next
    // batch.
    notices.swap(waiting_);
  }
  for (const CrumbNotice& notice : notices) {
    UploadHooks::current().notifyCrumbDone(notice.fileHash, notice.crumb);
    PartnerHooks::current().notifyCrumbDone(notice.fileHash, notice.crumb);
  }
}
