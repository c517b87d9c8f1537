/*
 * Routes the engine's partner calls to the bound hooks, or to one static built-in object when none
 * are bound. That object leaves the priority swaps to a HordeDownload, which makes them under its
 * own mutex, and posts IMSG_SELECTACTIVE only after that mutex is released. The binding is a
 * single atomic pointer: looking it up takes no lock and does not keep the hooks alive.
 */
#include "download/PartnerHooks.h"

#include <atomic>

#include "core/net/MessageQ.h"
#include "download/Download.h"
#include "download/FileSource.h"
#include "download/StandInCalls.h"
#include "download/TransferSettings.h"

namespace {

// Priority 3 belongs to the horde download alone.
int32_t restored(int32_t priority) { return priority == 3 ? 2 : priority; }

}  // namespace

Download* HordeDownload::get() {
  std::lock_guard<std::mutex> guard(lock_);
  return highest_;
}

// Needs a non-null download. Raising the holder again skips the save, or its 3 would be saved as 2
// and its real priority lost. With A at 1 and B at 0, raise(A) saves 1; raise(B) then returns A to
// 1 and saves 0.
void HordeDownload::raise(Download* download) {
  std::lock_guard<std::mutex> guard(lock_);
  if (download != highest_) {
    if (highest_) highest_->priority = restored(saved_);
    saved_ = restored(download->priority);
    highest_ = download;
  }
  download->priority = 3;
}

Download* HordeDownload::clear() {
  std::lock_guard<std::mutex> guard(lock_);
  Download* was = highest_;
  if (was) was->priority = saved_;
  highest_ = nullptr;
  return was;
}

bool HordeDownload::forget(Download* download) {
  std::lock_guard<std::mutex> guard(lock_);
  // Without the null test, null would match an empty role and answer true.
  if (!download || download != highest_) return false;
  highest_ = nullptr;
  return true;
}

void HordeDownload::switchOff() {
  std::lock_guard<std::mutex> guard(lock_);
  if (highest_) highest_->priority = restored(saved_);
  saved_ = 2;
  highest_ = nullptr;
}

void HordeDownload::reset() {
  std::lock_guard<std::mutex> guard(lock_);
  highest_ = nullptr;
  saved_ = 1;
}

namespace {

void recordSource(const char* receiver, FileSource* source) {
  StandInCalls::record({receiver, nullptr, {}, {source ? uint32_t(source->getStateCode()) : 0u}, ""});
}

// The engine alone: the horde download's priorities are kept, the partner
// calls recorded, the crumb notices collected; no slot takes a candidate.
class BuiltIn : public PartnerHooks {
 public:
  bool addCandidate(FileSource* source) override {
    recordSource("PartnerManager::addCandidate", source);
    return false;
  }
  void removeSource(FileSource* source) override { recordSource("PartnerManager::removeSource", source); }
  void trialStarted(FileSource* source) override { recordSource("PartnerManager::trialStarted", source); }
  void notifyCrumbDone(const UniqueID& fileHash, uint32_t crumb) override { notices.add(fileHash, crumb); }
  // While the horde is off a non-null download is ignored and an earlier holder stays; clearing
  // works regardless.
  void setHighest(Download* download, bool quiet) override {
    if (download) {
      if (TransferSettings::hordeEnabled()) horde.raise(download);
      return;
    }
    horde.clear();
    if (!quiet) messageQ.post(IMSG_SELECTACTIVE, uintptr_t{0});
  }
  Download* getHighest() override { return horde.get(); }
  void downloadRemoved(Download* download) override {
    if (horde.forget(download)) messageQ.post(IMSG_SELECTACTIVE, uintptr_t{0});
  }

  CrumbNoticeLog notices;
  HordeDownload horde;
};

BuiltIn builtIn;
std::atomic<PartnerHooks*> bound{nullptr};

}  // namespace

PartnerHooks& PartnerHooks::current() {
  PartnerHooks* hooks = bound.load();
  return hooks ? *hooks : builtIn;
}

void PartnerHooks::bind(PartnerHooks* hooks) { bound = hooks; }

void PartnerHooks::unbind(PartnerHooks* hooks) {
  PartnerHooks* expected = hooks;
  // Clears only while these hooks are still bound, so a late unbind leaves a successor in place.
  bound.compare_exchange_strong(expected, nullptr);
}

std::vector<CrumbNotice> PartnerHooks::takeNotices() { return builtIn.notices.take(); }

void PartnerHooks::resetBuiltIn() { builtIn.horde.reset(); }
