// The upload side in process and in virtual time: a fake peer pool that
// records every frame the uploads would send, holds the data packets until
// the test "writes" them, and answers connects as the test says; Peers are
// plain records that never touch a socket.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/settings/CoreOptions.h"
#include "core/util/TextUtil.h"
#include "tests/core/net/reporter_capture.h"
#include "tests/support/test_support.h"
#include "transfer/ClientPool.h"
#include "transfer/HashThread.h"
#include "transfer/Peer.h"
#include "transfer/Upload.h"
#include "transfer/UploadPool.h"

namespace uploadtest {

// One data frame as it left: the bytes parsed back from its layout.
struct DataFrame {
  Peer* peer;
  UniqueID hash;
  uint32_t start, end;
  std::string data;
};

inline UniqueID hashOf(uint8_t b) {
  UniqueID id;
  memset(id.data, b, 16);
  return id;
}

class FakePeers : public UploadPeers {
 public:
  ~FakePeers() override {
    for (auto& [peer, packets] : queued)
      for (Packet* p : packets) delete p;
  }

  int connect(UserMeta* user, Peer** out) override {
    events.push_back("connect " + std::string(user->name()));
    auto it = answers.find(user->id);
    int result = it == answers.end() ? ClientPool::kConnecting : it->second;
    if (result == ClientPool::kListed) *out = listed[user->id];
    return result;
  }
  Peer* findPeer(UserMeta* user) override { return listed.count(user->id) ? listed[user->id] : nullptr; }
  void addRef(Peer* peer, const char*) override { uses[peer]++; }
  void release(Peer* peer) override {
    EXPECT_GT(uses[peer], 0) << "release without a use";
    if (--uses[peer] == 0) idle[peer]++;
  }
  void sendSlotOpen(Peer* p) override { say(p, "open"); }
  void sendSlotClosed(Peer* p) override { say(p, "closed"); }
  void sendQueueRank(Peer* p, uint32_t rank) override { say(p, "rank " + std::to_string(rank)); }
  void sendFileNotFound(Peer* p, const UniqueID&) override { say(p, "notfound"); }
  void sendCrumbDone(Peer* p, const UniqueID&, uint32_t crumb) override { say(p, "crumb " + std::to_string(crumb)); }
  void queueData(Peer* peer, Packet* packet) override {
    i4_ram_file_class f(packet->data(), packet->length(), 0);
    EXPECT_EQ(f.read_8(), kProtocolMarker);
    uint32_t length = f.read_32();
    EXPECT_EQ(f.read_8(), ICLT_SENDING_PART);
    DataFrame frame{peer, {}, 0, 0, {}};
    frame.hash.read(&f);
    frame.start = f.read_32();
    frame.end = f.read_32();
    EXPECT_EQ(length, frame.end - frame.start + 25);
    frame.data.assign(reinterpret_cast<char*>(packet->data()) + 30, frame.end - frame.start);
    frames.push_back(frame);
    queued[peer].push_back(packet);
  }
  // What the test wrote of the peer's packets (write), as if all of it was
  // acknowledged.
  uint64_t bytesTaken(Peer* peer) override { return taken[peer]; }
  bool isPartnerPeer(Peer* peer) override { return peer && peer->partner(); }
  double sendRate() override { return rate; }
  bool sharedFile(const UniqueID& hash, SharedFileInfo& out) override {
    for (auto& [h, info] : shared)
      if (h == hash) {
        out.name = info.name.c_str();
        out.path = info.path.c_str();
        out.priority = info.priority;
        return true;
      }
    return false;
  }
  bool knownFile(const UniqueID& hash) override {
    for (const UniqueID& h : known)
      if (h == hash) return true;
    return false;
  }
  bool inSharedDirectory(const char* path) override {
    for (const std::string& d : directories)
      if (strncmp(path, d.c_str(), d.size()) == 0 && path[d.size()] == '/') return true;
    return false;
  }
  bool hashingDone() override { return hashed; }
  i4_file* openForUpload(const char* path, bool& noDescriptor) override {
    noDescriptor = noDescriptors;
    opens++;
    return noDescriptors ? nullptr : HashThread::openShareable(path);
  }
  Download* findDownload(const UniqueID&) override { return nullptr; }
  void releaseDownload(Download*) override {}
  void addSourceTo(const UniqueID&, Peer* peer) override { say(peer, "source"); }
  void addSent(const UniqueID&, uint32_t bytes) override { sent += bytes; }
  int64_t nowSeconds() override { return now; }
  uint64_t uptimeMs() override { return uptime; }

  // The test writes the oldest packet queued on the peer whole: the upload
  // counts its bytes and is asked for the next. False when none waits.
  bool write(Peer* peer) {
    auto& packets = queued[peer];
    if (packets.empty()) return false;
    auto* packet = static_cast<UploadPacket*>(packets.front());
    packets.pop_front();
    packet->upload()->addBytesSent(packet->length());
    taken[peer] += packet->length();
    packet->sent();
    delete packet;
    return true;
  }
  // Drops what waits on the peer (its connection went).
  void dropQueued(Peer* peer) {
    for (Packet* p : queued[peer]) delete p;
    queued[peer].clear();
  }
  // The messages a peer was told, in order; the record is emptied.
  std::vector<std::string> told(Peer* peer) {
    std::vector<std::string> out;
    std::vector<std::pair<Peer*, std::string>> rest;
    for (auto& [p, m] : messages) {
      if (p == peer) out.push_back(m);
      else rest.emplace_back(p, m);
    }
    messages.swap(rest);
    return out;
  }

  struct Shared {
    std::string name, path;
    int32_t priority = 0;
  };
  std::vector<std::pair<UniqueID, Shared>> shared;
  std::vector<UniqueID> known;
  std::vector<std::string> directories;
  std::map<uint32_t, int> answers;     // connect result by user ID
  std::map<uint32_t, Peer*> listed;    // connections that exist, by user ID
  std::map<Peer*, int> uses;
  std::map<Peer*, int> idle;  // times a peer was left with no holder (it would close)
  std::map<Peer*, std::deque<Packet*>> queued;
  std::map<Peer*, uint64_t> taken;
  std::vector<DataFrame> frames;
  std::vector<std::string> events;
  std::vector<std::pair<Peer*, std::string>> messages;
  double rate = 0.0;
  bool hashed = true;
  bool noDescriptors = false;  // every open fails as when no descriptor is left
  int opens = 0;
  uint64_t sent = 0;
  int64_t now = 1700000000;
  uint64_t uptime = 3600000;

 private:
  void say(Peer* p, const std::string& m) { messages.emplace_back(p, m); }
};

// A pool over the fake, in a scratch directory with shared files of the
// test's own, and Peers made on demand.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!scratch) scratch = std::make_unique<testsupport::ScratchDir>();
    pool = std::make_unique<UploadPool>(fake.get());
    savedLimit = coreOptions.uploadLimit();
    savedMax = coreOptions.maxUpSpeed;
  }
  void TearDown() override {
    coreOptions.setUploadLimit(savedLimit);
    coreOptions.maxUpSpeed = savedMax;
    pool.reset();
    for (auto& [peer, packets] : fake->queued) fake->dropQueued(peer);
    for (Peer* p : peers) {
      Upload::forgetPeer(p);
      delete p;
    }
    peers.clear();
  }

  // A fresh pool and fake for a table's next case; the scratch directory stays.
  void reset() {
    TearDown();
    fake = std::make_unique<FakePeers>();
    SetUp();
  }

  // A file of size bytes (byte i = i * 7 mod 251) shared under hash.
  std::string share(uint8_t hashByte, uint32_t size, int32_t priority = 0, const std::string& name = "") {
    std::string fileName = name.empty() ? "f" + std::to_string(hashByte) : name;
    std::string path = scratch->file(fileName);
    std::string bytes(size, '\0');
    for (uint32_t i = 0; i < size; i++) bytes[i] = static_cast<char>(i * 7 % 251);
    std::ofstream(path, std::ios::binary).write(bytes.data(), bytes.size());
    fake->shared.push_back({hashOf(hashByte), {fileName, path, priority}});
    if (fake->directories.empty()) fake->directories.push_back(scratch->path());
    return bytes;
  }

  // A peer of user n: 127.0.0.n, port 4000 + n, hash bytes n, name "un",
  // hello stamp verified; listed (connect answers it) unless told otherwise.
  Peer* peer(int n, bool listed = true) {
    uint32_t ip = parseIP(("127.0.0." + std::to_string(n)).c_str());
    auto* p = new Peer(ip, static_cast<uint16_t>(4000 + n), false, nullptr);
    p->user.hash = hashOf(static_cast<uint8_t>(n));
    p->user.setName(("u" + std::to_string(n)).c_str());
    p->user.verified = 1;
    peers.push_back(p);
    if (listed) {
      fake->listed[ip] = p;
      fake->answers[ip] = ClientPool::kListed;
    }
    return p;
  }

  void request(Peer* p, uint8_t hashByte, std::vector<uint32_t> r) {
    r.resize(6, 0);
    uint32_t starts[3] = {r[0], r[2], r[4]}, ends[3] = {r[1], r[3], r[5]};
    pool->onRequestParts(p, hashOf(hashByte), starts, ends);
  }

  // The pool's passes over ms of virtual time in steps.
  void run(int32_t ms, int32_t step = 1000) {
    for (int32_t t = 0; t < ms; t += step) pool->doTask(std::min(step, ms - t));
  }

  // p asks for the file and is served: the start request, a pass, the
  // range request.
  void serve(Peer* p, uint8_t hashByte, std::vector<uint32_t> r = {0, 100}) {
    pool->onStartUploadRequest(p, hashOf(hashByte));
    run(1);
    request(p, hashByte, r);
  }
  UploadSlot* slotOf(Peer* p) {
    for (UploadSlot* s : pool->slots())
      if (s->upload() && s->upload()->peer() == p) return s;
    return nullptr;
  }
  // Two users served at 8 of a limit of 10: the tuner adds a slot on trial,
  // and a third user's upload starts on it (the rate 8 then); answers that
  // user. The caller checks the tuner reached its add trial.
  Peer* startAddTrial() {
    coreOptions.setUploadLimit(10);
    share(1, 4000000);
    serve(peer(2), 1, {0, 486400});
    serve(peer(3), 1, {0, 486400});
    fake->rate = 8;
    pool->tuner().tick(5001);
    EXPECT_EQ(pool->tuner().state(), UploadSlotTuner::kAdded);
    EXPECT_EQ(pool->slots().size(), 3u);
    Peer* third = peer(4);
    pool->onStartUploadRequest(third, hashOf(1));
    run(1);
    coreOptions.currentUpSpeed = 8;
    request(third, 1, {0, 486400});
    return third;
  }

  std::unique_ptr<FakePeers> fake = std::make_unique<FakePeers>();
  std::unique_ptr<testsupport::ScratchDir> scratch;
  std::unique_ptr<UploadPool> pool;
  std::vector<Peer*> peers;
  double savedLimit = 0, savedMax = 0;
};

}  // namespace uploadtest
