// The transfer self-test run against the client's own download pool, shared
// files and upload pool, aimed at loopback: its five tests pass, and the
// files its data-path test completes equal the shared ones.
#include "transfer/TransferTest.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/meta/FileList.h"
#include "core/util/TextUtil.h"
#include "download/SharedFiles.h"
#include "tests/core/net/reporter_capture.h"
#include "tests/download/download_support.h"
#include "tests/download/partial_file_support.h"
#include "core/net/ProtocolHolder.h"
#include "core/net/ConnectThread.h"
#include "core/net/SocketPool.h"
#include "core/settings/CoreOptions.h"
#include "transfer/ClientPool.h"
#include "transfer/PeerDoor.h"
#include "transfer/UploadPool.h"
#include "transfer/UploadSlot.h"

namespace {

// A loopback port that nothing listens on: bound once, then let go.
uint16_t deadPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// The file's bytes; none while it is missing.
std::vector<uint8_t> bytesOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? testsupport::readBytes(path) : std::vector<uint8_t>();
}

class TransferTestTest : public ::testing::Test {
 protected:
  // The program's peer pool connects for the download pool of the test,
  // through a socket pool of the test's own (failed connects are not
  // posted: the test tells the source itself); the client is 127.0.0.3.
  TransferTestTest()
      : test({parseIP("127.0.0.1"), deadPort()}, {parseIP("127.0.0.2"), deadPort()}, f.pool, uploads) {
    coreOptions.setOwnId(parseIP("127.0.0.3"));
    coreOptions.setOwnPort(PeerDoor::configuredPort());
    coreOptions.maxConnections = 20;
    clientPool.setHost({[this] { return sockets.connectionCount(); }, [this] { return &pending; }, nullptr});
    clientPool.setDownloads(&f.pool);
  }
  ~TransferTestTest() override {
    for (auto& [hash, bytes] : shared) SharedFiles::current().removeSharedFile(hash);
    // The failed connects leave the list (their Peers deleted) before it goes.
    testsupport::pollUntil([&] { return pending.size() == 0; }, testsupport::kEventLimitMs, 5);
    clientPool.setDownloads(nullptr);
    clientPool.setHost(ClientPool::Host{});
    coreOptions.setOwnId(0);
    coreOptions.setOwnPort(0);
  }

  // Shares a file of size bytes under its OpenSSL hashes; answers its bytes.
  void share(const char* name, uint32_t size, uint32_t seed) {
    std::vector<uint8_t> bytes = dltest::content(size, seed);
    const std::string path = f.scratch.file(name);
    testsupport::writeBytes(path, bytes);
    dltest::Hashes hashes = dltest::opensslHashes(bytes, f.scratch.path());
    auto record = dltest::record(name, hashes, size, true, true);
    record->path = path.c_str();
    shared.emplace_back(record->fileHash, bytes);
    names.emplace_back(name);
    SharedFiles::current().addSharedFile(record.release());
  }

  nettest::CapturedReporter reporter;
  // Sockets need the TCP protocol before the socket pool is made.
  bool protocol = protocolHolder.get() || (protocolHolder.install(nullptr), true);
  STSocketPool sockets;
  PendingConnectList pending{&sockets};
  dltest::PoolFixture f;
  UploadPool uploads;
  TransferTest test;
  std::vector<std::pair<UniqueID, std::vector<uint8_t>>> shared;
  std::vector<std::string> names;
};

TEST_F(TransferTestTest, RunAndEachTestPass) {
  EXPECT_TRUE(test.run());
  EXPECT_TRUE(test.testDLProgress());
  EXPECT_TRUE(test.testFileSource());
  EXPECT_TRUE(test.testPartners());
  EXPECT_TRUE(test.uploadPoolTest());
  const std::string text = reporter.text();
  for (const char* line : {" TransferTest test:", " TransferTest::testDLProgress()", " TransferTest::testFileSource()",
                           "\ttest1", "\ttest2", "\ttestPartners", "\tuploadPoolTest"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// The upload test takes a slot for its peer and gives it back: run twice, the
// pool keeps its slots, none left with a request or the partner score.
TEST_F(TransferTestTest, UploadPoolTestLeavesThePoolAsItWas) {
  const size_t slots = uploads.slots().size();
  ASSERT_TRUE(test.uploadPoolTest());
  ASSERT_TRUE(test.uploadPoolTest());
  EXPECT_EQ(uploads.slots().size(), slots);
  for (UploadSlot* slot : uploads.slots()) {
    EXPECT_FALSE(slot->hasRequest());
    EXPECT_EQ(slot->getScore(), UploadSlot::kIdleScore);
  }
}

// Every shared file goes through the data path into the incoming directory,
// byte for byte; a shared record whose file is gone is passed over.
TEST_F(TransferTestTest, TransferCompletesCopiesEqualToTheSharedFiles) {
  share("one.bin", 1, 3);
  share("crumbs.bin", 486401, 4);
  share("parts.bin", 9728001, 5);
  share("gone.bin", 1000, 6);
  unlink(f.scratch.file("gone.bin").c_str());
  ASSERT_TRUE(test.testTransfer());
  for (size_t i = 0; i + 1 < names.size(); i++) {
    SCOPED_TRACE(names[i]);
    const std::string copy = f.incoming + "/" + names[i];
    // The completion thread moves the file in; wait for it whole.
    testsupport::pollUntil(
        [&] {
          f.tick(0);
          return bytesOf(copy) == shared[i].second;
        },
        60000, 1);
    EXPECT_EQ(bytesOf(copy), shared[i].second);
  }
  EXPECT_EQ(dltest::entries(f.incoming).count("gone.bin"), 0u);
}

}  // namespace
