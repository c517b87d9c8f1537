// The transfer gateway: "known.met" kept across a load (and thrown away when
// of the old kind), shared records added, replaced, refiled and withdrawn
// from every list, "# Sent" growing by 64-bit byte counts, records shared
// from another thread handed over as message 18, a download completed on its
// own thread shared under its final path, and a door opened once and moved
// only to another port.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/meta/FileHash.h"
#include "core/meta/MetaTag.h"
#include "core/util/TextUtil.h"
#include "download/Download.h"
#include "tests/core/net/reporter_capture.h"
#include "tests/download/download_support.h"
#include "tests/download/partial_file_support.h"
#include "tests/transfer/gateway_fixture.h"
#include "tests/transfer/peer_fixture.h"
#include "transfer/FriendList.h"

namespace {

using gatewaytest::GatewayFixture;

// A record with its crumb hashes, from a file of size bytes in dir.
FileMeta* hashedRecord(const std::string& dir, const char* name, uint32_t size) {
  std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary) << std::string(size, 'k');
  HashJob job;
  auto* r = new FileMeta(path.c_str(), job);
  while (r->hashFile(job)) {
  }
  return r;
}

void writeKnown(const std::string& path, const std::vector<FileMeta*>& records) {
  FileList list;
  for (FileMeta* r : records) list.add(r);
  ASSERT_TRUE(list.save(path.c_str(), true));
  list.deleteAll();
}

class KnownFiles : public GatewayFixture {
 protected:
  std::string knownPath() { return scratch.file("known.met"); }
  void loadGateway() {
    gateway.load();
    drain();
  }
};

TEST_F(KnownFiles, SurviveASaveAndALoad) {
  FileMeta* big = hashedRecord(scratch.path(), "big.bin", 486401);
  ASSERT_TRUE(big->hasCrumbs());
  gateway.knownFiles().add(big);
  gateway.knownFiles().add(record("small.txt", 10, 3, scratch.file("small.txt")));
  gateway.saveAll();

  TransferGateway again;
  TransferGateway::Host host;
  host.messages = &queue;
  host.clients = &clients;
  host.downloads = &downloads;
  host.friends = &friends;
  again.setHost(std::move(host));
  again.load();
  drain();
  ASSERT_EQ(again.knownFiles().list()->size(), 2u);
  FileMeta* back = again.knownFiles().findByHash(big->fileHash);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->hasCrumbs());
  EXPECT_EQ(back->fileSize(), 486401u);
  EXPECT_NE(again.knownFiles().findByHash(hashOf(3)), nullptr);
}

TEST_F(KnownFiles, OfTheOldKindAreForgotten) {
  struct Case {
    const char* what;
    std::vector<uint32_t> sizesWithoutCrumbs;
    bool withCrumbsFirst;
    bool old;
  };
  const Case cases[] = {
      {"every file within one crumb", {10, 486400, 0}, false, false},
      {"the first file above one crumb lacks its crumbs", {100, 486401}, false, true},
      {"the first file above one crumb has them", {100}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<FileMeta*> records;
    uint8_t seed = 1;
    for (uint32_t size : c.sizesWithoutCrumbs) records.push_back(record("f", size, seed++));
    if (c.withCrumbsFirst) {
      records.push_back(hashedRecord(scratch.path(), "crumbs.bin", 486401));
      records.push_back(record("later.bin", 9000000, seed++));  // a later one is not looked at
    }
    writeKnown(knownPath(), records);
    nettest::CapturedReporter out;
    loadGateway();
    EXPECT_EQ(out.text().find("Old known.met\n") != std::string::npos, c.old) << out.text();
    EXPECT_EQ(gateway.knownFiles().list()->size(), c.old ? 0u : records.size());
  }
}

TEST_F(KnownFiles, ADamagedFileKeepsTheRecordsBeforeTheDamage) {
  writeKnown(knownPath(), {record("one", 10, 1), record("two", 20, 2), record("three", 30, 3)});
  std::string bytes;
  {
    std::ifstream in(knownPath(), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::ofstream(knownPath(), std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() - 8);
  nettest::CapturedReporter out;
  loadGateway();
  EXPECT_EQ(gateway.knownFiles().list()->size(), 2u);
  EXPECT_NE(gateway.knownFiles().findByHash(hashOf(2)), nullptr);

  // A missing file leaves the list empty without a word.
  std::remove(knownPath().c_str());
  nettest::CapturedReporter quiet;
  loadGateway();
  EXPECT_EQ(gateway.knownFiles().list()->size(), 0u);
  EXPECT_EQ(quiet.text().find("known.met"), std::string::npos) << quiet.text();
}

// A damaged "friend.met" loads the friends before the damage, and the save
// at shut-down writes them back instead of an empty list.
TEST_F(KnownFiles, ADamagedFriendsFileKeepsItsFriendsThroughTheNextSave) {
  const std::string path = scratch.file("friend.met");
  {
    FriendList three;
    for (int port : {1001, 1002, 1003}) three.addAddress(parseIP("127.0.0.7"), static_cast<uint16_t>(port));
    ASSERT_TRUE(three.save(path.c_str()));
  }
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() - 3);
  nettest::CapturedReporter out;
  loadGateway();
  ASSERT_EQ(friends.size(), 2u);
  gateway.saveAll();
  FriendList back;
  back.load(path.c_str());
  std::vector<UserMeta> kept = back.snapshot();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].port, 1001u);
  EXPECT_EQ(kept[1].port, 1002u);
}

using SharedFilesTest = GatewayFixture;

TEST_F(SharedFilesTest, ANewRecordGetsItsCountersIsFiledAndPublishedWithoutThem) {
  FileMeta* r = record("a.bin", 4000, 1, "/music/a.bin");
  gateway.addSharedFile(r);
  ASSERT_EQ(gateway.sharedFiles().findByHash(hashOf(1)), r);
  ASSERT_NE(r->findTag("# Sent"), nullptr);
  EXPECT_EQ(r->findTag("# Sent")->type(), TAGTYPE_FLOAT);
  EXPECT_EQ(r->getFloat("# Sent"), 0.0f);
  ASSERT_NE(r->findTagById(TAG_PRIORITY), nullptr);
  EXPECT_EQ(r->getIntById(TAG_PRIORITY), 0u);
  EXPECT_EQ(shares.holding(r), std::vector<std::string>{"/music"});
  EXPECT_EQ(changed, std::vector<FileMeta*>{r});
  ASSERT_EQ(network.published.size(), 1u);
  EXPECT_EQ(network.published[0].fileHash, hashOf(1));
  EXPECT_EQ(network.published[0].findTag("# Sent"), nullptr);
  EXPECT_EQ(network.published[0].findTagById(TAG_PRIORITY), nullptr);

  // A download's record, without a path, and one that brings its priority.
  FileMeta* partial = record("b.bin", 10, 2);
  uint32_t high = 2;
  partial->setById(TAG_PRIORITY, &high);
  gateway.addSharedFile(partial);
  EXPECT_EQ(shares.holding(partial), std::vector<std::string>{TransferGateway::kIncompleteFiles});
  EXPECT_EQ(partial->getIntById(TAG_PRIORITY), 2u);
}

// A record is filed under the directory its path names on this system:
// a '\\' belongs to the file's name, so a file named "..\\x" never files
// (and so shares) the directory above.
TEST_F(SharedFilesTest, ARecordIsFiledUnderTheDirectoryBeforeItsLastSlash) {
  struct Case {
    const char* path;
    const char* directory;
  };
  const Case cases[] = {
      {"/music/a.bin", "/music"},
      {"/music/..\\x", "/music"},
      {"/music/sub\\deeper\\b.bin", "/music"},
      {"/music/rock/c.bin", "/music/rock"},
  };
  uint8_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FileMeta* r = record("f", 4000, seed++, c.path);
    gateway.addSharedFile(r);
    EXPECT_EQ(shares.holding(r), std::vector<std::string>{c.directory});
  }
}

TEST_F(SharedFilesTest, AHashSharedAlreadyTakesTheNewContentAndNothingElseHappens) {
  FileMeta* first = record("old name", 4000, 1, "/music/a.bin");
  gateway.addSharedFile(first);
  changed.clear();
  network.published.clear();
  gateway.addSharedFile(record("new name", 4000, 1, "/music/a.bin"));  // deleted by the gateway
  EXPECT_EQ(gateway.sharedFiles().list()->size(), 1u);
  EXPECT_STREQ(first->name(), "new name");
  EXPECT_TRUE(changed.empty());
  EXPECT_TRUE(network.published.empty());

  // A copy that comes with another path is filed there.
  gateway.addSharedFile(record("new name", 4000, 1, "/books/a.bin"));
  EXPECT_EQ(shares.holding(first), std::vector<std::string>{"/books"});
}

TEST_F(SharedFilesTest, AWithdrawnRecordLeavesEveryList) {
  FileMeta* partial = record("c.bin", 10, 4);
  gateway.addSharedFile(partial);
  ASSERT_TRUE(gateway.setSharedPath(hashOf(4), "/incoming/c.bin", 77));
  EXPECT_EQ(partial->date, 77u);
  EXPECT_EQ(shares.holding(partial), std::vector<std::string>{"/incoming"}) << "completed: filed as a file";
  // Filed twice by an older path: it must leave both.
  shares.lists[TransferGateway::kIncompleteFiles].push_back(partial);

  gateway.removeSharedFile(hashOf(9));  // none shared: nothing
  EXPECT_EQ(gateway.sharedFiles().list()->size(), 1u);
  gateway.removeSharedFile(hashOf(4));
  EXPECT_EQ(gateway.sharedFiles().findByHash(hashOf(4)), nullptr);
  EXPECT_TRUE(shares.holding(partial).empty());
  EXPECT_EQ(removed, std::vector<UniqueID>{hashOf(4)});
  EXPECT_FALSE(gateway.setSharedPath(hashOf(4), "/x", 1));
}

TEST_F(SharedFilesTest, ARescanEmptiesTheListsAndHashesTheDirectoriesAgain) {
  shares.directories = {"/music", "/books"};
  gateway.addSharedFile(record("a.bin", 10, 1, "/music/a.bin"));
  gateway.requestRescan();
  drain();
  EXPECT_EQ(gateway.sharedFiles().list()->size(), 0u);
  EXPECT_EQ(shares.cleared, 1);
  ASSERT_EQ(shares.passes.size(), 1u);
  EXPECT_EQ(shares.passes[0], (std::vector<std::string>{"/music", "/books"}));
}

TEST_F(SharedFilesTest, ARecordSharedFromAnotherThreadArrivesAsMessage18) {
  gateway.load();
  drain();
  std::thread completion([this] { gateway.addSharedFile(record("done.bin", 10, 6, "/incoming/done.bin")); });
  completion.join();
  EXPECT_EQ(gateway.sharedFiles().findByHash(hashOf(6)), nullptr);
  EXPECT_EQ(queue.size(), 1u);
  drain();
  EXPECT_NE(gateway.sharedFiles().findByHash(hashOf(6)), nullptr);
  EXPECT_EQ(changed.size(), 1u);
}

TEST_F(SharedFilesTest, SentGrowsByTheBytesOverTheSize) {
  struct Case {
    const char* what;
    uint32_t size;
    float before;  // negative: no tag
    uint64_t bytes;
    float after;   // negative: no tag
  };
  const Case cases[] = {
      {"a quarter more", 4000, 0.5f, 1000, 0.75f},
      {"no tag yet", 4000, -1.0f, 2000, 0.5f},
      {"past 2 GiB uploaded", 4294967295u, 0.0f, 3000000000ull, 3000000000.0f / 4294967295.0f},
      {"past 4 GiB uploaded", 1000000, 1.0f, 5000000000ull, 5001.0f},
      {"an empty file keeps its value", 0, 0.25f, 1000, 0.25f},
      {"an empty file without the tag", 0, -1.0f, 1000, -1.0f},
  };
  uint8_t seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++seed;
    FileMeta* known = record("k", c.size, seed);
    FileMeta* shared = record("k", c.size, seed);
    for (FileMeta* r : {known, shared})
      if (c.before >= 0) r->set("# Sent", &c.before, TAGTYPE_FLOAT);
    gateway.knownFiles().add(known);
    gateway.sharedFiles().add(shared);
    changed.clear();
    gateway.addSent(hashOf(seed), c.bytes);
    for (FileMeta* r : {known, shared}) {
      if (c.after < 0) {
        EXPECT_EQ(r->findTag("# Sent"), nullptr);
      } else {
        EXPECT_FLOAT_EQ(r->getFloat("# Sent"), c.after);
      }
    }
    EXPECT_EQ(changed, std::vector<FileMeta*>{shared});
  }
  // Only known: nothing is told.
  changed.clear();
  gateway.knownFiles().add(record("k", 100, 99));
  gateway.addSent(hashOf(99), 50);
  EXPECT_FLOAT_EQ(gateway.knownFiles().findByHash(hashOf(99))->getFloat("# Sent"), 0.5f);
  EXPECT_TRUE(changed.empty());
}

TEST_F(SharedFilesTest, APriorityIsSetOnTheKnownAndTheSharedRecord) {
  gateway.knownFiles().add(record("p", 100, 5));
  gateway.addSharedFile(record("p", 100, 5, "/m/p"));
  gateway.setFilePriority(hashOf(5), 3);
  EXPECT_EQ(gateway.knownFiles().findByHash(hashOf(5))->getIntById(TAG_PRIORITY), 3u);
  EXPECT_EQ(gateway.sharedFiles().findByHash(hashOf(5))->getIntById(TAG_PRIORITY), 3u);
}

// Completion runs on its own thread, where a share is only queued as
// message 18 for the task thread. However far the file's first share got
// (none: no crumb was ever verified; queued; taken), once the task thread has
// run its messages the shared entry names the finished file in the incoming
// directory, so it is served whole; so does the record the download shares
// again after a rescan.
TEST_F(SharedFilesTest, ADownloadCompletedOnItsOwnThreadIsSharedUnderItsFinalPath) {
  enum class Before { NeverShared, ShareQueued, ShareTaken };
  struct Case {
    const char* label;
    Before before;
  };
  const Case cases[] = {
      {"never shared before completion", Before::NeverShared},
      {"first share still queued", Before::ShareQueued},
      {"first share taken by the task thread", Before::ShareTaken},
  };
  gateway.init();
  gateway.load();
  drain();
  const std::string temp = scratch.file("temp"), incoming = scratch.file("incoming"), oracle = scratch.file("oracle");
  for (const std::string& dir : {temp, incoming, oracle}) mkdir(dir.c_str(), 0777);
  TransferSettings::setTempDir(temp.c_str());
  TransferSettings::setIncoming(incoming.c_str());
  // Two parts whose hashes never came: nothing is checked before the whole.
  const uint32_t size = PART_SIZE + 5000;
  const std::vector<uint8_t> bytes = dltest::content(size, 5);
  const dltest::Hashes hashes = dltest::opensslHashes(bytes, oracle);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "done" + std::to_string(++n) + ".bin";
    auto meta = dltest::record(name.c_str(), hashes, size, false, false);
    dltest::NewDownload dl(*meta);
    dltest::writeRange(dl.file(), bytes, 0, size);
    ASSERT_EQ(gateway.sharedFiles().findByHash(meta->fileHash), nullptr);
    if (c.before != Before::NeverShared) {
      std::thread verification([&] { dl.file().addToShared(); });
      verification.join();
      ASSERT_EQ(queue.size(), 1u);
    }
    if (c.before == Before::ShareTaken) drain();

    nettest::CapturedReporter reporter;
    Download::Completion outcome = Download::Completion::TryAgain;
    std::thread completion([&] { outcome = dl.download->runCompletion(); });
    completion.join();
    ASSERT_EQ(outcome, Download::Completion::Complete);
    drain();

    const std::string final = incoming + "/" + name;
    EXPECT_EQ(testsupport::readBytes(final), bytes);
    FileMeta* shared = gateway.sharedFiles().findByHash(meta->fileHash);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->path.c_str(), final);
    struct stat status;
    ASSERT_EQ(stat(final.c_str(), &status), 0);
    EXPECT_EQ(shared->date, uint32_t(status.st_mtime));
    EXPECT_EQ(shares.holding(shared), std::vector<std::string>{incoming});
    EXPECT_EQ(gateway.sharedFiles().list()->size(), 1u);
    EXPECT_EQ(reporter.text().find("ERROR"), std::string::npos) << reporter.text();

    gateway.removeSharedFile(meta->fileHash);
    dl.file().reshare();
    shared = gateway.sharedFiles().findByHash(meta->fileHash);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->path.c_str(), final) << "shared again after a rescan";
    gateway.removeSharedFile(meta->fileHash);
  }
}

// A raw peer on the gateway's own door, and a pool of downloads the Peers
// answer for.
class CompletingShare : public GatewayFixture {
 protected:
  using Bytes = peertest::Bytes;

  // Loads the gateway (its door opens) and lists a raw peer through it.
  void SetUp() override {
    GatewayFixture::SetUp();
    clients.setDownloads(&pool.pool);
    gateway.init();
    gateway.load();
    drain();
    ASSERT_NE(peerDoor, nullptr);
    fd = nettest::connectLoopback(TransferSettings::doorPort());
    ASSERT_GE(fd, 0);
    nettest::sendAll(fd, nettest::frame(peertest::hello(peertest::HelloUser{})));
    std::vector<Bytes> answer = answersUntilPong();
    ASSERT_EQ(answer.size(), 1u);
    ASSERT_EQ(answer[0][0], ICLT_HELLO_ANSWER);
  }
  void TearDown() override {
    if (fd >= 0) close(fd);
    GatewayFixture::TearDown();
  }

  // Sends a ping behind what was sent, runs the socket pool and answers
  // the payloads that came before the pong (the Peer answers in order).
  // The wait is bounded by real time, and the pool sees only the time that
  // passed: a request about a completing download waits for its lock, and
  // a fast machine runs many passes meanwhile.
  std::vector<Bytes> answersUntilPong() {
    nettest::sendAll(fd, nettest::frame({ICLT_PING}));
    std::vector<Bytes> answers;
    bool closed = false, ponged = false;
    nettest::runPool(*sockets, [&] {
      while (!closed && !ponged && nettest::readable(fd, 0)) {
        Bytes head = nettest::receive(fd, 5);
        closed = head.size() < 5;
        if (closed) break;
        const uint32_t n = head[1] | head[2] << 8 | head[3] << 16 | uint32_t(head[4]) << 24;
        Bytes payload = nettest::receive(fd, n);
        ponged = payload == Bytes{ICLT_PONG};
        if (!ponged) answers.push_back(payload);
      }
      return closed || ponged;
    });
    if (!ponged) ADD_FAILURE() << (closed ? "closed before the pong" : "no pong");
    return answers;
  }
  static Bytes request(uint8_t opcode, const UniqueID& hash) {
    Bytes b{opcode};
    b.insert(b.end(), hash.data, hash.data + 16);
    return b;
  }

  dltest::PoolFixture pool;
  int fd = -1;
};

// A peer asks for a download's status, hash set and name again and again
// while the download completes on its own thread: the shared record takes
// its final path there, or, when a download kept in one file is found
// corrupted, the record is withdrawn and deleted there. Each answer comes
// whole from the record as it was before or after (the partial file's map,
// the whole file's empty map, then file-not-found once withdrawn); the thread
// sanitizer sees no record read while it changes.
TEST_F(CompletingShare, APeerAskingThroughoutGetsWholeAnswers) {
  struct Case {
    const char* label;
    bool oneFile;  // kept in one data file, not one file per part
    bool corrupted;
    Download::Completion outcome;
    uint32_t seed;  // of the content, so that each case has a hash of its own
  };
  const Case cases[] = {
      {"a download in parts completes", false, false, Download::Completion::Complete, 7},
      {"a download in one file completes", true, false, Download::Completion::Complete, 8},
      {"a download in one file is corrupted", true, true, Download::Completion::Corrupted, 9},
  };
  const std::string temp = scratch.file("temp"), incoming = scratch.file("incoming"), oracle = scratch.file("oracle");
  for (const std::string& dir : {temp, incoming, oracle}) mkdir(dir.c_str(), 0777);
  TransferSettings::setTempDir(temp.c_str());
  TransferSettings::setIncoming(incoming.c_str());
  const uint32_t size = 3 * CRUMB_SIZE + 5000;
  const uint32_t parts = 1;
  nettest::CapturedReporter reporter;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<uint8_t> bytes = dltest::content(size, c.seed);
    const std::string name = "asked" + std::to_string(c.seed) + ".bin";
    Bytes nameField{static_cast<uint8_t>(name.size()), 0};
    nameField.insert(nameField.end(), name.begin(), name.end());
    auto meta = dltest::record(name.c_str(), dltest::opensslHashes(bytes, oracle), size, false, false);
    const UniqueID hash = meta->fileHash;
    coreOptions.partStyle = c.oneFile;
    Download* download = pool.start(*meta);
    coreOptions.partStyle = false;
    ASSERT_NE(download, nullptr);
    dltest::writeRange(*download->partialFile(), c.corrupted ? dltest::content(size, c.seed + 1) : bytes, 0, size);
    download->partialFile()->addToShared();
    drain();
    ASSERT_NE(gateway.sharedFiles().findByHash(hash), nullptr);

    // One round: the requests, each answered (the name only while the file
    // is shared) and checked. The status request comes last, so that the
    // Peer reads the record's path and then waits for the next round.
    bool withdrawn = false;
    uint32_t lastStatusBits = 0;
    auto round = [&] {
      for (uint8_t opcode : {ICLT_FILE_NAME_REQUEST, ICLT_HASHSET_REQUEST, ICLT_FILE_REQUEST})
        nettest::sendAll(fd, nettest::frame(request(opcode, hash)));
      for (const Bytes& answer : answersUntilPong()) {
        ASSERT_GE(answer.size(), 17u);
        EXPECT_EQ(Bytes(answer.begin() + 1, answer.begin() + 17), Bytes(hash.data, hash.data + 16));
        const Bytes rest(answer.begin() + 17, answer.end());
        switch (answer[0]) {
          case ICLT_FILE_STATUS:
            ASSERT_GE(rest.size(), 2u);
            EXPECT_FALSE(withdrawn) << "a status after file-not-found";
            lastStatusBits = rest[0] | rest[1] << 8;
            EXPECT_TRUE(lastStatusBits == 0 || lastStatusBits == parts) << lastStatusBits;
            break;
          case ICLT_HASHSET_ANSWER:
            EXPECT_EQ(rest.size(), 2 + parts * 16u);
            break;
          case ICLT_FILE_NAME_ANSWER:
            EXPECT_EQ(rest, nameField);
            break;
          case ICLT_FILE_NOT_FOUND:
            EXPECT_TRUE(c.corrupted);
            withdrawn = true;
            break;
          default:
            ADD_FAILURE() << "answer " << int(answer[0]);
        }
      }
    };

    round();
    EXPECT_EQ(lastStatusBits, parts) << "the partial file's map";
    std::atomic<bool> done{false};
    Download::Completion outcome = Download::Completion::NotRun;
    std::jthread completion([&] {
      outcome = download->runCompletion();
      done = true;
    });
    int rounds = 0;
    // A jthread: a round that throws still waits for the completion.
    while (!done) {
      round();
      rounds++;
    }
    completion.join();
    drain();
    round();
    EXPECT_GT(rounds, 0);
    EXPECT_EQ(outcome, c.outcome) << reporter.text();
    EXPECT_EQ(withdrawn, c.corrupted);
    if (!c.corrupted) {
      EXPECT_EQ(lastStatusBits, 0u) << "the whole file's empty map";
    }
    gateway.removeSharedFile(hash);
  }
}

using Door = GatewayFixture;

TEST_F(Door, OpensOnceOnTheDoorPort) {
  ASSERT_EQ(peerDoor, nullptr);
  gateway.startDoor(nullptr, 500);
  PeerDoor* first = peerDoor;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(cantListen, 0);
  EXPECT_EQ(sockets->connectionCount(), 1);
  gateway.startDoor(nullptr, 500);
  EXPECT_EQ(peerDoor, first);
  EXPECT_EQ(sockets->connectionCount(), 1);
}

TEST_F(Door, MovesOnlyWhenThePortChanges) {
  gateway.init();
  gateway.startDoor(nullptr, 500);
  PeerDoor* first = peerDoor;
  ASSERT_NE(first, nullptr);

  EXPECT_TRUE(TransferSettings::setDoorPort(TransferSettings::doorPort()));
  EXPECT_EQ(peerDoor, first);
  EXPECT_EQ(network.republished, 0);
  EXPECT_FALSE(TransferSettings::setDoorPort(70000));
  EXPECT_EQ(peerDoor, first);

  const uint16_t next = testsupport::freeTcpPort();
  ASSERT_TRUE(TransferSettings::setDoorPort(next));
  EXPECT_NE(peerDoor, nullptr);
  EXPECT_NE(peerDoor, first);
  EXPECT_EQ(network.republished, 1);
  EXPECT_EQ(cantListen, 0);
}

TEST_F(Door, ATakenPortIsReportedOnceAndAnotherPortOpens) {
  gateway.init();
  gateway.startDoor(nullptr, 500);
  PeerDoor* holder = peerDoor;
  ASSERT_NE(holder, nullptr);
  // A second gateway of the same port cannot listen.
  peerDoor = nullptr;
  {
    TransferGateway other;
    TransferGateway::Host host;
    host.clients = &clients;
    host.socketPool = [this] { return sockets.get(); };
    other.setHost(std::move(host));
    int otherCantListen = 0;
    other.setTransferUI({[&otherCantListen] { ++otherCantListen; }, nullptr, nullptr});
    other.startDoor(nullptr, 500);
    EXPECT_EQ(otherCantListen, 1);
    other.startDoor(nullptr, 500);
    EXPECT_EQ(otherCantListen, 1) << "the unlistening door is kept: no second try";
  }
  EXPECT_EQ(peerDoor, nullptr) << "the unlistening door went with its gateway";
  peerDoor = holder;
}

}  // namespace
