/*
 * Sends callers to the bound hooks through one atomic pointer, or to a static fallback that logs
 * crumb notices and ignores stops.
 */
#include "download/UploadHooks.h"

#include <atomic>

namespace {

CrumbNoticeLog notices;

class BuiltIn : public UploadHooks {
 public:
  void notifyCrumbDone(const UniqueID& fileHash, uint32_t crumb) override { notices.add(fileHash, crumb); }
  void stopUploadsOf(const UniqueID&, bool) override {}
};

BuiltIn builtIn;
std::atomic<UploadHooks*> bound{nullptr};

}  // namespace

UploadHooks& UploadHooks::current() {
  UploadHooks* hooks = bound.load();
  return hooks ? *hooks : builtIn;
}

void UploadHooks::bind(UploadHooks* hooks) { bound = hooks; }

void UploadHooks::unbind(UploadHooks* hooks) {
  UploadHooks* expected = hooks;
  // Clears the binding only if it is still hooks: after bind(B), a late unbind(A) leaves B bound.
  bound.compare_exchange_strong(expected, nullptr);
}

std::vector<CrumbNotice> UploadHooks::takeNotices() { return notices.take(); }
