// The horde partner manager in virtual time: real sources of real downloads
// over recording fake peers, the manager bound to the engine, its cycle and
// the sources' ticks given elapsed milliseconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/net/MessageQ.h"
#include "core/util/TextUtil.h"
#include "download/DLPool.h"
#include "download/DownloadState.h"
#include "download/PartnerHooks.h"
#include "download/TransferSettings.h"
#include "tests/core/net/reporter_capture.h"
#include "tests/download/source_fixture.h"
#include "transfer/PartnerManager.h"
#include "transfer/Peer.h"
#include "transfer/TransferHandler.h"

namespace {

// The last use of a download may go on its completion thread: its sources
// then leave their partner slots there, clearing their Peers' partner flags
// while the task thread's idle clock reads them.
TEST(PartnerFlag, ClearedOnAnotherThreadWhileTheIdleClockReadsIt) {
  Peer peer(parseIP("127.0.0.1"), 1, false, nullptr);
  peer.setPartner(true);
  std::thread dropper([&peer] {
    for (int i = 0; i < 1000; ++i) peer.setPartner(false);
  });
  for (int i = 0; i < 1000; ++i) peer.clock(0);
  dropper.join();
  EXPECT_FALSE(peer.partner());
}

using dltest::poolMessages;
using dltest::SourceTest;
using Lines = std::vector<std::string>;

class PartnerTest : public SourceTest {
 public:
  void SetUp() override {
    manager.reset();
    TransferSettings::setHordeEnabled(true);
    PartnerHooks::bind(&manager);
    SourceTest::SetUp();
    ASSERT_EQ(manager.getHighest(), download) << "the first download is the horde download";
  }
  void TearDown() override {
    SourceTest::TearDown();
    for (auto& other : others) deleteSourcesOf(other);
    PartnerHooks::unbind(&manager);
    TransferSettings::setHordeEnabled(true);
  }
  void deleteSourcesOf(Download* d) {
    Download::Hold hold(d);
    while (auto* s = static_cast<FileSourceInterface*>(d->getSources()->removeAt(0))) delete s;
  }

  // A source of d (the horde download unless given) whose user at 127.0.0.n
  // has the user hash n and a listed fake Peer ("pr" 1) receiving at speed;
  // listed last.
  FileSource* peerSource(uint8_t n, double speed = 0.0, Download* d = nullptr) {
    d = d ? d : download;
    const uint32_t ip = 0x0000007F | (uint32_t(n) << 24);
    Peer* made = peers.add(ip, kUserPort, 1);
    peers.of(made).speed = speed;
    memset(peers.of(made).user.hash.data, n, 16);
    UserMeta user = userAt(ip);
    auto* s = new FileSource(&user, d, nullptr);
    d->listSource(s, true);
    // It has the first crumb: a transfer goes on asking for it.
    BoolArray first(d->getCrumbCount());
    first.set(0, true);
    s->gotFileStatus(made, &first);
    return s;
  }
  // Deletes the sources and forgets the fake Peers: a table's next case.
  void nextCase() {
    deleteSources();
    for (auto& other : others) deleteSourcesOf(other);
    peers.fakes.clear();
    peers.take();
  }
  // A source of d without a connection, user 127.0.0.n, listed last.
  FileSource* unconnected(uint8_t n, Download* d = nullptr) {
    d = d ? d : download;
    UserMeta user = userAt(0x0000007F | (uint32_t(n) << 24));
    auto* s = new FileSource(&user, d, nullptr);
    d->listSource(s, true);
    return s;
  }
  // A second download, never the horde download (made once: its record is
  // hashed by an outside program).
  Download* otherDownload() {
    if (!others.empty()) return others[0];
    otherRecords.push_back(f.smallRecord("other.bin", 90, kSize));
    Download* d = f.start(*otherRecords.back());
    others.push_back(d);
    return d;
  }
  // Three partners of the horde download (users 1 to 3) at the speeds.
  std::vector<FileSource*> fillPartners(std::vector<double> speeds, Download* d = nullptr) {
    std::vector<FileSource*> made;
    for (size_t i = 0; i < speeds.size(); ++i) {
      made.push_back(peerSource(uint8_t(1 + i), speeds[i], d));
      EXPECT_TRUE(manager.offer(made.back()));
    }
    return made;
  }
  std::vector<FileSource*> slots() { return {manager.partner(0), manager.partner(1), manager.partner(2)}; }
  // A partner or a question to be one (a dropped source goes on as its
  // crumbs allow: transferring, waiting for a status, or without needs).
  static bool inPartnerState(FileSource* s) {
    return s->getStateCode() == FSS_PARTNER || s->getStateCode() == FSS_ASKING_PARTNER;
  }
  bool flagged(FileSource* s) { return s->getPeer() && peers.of(s->getPeer()).partner; }
  std::string vpart() {
    nettest::CapturedReporter out;
    manager.print();
    return out.text();
  }

  PartnerManager manager;
  std::vector<std::unique_ptr<FileMeta>> otherRecords;
  std::vector<Download*> others;
};

// ---------------------------------------------------------------- choosing

TEST_F(PartnerTest, TheCandidateIsTheFirstWithTheHighestScoreAndTheSearchStopsAtAnUnmeasuredSource) {
  struct Score {
    double speed;     // the speed recorded as a partner (0: never measured)
    int32_t backoff;  // FileSource::partnerBackoff
    bool speedValid;  // FileSource::partnerSpeedValid
  };
  struct Case {
    const char* what;
    std::vector<Score> sources;  // in list order
    bool slotFree;
    int chosen;  // index, -1 none
  };
  const Case cases[] = {
      {"100.0 ends the walk before a faster one", {{50, 0, false}, {0, 0, false}, {200, 0, false}}, true, 1},
      {"the highest wins", {{50, 0, false}, {200, 0, false}, {0, 0, false}}, true, 1},
      {"ties keep the first", {{7, 0, false}, {7, 0, false}}, true, 0},
      {"backing off or never", {{0, 1, false}, {0, -1, false}, {0, 600000, false}}, true, -1},
      {"a marked speed with a free slot, back-off or not", {{30, 600000, true}, {20, 0, false}}, true, 0},
      {"a marked speed needs a free slot", {{30, 600000, true}, {20, 0, false}}, false, 1},
      {"nothing above 0.0", {}, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<FileSource*> made;
    for (size_t i = 0; i < c.sources.size(); ++i) {
      made.push_back(unconnected(uint8_t(10 + i)));
      made.back()->partnerSpeed = c.sources[i].speed;
      made.back()->partnerBackoff = c.sources[i].backoff;
      made.back()->partnerSpeedValid = c.sources[i].speedValid;
    }
    FileSource* chosen;
    {
      Download::Hold hold(download);
      chosen = manager.chooseCandidate(c.slotFree);
    }
    EXPECT_EQ(chosen, c.chosen < 0 ? nullptr : made[size_t(c.chosen)]);
    nextCase();
  }
}

TEST_F(PartnerTest, AUserAlreadyInASlotIsNotACandidateAgain) {
  FileSource* partner = peerSource(1, 5.0);
  ASSERT_TRUE(manager.offer(partner));
  // The same user as a source of another download, and a stranger.
  Download* other = otherDownload();
  FileSource* again = peerSource(1, 0.0, other);
  FileSource* stranger = unconnected(20);
  (void)again;
  Download::Hold hold(download);
  EXPECT_EQ(manager.chooseCandidate(true), stranger);
  EXPECT_TRUE(manager.isPartnerSource(again->getUserMeta()));
  EXPECT_FALSE(manager.isPartnerSource(stranger->getUserMeta())) << "a zero user hash is nobody's";
}

// Two clients fetching from each other hold a connection made by each side;
// the partner's range requests come over either, and both must score as a
// partner's. Users are told apart by their records, never by the connection.
TEST_F(PartnerTest, EveryConnectionOfAPartnersUserIsAPartnerPeer) {
  FileSource* partner = peerSource(1, 5.0);
  ASSERT_TRUE(manager.offer(partner));
  FileSource* plain = peerSource(2, 5.0);  // a source in no slot
  auto at = [](uint8_t n) { return 0x0000007F | (uint32_t(n) << 24); };
  struct Case {
    const char* what;
    uint32_t ip;
    uint16_t port;
    uint8_t hash;  // every byte; 0 for none
    bool partner;
  };
  const Case cases[] = {
      {"the partner's other connection: its address and door port", at(1), kUserPort, 0, true},
      {"the partner's user hash from another port", at(1), kUserPort + 1, 1, true},
      {"the partner's address, another port, no hash", at(1), kUserPort + 1, 0, false},
      {"another user with the partner's port", at(3), kUserPort, 3, false},
      {"a second connection of a source in no slot", at(2), kUserPort, 2, false},
  };
  EXPECT_TRUE(manager.isPartnerPeer(partner->getPeer()));
  EXPECT_FALSE(manager.isPartnerPeer(plain->getPeer()));
  EXPECT_FALSE(manager.isPartnerPeer(nullptr));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer* second = peers.add(c.ip, c.port, 1);
    memset(peers.of(second).user.hash.data, c.hash, 16);
    EXPECT_EQ(manager.isPartnerPeer(second), c.partner);
  }
  // A partner that leaves its slot takes every connection of its user along.
  Peer* second = peers.add(at(1), kUserPort, 1);
  {
    Download::Hold hold(download);
    partner->dropPartner();
  }
  ASSERT_EQ(manager.partner(0), nullptr);
  EXPECT_FALSE(manager.isPartnerPeer(second));
  EXPECT_FALSE(manager.isPartnerPeer(partner->getPeer()));
}

// ---------------------------------------------------------------- the cycle

TEST_F(PartnerTest, EachPassAsksTheBestCandidateAndNoRoomPausesAskingFor60000Ms) {
  struct Case {
    const char* what;
    int answer;              // the peer pool's answer to the connect
    int32_t state;           // the candidate's state after the ask
    int filled;              // slots taken
    std::vector<int32_t> passes;  // later passes (ms) before it is asked again
    size_t connectsAfter;    // connects those passes made
  };
  const Case cases[] = {
      {"connecting", SourcePeers::kConnecting, FSS_ASKING_PARTNER, 1, {}, 0},
      {"no room: not before 60,001 ms", SourcePeers::kNoRoom, FSS_UNASKED, 0, {30000, 30000}, 0},
      {"no room: then asked again", SourcePeers::kNoRoom, FSS_UNASKED, 0, {30000, 30001, 1}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    manager.reset();
    manager.setHighest(download, true);
    peers.connectAnswer = c.answer;
    FileSource* s = unconnected(30);
    peers.take();
    manager.doTask(10);
    EXPECT_EQ(peers.take(), Lines{"connect"});
    EXPECT_EQ(s->getStateCode(), c.state);
    EXPECT_EQ(manager.count(), c.filled);
    for (int32_t ms : c.passes) manager.doTask(ms);
    EXPECT_EQ(peers.take().size(), c.connectsAfter);
    nextCase();
  }
}

TEST_F(PartnerTest, NothingIsAskedWithoutAHordeDownloadWithTheHordeOffOrWhileATrialRuns) {
  FileSource* s = peerSource(30);
  peers.take();
  // The horde switched off by "horde -".
  TransferSettings::setHordeEnabled(false);
  manager.doTask(10);
  EXPECT_TRUE(peers.take().empty());
  TransferSettings::setHordeEnabled(true);
  // No horde download.
  {
    Download::Hold hold(download);
    manager.setHighest(nullptr, true);
  }
  manager.doTask(10);
  EXPECT_TRUE(peers.take().empty());
  manager.setHighest(download, true);
  // A trial source exists: nobody else is asked.
  fillPartners({1, 2, 3});
  FileSource* t = peerSource(4, 4);
  ASSERT_TRUE(manager.offer(t));
  ASSERT_EQ(manager.testSource(), t);
  peers.take();
  manager.doTask(10);
  EXPECT_TRUE(peers.take().empty());
  EXPECT_EQ(s->getStateCode(), FSS_UNASKED);
  // Without one, the connected "pr" 1 peer is asked to partner.
  manager.reset();
  manager.setHighest(download, true);
  nextCase();
  s = peerSource(30);
  peers.take();
  manager.doTask(10);
  EXPECT_EQ(peers.take(), Lines{"partner"});
  EXPECT_EQ(s->getStateCode(), FSS_ASKING_PARTNER);
  EXPECT_EQ(manager.partner(0), s);
  EXPECT_TRUE(flagged(s)) << "the Peer of a slot never idles out";
}

// ---------------------------------------------------------------- placing

TEST_F(PartnerTest, ACandidateTakesAFreeSlotTheTrialSlotOrIsRefused) {
  enum Where { kSlot, kTrial, kRefused };
  struct Case {
    const char* what;
    int partners;          // partners of the horde download
    int otherPartners;     // partners of another download (after those)
    bool trial;            // a trial source exists already
    bool candidateOfHorde; // the candidate's download
    Where where;
  };
  const Case cases[] = {
      {"a free slot", 2, 0, false, true, kSlot},
      {"a free slot, other download", 2, 0, false, false, kSlot},
      {"full: on trial", 3, 0, false, true, kTrial},
      {"full of horde partners: another download's source is refused", 3, 0, false, false, kRefused},
      {"one partner of another download: on trial", 2, 1, false, false, kTrial},
      {"a trial runs: refused", 3, 0, true, true, kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    manager.reset();
    manager.setHighest(download, true);
    Download* other = otherDownload();
    uint8_t n = 1;
    for (int i = 0; i < c.partners; ++i) ASSERT_TRUE(manager.addCandidate(peerSource(n++)));
    for (int i = 0; i < c.otherPartners; ++i) ASSERT_TRUE(manager.addCandidate(peerSource(n++, 0, other)));
    if (c.trial) {
      ASSERT_TRUE(manager.addCandidate(peerSource(n++)));
    }
    FileSource* candidate = peerSource(n++, 0, c.candidateOfHorde ? download : other);
    const bool placed = manager.addCandidate(candidate);
    EXPECT_EQ(placed, c.where != kRefused);
    EXPECT_EQ(manager.testSource() == candidate, c.where == kTrial);
    EXPECT_EQ(manager.partner(c.partners + c.otherPartners) == candidate && c.partners + c.otherPartners < 3,
              c.where == kSlot);
    EXPECT_EQ(flagged(candidate), placed);
    EXPECT_EQ(manager.trialTime(), 0u) << "the trial clock waits for the partnership";
    EXPECT_TRUE(manager.addCandidate(manager.partner(0))) << "a partner again: true";
    nextCase();
    deleteSourcesOf(other);
  }
}

// ---------------------------------------------------------------- the trial

TEST_F(PartnerTest, ATrialOf60000MsEndsInPromotionReplacementOrDrop) {
  enum Outcome { kReplacesWeakest, kDropped, kPromoted };
  struct Case {
    const char* what;
    double trialSpeed;
    std::vector<double> partnerSpeeds;
    bool slotFreedDuringTrial;  // a partner's Peer went (dropPeer leaves the slot empty)
    Outcome outcome;
    int loserSlot;
  };
  const Case cases[] = {
      {"faster than the weakest", 6.0, {9, 5, 7}, false, kReplacesWeakest, 1},
      {"as fast as the weakest: ties keep the partners", 5.0, {9, 5, 7}, false, kDropped, -1},
      {"slower", 1.0, {9, 5, 7}, false, kDropped, -1},
      {"the first of equally weak partners goes", 8.0, {5, 9, 5}, false, kReplacesWeakest, 0},
      {"a slot freed meanwhile", 1.0, {9, 5, 7}, true, kPromoted, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    manager.reset();
    manager.setHighest(download, true);
    std::vector<FileSource*> partners = fillPartners(c.partnerSpeeds);
    FileSource* t = peerSource(4, c.trialSpeed);
    ASSERT_TRUE(manager.offer(t));
    ASSERT_EQ(manager.testSource(), t);
    ASSERT_EQ(t->getStateCode(), FSS_PARTNER);
    EXPECT_EQ(manager.trialTime(), 1u) << "the clock starts with the partnership";
    if (c.slotFreedDuringTrial) manager.dropPeer(partners[0]->getPeer());
    manager.doTask(59999);
    EXPECT_EQ(manager.testSource(), t) << "60,000 ms from the start";
    manager.doTask(1);
    EXPECT_EQ(manager.testSource(), nullptr);
    EXPECT_EQ(manager.trialTime(), 0u);
    switch (c.outcome) {
      case kPromoted:
        EXPECT_EQ(manager.partner(0), t);
        EXPECT_EQ(t->getStateCode(), FSS_PARTNER);
        EXPECT_TRUE(flagged(t));
        break;
      case kReplacesWeakest: {
        FileSource* loser = partners[size_t(c.loserSlot)];
        EXPECT_EQ(manager.partner(c.loserSlot), t);
        EXPECT_TRUE(flagged(t));
        EXPECT_FALSE(inPartnerState(loser));
        EXPECT_FALSE(flagged(loser));
        EXPECT_EQ(loser->partnerBackoff, FSS_Partner::kDropBackoffMs);
        // Marked to be offered first, but the same pass's walk asks its score
        // with every slot full, which clears the mark.
        EXPECT_FALSE(loser->partnerSpeedValid);
        break;
      }
      case kDropped: {
        EXPECT_EQ(slots(), partners);
        EXPECT_FALSE(inPartnerState(t));
        EXPECT_FALSE(flagged(t));
        // Its partner state's drop leaves 600,000 ms of back-off after the
        // manager's 1 (and the pass's walk has read the mark already).
        EXPECT_EQ(t->partnerBackoff, FSS_Partner::kDropBackoffMs);
        EXPECT_DOUBLE_EQ(t->partnerScore(true), -1.0);
        t->tick(600000);
        EXPECT_DOUBLE_EQ(t->partnerScore(false), -1.0);
        t->tick(1);
        EXPECT_DOUBLE_EQ(t->partnerScore(false), c.trialSpeed);
        break;
      }
    }
    nextCase();
  }
}

TEST_F(PartnerTest, APartnerStateThatEndsLetsTheTrialSourceIntoItsSlot) {
  std::vector<FileSource* > partners = fillPartners({1, 2, 3});
  FileSource* t = peerSource(4, 4);
  ASSERT_TRUE(manager.offer(t));
  partners[1]->pause();  // its partner state ends
  EXPECT_EQ(manager.partner(1), t);
  EXPECT_EQ(manager.testSource(), nullptr);
  EXPECT_EQ(manager.trialTime(), 0u);
  EXPECT_FALSE(flagged(partners[1]));
  EXPECT_EQ(partners[1]->partnerBackoff, 0) << "paused: no back-off";
  // A source deleted leaves its slot too.
  Download::Hold hold(download);
  download->getSources()->remove(partners[2]);
  delete partners[2];
  EXPECT_EQ(manager.partner(2), nullptr);
}

// ---------------------------------------------------------------- answers

TEST_F(PartnerTest, YesAndNoFromPeersMoveTheSlots) {
  struct Case {
    const char* what;
    std::function<void(PartnerTest&, std::vector<FileSource*>&, FileSource* t, FileSource* asking)> act;
    std::function<void(PartnerTest&, std::vector<FileSource*>&, FileSource* t, FileSource* asking)> check;
  };
  const Case cases[] = {
      {"yes from the asked peer: a partner, slot kept",
       [](PartnerTest& x, auto&, FileSource*, FileSource* asking) {
         x.manager.partnerAccepted({}, asking->getPeer());
       },
       [](PartnerTest& x, auto&, FileSource* t, FileSource* asking) {
         EXPECT_EQ(asking->getStateCode(), FSS_PARTNER);
         EXPECT_EQ(x.manager.partner(2), asking);
         EXPECT_EQ(x.manager.testSource(), t);
       }},
      {"yes from the trial source's peer",
       [](PartnerTest& x, auto&, FileSource* t, FileSource*) { x.manager.partnerAccepted({}, t->getPeer()); },
       [](PartnerTest& x, auto&, FileSource* t, FileSource*) {
         EXPECT_EQ(t->getStateCode(), FSS_PARTNER);
         EXPECT_EQ(x.manager.trialTime(), 1u);
       }},
      {"no from a partner: the trial source takes its slot",
       [](PartnerTest& x, auto& p, FileSource*, FileSource*) {
         p[0]->partnerSpeedValid = true;
         x.manager.partnerRefused({}, p[0]->getPeer());
       },
       [](PartnerTest& x, auto& p, FileSource* t, FileSource*) {
         EXPECT_EQ(x.manager.partner(0), t);
         EXPECT_EQ(x.manager.testSource(), nullptr);
         EXPECT_FALSE(inPartnerState(p[0]));
         EXPECT_FALSE(p[0]->partnerSpeedValid);
         EXPECT_FALSE(x.flagged(p[0]));
         EXPECT_EQ(p[0]->partnerBackoff, FSS_Partner::kDropBackoffMs);
       }},
      {"no from the trial source",
       [](PartnerTest& x, auto&, FileSource* t, FileSource*) { x.manager.partnerRefused({}, t->getPeer()); },
       [](PartnerTest& x, auto& p, FileSource* t, FileSource*) {
         EXPECT_EQ(x.manager.testSource(), nullptr);
         EXPECT_EQ(x.manager.partner(0), p[0]);
         EXPECT_FALSE(x.flagged(t));
         EXPECT_FALSE(inPartnerState(t));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    manager.reset();
    manager.setHighest(download, true);
    std::vector<FileSource*> partners = fillPartners({1, 2});
    FileSource* asking = peerSource(3);
    asking->askPartner();  // FSS_AskingPartner takes slot 2
    ASSERT_EQ(manager.partner(2), asking);
    partners.push_back(asking);
    FileSource* t = peerSource(4);
    ASSERT_TRUE(manager.addCandidate(t));
    c.act(*this, partners, t, asking);
    c.check(*this, partners, t, asking);
    nextCase();
  }
}

TEST_F(PartnerTest, AnAnswerFromAPeerNoSlotKnowsChangesNothing) {
  std::vector<FileSource*> partners = fillPartners({1, 2});
  Peer* stranger = peers.add(0x0900007F, kUserPort, 1);
  for (bool yes : {true, false}) {
    SCOPED_TRACE(yes);
    if (yes) manager.partnerAccepted({}, stranger);
    else manager.partnerRefused({}, stranger);
    EXPECT_EQ(slots(), (std::vector<FileSource*>{partners[0], partners[1], nullptr}));
    EXPECT_EQ(manager.testSource(), nullptr);
    for (FileSource* p : partners) EXPECT_EQ(p->getStateCode(), FSS_PARTNER);
  }
}

// Downloaders of one file ask each other at once. The question we send
// puts its source into a slot, or on trial once the slots are full; the
// peer's own question then comes while ours is open, and answering it no
// would make that peer refuse ours as well: each side would drop the other.
// In a slot the source is accepted as it is; on trial it becomes a partner
// at once, its trial clock running, and the peer's later yes changes
// nothing. A trial source that is a partner already is not accepted twice.
TEST_F(PartnerTest, QuestionsThatCrossAreBothAnsweredYes) {
  struct Case {
    const char* what;
    int partnersBefore;  // slots already holding partners
    bool onTrial;        // our question put the source on trial
  };
  const Case cases[] = {
      {"our question holds a partner slot", 2, false},
      {"our question holds the trial slot", 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> speeds(size_t(c.partnersBefore), 5.0);
    fillPartners(speeds);
    FileSource* crossing = peerSource(9);
    manager.doTask(10);  // asks it: the best candidate
    ASSERT_EQ(crossing->getStateCode(), FSS_ASKING_PARTNER);
    ASSERT_EQ(manager.testSource() == crossing, c.onTrial);
    EXPECT_TRUE(manager.offer(crossing, crossing->getPeer())) << "ICLT_YES_PARTNER";
    EXPECT_EQ(crossing->getStateCode(), c.onTrial ? FSS_PARTNER : FSS_ASKING_PARTNER);
    EXPECT_EQ(manager.trialTime(), c.onTrial ? 1u : 0u);
    EXPECT_TRUE(flagged(crossing));
    manager.partnerAccepted({}, crossing->getPeer());  // the peer's answer to ours
    EXPECT_EQ(crossing->getStateCode(), FSS_PARTNER);
    EXPECT_EQ(manager.count(), c.partnersBefore + 1);
    if (c.onTrial) {
      EXPECT_FALSE(manager.offer(crossing, crossing->getPeer())) << "already a partner on trial";
    }
    nextCase();
    manager.reset();
    manager.setHighest(download, true);
  }
}

// We ask a source before we have a connection to its user; the connection
// comes, the question goes out on it and the yes comes back: the partner
// flag (no idle time-out) must then be on that connection, which did not
// exist when the source took its slot.
TEST_F(PartnerTest, APartnerWhoseConnectionCameAfterItsSlotHasThePartnerFlag) {
  peers.connectAnswer = SourcePeers::kConnecting;
  FileSource* s = unconnected(50);
  manager.doTask(10);
  ASSERT_EQ(s->getStateCode(), FSS_ASKING_PARTNER);
  ASSERT_EQ(manager.partner(0), s);
  Peer* made = peers.add(s->getUserMeta()->id, kUserPort, 1);
  {
    Download::Hold hold(download);
    s->newPeer(made);
  }
  ASSERT_EQ(s->getPeer(), made);
  manager.partnerAccepted({}, made);
  EXPECT_EQ(s->getStateCode(), FSS_PARTNER);
  EXPECT_TRUE(peers.of(made).partner);
}

TEST_F(PartnerTest, AnOfferIsAcceptedWhileASlotIsFreeAndRefusedOnceTheyAreFull) {
  fillPartners({1, 2, 3});
  FileSource* fourth = peerSource(4);
  EXPECT_TRUE(manager.offer(fourth)) << "the trial slot";
  EXPECT_EQ(manager.count(), 4);
  FileSource* fifth = peerSource(5);
  EXPECT_FALSE(manager.offer(fifth));
  EXPECT_EQ(fifth->getStateCode(), FSS_UNASKED);
  EXPECT_FALSE(flagged(fifth));
  EXPECT_FALSE(manager.offer(fourth)) << "asked again while on trial: the trial slot is taken";
  EXPECT_EQ(manager.testSource(), fourth);
  EXPECT_FALSE(manager.offer(nullptr)) << "no download of that file";
  EXPECT_EQ(manager.count(), 4);
}

// A source often holds no connection when its peer asks for partnership:
// it waited in that peer's queue after its own connection closed, it was
// never asked, or our own connect is still under way. As a partner it is
// asked for ranges only over its connection and never idles out, so it
// takes the connection the request came on (with the partner flag and one
// use that its state gives back); a partner without one would hold its
// slot for good doing nothing. (Such a connection is one the peer made
// while the source still had its own, so the source did not take it then.)
TEST_F(PartnerTest, ASourceWithoutAConnectionTakesTheOneThePartnerRequestCameOn) {
  struct Case {
    const char* what;
    std::function<void(PartnerTest&, FileSource*)> bring;  // into its state, without a connection
    int32_t state;
  };
  const Case cases[] = {
      {"never asked", [](PartnerTest&, FileSource*) {}, FSS_UNASKED},
      {"queued after its connection closed",
       [](PartnerTest& t, FileSource* s) {
         Peer* closed = t.peers.add(s->getUserMeta()->id, kUserPort, 1);
         s->newPeer(closed);
         s->setState(new FSS_OnQueue(s));
         s->placeInQueue(closed, 4);
         s->peerGone(closed);
         t.peers.of(closed).listed = false;
       },
       FSS_ON_QUEUE},
      {"gone, its user unreachable before", [](PartnerTest&, FileSource* s) { s->setState(new FSS_Gone(s)); },
       FSS_GONE},
  };
  uint8_t n = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileSource* s = unconnected(++n);
    c.bring(*this, s);
    ASSERT_EQ(s->getPeer(), nullptr);
    ASSERT_EQ(s->getStateCode(), c.state);
    Peer* asker = peers.add(s->getUserMeta()->id, kUserPort, 1);
    memset(peers.of(asker).user.hash.data, n, 16);
    peers.take();
    ASSERT_TRUE(manager.offer(s, asker));
    EXPECT_EQ(s->getStateCode(), FSS_PARTNER);
    EXPECT_EQ(s->getPeer(), asker);
    EXPECT_TRUE(peers.of(asker).partner);
    EXPECT_TRUE(manager.isPartnerPeer(asker));
    EXPECT_EQ(peers.of(asker).uses, 1) << "the partner state's use";
    // Its status is asked for over the asker's connection, and the answer
    // brings range requests.
    const Lines sent = peers.take();
    EXPECT_NE(std::find(sent.begin(), sent.end(), "fileRequest"), sent.end());
    BoolArray some(download->getCrumbCount());
    some.set(1, true);
    ASSERT_TRUE(s->gotFileStatus(asker, &some));
    EXPECT_EQ(peers.take().size(), 1u);
    uint32_t starts[3], ends[3];
    s->getRequests(starts, ends);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(starts[i] / CRUMB_SIZE, 1u) << i;
      EXPECT_EQ((ends[i] - 1) / CRUMB_SIZE, 1u) << i;
    }
    deleteSources();
    const Lines gone = peers.take();
    EXPECT_EQ(std::find(gone.begin(), gone.end(), "released without a use"), gone.end());
    EXPECT_EQ(peers.of(asker).uses, 0);
    EXPECT_EQ(manager.count(), 0);
    nextCase();
  }
}

// ---------------------------------------------------------------- crumbs

TEST_F(PartnerTest, PartnersOfTheFileHearOfEachCrumbTheTrialSourceDoesNot) {
  std::vector<FileSource*> partners = fillPartners({1, 2});
  Download* other = otherDownload();
  FileSource* elsewhere = peerSource(3, 0, other);
  ASSERT_TRUE(manager.offer(elsewhere));
  FileSource* t = peerSource(4);
  ASSERT_TRUE(manager.offer(t));
  ASSERT_EQ(manager.testSource(), t);
  peers.take();
  manager.notifyCrumbDone(download->fileHash, 3);
  EXPECT_EQ(peers.take(), (Lines{"crumbDone " + std::to_string(partners[0]->getUserMeta()->id) + " 3",
                                 "crumbDone " + std::to_string(partners[1]->getUserMeta()->id) + " 3"}));
}

// ---------------------------------------------------------------- the horde download

TEST_F(PartnerTest, TheHordeDownloadIsRaisedTo3AndGivesItsPriorityBack) {
  struct Case {
    const char* what;
    int32_t before;       // the priority it had
    int32_t restored;     // after the role went to another download
  };
  const Case cases[] = {{"low", 0, 0}, {"normal", 1, 1}, {"high", 2, 2}, {"highest: back as high", 3, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    manager.reset();
    Download* other = otherDownload();
    other->priority = c.before;
    manager.setHighest(other, false);
    EXPECT_EQ(manager.getHighest(), other);
    EXPECT_EQ(other->priority, 3);
    manager.setHighest(other, false);
    EXPECT_EQ(other->priority, 3) << "already the horde download";
    download->priority = 1;
    manager.setHighest(download, false);
    EXPECT_EQ(other->priority, c.restored);
    EXPECT_EQ(download->priority, 3);
    {
      Download::Hold hold(download);
      manager.setHighest(nullptr, true);
    }
    EXPECT_EQ(download->priority, 1);
    EXPECT_EQ(manager.getHighest(), nullptr);
    // With the horde off nothing is raised.
    TransferSettings::setHordeEnabled(false);
    manager.setHighest(other, false);
    EXPECT_EQ(manager.getHighest(), nullptr);
    TransferSettings::setHordeEnabled(true);
    deleteSourcesOf(other);
  }
}

TEST_F(PartnerTest, TheHordeDownloadLosingItsRoleDropsItsTrialSource) {
  fillPartners({1, 2, 3});
  FileSource* t = peerSource(4);
  ASSERT_TRUE(manager.offer(t));
  {
    Download::Hold hold(download);
    manager.setHighest(nullptr, true);
  }
  EXPECT_EQ(manager.testSource(), nullptr);
  EXPECT_FALSE(inPartnerState(t));
  EXPECT_EQ(manager.count(), 3) << "the partners stay";
}

TEST_F(PartnerTest, SwitchingTheHordeOffByMessageDropsEveryPartnerButTheCommandOnlyStopsAsking) {
  struct Case {
    const char* what;
    bool byMessage;  // IMSG_SETHORDE 0, else "horde -" (the setting alone)
    int32_t savedPriority;
  };
  const Case cases[] = {{"message, normal before", true, 1},
                        {"message, highest before: back as high", true, 3},
                        {"command", false, 1}};
  TransferHandler handler(nullptr, &f.pool, nullptr);
  handler.setHorde(&manager);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    manager.reset();
    TransferSettings::setHordeEnabled(true);
    download->priority = c.savedPriority;
    manager.setHighest(download, true);
    std::vector<FileSource*> partners = fillPartners({1, 2, 3});
    FileSource* t = peerSource(4);
    ASSERT_TRUE(manager.offer(t));
    if (c.byMessage) {
      MessageQ::Message m{IMSG_SETHORDE, 0};
      handler.handleMessage(&m);
    } else {
      TransferSettings::setHordeEnabled(false);
    }
    EXPECT_FALSE(TransferSettings::hordeEnabled());
    if (c.byMessage) {
      EXPECT_EQ(manager.count(), 0) << "the trial source moved into a slot is dropped too";
      for (FileSource* s : partners) EXPECT_FALSE(inPartnerState(s));
      EXPECT_FALSE(inPartnerState(t));
      EXPECT_EQ(manager.getHighest(), nullptr);
      EXPECT_EQ(download->priority, c.savedPriority == 3 ? 2 : c.savedPriority);
    } else {
      EXPECT_EQ(manager.count(), 4) << "partners stay";
      EXPECT_EQ(manager.getHighest(), download);
      FileSource* stranger = peerSource(5);
      EXPECT_FALSE(manager.offer(stranger)) << "ICLT_NO_PARTNER";
      peers.take();
      manager.doTask(100000);
      EXPECT_TRUE(peers.take().empty()) << "nobody asked";
    }
    // On again: the pool is asked to choose the horde download.
    poolMessages().seen.clear();
    MessageQ::Message on{IMSG_SETHORDE, 1};
    handler.handleMessage(&on);
    if (c.byMessage) {
      poolMessages().drain();
      EXPECT_EQ(manager.getHighest(), download);
    }
    TransferSettings::setHordeEnabled(true);
    nextCase();
  }
}

TEST_F(PartnerTest, AHordeDownloadThatEndsLeavesNoStaleHordeDownload) {
  // Cancelled while queued, with a partner in a slot: the pool ends it, the
  // next download takes the role, and the cycle walks only live sources.
  Download* other = otherDownload();
  FileSource* partner = peerSource(1);
  ASSERT_TRUE(manager.offer(partner));
  FileSource* next = peerSource(2, 0, other);
  (void)next;
  ASSERT_EQ(download->getStatus(), DL_QUEUED);
  download->cancel();
  poolMessages().drain();
  EXPECT_EQ(manager.count(), 0) << "its sources went with it";
  EXPECT_EQ(manager.getHighest(), other);
  EXPECT_NE(vpart().find("Highest: other.bin"), std::string::npos);
  manager.doTask(10);
  download = nullptr;  // ended by the pool
  other->cancel();
  poolMessages().drain();
  EXPECT_EQ(manager.getHighest(), nullptr);
  EXPECT_NE(vpart().find("Highest: NULL"), std::string::npos);
  manager.doTask(10);
  others.clear();
}

// ---------------------------------------------------------------- "vpart"

TEST_F(PartnerTest, VpartPrintsTheHordeDownloadTheTrialSlotAndTheThreeSlots) {
  EXPECT_EQ(vpart(), "Partners: \nHighest: file.bin\ntestSlot: NULL\n0) NULL\n1) NULL\n2) NULL\n");
  std::vector<FileSource*> partners = fillPartners({1, 2, 3});
  FileSource* t = peerSource(4);
  ASSERT_TRUE(manager.offer(t));
  partners[1]->getUserMeta()->setName("two");
  manager.dropPeer(partners[2]->getPeer());
  std::string hash4(32, '0'), hash1(32, '0'), hash2(32, '0');
  for (size_t i = 0; i < 32; i += 2) hash4[i + 1] = '4', hash1[i + 1] = '1', hash2[i + 1] = '2';
  EXPECT_EQ(vpart(), "Partners: \nHighest: file.bin\ntestSlot: ???? state(10) hash(" + hash4 +
                         ")\n0) ???? state(10) hash(" + hash1 + ")\n1) two state(10) hash(" + hash2 + ")\n2) NULL\n");
  {
    Download::Hold hold(download);
    manager.setHighest(nullptr, true);
  }
  EXPECT_NE(vpart().find("Highest: NULL\n"), std::string::npos);
}

}  // namespace
