// What the peer-message tests share: a listed Peer behind a raw loopback
// client, the frames of the peer table written out from their byte layout,
// a download pool of the test's own, shared files, and a source that
// records what its download passed on.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/meta/FileMeta.h"
#include "download/FileSource.h"
#include "download/PartnerHooks.h"
#include "download/StandInCalls.h"
#include "download/SharedFiles.h"
#include "download/TransferSettings.h"
#include "tests/core/net/reporter_capture.h"
#include "tests/download/download_support.h"
#include "tests/transfer/peer_fixture.h"
#include "transfer/FriendList.h"
#include "transfer/MessagePool.h"
#include "transfer/PartnerManager.h"
#include "transfer/TransferGateway.h"

namespace peertest {

inline Bytes hashBytes(const UniqueID& id) { return Bytes(id.data, id.data + 16); }

// A payload: the opcode, then each piece in order.
inline Bytes payload(uint8_t opcode, std::initializer_list<Bytes> pieces = {}) {
  Bytes b{opcode};
  for (const Bytes& p : pieces) b.insert(b.end(), p.begin(), p.end());
  return b;
}
inline Bytes u32(uint32_t v) {
  Bytes b;
  put32(b, v);
  return b;
}
inline Bytes u16(uint16_t v) {
  Bytes b;
  put16(b, v);
  return b;
}
// string = u16 length, bytes.
inline Bytes str(const std::string& text) {
  Bytes b = u16(static_cast<uint16_t>(text.size()));
  b.insert(b.end(), text.begin(), text.end());
  return b;
}
// map = u16 bit count, (n >> 3) + 1 bytes, bit i in byte i >> 3.
inline Bytes map(const std::vector<bool>& bits) {
  Bytes b = u16(static_cast<uint16_t>(bits.size()));
  Bytes body((bits.size() >> 3) + 1, 0);
  for (size_t i = 0; i < bits.size(); i++)
    if (bits[i]) body[i >> 3] |= static_cast<uint8_t>(1 << (i & 7));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// A source of a download that stands for one user and records what its
// download passed on to it.
class RecordingSource : public FileSourceInterface {
 public:
  explicit RecordingSource(const UserMeta& user) : user_(user) {}
  double getSpeed() override { return 0.0; }
  UserMeta* getUserMeta() override { return &user_; }
  bool matchesUser(const UserMeta* user) override { return user_.equals(user); }
  void pause() override {}
  void cancel() override {}
  void downloadComplete() override {}
  void shutdown() override {}
  bool gotFileStatus(Peer*, BoolArray* bits) override {
    char text[80];
    bits->toString(text, 70);
    events.push_back(std::string("status ") + text);
    return true;
  }
  bool noFile(Peer*) override { return events.push_back("noFile"), true; }
  bool gotCrumbAvailable(Peer*, uint32_t crumb) override {
    return events.push_back("crumb " + std::to_string(crumb)), true;
  }
  void gotFileName(const char* name, Peer*) override { events.push_back(std::string("name ") + name); }
  void placeInQueue(Peer*, uint32_t place) override { events.push_back("rank " + std::to_string(place)); }
  void gotBlock(Peer*) override { events.push_back("block"); }
  bool slotClosed(Peer*) override { return events.push_back("slotClosed"), true; }
  std::vector<std::string> events;

 private:
  UserMeta user_;
};

// A listed Peer behind a raw client ("ab" on 127.0.0.1), a download pool of
// the test's own, nothing shared and nothing recorded at the start.
class PeerMessages : public PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    peers.setDownloads(&downloads.pool);
    TransferSettings::setFrAllow(0);
    friendList.clear();
    TransferSettings::setPmAllow(0);
    messagePool.clear();
    messagePool.setPeers(&peers);
    peers.addListener(&messagePool);
    TransferGateway::Sharing sharing;
    sharing.forEachDirectory = [this](std::vector<i4_str>& out) {
      for (auto& [path, files] : directories) out.emplace_back(path.c_str());
    };
    sharing.findDirectory = [this](const char* path) -> FileList* {
      for (auto& [name, files] : directories)
        if (name == path) return files.get();
      return nullptr;
    };
    transferGateway.setSharing(sharing);
    // Partner requests meet the program's manager, bound to the engine so
    // that the sources it holds leave it again.
    partnerManager.reset();
    TransferSettings::setHordeEnabled(true);
    PartnerHooks::bind(&partnerManager);
    StandInCalls::take();
    fd = client(&peer);
    noDelay(fd);
    them.pr = pr;
    send(fd, hello(them));
    Bytes answer = receiveFrame(fd);
    ASSERT_FALSE(answer.empty());
    ASSERT_EQ(answer[0], ICLT_HELLO_ANSWER);
    ASSERT_TRUE(listed(peer));
  }
  void TearDown() override {
    for (const UniqueID& hash : shared) SharedFiles::current().removeSharedFile(hash);
    for (auto& [path, files] : directories) files->deleteAll();
    transferGateway.setSharing({});
    friendList.clear();
    // Conversations give back their uses while the Peers are still there.
    messagePool.clear();
    messagePool.setPeers(nullptr);
    messagePool.setEvents({});
    TransferSettings::setPmAllow(0);
    PeerTest::TearDown();
    // The pool's sources go with the fixture; the manager holds none then.
    PartnerHooks::unbind(&partnerManager);
    partnerManager.reset();
  }
  // Small frames in a row go out at once, not held for the previous one's
  // acknowledgement.
  static void noDelay(int client) {
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // Sends a payload and answers the next frame the client gets, after a
  // ping that the Peer answers last: empty when the payload drew no answer
  // (the pong came first) or the connection went.
  Bytes ask(const Bytes& message) {
    send(fd, message);
    send(fd, payload(ICLT_PING));
    Bytes first = receiveFrame(fd);
    if (first == payload(ICLT_PONG)) return {};
    EXPECT_EQ(receiveFrame(fd), payload(ICLT_PONG)) << "one answer, then the pong";
    return first;
  }
  // Shares a record (a copy); a path makes it a complete file, filed in
  // the shared directory of the path, else under "!Incomplete Files".
  void share(FileMeta& record, const char* path) {
    auto* copy = new FileMeta(record);
    copy->setPath(path);
    SharedFiles::current().addSharedFile(copy);
    shared.push_back(record.fileHash);
    std::string full(path);
    std::string directory = full.empty() ? TransferGateway::kIncompleteFiles : full.substr(0, full.rfind('/'));
    auto found = std::find_if(directories.begin(), directories.end(),
                              [&](const auto& entry) { return entry.first == directory; });
    if (found == directories.end()) {
      directories.emplace_back(directory, std::make_unique<FileList>());
      found = directories.end() - 1;
    }
    auto* filed = new FileMeta(record);
    filed->setPath(path);
    found->second->MetaList::add(filed);
  }
  // Shares one file, "/sh/dir/a.bin"; answers the list of its directory
  // (95) as it is sent.
  Bytes shareDirectoryOfOne() {
    share(*fakeRecord("a.bin", 1000), "/sh/dir/a.bin");
    return payload(95, {u32(1), str("/sh/dir")});
  }
  // The client's user as a friend record.
  void befriend() { friendList.addAddress(them.id, them.port); }
  // A record of a file of size bytes with a random hash, and no hashes.
  static std::unique_ptr<FileMeta> fakeRecord(const char* name, uint32_t size) {
    auto record = std::make_unique<FileMeta>();
    record->setName(name);
    record->setFileSize(size);
    record->fileHash.randomize();
    return record;
  }
  // A download of the record, downloading, with a recording source for the
  // client's user (or for another user).
  Download* downloadWithSource(FileMeta& record, RecordingSource** source, bool ofClient = true) {
    Download* download = downloads.start(record);
    if (!download) return nullptr;
    UserMeta user;
    user.id = ofClient ? them.id : parseIP("127.0.0.9");
    user.port = them.port;
    auto* made = new RecordingSource(user);
    {
      Download::Hold hold(download);
      download->listSource(made);
    }
    if (source) *source = made;
    downloads.tick(1);  // queued -> downloading: data and names are taken
    return download;
  }
  std::vector<std::string> receivers() {
    std::vector<std::string> out;
    for (const StandInCall& call : StandInCalls::take()) out.push_back(call.receiver);
    return out;
  }

  uint32_t pr = 0;
  HelloUser them;
  dltest::PoolFixture downloads;
  int fd = -1;
  Peer* peer = nullptr;
  std::vector<UniqueID> shared;
  // The shared directories and the records filed in each (copies, owned).
  std::vector<std::pair<std::string, std::unique_ptr<FileList>>> directories;
};

}  // namespace peertest
