// Downloads from scripted uploaders (scripted_uploader.py, Python standard
// library, written from the byte layouts): the client program is given a
// file link whose sources are the uploaders on loopback, and each
// uploader's frame log shows what the client asked of it and when. The file
// in the incoming directory must equal the uploaders' file, whose hash the
// uploader computed with the openssl program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "i4min/threads/linux/linux_threads.h"
#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"

namespace {

using swarm::PeerLogLine;
using swarm::ScriptedPeer;
using swarm::SwarmClient;
using testsupport::ScratchDir;

const std::string kUploader = TESSMAR_SOURCE_DIR "/tests/transfer/scripted_uploader.py";
constexpr uint64_t kCrumb = 486400;
constexpr uint64_t kPart = 9728000;
constexpr uint64_t kBlock = 184320;
constexpr int kPatienceMs = 120000;
constexpr int kPollMs = 100;

enum Op { kSendingPart = 70, kRequestParts = 71, kFileRequest = 79, kHashSetRequest = 81, kStartUpload = 84,
          kSlotOpen = 85, kFileNameRequest = 88, kQueueRank = 92, kCrumbSetRequest = 105 };

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A file of size bytes whose crumbs all differ.
std::vector<uint8_t> patterned(uint64_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  for (uint8_t& b : bytes) {
    seed = seed * 1103515245 + 12345;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return bytes;
}

// The three ranges of one request, free ones left out.
struct Range {
  uint64_t start, end;
  bool operator==(const Range& o) const { return start == o.start && end == o.end; }
};
std::vector<Range> rangesOf(const PeerLogLine& line) {
  std::vector<Range> out;
  for (size_t i = 0; i < 3 && i + 3 < line.values.size(); ++i)
    if (line.values[i + 3] != 0) out.push_back({line.values[i], line.values[i + 3]});
  return out;
}

size_t count(const std::vector<PeerLogLine>& log, const std::string& word, int op) {
  return std::count_if(log.begin(), log.end(), [&](const PeerLogLine& l) { return l.word == word && l.op == op; });
}

std::string dump(const ScriptedPeer& peer) {
  std::string text = peer.log();
  return text.size() > 6000 ? text.substr(0, 3000) + "\n...\n" + text.substr(text.size() - 3000) : text;
}

// A client and its scripted uploaders around one file.
class PeerDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::haveProgram("python3") || !testsupport::haveProgram("openssl"))
      GTEST_SKIP() << "python3 or openssl missing";
  }

  // Writes the file the uploaders serve.
  void makeFile(const std::string& name, uint64_t size, uint32_t seed = 7) {
    name_ = name;
    bytes_ = patterned(size, seed);
    path_ = dir_.file(name);
    testsupport::writeBytes(path_, bytes_);
  }

  // One more uploader of the file, with these options; answers it once it
  // listens (its port and the file hash known).
  ScriptedPeer& uploader(const std::vector<std::string>& options) {
    std::vector<std::string> args = {path_};
    args.insert(args.end(), options.begin(), options.end());
    peers_.push_back(std::make_unique<ScriptedPeer>(dir_.path(), "up" + std::to_string(peers_.size()), kUploader, args));
    ScriptedPeer& peer = *peers_.back();
    ports_.push_back(peer.waitForLine("PORT "));
    hash_ = peer.waitForLine("READY ");
    EXPECT_FALSE(hash_.empty()) << peer.out();
    return peer;
  }

  // The file link, with every uploader (or only the first n) as a source.
  std::string link(size_t n = SIZE_MAX) const {
    std::string text = "qx3v://|file|" + name_ + "|" + std::to_string(bytes_.size()) + "|" + hash_ + "|";
    for (size_t i = 0; i < ports_.size() && i < n; ++i) text += "s=bcp://127.0.0.1:" + ports_[i] + "|";
    return text;
  }

  SwarmClient& startClient() {
    swarm::ClientSettings settings;
    settings.annexPort = testsupport::freeUdpPort();
    settings.doorPort = testsupport::freeTcpPort();
    client_ = std::make_unique<SwarmClient>(dir_.file("client"), settings);
    client_->start();
    EXPECT_TRUE(client_->waitForPrompt());
    return *client_;
  }

  std::string incoming() const { return client_->file("incoming/" + name_); }

  // Waits until the incoming directory holds the whole file; true when it
  // equals the original.
  bool waitForFile() {
    for (int waited = 0; waited < kPatienceMs; waited += kPollMs) {
      struct stat st {};
      if (stat(incoming().c_str(), &st) == 0 && uint64_t(st.st_size) == bytes_.size())
        return testsupport::readBytes(incoming()) == bytes_;
      i4_sleep_ms(kPollMs);
    }
    return false;
  }

  ScratchDir dir_;
  std::string name_, path_, hash_;
  std::vector<uint8_t> bytes_;
  std::vector<std::unique_ptr<ScriptedPeer>> peers_;
  std::vector<std::string> ports_;
  std::unique_ptr<SwarmClient> client_;
};

// ---------------------------------------------------------------- one peer

struct OnePeerCase {
  uint64_t size;
  bool pr;
  bool stampGood;
};

// What the client asks of one peer that has the file: one file-name request,
// a file request only when the peer's status means something (above one part,
// or above one crumb for a "pr" 1 peer), the set request of the peer's kind
// when the file has more than one crumb, one start-upload request, and after
// the slot opened ranges inside one crumb each: at most a block from a peer
// whose stamp failed, whole missing crumb ranges from one whose stamp held,
// with the outstanding ones asked again after each retired block.
void checkOnePeerLog(const OnePeerCase& c, const std::vector<PeerLogLine>& log) {
  const uint64_t threshold = c.pr ? kCrumb : kPart;
  EXPECT_EQ(count(log, "IN", kFileNameRequest), 1u);
  EXPECT_EQ(count(log, "IN", kFileRequest), c.size > threshold ? 1u : 0u);
  const int setAsked = c.pr ? kCrumbSetRequest : kHashSetRequest;
  const int setNever = c.pr ? kHashSetRequest : kCrumbSetRequest;
  EXPECT_EQ(count(log, "IN", setNever), 0u);
  if (c.size > kCrumb) {
    EXPECT_GE(count(log, "IN", setAsked), 1u);
  }
  EXPECT_EQ(count(log, "IN", kStartUpload), 1u);

  bool slotOpen = false;
  std::vector<Range> previous;
  bool longerThanABlock = false;
  for (const PeerLogLine& line : log) {
    if (line.word == "OUT" && line.op == kSlotOpen) slotOpen = true;
    if (line.word == "OUTSIDE") ADD_FAILURE() << "a range outside the file";
    if (line.word != "IN" || line.op != kRequestParts) continue;
    EXPECT_TRUE(slotOpen) << "a range request before the slot opened";
    std::vector<Range> ranges = rangesOf(line);
    EXPECT_FALSE(ranges.empty());
    for (const Range& r : ranges) {
      SCOPED_TRACE(std::to_string(r.start) + "-" + std::to_string(r.end));
      EXPECT_LT(r.start, r.end);
      EXPECT_EQ(r.start / kCrumb, (r.end - 1) / kCrumb) << "inside one crumb";
      const uint64_t crumbStart = r.start / kCrumb * kCrumb;
      if (c.stampGood && crumbStart + kCrumb < c.size) {
        // A fresh crumb's missing bytes are its two halves.
        EXPECT_TRUE(r.end == crumbStart + kCrumb / 2 || r.end == crumbStart + kCrumb) << "a whole missing range";
      } else if (!c.stampGood) {
        EXPECT_LE(r.end - r.start, kBlock);
      }
      longerThanABlock = longerThanABlock || r.end - r.start > kBlock;
    }
    // Every request carries the outstanding ranges: those of the one before,
    // in place or, once its first block retired, moved down one slot.
    if (!previous.empty()) {
      const bool inPlace =
          ranges.size() >= previous.size() && std::equal(previous.begin(), previous.end(), ranges.begin());
      const bool moved = ranges.size() + 1 >= previous.size() &&
                         std::equal(previous.begin() + 1, previous.end(), ranges.begin());
      EXPECT_TRUE(inPlace || moved) << "the ranges asked before are asked again";
    }
    previous = ranges;
  }
  EXPECT_TRUE(slotOpen);
  if (c.stampGood && c.size >= 2 * kCrumb) {
    EXPECT_TRUE(longerThanABlock) << "whole crumb ranges from a verified peer";
  }
}

TEST_F(PeerDownload, OnePeerOfEachSizeStampAndKindDeliversTheFileAndIsAskedAsItsKindCalls) {
  const OnePeerCase cases[] = {
      {1, false, true},
      {486400, true, false},
      {486401, true, true},
      {486401, false, false},
      {9728000, false, true},
      {9728000, true, false},
      {9728001, false, false},
      {25000000, true, true},
      {25000000, false, false},
  };
  int n = 0;
  for (const OnePeerCase& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + (c.pr ? " pr 1" : " no pr") +
                 (c.stampGood ? " stamp good" : " stamp bad"));
    makeFile("one" + std::to_string(n++) + ".bin", c.size, uint32_t(c.size));
    peers_.clear();
    ports_.clear();
    std::vector<std::string> options = {"--stamp", c.stampGood ? "good" : "bad"};
    if (c.pr) options.push_back("--pr");
    ScriptedPeer& peer = uploader(options);
    SwarmClient& client = client_ ? *client_ : startClient();
    ASSERT_TRUE(contains(client.settle("dllink " + link()), "Downloading: " + name_)) << client.sinceMark();
    ASSERT_TRUE(waitForFile()) << client.out() << dump(peer);
    checkOnePeerLog(c, peer.logLines());
  }
  EXPECT_EQ(client_->quit(), 0);
}

}  // namespace
