// Downloads from scripted uploaders (scripted_uploader.py, Python standard
// library, written from the byte layouts): the client program is given a
// file link whose sources are the uploaders on loopback, and each
// uploader's frame log shows what the client asked of it and when. The file
// in the incoming directory must equal the uploaders' file, whose hash the
// uploader computed with the openssl program.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "download/Download.h"
#include "download/TransferSettings.h"
#include "i4min/threads/linux/linux_threads.h"
#include "tests/download/small_disk.h"
#include "tests/core/net/reporter_capture.h"
#include "tests/download/partial_file_support.h"
#include "tests/support/client_swarm.h"
#include "tests/support/net_topology.h"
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
          kSlotOpen = 85, kCancelTransfer = 86, kFileNameRequest = 88, kQueueRank = 92, kCrumbSetRequest = 105 };

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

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
    if (!testsupport::haveProgram(TESSMAR_PYTHON) || !testsupport::haveProgram("openssl"))
      GTEST_SKIP() << TESSMAR_PYTHON " or openssl missing";
  }

  // Writes the file the uploaders serve.
  void makeFile(const std::string& name, uint64_t size, uint32_t seed = 7) {
    name_ = name;
    bytes_ = testsupport::patternedBytes(size, seed);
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

  // A client; with speedUp above 1 its clock runs that much faster, so
  // that its periodic requests (the hash set's) come within the test.
  SwarmClient& startClient(int speedUp = 1, const std::vector<std::pair<std::string, int32_t>>& options = {}) {
    swarm::ClientSettings settings;
    settings.intOptions = options;
    settings.annexPort = testsupport::freeUdpPort();
    settings.doorPort = testsupport::freeTcpPort();
    if (speedUp > 1) {
      EXPECT_TRUE(std::filesystem::exists(swarm::kFakeTimeLibrary)) << "the libfaketime package is needed";
      settings.environment = swarm::fastClock(speedUp);
    }
    settings.netns = netns_;
    client_ = std::make_unique<SwarmClient>(dir_.file("client"), settings);
    client_->start();
    EXPECT_TRUE(client_->waitForPrompt());
    // These downloads count what a plain source asks; the horde's partner
    // questions to "pr" 1 peers are the partner tests' matter.
    client_->settle("horde -");
    return *client_;
  }

  // Where the finished file is looked for: the client's own incoming
  // directory unless a test gave it another.
  std::string incoming() const {
    return incomingDir_.empty() ? client_->file("incoming/" + name_) : incomingDir_ + "/" + name_;
  }

  // Waits until the incoming directory holds the whole file; true when it
  // equals the original.
  bool waitForFile() {
    auto whole = [&] {
      struct stat st {};
      return stat(incoming().c_str(), &st) == 0 && uint64_t(st.st_size) == bytes_.size();
    };
    return testsupport::pollUntil(whole, kPatienceMs, kPollMs) && testsupport::readBytes(incoming()) == bytes_;
  }

  // Asks "m 1 v" until its source lines hold every text; answers the last
  // view.
  std::string waitForSourceTexts(const std::vector<std::string>& texts) {
    std::string view;
    auto shown = [&] {
      view = client_->settle("m 1 v");
      return std::all_of(texts.begin(), texts.end(), [&](const std::string& t) { return contains(view, t); });
    };
    if (!testsupport::pollUntil(shown, kPatienceMs, kPollMs)) ADD_FAILURE() << "source texts never shown: " << view;
    return view;
  }

  // The crumbs "vso <download> 1" shows verified ('1' per crumb), once at
  // least n are.
  std::string waitForVerified(size_t n, int download = 1) {
    std::string digits;
    auto verified = [&] {
      const std::string view = client_->settle("vso " + std::to_string(download) + " 1");
      // The digits end the line, which an earlier report without a line
      // end of its own may start: only the last crumb-count characters.
      const size_t end = view.find(" : you");
      const size_t crumbs = (bytes_.size() + kCrumb - 1) / kCrumb;
      digits = end == std::string::npos || end < crumbs ? "" : view.substr(end - crumbs, crumbs);
      return size_t(std::count(digits.begin(), digits.end(), '1')) >= n;
    };
    if (!testsupport::pollUntil(verified, kPatienceMs, kPollMs))
      ADD_FAILURE() << "fewer than " << n << " crumbs verified: " << digits;
    return digits;
  }

  ScratchDir dir_;
  std::string name_, path_, hash_;
  std::vector<uint8_t> bytes_;
  std::string incomingDir_;
  std::vector<std::unique_ptr<ScriptedPeer>> peers_;
  std::vector<std::string> ports_;
  std::unique_ptr<SwarmClient> client_;
  std::string netns_;  // where startClient runs the client (empty: here)
};

// ---------------------------------------------------------------- one peer

struct OnePeerCase {
  uint64_t size;
  bool pr;
  bool stampGood;
  // The peer holds back its data until the client asked for the file's
  // hash set (a download this short is over before the client asks).
  bool holdForSet;
};

// The client's clock runs this much faster where it must ask for a hash set
// within the test: the first ask finds no connection, the next comes 10 s on.
constexpr int kSpeedUp = 20;

// Options of an uploader that sends nothing until the go file exists, and
// the text of its log that tells the client asked for the hash set.
std::vector<std::string> holdUntilGo(const std::string& go) { return {"--stall-after", "0", "--go", go}; }
std::string setAsked(bool pr) { return pr ? " IN 105\n" : " IN 81\n"; }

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
  if (c.holdForSet) {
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
      {1, false, true, false},
      {486400, true, false, false},
      {486401, true, true, false},
      {486401, false, false, false},
      {9728000, false, true, false},
      {9728000, true, false, false},
      {9728001, false, false, true},
      {25000000, true, true, true},
      {25000000, false, false, false},
  };
  int n = 0;
  for (const OnePeerCase& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + (c.pr ? " pr 1" : " no pr") +
                 (c.stampGood ? " stamp good" : " stamp bad"));
    const uint32_t seed = 100 + n;
    makeFile("one" + std::to_string(n++) + ".bin", c.size, seed);
    peers_.clear();
    ports_.clear();
    std::vector<std::string> options = {"--stamp", c.stampGood ? "good" : "bad"};
    if (c.pr) options.push_back("--pr");
    const std::string go = dir_.file("go" + std::to_string(n));
    if (c.holdForSet) {
      for (const std::string& o : holdUntilGo(go)) options.push_back(o);
    }
    ScriptedPeer& peer = uploader(options);
    SwarmClient& client = client_ ? *client_ : startClient(kSpeedUp);
    ASSERT_TRUE(contains(client.settle("dllink " + link()), "Downloading: " + name_)) << client.sinceMark();
    if (c.holdForSet) {
      ASSERT_TRUE(peer.waitForLog(setAsked(c.pr))) << dump(peer);
      testsupport::writeFile(go, "");
    }
    ASSERT_TRUE(waitForFile()) << client.out() << dump(peer);
    checkOnePeerLog(c, peer.logLines());
  }
  EXPECT_EQ(client_->quit(), 0);
}

// The ranges of every range request in a log, in order, with the connection
// that carried them.
struct Asked {
  int conn;
  Range range;
};
std::vector<Asked> askedRanges(const std::vector<PeerLogLine>& log) {
  std::vector<Asked> out;
  for (const PeerLogLine& l : log)
    if (l.word == "IN" && l.op == kRequestParts)
      for (const Range& r : rangesOf(l)) out.push_back({l.conn, r});
  return out;
}

// Distinct ranges asked (a range asked again beside newer ones counts once
// per connection).
std::vector<Asked> distinctRanges(const std::vector<PeerLogLine>& log) {
  std::vector<Asked> out;
  for (const Asked& a : askedRanges(log))
    if (std::none_of(out.begin(), out.end(), [&](const Asked& b) { return b.conn == a.conn && b.range == a.range; }))
      out.push_back(a);
  return out;
}

bool overlaps(const Range& a, uint64_t start, uint64_t end) { return a.start < end && start < a.end; }

// How often each crumb's bytes were asked for: bytes asked inside the crumb
// over the crumb's size, rounded down.
std::vector<int> timesAsked(const std::vector<Asked>& asked, uint64_t size) {
  const uint64_t crumbs = (size + kCrumb - 1) / kCrumb;
  std::vector<uint64_t> bytes(crumbs);
  for (const Asked& a : asked)
    for (uint64_t c = a.range.start / kCrumb; c <= (a.range.end - 1) / kCrumb && c < crumbs; ++c)
      bytes[c] += std::min(a.range.end, (c + 1) * kCrumb) - std::max(a.range.start, c * kCrumb);
  std::vector<int> out;
  for (uint64_t c = 0; c < crumbs; ++c) out.push_back(int(bytes[c] / (std::min(size, (c + 1) * kCrumb) - c * kCrumb)));
  return out;
}

// The connections that carried range requests.
size_t connections(const std::vector<PeerLogLine>& log) {
  std::vector<int> seen;
  for (const Asked& a : askedRanges(log))
    if (std::find(seen.begin(), seen.end(), a.conn) == seen.end()) seen.push_back(a.conn);
  return seen.size();
}

// The client's verbose reports of refused data frames.
size_t badBlocks(const std::string& out) {
  size_t n = 0;
  for (size_t at = out.find("Peer sent a bad block: "); at != std::string::npos;
       at = out.find("Peer sent a bad block: ", at + 1))
    ++n;
  return n;
}

double firstTime(const std::vector<PeerLogLine>& log, const std::string& word) {
  for (const PeerLogLine& l : log)
    if (l.word == word) return l.ms;
  return -1;
}

// ---------------------------------------------------------------- several peers

// Three peers at once, the line set far above loopback rates: one whose
// stamp holds and "pr" 1, one whose stamp fails, and one that holds only
// the second part. All deliver; the partial one is asked only inside its
// part; the client opens its connections at least 500 ms apart.
TEST_F(PeerDownload, ThreePeersAtOnceAllDeliverAndThePartialOneIsAskedOnlyInsideItsPart) {
  makeFile("three.bin", 2 * kPart + 500000);
  // Each sends two frames, then waits until all three got that far.
  const std::string go = dir_.file("go");
  ScriptedPeer& good = uploader({"--pr", "--frames", "2", "--stall-after", "2", "--go", go});
  ScriptedPeer& bad = uploader({"--stamp", "bad", "--stall-after", "2", "--go", go});
  ScriptedPeer& partial = uploader({"--parts", "1", "--stall-after", "2", "--go", go});
  SwarmClient& client = startClient();
  ASSERT_TRUE(contains(client.settle("line 10000000"), "Done."));
  ASSERT_TRUE(contains(client.settle("dllink " + link()), "Downloading: three.bin")) << client.sinceMark();
  for (ScriptedPeer* peer : {&good, &bad, &partial}) ASSERT_TRUE(peer->waitForLog(" STALL\n")) << dump(*peer);
  waitForSourceTexts({"Transferring"});
  testsupport::writeFile(go, "");
  ASSERT_TRUE(waitForFile()) << client.out();

  std::vector<double> opened;
  for (ScriptedPeer* peer : {&good, &bad, &partial}) {
    SCOPED_TRACE(peer->logPath());
    const std::vector<PeerLogLine> log = peer->logLines();
    EXPECT_GE(count(log, "OUT", kSendingPart), 1u) << dump(*peer);
    EXPECT_EQ(count(log, "IN", kStartUpload), 1u);
    opened.push_back(firstTime(log, "OPEN"));
  }
  for (const Asked& a : distinctRanges(partial.logLines())) {
    SCOPED_TRACE(std::to_string(a.range.start) + "-" + std::to_string(a.range.end));
    EXPECT_GE(a.range.start, kPart);
    EXPECT_LE(a.range.end, 2 * kPart);
  }
  // The client's own gate opens 500 ms after each connect; a busy machine
  // only makes the gaps longer. Accepting may lag the connect, the more so
  // on a loaded machine, and the scripted peers take turns at the processor:
  // without the gate the three come within a few milliseconds.
  std::sort(opened.begin(), opened.end());
  for (size_t i = 1; i < opened.size(); ++i) EXPECT_GE(opened[i] - opened[i - 1], 250.0) << "connect " << i;
  EXPECT_EQ(client.quit(), 0);
}

// Two downloads from one peer: the client asks it once for an upload slot,
// and both files arrive through it.
TEST_F(PeerDownload, TwoDownloadsFromOnePeerAskItForOneSlot) {
  makeFile("second.bin", 300000, 3);
  const std::string second = path_;
  const std::vector<uint8_t> secondBytes = bytes_;
  makeFile("first.bin", 900000, 4);
  // Queued first, so that both downloads wait for the one slot it opens.
  ScriptedPeer& peer = uploader({second, "--pr", "--rank", "1", "--open-after", "2000"});
  const std::string firstHash = hash_.substr(0, 32);
  const std::string secondHash = hash_.substr(33, 32);
  SwarmClient& client = startClient();
  hash_ = firstHash;
  ASSERT_TRUE(contains(client.settle("dllink " + link()), "Downloading: first.bin")) << client.sinceMark();
  const std::string secondLink = "qx3v://|file|second.bin|300000|" + secondHash + "|s=bcp://127.0.0.1:" + ports_[0] + "|";
  ASSERT_TRUE(contains(client.settle("dllink " + secondLink), "Downloading: second.bin")) << client.sinceMark();
  ASSERT_TRUE(waitForFile()) << client.out() << dump(peer);
  name_ = "second.bin";
  bytes_ = secondBytes;
  ASSERT_TRUE(waitForFile()) << client.out() << dump(peer);
  EXPECT_EQ(count(peer.logLines(), "IN", kStartUpload), 1u) << dump(peer);
  EXPECT_EQ(client.quit(), 0);
}

// ---------------------------------------------------------------- waiting peers

// A peer that answers with queue rank 7 gets no range request until it opens
// its slot (later, through a connection of its own); a silent one is shown
// waiting for its connection meanwhile.
TEST_F(PeerDownload, ARankedPeerIsAskedNothingBeforeItsSlotOpensAndASilentOneWaitsForItsConnection) {
  makeFile("ranked.bin", 2000000);
  ScriptedPeer& ranked = uploader({"--rank", "7", "--open-after", "3000"});
  ScriptedPeer& silent = uploader({"--silent"});
  SwarmClient& client = startClient();
  ASSERT_TRUE(contains(client.settle("dllink " + link()), "Downloading: ranked.bin")) << client.sinceMark();
  ASSERT_TRUE(ranked.waitForLog(" OUT 92 7\n")) << dump(ranked);
  waitForSourceTexts({"Waiting for connection"});
  ASSERT_TRUE(waitForFile()) << client.out() << dump(ranked);

  bool opened = false;
  for (const PeerLogLine& line : ranked.logLines()) {
    if (line.word == "OUT" && line.op == kSlotOpen) opened = true;
    if (line.word == "IN" && line.op == kRequestParts) {
      EXPECT_TRUE(opened) << "asked before its slot opened";
    }
  }
  EXPECT_TRUE(opened);
  EXPECT_EQ(count(silent.logLines(), "OUT", kSendingPart), 0u);
  EXPECT_EQ(client.quit(), 0);
}

// A peer that sends half a block in several frames and closes is gone; the
// half it sent stays, and a second peer is asked only for the rest.
TEST_F(PeerDownload, HalfABlockFromAPeerThatClosedStaysAndOnlyTheRestIsAskedOfTheNext) {
  makeFile("half.bin", 2000000);
  ScriptedPeer& closing = uploader({"--stamp", "bad", "--half-close"});
  ScriptedPeer& next = uploader({"--stamp", "bad"});
  SwarmClient& client = startClient();
  ASSERT_TRUE(contains(client.settle("dllink " + link(1)), "Downloading: half.bin")) << client.sinceMark();
  ASSERT_TRUE(closing.waitForLog(" CLOSE\n")) << dump(closing) << client.out();
  waitForSourceTexts({"Gone"});
  const std::vector<Asked> first = askedRanges(closing.logLines());
  ASSERT_FALSE(first.empty());
  const Range cut = first.front().range;
  const uint64_t half = cut.start + (cut.end - cut.start) / 2;
  EXPECT_GE(count(closing.logLines(), "OUT", kSendingPart), 2u) << "half a block in several frames";

  ASSERT_TRUE(contains(client.settle("adds 1 127.0.0.1 " + ports_[1]), "")) << client.sinceMark();
  ASSERT_TRUE(waitForFile()) << client.out() << dump(next);
  bool restAsked = false;
  for (const Asked& a : distinctRanges(next.logLines())) {
    SCOPED_TRACE(std::to_string(a.range.start) + "-" + std::to_string(a.range.end));
    EXPECT_FALSE(overlaps(a.range, cut.start, half)) << "the half received is not asked again";
    restAsked = restAsked || a.range.start == half;
  }
  EXPECT_TRUE(restAsked) << "the rest of the block is asked from its first missing byte";
  EXPECT_EQ(client.quit(), 0);
}

// ---------------------------------------------------------------- a flipped crumb

struct FlipCase {
  const char* name;
  bool pr;               // crumb hashes from a "pr" 1 peer, else part hashes only
  std::vector<int> again;  // crumbs asked twice
};

// A peer flips one byte of crumb 3 the first time it sends it: with crumb
// hashes only that crumb is asked again, with part hashes only its whole
// part; the corruption is reported and the same peer delivers the rest.
TEST_F(PeerDownload, AFlippedCrumbIsAskedAgainAsFarAsTheHashesReach) {
  std::vector<int> partZero;
  for (int c = 0; c < 20; ++c) partZero.push_back(c);
  const FlipCase cases[] = {{"crumb hashes", true, {3}}, {"part hashes", false, partZero}};
  int n = 0;
  for (const FlipCase& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t seed = 11 + n;
    makeFile("flip" + std::to_string(n++) + ".bin", kPart + 300000, seed);
    peers_.clear();
    ports_.clear();
    // The peer holds back its data until the client has its hashes.
    const std::string go = dir_.file("go" + std::to_string(n));
    std::vector<std::string> options = holdUntilGo(go);
    options.insert(options.end(), {"--flip-crumb", "3"});
    if (c.pr) options.push_back("--pr");
    ScriptedPeer& peer = uploader(options);
    SwarmClient& client = client_ ? *client_ : startClient(kSpeedUp);
    client.settle("verbose");
    ASSERT_TRUE(contains(client.settle("dllink " + link()), "Downloading: " + name_)) << client.sinceMark();
    ASSERT_TRUE(peer.waitForLog(setAsked(c.pr))) << dump(peer);
    testsupport::writeFile(go, "");
    ASSERT_TRUE(waitForFile()) << client.out() << dump(peer);
    client.settle("vd");  // the report has no line end of its own: the next output flushes it
    EXPECT_TRUE(contains(client.out(), "Corruption found in " + name_)) << client.out();
    const std::vector<PeerLogLine> log = peer.logLines();
    EXPECT_TRUE(contains(peer.log(), " FLIP 3\n"));
    const std::vector<int> times = timesAsked(distinctRanges(log), bytes_.size());
    for (size_t crumb = 0; crumb < times.size(); ++crumb) {
      SCOPED_TRACE("crumb " + std::to_string(crumb));
      const bool again = std::find(c.again.begin(), c.again.end(), int(crumb)) != c.again.end();
      EXPECT_EQ(times[crumb], again ? 2 : 1);
    }
    EXPECT_EQ(connections(log), 1u) << "the peer stays a source";
  }
  client_->settle("verbose -");
  EXPECT_EQ(client_->quit(), 0);
}

// ---------------------------------------------------------------- hostile peers

// Peers that send bad data frames: short, long, reversed and past the end
// are dropped; a frame longer than a crumb, one over a verified crumb with
// other bytes and one for a download the peer is no source of are not
// written. The one peer that stays delivers the file, and no crumb it sent
// fails (none is asked of it twice).
TEST_F(PeerDownload, HostileFramesWriteNothingAndThePeerThatStaysDeliversTheFile) {
  const std::string go = dir_.file("go");
  makeFile("other.bin", 400000, 5);
  int status = -1;
  const std::string otherHash = testsupport::runCommand(
      "openssl dgst -md4 -provider legacy -provider default -r '" + path_ + "' | cut -c1-32", &status).substr(0, 32);
  ASSERT_EQ(status, 0);
  makeFile("target.bin", 3000000, 6);
  // It pauses after eight frames until the test names a verified crumb,
  // which it then sends once more with other bytes.
  // (Crumbs are verified one by one with the crumb set of a "pr" 1 peer,
  // which the client asks for within the pause on its fast clock.)
  ScriptedPeer& staying = uploader(
      {"--pr", "--hostile", "crumb,foreign", "--foreign-hash", otherHash, "--stall-after", "8", "--go", go});
  std::vector<ScriptedPeer*> dropped;
  for (const char* kind : {"short", "long", "reversed", "past"}) dropped.push_back(&uploader({"--hostile", kind}));
  SwarmClient& client = startClient(kSpeedUp);
  client.settle("verbose");
  ASSERT_TRUE(contains(client.settle("dllink qx3v://|file|other.bin|400000|" + otherHash + "|"), "Downloading: other.bin"));
  ASSERT_TRUE(contains(client.settle("dllink " + link()), "Downloading: target.bin")) << client.sinceMark();
  ASSERT_TRUE(staying.waitForLog(" STALL\n")) << dump(staying);
  ASSERT_TRUE(contains(client.settle("vd"), "(2) target.bin")) << "the hostile download is the second";
  const std::string verified = waitForVerified(1, 2);
  testsupport::writeFile(go, std::to_string(verified.find('1')));
  ASSERT_TRUE(waitForFile()) << client.out() << dump(staying);
  EXPECT_TRUE(contains(staying.log(), " HOSTILE overwrite ")) << dump(staying);

  // Each bad frame is refused, and the client asks nothing more of its peer.
  client.settle("vd");
  size_t sentBad = 0;
  for (ScriptedPeer* peer : dropped) {
    SCOPED_TRACE(peer->logPath());
    if (!contains(peer->log(), " HOSTILE ")) continue;  // never asked: the file was done first
    sentBad++;
    bool afterBad = false;
    for (const PeerLogLine& line : peer->logLines()) {
      afterBad = afterBad || line.word == "HOSTILE";
      // A cancel is no request: the download may end as the bad frame comes.
      if (afterBad && line.word == "IN" && line.op != kCancelTransfer)
        ADD_FAILURE() << "asked on after its bad frame:\n" << dump(*peer);
    }
  }
  // A bad frame that arrives after the download ended finds no download and
  // is passed over without a report.
  EXPECT_LE(badBlocks(client.out()), sentBad) << client.out();
  const std::vector<PeerLogLine> log = staying.logLines();
  EXPECT_TRUE(contains(staying.log(), " HOSTILE crumb ")) << dump(staying);
  EXPECT_EQ(connections(log), 1u) << "well-formed frames keep the peer";
  for (int times : timesAsked(distinctRanges(log), bytes_.size())) EXPECT_LE(times, 1);
  EXPECT_EQ(client.quit(), 0);
}

// ---------------------------------------------------------------- restarts

// A download survives an orderly stop and a crash (SIGKILL): after each
// restart it goes on from its last saved state, and what that state held
// verified is never asked again.
TEST_F(PeerDownload, AfterAStopAndACrashTheDownloadGoesOnAndNothingSavedVerifiedIsAskedAgain) {
  makeFile("resume.bin", 5000000, 9);
  // Stalls after 6 blocks (two crumbs at least), then after 8 more; the
  // crumb set of a "pr" 1 peer, asked for on the client's fast clock,
  // verifies the crumbs one by one.
  ScriptedPeer& peer = uploader({"--pr", "--stamp", "bad", "--stall-after", "6,8"});
  SwarmClient& client = startClient(kSpeedUp);
  ASSERT_TRUE(contains(client.settle("dllink " + link()), "Downloading: resume.bin")) << client.sinceMark();
  ASSERT_TRUE(peer.waitForLog(" STALL\n"));
  const std::string saved = waitForVerified(2);
  ASSERT_EQ(client.quit(), 0);  // an orderly stop saves the state

  client.start();
  ASSERT_TRUE(client.waitForPrompt());
  client.settle("adds 1 127.0.0.1 " + ports_[0]);
  waitForVerified(std::count(saved.begin(), saved.end(), '1') + 2);
  client.kill9();

  client.start();
  ASSERT_TRUE(client.waitForPrompt());
  client.settle("adds 1 127.0.0.1 " + ports_[0]);
  ASSERT_TRUE(waitForFile()) << client.out() << dump(peer);

  // Ranges asked after the orderly stop touch no crumb saved as verified.
  const std::vector<Asked> asked = askedRanges(peer.logLines());
  ASSERT_FALSE(asked.empty());
  const int firstConn = asked.front().conn;
  for (const Asked& a : asked) {
    if (a.conn == firstConn) continue;
    for (uint64_t c = a.range.start / kCrumb; c <= (a.range.end - 1) / kCrumb; ++c) {
      SCOPED_TRACE("crumb " + std::to_string(c));
      EXPECT_FALSE(c < saved.size() && saved[c] == '1') << "asked again after the restart";
    }
  }
  EXPECT_EQ(client.quit(), 0);
}

// ---------------------------------------------------------------- full disks

// How many times a text stands in the client's output and error output.
size_t timesSaid(const SwarmClient& client, const std::string& text) {
  const std::string all = client.out() + client.err();
  size_t n = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

// The temporary directory on a 6 MiB file system of its own and a download
// three times that size: the full disk pauses the download with one line for
// the spell, and once the file system has room the download goes on, without
// a restart, to the file whole.
TEST_F(PeerDownload, AFullDiskPausesTheDownloadWithOneLineAndRoomResumesIt) {
  dltest::SmallDisk disk(dir_.file("small"), "6m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  makeFile("large.bin", 21000000, 5);
  ScriptedPeer& peer = uploader({});
  SwarmClient& client = startClient(1, {{"resHD", 0}});
  ASSERT_TRUE(contains(client.settle("temp " + disk.path()), "Temp directory is now")) << client.sinceMark();
  ASSERT_TRUE(contains(client.settle("dllink " + link()), "Downloading: large.bin")) << client.sinceMark();
  std::string view;
  testsupport::pollUntil([&] { return contains(view = client.settle("vd"), "Insufficient Disk Space."); }, kPatienceMs,
                         kPollMs);
  ASSERT_TRUE(contains(view, "Insufficient Disk Space.")) << view << client.out();
  EXPECT_EQ(timesSaid(client, "Not all written("), 1u) << client.out();

  ASSERT_TRUE(disk.remount(0, "size=64m"));
  ASSERT_TRUE(waitForFile()) << client.out() << dump(peer);
  EXPECT_EQ(timesSaid(client, "Not all written("), 1u) << client.out();
  EXPECT_EQ(client.quit(), 0);
}

// An incoming directory the client may not write (a file system mounted
// read-only): the finished file stays in the temporary directory, the
// failed move is told once however often it is tried, the download is never
// shown complete, and once the directory is writable the file completes.
TEST_F(PeerDownload, AClosedIncomingDirectoryKeepsTheFileWithOneLineUntilItOpens) {
  dltest::SmallDisk disk(dir_.file("closed"), "16m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  makeFile("kept.bin", 1500000, 6);
  ScriptedPeer& peer = uploader({});
  SwarmClient& client = startClient(1, {{"resHD", 0}});
  ASSERT_TRUE(contains(client.settle("in " + disk.path()), "Incoming directory is now")) << client.sinceMark();
  incomingDir_ = disk.path();
  ASSERT_TRUE(disk.remount(MS_RDONLY));
  ASSERT_TRUE(contains(client.settle("dllink " + link()), "Downloading: kept.bin")) << client.sinceMark();
  const std::string failed = "could not be moved to " + disk.path() + "/kept.bin";
  testsupport::pollUntil([&] { return timesSaid(client, failed) > 0; }, kPatienceMs, kPollMs);
  ASSERT_EQ(timesSaid(client, failed), 1u) << client.out() << client.settle("vd");
  // Two tries more at least, each seen by "vd" as anything but complete:
  // three retry waits of real time, however long each look takes.
  testsupport::pollUntil(
      [&] {
        EXPECT_FALSE(contains(client.settle("vd"), "Complete")) << client.sinceMark();
        return false;
      },
      3 * Download::kCompletionRetryMs, 500);
  EXPECT_EQ(timesSaid(client, failed), 1u) << client.out();
  EXPECT_FALSE(std::filesystem::exists(incoming()));

  ASSERT_TRUE(disk.remount(0));
  ASSERT_TRUE(waitForFile()) << client.out() << dump(peer);
  EXPECT_EQ(timesSaid(client, failed), 1u) << client.out();
  EXPECT_EQ(client.quit(), 0);
}

// ---------------------------------------------------------------- sources behind another port

const std::string kRelay = TESSMAR_SOURCE_DIR "/tests/download/pacing_relay.py";

// The source is the port of a pacing relay in front of the uploader, whose
// hello names the port it listens on: the connection is still the source's,
// and the file comes whole through the relay.
TEST_F(PeerDownload, ASourceReachedThroughARelayedPortDeliversThroughIt) {
  makeFile("relayed.bin", 2500000, 8);
  ScriptedPeer& peer = uploader({});
  ScriptedPeer relay(dir_.path(), "relay", kRelay, {ports_[0]});
  const std::string relayPort = relay.waitForLine("PORT ");
  ASSERT_FALSE(relayPort.empty()) << relay.out();
  ports_[0] = relayPort;
  SwarmClient& client = startClient();
  ASSERT_TRUE(contains(client.settle("dllink " + link()), "Downloading: relayed.bin")) << client.sinceMark();
  ASSERT_TRUE(waitForFile()) << client.out() << client.settle("m 1 v") << dump(peer);
  EXPECT_EQ(client.quit(), 0);
  ASSERT_TRUE(relay.waitForLog("CLOSED ")) << relay.log();
  uint64_t back = 0;
  std::istringstream lines(relay.log());
  for (std::string word, number, up, down; lines >> word >> number >> up >> down;) back += std::stoull(down);
  EXPECT_GE(back, bytes_.size()) << relay.log();
}

// A user whose own port cannot be reached from outside listens behind a
// forward: host 0 runs the uploader on its loopback and a forward on its
// address, and the client on host 1 is given the forward's port, while the
// hello names the uploader's own port (refused there: nothing listens on it
// at that address). The forward drops the connection twice mid-transfer; each
// time the client comes back through the forward and the file completes. With
// "pr" 1 the client also asks the uploader to be a partner, which it refuses.
TEST_F(PeerDownload, ASourceBehindAForwardIsAskedThroughItAfterEveryCut) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root (CI runs as root)";
  ASSERT_EQ(netsim::NetTopology::unavailableReason(), "");
  netsim::NetTopology net(2);
  for (bool pr : {true, false}) {
    SCOPED_TRACE(pr ? "pr 1" : "no pr");
    makeFile(pr ? "forwarded-pr.bin" : "forwarded.bin", 4000000, pr ? 11 : 12);
    const std::string tag = pr ? "pr" : "plain";
    ScriptedPeer peer(dir_.path(), "up-" + tag, kUploader, pr ? std::vector<std::string>{path_, "--pr"}
                                                                : std::vector<std::string>{path_},
                      net.hostNamespace(0));
    const std::string own = peer.waitForLine("PORT ");
    hash_ = peer.waitForLine("READY ");
    ASSERT_FALSE(hash_.empty()) << peer.out();
    ScriptedPeer forward(dir_.path(), "forward-" + tag, kRelay,
                         {own, "--bind", net.address(0), "--cut-after", "900000,900000"}, net.hostNamespace(0));
    const std::string port = forward.waitForLine("PORT ");
    ASSERT_FALSE(port.empty()) << forward.out();
    netns_ = net.hostNamespace(1);
    SwarmClient& client = startClient();
    client.settle("horde");
    const std::string link = "qx3v://|file|" + name_ + "|" + std::to_string(bytes_.size()) + "|" + hash_ +
                             "|s=bcp://" + net.address(0) + ":" + port + "|";
    ASSERT_TRUE(contains(client.settle("dllink " + link), "Downloading: " + name_)) << client.sinceMark();
    EXPECT_TRUE(waitForFile()) << client.settle("m 1 v") << forward.log() << dump(peer);
    EXPECT_EQ(swarm::fileHash(incoming()), hash_);
    std::istringstream log(forward.log());
    size_t cuts = 0;
    for (std::string line; std::getline(log, line);) cuts += line.rfind("CUT ", 0) == 0;
    EXPECT_EQ(cuts, 2u) << forward.log();
    EXPECT_EQ(client.quit(), 0);
  }
}

// A source whose peer takes the connection and never says a word leaves its
// wait for the connection as a failed connect does: gone, to be tried again
// later. (The client's clock runs fast, so the wait passes within the test.)
TEST_F(PeerDownload, ASourceWhosePeerNeverAnswersIsGoneAfterItsWait) {
  makeFile("silent.bin", 2000000, 10);
  uploader({"--silent"});
  SwarmClient& client = startClient(kSpeedUp);
  ASSERT_TRUE(contains(client.settle("dllink " + link()), "Downloading: silent.bin")) << client.sinceMark();
  waitForSourceTexts({"Waiting for connection"});
  waitForSourceTexts({"Gone"});
  EXPECT_EQ(client.quit(), 0);
}

// A download of one part saved whole, its part file's date as saved, while
// the part holds wrong bytes: the part is trusted without hashing, so only
// the whole-file check finds them. For one part the part hash is the file
// hash: the part is reopened, asked of the source again once, and the file
// completes.
TEST_F(PeerDownload, AOnePartDownloadSavedWholeWithWrongBytesIsFetchedAgainOnce) {
  makeFile("wrong.bin", 1500000, 11);
  ScriptedPeer& peer = uploader({});
  // The saved download, made by the download engine itself in a directory of
  // its own and put into the client's temporary directory as it is.
  const std::string made = dir_.file("made");
  testsupport::runCommand("mkdir -p '" + made + "' '" + dir_.file("client/temp") + "'");
  TransferSettings::setTempDir(made.c_str());
  {
    nettest::CapturedReporter quiet;
    auto record = dltest::record("wrong.bin", dltest::opensslHashes(bytes_, dir_.path()), uint32_t(bytes_.size()),
                                 false, false);
    auto* download = new Download;
    download->addRef();
    ASSERT_TRUE(download->newFile(record.get(), true));
    dltest::writeRange(*download->partialFile(), bytes_, 0, uint32_t(bytes_.size()));
    EXPECT_TRUE(download->partialFile()->isEmpty());
    EXPECT_TRUE(download->partialFile()->save(download));
    download->release();
  }
  const std::string part = made + "/wrong.bin/1.1.part";
  struct stat saved {};
  ASSERT_EQ(stat(part.c_str(), &saved), 0);
  std::vector<uint8_t> wrong = bytes_;
  for (size_t at = 1000; at < wrong.size(); at += kCrumb) wrong[at] ^= 0x5A;
  testsupport::writeBytes(part, wrong);
  struct timespec times[2] = {saved.st_atim, saved.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, part.c_str(), times, 0), 0);
  testsupport::runCommand("cp -rp '" + made + "/wrong.bin' '" + dir_.file("client/temp") + "/'");

  SwarmClient& client = startClient();
  client.settle("adds 1 127.0.0.1 " + ports_[0]);
  ASSERT_TRUE(waitForFile()) << client.settle("vd") << client.out() << client.err() << dump(peer);
  const std::string out = client.out();
  size_t reports = 0;
  for (size_t at = out.find("Corrupted Download: wrong.bin"); at != std::string::npos;
       at = out.find("Corrupted Download: wrong.bin", at + 1))
    ++reports;
  EXPECT_EQ(reports, 1u) << out;
  // The part is asked of the source once: every byte of it, no byte twice.
  uint64_t asked = 0;
  for (const PeerLogLine& line : peer.logLines())
    if (line.word == "OUT" && line.op == kSendingPart) asked += line.values[1] - line.values[0];
  EXPECT_EQ(asked, bytes_.size()) << dump(peer);
  EXPECT_EQ(client.quit(), 0);
  EXPECT_FALSE(std::filesystem::exists(client.file("temp/wrong.bin"))) << "the part directory goes";
}

// A file finished just before a crash, its link given again right after the
// restart while the incoming directory is still being looked through: the
// answer waits for that look and is "You already have", never a second copy.
TEST_F(PeerDownload, ALinkGivenAgainRightAfterACrashFindsTheFinishedFile) {
  makeFile("again.bin", 2 * kPart + 123457, 13);
  ScriptedPeer& peer = uploader({});
  SwarmClient& client = startClient();
  client.settle("dllink " + link());
  ASSERT_TRUE(waitForFile()) << client.out() << dump(peer);
  client.kill9();
  client.start();
  ASSERT_TRUE(client.waitFor("> "));
  client.mark();
  client.type("dllink " + link());
  EXPECT_TRUE(client.waitFor("You already have again.bin.")) << client.sinceMark();
  EXPECT_FALSE(contains(client.sinceMark(), "Downloading: again.bin")) << client.sinceMark();
  EXPECT_EQ(client.quit(), 0);
  std::vector<std::string> incoming;
  for (const auto& e : std::filesystem::directory_iterator(client.file("incoming")))
    incoming.push_back(e.path().filename().string());
  EXPECT_EQ(incoming, std::vector<std::string>{"again.bin"});
}

}  // namespace
