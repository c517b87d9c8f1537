// The upload queue file "uploadq.dat" (s64 save time, u32 list count, lists
// of u32 entry count and entries of a 16-byte file hash and a user record in
// disk form) loaded by the upload pool's queue.
//
// Input: a u64 clock offset, then the file. The clock stands that many
// seconds after the file's save time, taken as the program's clock is: a
// 32-bit count sign-extended, which wraps past its top instead of going
// beyond it (a clock of 2^31 or more is none the program can have, and a
// save at it would write a time the loader rightly takes as not its own).
// So any save time meets a clock recent to it, old, behind it, or wrapped
// past the top; save times outside the 32-bit range are reached as well.
//
// Checks: the file loads exactly when its save time is a 32-bit value at most
// 43,199 s behind the clock; the queue's counts agree with its groups; no
// user is queued twice and no empty record becomes a request; no more
// requests than whole entries the bytes could hold (42 bytes at least each);
// a save loads back to the same groups in the same order and saves the same
// bytes again.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/net/Packet.h"
#include "fuzz/fuzz_support.h"
#include "transfer/UploadPool.h"

namespace {

// Nothing is shared, hashing has finished, the clock stands still.
class StillPeers : public UploadPeers {
 public:
  int connect(UserMeta*, Peer**) override { return 0; }
  Peer* findPeer(UserMeta*) override { return nullptr; }
  void addRef(Peer*, const char*) override {}
  void release(Peer*) override {}
  void sendSlotOpen(Peer*) override {}
  void sendSlotClosed(Peer*) override {}
  void sendQueueRank(Peer*, uint32_t) override {}
  void sendFileNotFound(Peer*, const UniqueID&) override {}
  void sendCrumbDone(Peer*, const UniqueID&, uint32_t) override {}
  void queueData(Peer*, Packet* packet) override { delete packet; }
  uint64_t bytesTaken(Peer*) override { return 0; }
  bool isPartnerPeer(Peer*) override { return false; }
  double sendRate() override { return 0; }
  bool sharedFile(const UniqueID&, SharedFileInfo&) override { return false; }
  bool knownFile(const UniqueID&) override { return false; }
  bool inSharedDirectory(const char*) override { return false; }
  bool hashingDone() override { return true; }
  i4_file* openForUpload(const char*, bool&) override { return nullptr; }
  Download* findDownload(const UniqueID&) override { return nullptr; }
  void releaseDownload(Download*) override {}
  void addSourceTo(const UniqueID&, Peer*) override {}
  void addSent(const UniqueID&, uint32_t) override {}
  int64_t nowSeconds() override { return now; }
  uint64_t uptimeMs() override { return 3600000; }
  int64_t now = 0;
};

constexpr size_t kHeader = 12;
constexpr size_t kSmallestEntry = 16 + 4 + 2 + 16 + 4;

struct Loaded {
  std::vector<std::string> groups;  // hash byte 0 and the users' ids, ports
  uint32_t requests = 0;
};

Loaded describe(UploadQueue& queue) {
  Loaded out;
  uint32_t counted = 0;
  std::vector<const UserMeta*> seen;
  for (auto& group : queue.groups()) {
    std::string g = std::to_string(group->fileHash.data[0]) + ":";
    fuzz::check(group->requestCount == group->requests.size(), "a group's count");
    for (auto& request : group->requests) {
      fuzz::check(request->id != 0 || request->port != 0 || !(request->hash == UniqueID()), "no empty request");
      for (const UserMeta* other : seen) fuzz::check(!other->equals(request.get()), "a user is queued once");
      seen.push_back(request.get());
      g += std::to_string(request->id) + "/" + std::to_string(request->port) + " ";
      counted++;
    }
    out.groups.push_back(g);
  }
  fuzz::check(counted == queue.requestCount(), "the request count");
  fuzz::check(queue.groups().size() == queue.groupCount(), "the group count");
  out.requests = counted;
  return out;
}

std::string fileBytes(const char* name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::fixedAddresses(*argv);
  fuzz::quiet();
  fuzz::enterScratchDir(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t offset = 0;
  for (int i = 0; i < 8; i++) offset |= uint64_t{data[i]} << (8 * i);
  data += 8;
  size -= 8;
  fuzz::clearScratchDir();
  fuzz::writeFile("uploadq.dat", data, size);
  StillPeers peers;
  uint64_t saved = 0;
  if (size >= 8)
    for (int i = 0; i < 8; i++) saved |= uint64_t{data[i]} << (8 * i);
  peers.now = static_cast<int32_t>(static_cast<uint32_t>(saved + offset));
  const bool savedIn32 = static_cast<int64_t>(saved) == static_cast<int32_t>(saved);
  const bool recent = savedIn32 && peers.now >= static_cast<int64_t>(saved) &&
                      peers.now - static_cast<int64_t>(saved) < 43200;
  auto first = std::make_unique<UploadPool>(&peers);
  bool loaded = first->queue().load("uploadq.dat");
  if (size >= 8) fuzz::check(loaded == recent, "loaded exactly when recent");
  Loaded held = describe(first->queue());
  if (!recent) fuzz::check(held.requests == 0, "nothing queued from an old file");
  size_t room = size > kHeader ? (size - kHeader) / kSmallestEntry : 0;
  fuzz::check(held.requests <= room, "no more requests than whole entries");

  if (held.requests + UploadPool::kStartSlots > 500) return 0;  // a save keeps at most 500 here
  fuzz::check(first->queue().save("saved.dat"), "save");
  auto again = std::make_unique<UploadPool>(&peers);
  again->queue().load("saved.dat");
  fuzz::check(describe(again->queue()).groups == held.groups, "a save loads back alike");
  fuzz::check(again->queue().save("saved2.dat"), "second save");
  fuzz::check(fileBytes("saved.dat") == fileBytes("saved2.dat"), "a second save writes the same bytes");
  return 0;
}
