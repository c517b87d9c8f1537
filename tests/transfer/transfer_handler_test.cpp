// The transfer handler: each message does its call and frees its record;
// a pause, resume or cancel holds its download alive past an end queued
// before it; the horde choice only while horde mode is on; the import of
// another temporary directory under new numbers; message 29 resuming the
// saved downloads.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/meta/MetaTag.h"
#include "download/DownloadState.h"
#include "download/PartialFile.h"
#include "download/PartnerHooks.h"
#include "i4min/memory/malloc4.h"
#include "i4min/net/proxy.h"
#include "tests/core/net/reporter_capture.h"
#include "tests/download/download_support.h"
#include "tests/transfer/gateway_fixture.h"
#include "transfer/Peer.h"

namespace {

using dltest::entries;
using gatewaytest::GatewayFixture;

void post(TransferHandler& h, uint32_t id, uintptr_t data) {
  MessageQ::Message message{id, data};
  h.handleMessage(&message);
}
template <typename T>
void post(TransferHandler& h, uint32_t id, T* data) {
  post(h, id, reinterpret_cast<uintptr_t>(data));
}

using Handler = GatewayFixture;

// A download started through message 10, in a pool of its own that a
// handler of the test's gateway serves.
struct Started {
  Started(ClientPool& clients, TransferGateway& gateway, const char* name, uint32_t seed)
      : h(&clients, &f.pool, &gateway), record(f.smallRecord(name, seed)) {
    post(h, IMSG_STARTDOWNLOAD, new FileMeta(*record));
  }
  // The listed download with a reference for the caller, or null.
  Download* held() { return f.pool.findByHash(record->fileHash); }

  dltest::PoolFixture f;
  TransferHandler h;
  std::unique_ptr<FileMeta> record;
};

TEST_F(Handler, DownloadMessagesReachThePoolAndAHeldDownloadOutlivesItsEnd) {
  Started s(clients, gateway, "d.bin", 1);
  auto& [f, h, record] = s;
  Download* download = s.held();  // the reference message 12 carries
  ASSERT_NE(download, nullptr);
  post(h, IMSG_PAUSEDOWNLOAD, download);
  EXPECT_EQ(f.pool.downloadCount(), 1u);

  download = s.held();
  EXPECT_EQ(download->getStatus(), DL_PAUSED);
  post(h, IMSG_RESUMEDOWNLOAD, download);
  download = s.held();
  EXPECT_NE(download->getStatus(), DL_PAUSED);

  // "m 1 c" behind an end already queued: the end lets the list's reference
  // go; the cancel still meets a live download, and its release frees it.
  post(h, IMSG_ENDDOWNLOAD, download);
  EXPECT_EQ(f.pool.downloadCount(), 0u);
  post(h, IMSG_CANCELDOWNLOAD, download);

  // Null data is ignored by every download message.
  for (uint32_t id : {IMSG_ENDDOWNLOAD, IMSG_PAUSEDOWNLOAD, IMSG_RESUMEDOWNLOAD, IMSG_CANCELDOWNLOAD,
                      IMSG_STARTDOWNLOAD, IMSG_ADDSHAREDFILE, IMSG_ADDSOURCE, IMSG_ADDLINKSOURCE,
                      IMSG_CONNECTFAILED, IMSG_STARTCHAT, IMSG_OPENSLOT})
    post(h, id, uintptr_t{0});
}

TEST_F(Handler, RecordsAreTakenAndFreed) {
  Started s(clients, gateway, "s.bin", 2);
  auto& [f, h, record] = s;
  ASSERT_EQ(f.pool.downloadCount(), 1u);
  Download* download = s.held();
  const uint32_t before = download->getSources()->size();

  auto* source = new AddSourceMsg;
  source->user.id = 0x0100007F;
  source->user.port = 4662;
  source->user.hash.randomize();
  source->fileHash = record->fileHash;
  post(h, IMSG_ADDSOURCE, source);
  EXPECT_EQ(download->getSources()->size(), before + 1);
  download->release();

  auto* link = new LinkSource;
  link->link = "xyz://nothing.example/file";
  link->fileHash = record->fileHash;
  post(h, IMSG_ADDLINKSOURCE, link);
  post(h, IMSG_STARTCHAT, new UserMeta);
  post(h, IMSG_CONNECTFAILED, new PeerAddressMsg{0x0100007F, 4662});
  post(h, IMSG_ADDSHAREDFILE, GatewayFixture::record("shared.bin", 10, 7, "/m/shared.bin"));
  EXPECT_NE(gateway.sharedFiles().findByHash(hashOf(7)), nullptr);

  i4_proxy_settings* none = i4_proxy_settings_new();
  post(h, IMSG_RESTARTDOOR, none);
  EXPECT_NE(peerDoor, nullptr) << "message 28 opens the door";

  int asked = 0;
  f.pool.freeSpace = [&asked](const char*) { return ++asked, uint64_t(1) << 40; };
  post(h, IMSG_CHECKDISKSPACE, uintptr_t{0});
  EXPECT_EQ(asked, 2);

  shares.directories = {"/m"};
  post(h, IMSG_RESCANSHARED, uintptr_t{0});
  EXPECT_EQ(shares.cleared, 1);
  EXPECT_EQ(shares.passes.size(), 1u);

  // Ids without work leave their data alone (it is no pointer here).
  for (uint32_t id : {uint32_t{IMSG_RESERVED20}, uint32_t{IMSG_SETHORDE}, uint32_t{15}, uint32_t{27},
                      uint32_t{37}, uint32_t{9}})
    post(h, id, uintptr_t{0xDEAD});
}

// What is still queued when the task thread stops is freed, and a held
// download given back, without any of it acting (LeakSanitizer checks).
TEST_F(Handler, MessagesDroppedAtShutDownFreeTheirRecordsWithoutActing) {
  Started s(clients, gateway, "d.bin", 3);
  auto& [f, h, record] = s;
  MessageQ queue;
  h.registerMessages(queue);
  Download* download = s.held();
  const uint32_t refs = download->refCount();
  queue.post(IMSG_PAUSEDOWNLOAD, s.held());
  queue.post(IMSG_STARTDOWNLOAD, GatewayFixture::record("late.bin", 10, 9, ""));
  queue.post(IMSG_ADDSHAREDFILE, GatewayFixture::record("shared.bin", 10, 8, "/m/shared.bin"));
  queue.post(IMSG_IMPORTTEMP, new i4_str("elsewhere"));
  queue.post(IMSG_ADDSOURCE, new AddSourceMsg);
  queue.post(IMSG_ADDLINKSOURCE, new LinkSource);
  queue.post(IMSG_STARTCHAT, new UserMeta);
  queue.post(IMSG_CONNECTFAILED, new PeerAddressMsg{0x0100007F, 4662});
  queue.post(IMSG_RESTARTDOOR, i4_proxy_settings_new());
  queue.dropAll();
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(download->refCount(), refs) << "the held reference is given back";
  EXPECT_EQ(f.pool.downloadCount(), 1u) << "message 10 started nothing";
  EXPECT_EQ(gateway.sharedFiles().findByHash(hashOf(8)), nullptr) << "message 18 shared nothing";
  EXPECT_EQ(peerDoor, nullptr) << "message 28 opened no door";
  download->release();
}

TEST_F(Handler, TheHordeDownloadIsChosenOnlyWhileHordeModeIsOn) {
  Started s(clients, gateway, "h.bin", 3);
  auto& [f, h, record] = s;
  Download* download = s.held();
  ASSERT_NE(download, nullptr);
  f.pool.setPriority(download, 1);  // gives up the horde role
  ASSERT_EQ(download->priority, 1);

  TransferSettings::setHordeEnabled(false);
  post(h, IMSG_SELECTACTIVE, uintptr_t{1});
  EXPECT_EQ(download->priority, 1);
  EXPECT_EQ(PartnerHooks::current().getHighest(), nullptr);

  TransferSettings::setHordeEnabled(true);
  post(h, IMSG_SELECTACTIVE, uintptr_t{1});
  EXPECT_EQ(download->priority, 3);
  EXPECT_EQ(PartnerHooks::current().getHighest(), download);
  download->release();
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(Handler, ImportMovesEachCompleteDownloadUnderTheNextFreeNumber) {
  const std::string source = scratch.file("old");
  const std::string temp = TransferSettings::tempDir().c_str();
  mkdir(source.c_str(), 0755);
  writeFile(source + "/7.part", "data of seven");
  writeFile(source + "/7.part.met", "state of seven");
  writeFile(source + "/8.part.met", "state without data");
  writeFile(source + "/9.part", "data without state");
  writeFile(source + "/notes.met", "not a download");
  // The next number is taken in the temporary directory: the one after it is used.
  const uint32_t taken = partialFileNameLock.counter + 1;
  writeFile(temp + "/" + std::to_string(taken) + ".part", "someone else's");
  const std::string n = std::to_string(taken + 1);

  nettest::CapturedReporter out;
  TransferHandler::importTempDirectory(source.c_str(), temp.c_str());
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(readFile(temp + "/" + n + ".part"), "data of seven");
  EXPECT_EQ(readFile(temp + "/" + n + ".part.met"), "state of seven");
  EXPECT_EQ(entries(source), (std::set<std::string>{"8.part.met", "9.part", "notes.met"}));
  EXPECT_EQ(entries(temp), (std::set<std::string>{std::to_string(taken) + ".part", n + ".part", n + ".part.met"}));
}

TEST_F(Handler, ImportReportsAMissingSourceAndEveryFailedMove) {
  struct Case {
    const char* source;
    std::string expected;
  };
  const std::string missing = scratch.file("missing");
  const Case cases[] = {{"", "that directory  does not exist.\n"},
                        {missing.c_str(), "that directory " + missing + " does not exist.\n"}};
  for (const Case& c : cases) {
    nettest::CapturedReporter out;
    TransferHandler::importTempDirectory(c.source, TransferSettings::tempDir().c_str());
    EXPECT_EQ(out.text(), c.expected);
  }

  const std::string source = scratch.file("old");
  mkdir(source.c_str(), 0755);
  writeFile(source + "/3.part", "x");
  writeFile(source + "/3.part.met", "y");
  const std::string nowhere = scratch.file("nowhere");
  nettest::CapturedReporter out;
  TransferHandler::importTempDirectory(source.c_str(), nowhere.c_str());
  const std::string text = out.text();
  EXPECT_NE(text.find("error attempting to copy " + source + "/3.part to " + nowhere + "/"), std::string::npos)
      << text;
  EXPECT_NE(text.find("error attempting to copy " + source + "/3.part.met to " + nowhere + "/"),
            std::string::npos)
      << text;
  EXPECT_EQ(entries(source), (std::set<std::string>{"3.part", "3.part.met"}));
}

TEST_F(Handler, Message29ImportsAnotherDirectoryOrOnlyResumes) {
  std::set<std::string> saved;
  UniqueID hash;
  {
    dltest::PoolFixture f;
    coreOptions.partStyle = true;  // single-file downloads
    TransferHandler h(&clients, &f.pool, &gateway);
    auto record = f.smallRecord("r.bin", 4);
    hash = record->fileHash;
    post(h, IMSG_STARTDOWNLOAD, new FileMeta(*record));
    ASSERT_EQ(f.pool.downloadCount(), 1u);
    f.pool.stopAll();  // the state file is written
    saved = entries(TransferSettings::tempDir().c_str());
    const i4_str temp = TransferSettings::tempDir();

    // The current temporary directory: nothing moves, the download comes back.
    DLPool fresh;
    fresh.freeSpace = f.pool.freeSpace;
    TransferHandler resumer(&clients, &fresh, &gateway);
    post(resumer, IMSG_IMPORTTEMP, new i4_str(temp));
    EXPECT_EQ(fresh.downloadCount(), 1u);
    EXPECT_EQ(entries(temp.c_str()), saved);
    fresh.stopAll();

    // Another directory: its download moves in under a new number and comes back.
    const std::string other = scratch.file("other");
    mkdir(other.c_str(), 0755);
    for (const std::string& name : saved)
      ASSERT_EQ(std::rename((std::string(temp.c_str()) + "/" + name).c_str(), (other + "/" + name).c_str()), 0);
    DLPool imported;
    imported.freeSpace = f.pool.freeSpace;
    TransferHandler importer(&clients, &imported, &gateway);
    post(importer, IMSG_IMPORTTEMP, new i4_str(other.c_str()));
    EXPECT_EQ(imported.downloadCount(), 1u);
    Download* back = imported.findByHash(hash);
    ASSERT_NE(back, nullptr);
    back->release();
    EXPECT_TRUE(entries(other).empty());
    EXPECT_EQ(entries(temp.c_str()).size(), saved.size());
    EXPECT_NE(entries(temp.c_str()), saved) << "under a new number";
    imported.stopAll();
    dltest::poolMessages().drain();
  }
  coreOptions.partStyle = false;
}

}  // namespace
