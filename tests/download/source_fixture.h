// What the source tests share: a pool of the test's own whose sources reach
// recording fake peers, one download of a few crumbs, the slot-request list
// on a clock the test moves, and helpers that make a source and bring it
// into a state.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/meta/FileHash.h"
#include "core/util/BoolArray.h"
#include "download/Download.h"
#include "download/FileSource.h"
#include "download/FileSourceState.h"
#include "download/SourceList.h"
#include "download/StandInCalls.h"
#include "download/TransferingState.h"
#include "tests/download/download_support.h"
#include "tests/download/fake_source_peers.h"

namespace dltest {

class SourceTest : public ::testing::Test {
 public:
  // The download's size: four crumbs and a bit.
  static constexpr uint32_t kSize = 4 * CRUMB_SIZE + 1000;
  static constexpr uint32_t kUserIP = 0x0A00007F;  // 127.0.0.10
  static constexpr uint16_t kUserPort = 4662;

  void SetUp() override {
    f.pool.setPeers(&peers);
    sourceList.clear();
    sourceList.now = [this] { return clock; };
    record = f.smallRecord("file.bin", 7, kSize);
    download = f.start(*record);
    ASSERT_NE(download, nullptr);
    StandInCalls::take();
  }
  void TearDown() override {
    deleteSources();
    poolMessages().drain();
    sourceList.clear();
  }
  // Deletes the download's sources (its lock held), as the download does.
  void deleteSources() {
    if (!download) return;
    Download::Hold hold(download);
    while (auto* source = static_cast<FileSourceInterface*>(download->getSources()->removeAt(0))) delete source;
  }

  UserMeta userAt(uint32_t ip, uint16_t port = kUserPort) {
    UserMeta user;
    user.id = ip;
    user.port = port;
    return user;
  }
  // A new source of the download for the user at ip (attached to a listed
  // fake Peer of that user when there is one), listed first.
  FileSource* source(uint32_t ip = kUserIP, Peer* peer = nullptr) {
    UserMeta user = userAt(ip);
    auto* made = new FileSource(&user, download, peer);
    download->listSource(made);
    return made;
  }
  // A listed fake Peer of the user at ip.
  Peer* peerOf(uint32_t ip = kUserIP, uint32_t pr = 0, bool verified = false) {
    return peers.add(ip, kUserPort, pr, verified);
  }
  // A field of the download's crumb count, every bit set or clear.
  BoolArray bits(bool set) {
    BoolArray made(download->getCrumbCount());
    made.fill(set);
    return made;
  }
  // A source of the user's fake Peer taken into a transfer with its status
  // (every crumb) known; the lines sent so far are dropped.
  FileSource* transferring(uint32_t ip = kUserIP, double speed = 0.0, bool verified = false) {
    Peer* peer = peerOf(ip, 0, verified);
    peers.of(peer).speed = speed;
    FileSource* made = source(ip);
    BoolArray all = bits(true);
    made->gotFileStatus(peer, &all);
    made->setState(new FSS_Transfering(made));
    peers.take();
    return made;
  }
  // The serials posted with IMSG_OPENSLOT and not yet handled.
  std::vector<uint32_t> openSlotsHandled() {
    poolMessages().seen.clear();
    poolMessages().drain();
    std::vector<uint32_t> handled;
    for (uint32_t id : poolMessages().seen)
      if (id == IMSG_OPENSLOT) handled.push_back(id);
    return handled;
  }
  // Writes bytes [start, end) of data as the block the source's peer sent,
  // and tells the source, as a downloading download does.
  void deliver(FileSource* s, const std::vector<uint8_t>& data, uint32_t start, uint32_t end) {
    Download::Hold hold(download);
    download->lastBlockStart = start;
    download->lastBlockEnd = end;
    writeBlock(*download->partialFile(), data, start, end);
    s->gotBlock(s->getPeer());
  }
  std::vector<std::string> standIns() {
    std::vector<std::string> names;
    for (const StandInCall& call : StandInCalls::take()) names.push_back(call.receiver);
    return names;
  }

  FakeSourcePeers peers;  // outlives the pool's sources
  PoolFixture f;
  std::unique_ptr<FileMeta> record;
  Download* download = nullptr;
  uint32_t clock = 1000;
};

}  // namespace dltest
