/*
 * Keeps the horde role, its saved priority and the crumb notices in file-scope variables, apart
 * from those of the built-in hooks. Role changes happen under hordeLock, and the message that the
 * role was cleared is posted after the lock is released. The candidate, trial and offer calls
 * choose no partner here: they are only recorded.
 */
#include "download/PartnerManager.h"

#include <mutex>

#include "core/net/MessageQ.h"
#include "download/Download.h"
#include "download/FileSource.h"
#include "download/StandInCalls.h"
#include "download/TransferSettings.h"

namespace {

CrumbNoticeLog notices;

std::mutex hordeLock;
Download* highest = nullptr;   // guarded by hordeLock
int32_t savedPriority = 1;     // guarded by hordeLock

// A priority taken back from the horde: 3 belongs to the horde alone.
int32_t restored(int32_t priority) { return priority == 3 ? 2 : priority; }

}  // namespace

void PartnerManager::notifyCrumbDone(const UniqueID& fileHash, uint32_t crumb) { notices.add(fileHash, crumb); }

std::vector<CrumbNotice> PartnerManager::takeNotices() { return notices.take(); }

// Only a null download reaches the post at the end; every other path returns inside the locked
// block. Null is tested before the setting, so the role can be cleared with the horde off.
// Example: a download at 0 is raised to 3 with 0 saved, and null puts it back to 0.
void PartnerManager::setHighest(Download* download, bool quiet) {
  {
    std::lock_guard<std::mutex> guard(hordeLock);
    if (!download) {
      if (highest) highest->priority = savedPriority;
      highest = nullptr;
    } else if (!TransferSettings::hordeEnabled()) {
      return;
    } else if (download != highest) {
      if (highest) highest->priority = restored(savedPriority);
      savedPriority = restored(download->priority);
      download->priority = 3;
      highest = download;
      return;
    } else {
      // Already the holder: savedPriority must stay, since saving again would turn a saved 0 into
      // 2.
      download->priority = 3;
      return;
    }
  }
  if (!quiet) messageQ.post(IMSG_SELECTACTIVE, uintptr_t{0});
}

Download* PartnerManager::getHighest() {
  std::lock_guard<std::mutex> guard(hordeLock);
  return highest;
}

void PartnerManager::downloadRemoved(Download* download) {
  {
    std::lock_guard<std::mutex> guard(hordeLock);
    // The null test keeps a null download from matching an empty role and posting a message.
    if (!download || download != highest) return;
    highest = nullptr;
  }
  messageQ.post(IMSG_SELECTACTIVE, uintptr_t{0});
}

// A current holder keeps priority 3, as nothing is restored; collected notices stay too.
void PartnerManager::reset() {
  std::lock_guard<std::mutex> guard(hordeLock);
  highest = nullptr;
  savedPriority = 1;
}

namespace {

void recordSource(const char* receiver, FileSourceInterface* source) {
  StandInCalls::record({receiver, nullptr, {}, {source ? uint32_t(source->getStateCode()) : 0u}, ""});
}

}  // namespace

void PartnerManager::addCandidate(FileSourceInterface* source) { recordSource("PartnerManager::addCandidate", source); }

void PartnerManager::removeSource(FileSourceInterface* source) { recordSource("PartnerManager::removeSource", source); }

void PartnerManager::trialStarted(FileSourceInterface* source) { recordSource("PartnerManager::trialStarted", source); }

bool PartnerManager::offer(FileSourceInterface* source) {
  StandInCalls::record({"PartnerManager::offer", nullptr, {}, {source != nullptr ? 1u : 0u}, ""});
  // A null source is recorded as 0 and refused whatever acceptOffers says.
  return source != nullptr && acceptOffers;
}

void PartnerManager::partnerRefused(const UniqueID& fileHash, Peer* peer) {
  StandInCalls::record({"PartnerManager::partnerRefused", peer, fileHash, {}, ""});
}

void PartnerManager::partnerAccepted(const UniqueID& fileHash, Peer* peer) {
  StandInCalls::record({"PartnerManager::partnerAccepted", peer, fileHash, {}, ""});
}
