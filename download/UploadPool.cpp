/*
 * Logs crumb notices until they are taken, and turns each peer request into one StandInCalls
 * record.
 */
#include "download/UploadPool.h"

#include "download/StandInCalls.h"

namespace {
// Local to this file, so notices logged by the built-in hooks never show up here.
CrumbNoticeLog notices;
}  // namespace

UploadPool uploadPool;

void UploadPool::notifyCrumbDone(const UniqueID& fileHash, uint32_t crumb) { notices.add(fileHash, crumb); }

std::vector<CrumbNotice> UploadPool::takeNotices() { return notices.take(); }

void UploadPool::onRequestParts(Peer* peer, const UniqueID& fileHash, const uint32_t starts[3],
                                const uint32_t ends[3]) {
  // Ranges are flattened into start, end pairs: range i sits at 2 * i and 2 * i + 1.
  StandInCalls::record({"UploadPool::onRequestParts", peer, fileHash,
                        {starts[0], ends[0], starts[1], ends[1], starts[2], ends[2]}, ""});
}

void UploadPool::onStartUploadRequest(Peer* peer, const UniqueID& fileHash) {
  StandInCalls::record({"UploadPool::onStartUploadRequest", peer, fileHash, {}, ""});
}

void UploadPool::onEndTransfer(Peer* peer) { StandInCalls::record({"UploadPool::onEndTransfer", peer, {}, {}, ""}); }
