// The link-protocol manager: which links its handlers take, the order it
// asks and ticks them in, and how a link source looks to its download.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/meta/FileHash.h"
#include "download/Download.h"
#include "download/HttpSource.h"
#include "download/ProtocolManager.h"

namespace {

TEST(ProtocolManager, MatchesASchemeInAnyCaseAndReadsNothingBeyond) {
  struct Case {
    const char* scheme;
    const char* link;
    int expected;
  };
  const Case cases[] = {
      {"bcp", "BCP://1.2.3.4:4662", 5}, {"bcp", "bcp:", 5},      {"bcp", "bcpx://1.2.3.4", 0},
      {"bcp", "bc:1.2.3.4", 0},         {"bcp", "bcp", 0},       {"bcp", "", 0},
      {"http", "HtTp://h/", 6},         {"", ":x", 2},           {"bcp", nullptr, 0},
      {nullptr, "bcp://", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link ? c.link : "(null)");
    // The link is copied to exactly its length, so a read past it is caught
    // under AddressSanitizer.
    std::vector<char> link;
    if (c.link) link.assign(c.link, c.link + strlen(c.link) + 1);
    EXPECT_EQ(ProtocolManager::matchScheme(c.scheme, c.link ? link.data() : nullptr), c.expected);
  }
}

// A download of a given size that records the weight it is given.
class SizedDownload : public DownloadInterface {
 public:
  explicit SizedDownload(uint32_t size) : size_(size) {}
  void addSourceLink(const char*) override {}
  const char* getName() override { return "f"; }
  uint32_t getFileSize() override { return size_; }
  uint32_t getCrumbCount() override { return (size_ + CRUMB_SIZE - 1) / CRUMB_SIZE; }
  void changeWeight(const uint8_t*, int32_t delta) override { weight += delta; }
  void changeCrumbs(const uint8_t*, const uint8_t*, int32_t) override {}
  void releaseCrumb(uint32_t) override {}
  bool getNextBlock(const uint8_t*, uint32_t&, uint32_t&) override { return false; }
  bool getPartnerRange(uint32_t&, uint32_t&) override { return false; }
  void writeData(const uint8_t*, uint32_t, uint32_t) override {}
  int32_t weight = 0;

 private:
  uint32_t size_;
};

// A handler that takes links of one scheme and records what it is told.
class RecordingProtocol : public ProtocolInterface {
 public:
  RecordingProtocol(const char* scheme, std::vector<std::string>& journal) : scheme_(scheme), journal_(journal) {}
  void stop() override { journal_.push_back(std::string("stop ") + scheme_); }
  void tick(int32_t ms) override { journal_.push_back(std::string("tick ") + scheme_ + " " + std::to_string(ms)); }
  OtherSourceInterface* makeSource(DownloadInterface* download, const char* link) override {
    journal_.push_back(std::string("ask ") + scheme_);
    return ProtocolManager::matchScheme(scheme_, link) ? new HttpSource(download, "http://taken/") : nullptr;
  }

 private:
  const char* scheme_;
  std::vector<std::string>& journal_;
};

TEST(ProtocolManager, AsksAndTicksItsHandlersInOrder) {
  std::vector<std::string> journal;
  RecordingProtocol ftp("ftp", journal), any("x", journal);
  SizedDownload download(1000);
  {
    ProtocolManager manager;
    manager.init();
    EXPECT_EQ(protocolManager, &manager);
    manager.addProtocol(&ftp);
    manager.addProtocol(&any);
    struct Case {
      const char* link;
      bool made;
      std::vector<std::string> asked;
    };
    const Case cases[] = {
        {"HTTP://127.0.0.1/f", true, {}},  // the HTTP handler comes first
        {"http://h", true, {}},
        {"ftp://h/f", true, {"ask ftp"}},
        {"x:1", true, {"ask ftp", "ask x"}},
        {"gopher://h/f", false, {"ask ftp", "ask x"}},
        {"http:/h", false, {"ask ftp", "ask x"}},
        {nullptr, false, {"ask ftp", "ask x"}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.link ? c.link : "(null)");
      journal.clear();
      FileSourceInterface* source = manager.createSource(&download, c.link);
      EXPECT_EQ(source != nullptr, c.made);
      EXPECT_EQ(journal, c.asked);
      delete source;
    }
    journal.clear();
    EXPECT_FALSE(manager.doTask(7));  // no source works: the task thread may sleep
    EXPECT_EQ(journal, (std::vector<std::string>{"tick ftp 7", "tick x 7"}));
    journal.clear();
  }
  EXPECT_EQ(journal, (std::vector<std::string>{"stop ftp", "stop x"}));
  EXPECT_EQ(protocolManager, nullptr);
}

// The manager is busy exactly while a link source is between being asked and
// being finished or put back to idle; a source deleted while it works takes
// its share along.
TEST(ProtocolManager, BusyOnlyWhileALinkSourceWorks) {
  SizedDownload download(1000);
  ProtocolManager manager;
  manager.init();
  ASSERT_FALSE(manager.doTask(5));
  struct Case {
    const char* what;
    std::function<void(HttpSource&)> act;
    bool busy;
  };
  auto* first = new HttpSource(&download, "http://127.0.0.1:9/a");
  auto* second = new HttpSource(&download, "http://127.0.0.1:9/b");
  const Case cases[] = {
      {"made, not asked", [](HttpSource&) {}, false},
      {"asked", [](HttpSource& s) { s.resume(); }, true},
      {"reset to idle", [](HttpSource& s) { s.reset(); }, false},
      {"asked again", [](HttpSource& s) { s.resume(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.act(*first);
    EXPECT_EQ(manager.doTask(5), c.busy);
  }
  second->resume();
  delete first;  // working when deleted
  EXPECT_TRUE(manager.doTask(5));
  delete second;
  EXPECT_FALSE(manager.doTask(5));
  EXPECT_EQ(HttpSource::working(), 0);
}

TEST(OtherFileSource, ShowsTheLinkSourceToItsDownload) {
  SizedDownload download(20 * CRUMB_SIZE + 1);  // 21 crumbs
  ProtocolManager manager;
  manager.init();
  FileSourceInterface* source = manager.createSource(&download, "http://127.0.0.1:1/dir/file.bin");
  ASSERT_NE(source, nullptr);
  BoolArray* crumbs = source->getFileStatus();
  ASSERT_NE(crumbs, nullptr);
  EXPECT_EQ(crumbs->size(), 21u);
  EXPECT_TRUE(crumbs->allEqual(true));
  EXPECT_STREQ(source->getName(), "http://127.0.0.1:1/dir/file.bin");
  EXPECT_STREQ(source->getFileName(), "file.bin");
  EXPECT_FALSE(source->matchesLink("http://127.0.0.1:1/dir/file.bin")) << "a link given twice makes a second source";
  EXPECT_EQ(source->getStateCode(), 0);
  uint32_t starts[3] = {9, 9, 9}, ends[3] = {9, 9, 9};
  source->getRequests(starts, ends);
  EXPECT_EQ(starts[0] + starts[1] + starts[2] + ends[0] + ends[1] + ends[2], 0u);
  EXPECT_TRUE(source->ask());
  EXPECT_FALSE(source->ask()) << "only an idle source starts";
  source->pause();
  EXPECT_TRUE(source->ask());
  EXPECT_EQ(download.weight, 0);
  delete source;
}

}  // namespace
