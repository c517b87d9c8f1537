// A scripted horde partner (scripted_partner.py, Python standard library,
// written from the byte layouts) against the client program: it asks a
// downloading client for partnership as several users, serves the ranges a
// partner is asked for without any slot being opened, and checks that each
// crumb the client announces comes back with the file's bytes when asked,
// from a slot of its own while ordinary users (upload_waiter.py) wait.
// The hostile partner abuses the same conversation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "i4min/threads/linux/linux_threads.h"
#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"

namespace {

using swarm::PeerLogLine;
using swarm::ScriptedPeer;
using swarm::SwarmClient;
using testsupport::contains;
using testsupport::ScratchDir;

const std::string kPartner = TESSMAR_SOURCE_DIR "/tests/transfer/scripted_partner.py";
const std::string kWaiter = TESSMAR_SOURCE_DIR "/tests/transfer/upload_waiter.py";
constexpr uint64_t kCrumb = 486400;
constexpr int kPatienceMs = 60000;
constexpr int kPollMs = 100;

// The rows of a "vu" listing, "(n) file\twho\trate" and in master mode
// " (score)" behind, that name a user whose name starts with who.
std::vector<std::string> slotRowsOf(const std::string& listing, const std::string& who) {
  std::vector<std::string> out;
  for (const std::string& line : testsupport::lines(listing))
    if (!line.empty() && line[0] == '(' && contains(line, "\t" + who)) out.push_back(line);
  return out;
}

// The users listed under the groups of a "vq" listing ("\tn) name" rows)
// whose names start with who.
std::set<std::string> queuedUsers(const std::string& listing, const std::string& who) {
  std::set<std::string> out;
  for (const std::string& line : testsupport::lines(listing)) {
    size_t at = line.find(") " + who);
    if (!line.empty() && line[0] == '\t' && at != std::string::npos) out.insert(line.substr(at + 2));
  }
  return out;
}

// The filled partner and trial slots of a "vpart" listing.
int filledSlots(const std::string& listing) {
  int filled = 0;
  size_t at = 0;
  while ((at = listing.find(" state(", at)) != std::string::npos) {
    ++filled;
    ++at;
  }
  return filled;
}

class PartnerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::haveProgram(TESSMAR_PYTHON) || !testsupport::haveProgram("openssl"))
      GTEST_SKIP() << TESSMAR_PYTHON " or openssl missing";
    bytes_ = testsupport::patternedBytes(8 * kCrumb + 1000, 11);  // nine crumbs, one part
    path_ = dir_.file("horde.bin");
    testsupport::writeBytes(path_, bytes_);
    swarm::ClientSettings settings;
    settings.annexPort = testsupport::freeUdpPort();
    settings.doorPort = testsupport::freeTcpPort();
    client_ = std::make_unique<SwarmClient>(dir_.file("client"), settings);
    client_->start();
    ASSERT_TRUE(client_->waitForPrompt());
  }

  // The scripted partner with these options; answers it once it has hashed
  // the file, after the client started downloading it (no source given).
  ScriptedPeer& partner(const std::vector<std::string>& options) {
    const std::string go = dir_.file("go");
    std::vector<std::string> args = {path_, "--door", std::to_string(client_->doorPort()), "--go", go};
    args.insert(args.end(), options.begin(), options.end());
    partner_ = std::make_unique<ScriptedPeer>(dir_.path(), "partner", kPartner, args);
    hash_ = partner_->waitForLine("READY ");
    EXPECT_FALSE(hash_.empty()) << partner_->out();
    const std::string link =
        "qx3v://|file|horde.bin|" + std::to_string(bytes_.size()) + "|" + hash_ + "|";
    EXPECT_TRUE(contains(client_->settle("dllink " + link), "Downloading: horde.bin")) << client_->sinceMark();
    testsupport::writeBytes(go, {});
    return *partner_;
  }

  // Waits until the log lines satisfy done; false after the patience.
  bool waitUntil(const std::function<bool(const std::vector<PeerLogLine>&)>& done) {
    for (testsupport::Deadline patience(kPatienceMs); !patience.passed();) {
      if (done(partner_->logLines())) return true;
      i4_sleep_ms(kPollMs);
    }
    return false;
  }

  // The crumbs announced on each connection.
  std::map<int, std::set<uint64_t>> notices(const std::vector<PeerLogLine>& log) {
    std::map<int, std::set<uint64_t>> out;
    for (const PeerLogLine& l : log)
      if (l.word == "IN" && l.op == 106 && !l.values.empty()) out[l.conn].insert(l.values[0]);
    return out;
  }

  ScratchDir dir_;
  std::vector<uint8_t> bytes_;
  std::string path_, hash_;
  std::unique_ptr<SwarmClient> client_;
  std::unique_ptr<ScriptedPeer> partner_;
};

TEST_F(PartnerProcess, APartnerIsServedFirstAndHearsOfEveryVerifiedCrumb) {
  // Five users: three partner slots and the trial slot say yes, the fifth
  // no. The partner asks for no crumb until ordinary users wait.
  const std::string ask = dir_.file("ask");
  ScriptedPeer& p = partner({"--users", "5", "--hold", "0-5", "--ask", ask});
  ASSERT_FALSE(p.waitForLine("DONE ").empty()) << p.out() << p.log() << client_->out();
  std::map<int, int> answers;
  for (const PeerLogLine& l : p.logLines())
    if (l.word == "IN" && (l.op == 102 || l.op == 103)) answers[l.conn] = l.op;
  EXPECT_EQ(answers, (std::map<int, int>{{1, 103}, {2, 103}, {3, 103}, {4, 103}, {5, 102}})) << p.log();

  // Once a crumb is verified the download is shared, and ordinary users ask
  // for it: more of them than there are slots, each told of an open slot
  // (for which it never asks a byte) or of its place in the queue.
  ASSERT_TRUE(p.waitForLog(" IN 106 ")) << p.log();
  std::vector<std::unique_ptr<ScriptedPeer>> waiters;
  std::set<std::string> waiting;
  for (int i = 0; i < 6; ++i) {
    const std::string index = std::to_string(400000 + i);
    waiters.push_back(std::make_unique<ScriptedPeer>(
        dir_.path(), "waiter" + index, kWaiter,
        std::vector<std::string>{std::to_string(client_->doorPort()), index, hash_}));
    waiting.insert("leech" + index);
  }
  for (auto& waiter : waiters) {
    for (testsupport::Deadline patience(kPatienceMs); !patience.passed() && waiter->out().empty();) i4_sleep_ms(kPollMs);
    ASSERT_FALSE(waiter->out().empty()) << "not queued: " << client_->out();
  }
  ASSERT_TRUE(contains(client_->settle("master"), "Master mode on."));
  // A slot the tuner has just added takes its user at its first tick.
  auto allAwaitWaiters = [](const std::string& slots) {
    return slotRowsOf(slots, "").size() == slotRowsOf(slots, "leech").size();
  };
  std::string slots = client_->settle("vu");
  for (testsupport::Deadline patience(kPatienceMs); !patience.passed() && !allAwaitWaiters(slots);)
    slots = client_->settle("vu");
  EXPECT_TRUE(allAwaitWaiters(slots)) << "every slot awaits a waiting user: " << slots;
  EXPECT_FALSE(queuedUsers(client_->settle("vq"), "leech").empty()) << "users wait in the queue";

  // The partners' own range requests now take slots of score 30,000 at
  // once, while those users still wait.
  testsupport::writeBytes(ask, {});
  std::string queue;
  for (testsupport::Deadline patience(kPatienceMs); !patience.passed() && slotRowsOf(slots, "partner").empty();) {
    slots = client_->settle("vu");
    queue = client_->settle("vq");
  }
  ASSERT_FALSE(slotRowsOf(slots, "partner").empty()) << slots << p.log().substr(0, 6000);
  for (const std::string& row : slotRowsOf(slots, "partner"))
    EXPECT_TRUE(row.size() > 8 && row.substr(row.size() - 8) == " (30000)") << row;
  EXPECT_FALSE(queuedUsers(queue, "leech").empty()) << queue;

  // The partners are asked for the crumbs they hold, without a slot; each
  // crumb the client verifies reaches the three partners, and comes back
  // whole from the client when a partner asks for it.
  const std::set<uint64_t> held = {0, 1, 2, 3, 4, 5};
  auto got = [](const std::vector<PeerLogLine>& log, int conn) {
    std::set<uint64_t> out;
    for (const PeerLogLine& l : log)
      if (l.word == "GOT" && l.conn == conn && !l.values.empty()) out.insert(l.values[0]);
    return out;
  };
  ASSERT_TRUE(waitUntil([&](const std::vector<PeerLogLine>& log) {
    auto heard = notices(log);
    for (int conn : {1, 2, 3})
      if (heard[conn] != held || got(log, conn) != held) return false;
    return true;
  })) << p.log().substr(0, 6000);
  EXPECT_EQ(notices(p.logLines()).count(5), 0u) << "the refused user is no partner";
  std::set<int> askedOf;
  for (const PeerLogLine& l : p.logLines()) {
    if (l.word == "IN" && l.op == 71) askedOf.insert(l.conn);
    EXPECT_FALSE(l.word == "IN" && l.op == 85) << "a partner needs no open slot";
    EXPECT_FALSE(l.word == "IN" && (l.op == 87 || l.op == 92) && l.conn <= 3)
        << "a partner's request is never closed out or queued: conn " << l.conn << " op " << l.op;
    EXPECT_NE(l.word, "OUTSIDE") << "asked only inside the crumbs it holds";
    EXPECT_NE(l.word, "BAD");
  }
  EXPECT_FALSE(askedOf.empty());
  EXPECT_EQ(askedOf.count(5), 0u) << "a source without an open slot is not asked";
  // No waiting user got anything while the partners were served: each is
  // still queued or awaited by a slot.
  const std::string after = client_->settle("vu") + client_->settle("vq");
  for (const std::string& user : waiting) EXPECT_TRUE(contains(after, user)) << after;
  for (const std::string& row : slotRowsOf(after, "leech")) EXPECT_TRUE(contains(row, ") \tleech")) << row;

  // The trial slot may have changed hands once its 60,000 ms passed.
  const std::string listing = client_->settle("vpart");
  EXPECT_TRUE(contains(listing, "Partners: \nHighest: horde.bin\ntestSlot: ")) << listing;
  for (const char* slot : {"0) partner", "1) partner", "2) partner"}) EXPECT_TRUE(contains(listing, slot)) << listing;
  EXPECT_GE(filledSlots(listing), 3) << listing;
  EXPECT_FALSE(contains(client_->out(), "Partner didn't get slot")) << client_->out();
  EXPECT_EQ(client_->quit(), 0);
}

TEST_F(PartnerProcess, AHostilePartnerGetsNothingOutsideWhatItAnnouncedAndBoundsHold) {
  // Its users all come from 127.0.0.1, one after another, and a user that
  // "leaves" stays connected while the script's reader thread still waits
  // on its socket: room for them all beside the share of the door's places
  // that one address may hold.
  ASSERT_TRUE(contains(client_->settle("mcon 300"), "Done."));
  const long before = testsupport::residentKiB(client_->pid());
  // More users than a download keeps sources, each leaving after its answer
  // and a round of abuse; the first stays until its bad map drops it.
  ScriptedPeer& p = partner({"--users", "520", "--hold", "0-3", "--hostile"});
  // Partner and trial slots, looked at while the users come and go.
  std::string fullest;
  for (testsupport::Deadline patience(kPatienceMs); !patience.passed() && !contains(p.out(), "DONE ");) {
    const std::string listing = client_->settle("vpart");
    if (filledSlots(listing) > filledSlots(fullest)) fullest = listing;
    i4_sleep_ms(kPollMs);
  }
  ASSERT_TRUE(contains(p.out(), "DONE ")) << p.out();
  EXPECT_LE(filledSlots(fullest), 4) << fullest;
  const std::string listing = client_->settle("vpart");
  EXPECT_LE(filledSlots(listing), 4) << listing;
  std::set<int> answered;
  bool mapSent = false, droppedAfterMap = false;
  for (const PeerLogLine& l : p.logLines()) {
    EXPECT_NE(l.word, "OUTSIDE") << "a range past the file or past what it announced";
    EXPECT_NE(l.word, "BAD");
    if (l.word == "IN" && (l.op == 102 || l.op == 103)) answered.insert(l.conn);
    if (l.conn != 1) continue;
    if (l.word == "OUT" && l.op == 80 && !l.values.empty()) mapSent = true;
    if (l.word == "CLOSED") droppedAfterMap = mapSent;
  }
  std::string unanswered;  // what the first few users left unanswered heard
  for (const PeerLogLine& l : p.logLines())
    if (l.conn > 0 && !answered.count(l.conn) && l.conn < *std::min_element(answered.begin(), answered.end()) + 600 &&
        unanswered.size() < 2000)
      unanswered += std::to_string(l.conn) + " " + l.word + " " + std::to_string(l.op) + "\n";
  EXPECT_EQ(answered.size(), 520u) << "every reconnection's request is answered:\n" << unanswered;
  // The first user stays: the client itself drops it for its map of three
  // bits, which is neither one per part nor one per crumb.
  EXPECT_TRUE(droppedAfterMap) << p.log().substr(0, 6000);
  // Reported (a few such lines a minute reach the console, whoever's map
  // came first: partner1's may be among those left out under load).
  EXPECT_TRUE(contains(client_->out(), "Peer sent bad file gaps: partner")) << client_->out();
  const std::string view = client_->settle("m 1 v");
  size_t at = view.find("status for ");
  ASSERT_NE(at, std::string::npos) << view;
  EXPECT_LE(std::stoul(view.substr(at + 11)), 500u) << "the sources stop at the download's cap";
  const long after = testsupport::residentKiB(client_->pid());
  // The sanitizer's quarantine keeps what the connections freed.
  if (!testsupport::underAddressSanitizer()) EXPECT_LT(after - before, 64 * 1024) << before << " kB before, " << after << " kB after";
  EXPECT_TRUE(contains(client_->settle("echo alive"), "alive"));
  EXPECT_EQ(client_->quit(), 0);
}

}  // namespace
