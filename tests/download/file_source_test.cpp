// The peer source itself: what it learns of its peer's crumbs, its timers,
// its block requests, the slot-request list it shares with the user's other
// sources, the cap on a download's sources, the source index that brings a
// peer's events to its sources alone, and the slot a source gives up.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <string>

#include "core/report/UIGateway.h"
#include "tests/support/captured_reporter.h"
#include "download/DLPool.h"
#include "download/DownloadState.h"
#include "tests/download/source_fixture.h"

namespace dltest {
namespace {

using Lines = std::vector<std::string>;

TEST_F(SourceTest, AFileOfOneCrumbIsCompleteAtEverySourceAndNeverAskedForAStatus) {
  auto small = f.smallRecord("one.bin", 3, 1000);
  Download* one = f.start(*small);
  ASSERT_NE(one, nullptr);
  Peer* peer = peerOf();
  UserMeta user = userAt(kUserIP);
  auto* made = new FileSource(&user, one, nullptr);
  EXPECT_EQ(made->getPeer(), peer) << "a listed Peer of the user is attached";
  EXPECT_TRUE(made->statusKnown);
  EXPECT_TRUE(made->crumbs().allEqual(true));
  EXPECT_EQ(one->progress.getWeight(0), 1);
  EXPECT_EQ(peers.take(), Lines{"name"});
  made->newPeer(peer);
  EXPECT_EQ(made->getStateCode(), FSS_ON_QUEUE);
  EXPECT_EQ(peers.take(), Lines{"startUpload"}) << "no file request";
  delete made;
  EXPECT_EQ(one->progress.getWeight(0), 0) << "a deleted source takes its weight with it";
  EXPECT_EQ(peers.of(peer).uses, 0) << "every use the states took is given back";
  EXPECT_EQ(sourceList.size(), 0u);
}

TEST_F(SourceTest, AStatusIsTakenOnlyFromTheOwnConnectionAndOfTheCrumbCount) {
  Peer* peer = peerOf();
  Peer* stranger = peerOf(0x0B00007F);
  FileSource* s = source();
  BoolArray some = bits(false);
  some.set(1, true);
  BoolArray wrongSize(3);
  wrongSize.fill(true);
  EXPECT_FALSE(s->gotFileStatus(stranger, &some));
  EXPECT_FALSE(s->gotFileStatus(nullptr, &some)) << "a source with a connection takes no null peer";
  EXPECT_FALSE(s->gotFileStatus(peer, &wrongSize));
  EXPECT_FALSE(s->statusKnown);
  EXPECT_EQ(download->progress.getWeight(1), 0);
  EXPECT_TRUE(s->gotFileStatus(peer, &some));
  EXPECT_TRUE(s->statusKnown);
  EXPECT_EQ(download->progress.getWeight(1), 1);
  EXPECT_EQ(download->progress.getWeight(0), 0);

  // A partner's crumb notice: one more crumb; an index past the end is
  // taken and ignored; another Peer's is not taken.
  EXPECT_TRUE(s->gotCrumbAvailable(peer, 3));
  EXPECT_TRUE(s->crumbs().get(3));
  EXPECT_EQ(download->progress.getWeight(3), 1);
  EXPECT_TRUE(s->gotCrumbAvailable(peer, download->getCrumbCount()));
  EXPECT_FALSE(s->gotCrumbAvailable(stranger, 2));
  EXPECT_FALSE(s->crumbs().get(2));
}

// A crumb notice over a connection other than the source's own counts
// when that connection's hello was verified by its stamp; an unverified one
// that merely claims the user's address or hash would send range requests
// to a user without the crumb. (A partner takes them over any connection of
// its user: see SourceStates.)
TEST_F(SourceTest, ANoticeOverAnotherConnectionOfTheUserCountsOnlyWhenItsHelloWasVerified) {
  const uint32_t elsewhere = 0x0D00007F;
  struct Case {
    const char* label;
    uint32_t ip;
    bool userHash;  // claims the user's hash
    bool verified;
    bool taken;
  } cases[] = {
      {"the user's other connection, verified", kUserIP, false, true, true},
      {"the user's other connection, unverified", kUserIP, false, false, false},
      {"elsewhere with the user's hash, unverified", elsewhere, true, false, false},
      {"elsewhere with another hash, verified", elsewhere, false, true, false},
  };
  UniqueID userHash;
  ASSERT_TRUE(userHash.fromHex("5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"));
  Peer* own = peerOf();
  peers.of(own).user.hash = userHash;
  FileSource* s = source();
  ASSERT_EQ(s->getPeer(), own);
  ASSERT_NE(s->getStateCode(), FSS_PARTNER);
  uint32_t crumb = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Peer* other = peers.add(c.ip, kUserPort, 0, c.verified);
    if (c.userHash) peers.of(other).user.hash = userHash;
    download->gotCrumbAvailable(other, crumb);
    EXPECT_EQ(s->crumbs().get(crumb), c.taken);
    EXPECT_EQ(download->progress.getWeight(crumb), c.taken ? 1 : 0);
    peers.of(other).listed = false;
    crumb++;
  }
  download->gotCrumbAvailable(own, crumb);
  EXPECT_TRUE(s->crumbs().get(crumb)) << "the own connection's notice, unverified";
}

// Downloaders of one file name each other as sources, and one that has
// verified nothing yet shares nothing: asked for the hash set it answers
// that it does not have the file. Without the set nothing is verified or
// shared here either, so the next source is asked at the next tick, not a
// minute later, and the refusing one is passed over until it shows a crumb.
TEST_F(SourceTest, AHashSetRefusedByAPeerWithoutTheFileIsAskedOfTheNextSource) {
  Peer* seed = peerOf(0x0B00007F);
  FileSource* second = source(0x0B00007F);
  Peer* fellow = peerOf(0x0C00007F);
  FileSource* first = source(0x0C00007F);  // listed first
  ASSERT_EQ(first->getPeer(), fellow);
  ASSERT_EQ(second->getPeer(), seed);
  download->askForHashSet();
  auto asks = [this] {
    const Lines sent = peers.take();
    return std::count(sent.begin(), sent.end(), "hashSet");
  };
  f.tick(1);  // looking
  f.tick(1);
  ASSERT_EQ(asks(), 1) << "the first source with a connection";
  download->noFile(fellow);
  f.tick(1);
  EXPECT_EQ(asks(), 1) << "the next source at once";
  EXPECT_FALSE(first->requestHashSet()) << "passed over";
  f.tick(50000);
  EXPECT_EQ(asks(), 0) << "a source took it: the next request waits 60,000 ms";
  BoolArray one = bits(false);
  one.set(2, true);
  ASSERT_TRUE(first->gotFileStatus(fellow, &one));
  EXPECT_TRUE(first->requestHashSet()) << "it shows a crumb: asked again";
}

TEST_F(SourceTest, AStatusGoesStaleAfter900000MsButTheBitsStay) {
  Peer* peer = peerOf();
  FileSource* s = source();
  BoolArray all = bits(true);
  s->gotFileStatus(peer, &all);
  s->setState(new FSS_Paused(s));  // no timer of its own
  s->tick(899999);
  s->tick(1);
  EXPECT_TRUE(s->statusKnown) << "900,000 ms old";
  s->tick(1);
  EXPECT_FALSE(s->statusKnown);
  EXPECT_TRUE(s->crumbs().allEqual(true));
}

TEST_F(SourceTest, PartnerBackOffsRunOutOrStay) {
  struct Case {
    int32_t backoff;
    int32_t first, second;  // two ticks
    int32_t afterFirst, afterSecond;
  };
  const Case cases[] = {
      {-1, 5000000, 5000000, -1, -1},
      {1, 1199999, 1, 1200000, 0},
      {600000, 600000, 1, 1200000, 0},
      {0, 2000000, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backoff);
    FileSource* s = source();
    s->setState(new FSS_Paused(s));
    s->partnerBackoff = c.backoff;
    s->tick(c.first);
    EXPECT_EQ(s->partnerBackoff, c.afterFirst);
    s->tick(c.second);
    EXPECT_EQ(s->partnerBackoff, c.afterSecond);
    deleteSources();
  }
}

TEST_F(SourceTest, ReleasingARequestMovesTheLaterOnesDown) {
  struct Case {
    int32_t slot;
    uint32_t ends[3];
  };
  // A, B, C end at 100, 200, 300.
  const Case cases[] = {{0, {200, 0, 300}}, {1, {100, 300, 0}}, {2, {100, 200, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    FileSource* s = source();
    for (int i = 0; i < 3; ++i) {
      s->requestStart[i] = uint32_t(i) * 100;
      s->requestEnd[i] = uint32_t(i + 1) * 100;
    }
    s->releaseRequest(c.slot);
    uint32_t starts[3], ends[3];
    s->getRequests(starts, ends);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(ends[i], c.ends[i]) << i;
      EXPECT_EQ(starts[i], c.ends[i] ? c.ends[i] - 100 : 0) << i;
    }
    for (int i = 0; i < 3; ++i) s->requestEnd[i] = 0;
    deleteSources();
  }
}

TEST_F(SourceTest, ASourceAdoptsANewConnectionOfItsUserOnly) {
  FileSource* s = source();
  s->setState(new FSS_Gone(s));
  s->retries = 3;
  Peer* stranger = peerOf(0x0B00007F);
  s->newPeer(stranger);
  EXPECT_EQ(s->getPeer(), nullptr);
  EXPECT_EQ(s->retries, 3);
  Peer* peer = peerOf();
  s->newPeer(peer);
  EXPECT_EQ(s->getPeer(), peer);
  EXPECT_EQ(s->retries, 0);
  EXPECT_EQ(s->getStateCode(), FSS_UNASKED) << "a gone source asks again at once";
  EXPECT_EQ(peers.take(), Lines{"name"});
  const char* name = "shared name.bin";
  s->gotFileName(name, stranger);
  EXPECT_EQ(s->getFileName(), nullptr);
  s->gotFileName(name, peer);
  EXPECT_STREQ(s->getFileName(), name);
  s->peerGone(stranger);
  EXPECT_EQ(s->getPeer(), peer);
  s->peerGone(peer);
  EXPECT_EQ(s->getPeer(), nullptr);
}

// The hello of a connection we made may name another port than the one we
// dialled (the user listens behind a forwarded or relayed port): the source
// whose address was dialled adopts it (the pool finds it by that address)
// and keeps that address, with the hello's port as another one to try; the
// same record on a connection the user made is no one's.
TEST_F(SourceTest, ASourceAdoptsItsOwnConnectionWhateverPortTheHelloNames) {
  struct Case {
    const char* what;
    uint32_t dialedIP;
    uint16_t dialedPort;
    bool adopted;
  };
  const Case cases[] = {
      {"dialled to the source's address", kUserIP, kUserPort, true},
      {"dialled to another port", kUserIP, kUserPort + 1, false},
      {"dialled to another address", 0x0B00007F, kUserPort, false},
      {"made by the user", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileSource* s = source();
    s->setState(new FSS_WaitForConnection(s));
    Peer* relayed = peers.add(kUserIP, 7001);
    peers.of(relayed).dialedIP = c.dialedIP;
    peers.of(relayed).dialedPort = c.dialedPort;
    f.pool.newPeer(relayed);  // the pool finds the source by the dialled address
    EXPECT_EQ(s->getPeer(), c.adopted ? relayed : nullptr);
    EXPECT_EQ(s->getUserMeta()->port, kUserPort) << "the address it was reached at";
    EXPECT_EQ(s->otherPort(), c.adopted ? 7001 : 0);
    EXPECT_EQ(s->getStateCode() != FSS_WAIT_CONNECTION, c.adopted);
    download->getSources()->remove(s);
    delete s;
    peers.take();
  }
}

// A user behind a forward: its source is asked at the forward's port after
// every connection it loses, whatever the hellos name; the hello's port is
// tried only when the forward fails (at once the first time since the last
// connection, then after the gone time, by turns). A record of the user on
// another host (it moved) is taken whole.
TEST_F(SourceTest, ASourceKeepsTheAddressItWasReachedAtAndTriesTheHellosPortWhenItFails) {
  constexpr uint16_t kOwnPort = 7001;
  UniqueID userHash;
  ASSERT_TRUE(userHash.fromHex("5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"));
  FileSource* s = source();
  // A connection we made to the forward, whose hello names the user's own port.
  auto connectThroughForward = [&] {
    s->setState(new FSS_WaitForConnection(s));
    Peer* through = peers.add(kUserIP, kOwnPort);
    peers.of(through).user.hash = userHash;
    peers.of(through).dialedIP = kUserIP;
    peers.of(through).dialedPort = kUserPort;
    s->newPeer(through);
    EXPECT_EQ(s->getPeer(), through);
    return through;
  };
  auto asked = [&] { return std::make_pair(s->getUserMeta()->port, s->otherPort()); };
  using Ports = std::pair<uint16_t, uint16_t>;

  for (int cut = 0; cut < 2; ++cut) {
    SCOPED_TRACE(cut);
    Peer* through = connectThroughForward();
    BoolArray all = bits(true);
    ASSERT_TRUE(s->gotFileStatus(through, &all));
    s->setState(new FSS_Transfering(s));
    s->peerGone(through);  // the forward drops the connection
    peers.of(through).listed = false;
    EXPECT_EQ(s->getStateCode(), FSS_UNASKED);
    EXPECT_EQ(asked(), Ports(kUserPort, kOwnPort)) << "asked at the forward again";
    EXPECT_TRUE(s->getUserMeta()->equals(&peers.of(through).user)) << "still known as the hello's user";
  }

  // Each ask dials, which shuts the connect gate: it opens again while the
  // dial is under way.
  auto dial = [&] {
    ASSERT_TRUE(s->ask());
    ASSERT_EQ(s->getStateCode(), FSS_WAIT_CONNECTION);
    f.tick(int32_t(DLPool::kQuietMs));
  };
  dial();
  EXPECT_FALSE(s->connectFailed(kUserIP, kOwnPort)) << "not the address asked";
  EXPECT_EQ(s->getStateCode(), FSS_WAIT_CONNECTION);
  EXPECT_TRUE(s->connectFailed(kUserIP, kUserPort));
  EXPECT_EQ(s->getStateCode(), FSS_UNASKED) << "the hello's port at once";
  EXPECT_EQ(asked(), Ports(kOwnPort, kUserPort));
  dial();
  EXPECT_TRUE(s->connectFailed(kUserIP, kOwnPort));
  EXPECT_EQ(s->getStateCode(), FSS_GONE) << "both failed: the gone time";
  EXPECT_EQ(asked(), Ports(kUserPort, kOwnPort)) << "the forward is the next try";

  // The forward works again: a later failure tries the other port at once.
  Peer* through = connectThroughForward();
  s->setState(new FSS_Unasked(s));
  peers.of(through).listed = false;
  s->peerGone(through);
  ASSERT_TRUE(s->ask());
  EXPECT_TRUE(s->connectFailed(kUserIP, kUserPort));
  EXPECT_EQ(s->getStateCode(), FSS_UNASKED);

  // The user calls from another host.
  s->setState(new FSS_Gone(s));
  Peer* moved = peers.add(0x0B00007F, kOwnPort);
  peers.of(moved).user.hash = userHash;
  s->newPeer(moved);
  EXPECT_EQ(s->getUserMeta()->id, 0x0B00007Fu);
  EXPECT_EQ(asked(), Ports(kOwnPort, 0));
}

TEST_F(SourceTest, TwoDownloadsFromOneUserSendOneSlotRequest) {
  auto other = f.smallRecord("other.bin", 8, kSize);
  Download* second = f.start(*other);
  ASSERT_NE(second, nullptr);
  Peer* peer = peerOf();
  FileSource* first = source();
  UserMeta user = userAt(kUserIP);
  auto* again = new FileSource(&user, second, nullptr);
  second->listSource(again);
  peers.take();
  first->setState(new FSS_OnQueue(first));
  again->setState(new FSS_OnQueue(again));
  EXPECT_EQ(peers.take(), Lines{"startUpload"});
  ASSERT_EQ(sourceList.size(), 1u);
  EXPECT_EQ(sourceList.find(&user)->count, 2u);
  EXPECT_EQ(peers.of(peer).uses, 2);
  // The rank reported reaches the entry and both sources.
  f.pool.placeInQueue(peer, 7);
  EXPECT_EQ(sourceList.find(&user)->rank, 7u);
  EXPECT_EQ(first->getQueuePlace(), 7u);
  EXPECT_EQ(again->getQueuePlace(), 7u);
  EXPECT_EQ(peers.of(peer).uses, 0) << "a queued source lets the connection go once it has its place";
  second->getSources()->remove(again);
  delete again;
  EXPECT_EQ(sourceList.find(&user)->count, 1u);
  first->setState(new FSS_Paused(first));
  EXPECT_EQ(sourceList.size(), 0u);
}

TEST_F(SourceTest, SlotRequestEntriesExpireAfter1199999Ms) {
  Peer* peer = peerOf();
  FileSource* s = source();
  peers.take();
  UserMeta user = userAt(kUserIP);
  s->setState(new FSS_OnQueue(s));
  clock += 1199999;
  ASSERT_NE(sourceList.find(&user), nullptr);
  clock += 1;
  sourceList.setRank(&user, 9);  // a rank after the expiry is dropped
  EXPECT_EQ(sourceList.find(&user), nullptr);
  s->setState(new FSS_Paused(s));  // its release finds no entry
  EXPECT_EQ(sourceList.size(), 0u);
  s->setState(new FSS_OnQueue(s));
  EXPECT_EQ(peers.take(), (Lines{"startUpload", "startUpload"})) << "the request goes again";
  EXPECT_EQ(sourceList.find(&user)->rank, 0u);
  (void)peer;
}

TEST_F(SourceTest, AnExpiredEntryIsStillCountedDownAndAFoundOneSkipsTheConnection) {
  peerOf();
  FileSource* queued = source();
  queued->setState(new FSS_OnQueue(queued));
  UserMeta user = userAt(kUserIP);
  sourceList.setRank(&user, 4);
  // Another download's source of the same user goes on queue without a
  // connection or a second request.
  auto other = f.smallRecord("other.bin", 8, kSize);
  Download* second = f.start(*other);
  ASSERT_NE(second, nullptr);
  UserMeta bare = userAt(kUserIP);
  auto* asking = new FileSource(&bare, second, nullptr);
  asking->attach(nullptr);
  peers.take();
  EXPECT_TRUE(asking->ask());
  EXPECT_EQ(asking->getStateCode(), FSS_ON_QUEUE);
  EXPECT_EQ(asking->getQueuePlace(), 4u);
  EXPECT_EQ(peers.take(), Lines{}) << "no connect, no second request";
  clock += 1200000;
  delete asking;
  EXPECT_EQ(sourceList.release(&user), 0) << "release ignores the age";
  EXPECT_EQ(sourceList.size(), 0u);
}

// Strangers (low IDs nothing can reach) named themselves sources and left:
// every place of the download is held by a source gone for hours. A new
// source takes the place of the oldest such, the user's own sources are
// never taken away, and a source of the user that finds no room is told.
TEST_F(SourceTest, AtTheCapANewSourceTakesThePlaceOfTheOldestUnreachedAndTheUsersOwnStay) {
  testsupport::CapturedReporter<UIGateway> console;
  f.tick(1);
  ASSERT_EQ(download->getStatus(), DL_LOOKING);
  auto stranger = [this](uint32_t i) { return userAt(0x000100 + i, uint16_t(1000 + i)); };
  std::vector<FileSource*> strangers;
  for (uint32_t i = 0; i < Download::kMaxSources; ++i) {
    UserMeta user = stranger(i);
    strangers.push_back(static_cast<FileSource*>(download->addSource(&user, nullptr)));
    ASSERT_NE(strangers.back(), nullptr) << i;
  }
  auto listed = [this](UserMeta user) { return download->findSourceByUser(&user) != nullptr; };
  auto allTo = [&strangers](int32_t code) {
    for (FileSource* s : strangers)
      if (s) s->setState(code == FSS_GONE ? static_cast<FileSourceState*>(new FSS_Gone(s)) : new FSS_Unasked(s));
  };
  // Every one still to be asked: none gives way.
  UserMeta late = stranger(1000);
  EXPECT_EQ(download->addSource(&late, nullptr), nullptr);
  // All gone (both low ID): the oldest gives way, the one named again keeps
  // its place as the newest.
  allTo(FSS_GONE);
  strangers[1]->setState(new FSS_BadSource(strangers[1]));
  auto* named = static_cast<FileSource*>(download->addSource(&late, nullptr));
  ASSERT_NE(named, nullptr);
  named->setState(new FSS_Gone(named));
  strangers.push_back(named);
  EXPECT_FALSE(listed(stranger(0))) << "the oldest unreached gave way";
  strangers[0] = nullptr;
  EXPECT_TRUE(listed(stranger(1)));
  // The user's source: the next oldest gives way, and it is asked at once.
  peers.connectAnswer = SourcePeers::kConnecting;
  download->addSourceLink("bcp://11.0.0.2:999");
  EXPECT_FALSE(listed(stranger(1)));
  strangers[1] = nullptr;
  UserMeta given = userAt(0x0200000B, 999);
  auto* own = static_cast<FileSource*>(download->findSourceByUser(&given));
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(download->getSources()->size(), Download::kMaxSources);
  f.tick(int32_t(DLPool::kQuietMs));
  EXPECT_EQ(own->getStateCode(), FSS_WAIT_CONNECTION) << "asked at the next pass";
  // The user's source gone too, every other one to be asked: the user's
  // stays, a stranger finds no place, and the user hears of a link that finds none.
  own->setState(new FSS_Gone(own));
  allTo(FSS_UNASKED);
  UserMeta later = stranger(1001);
  EXPECT_EQ(download->addSource(&later, nullptr), nullptr);
  EXPECT_EQ(console.text().find("No room"), std::string::npos) << "a stranger's source is not reported";
  download->addSourceLink("bcp://11.0.0.3:999");
  EXPECT_FALSE(listed(userAt(0x0300000B, 999)));
  EXPECT_NE(console.text().find("No room for the source"), std::string::npos) << console.text();
  EXPECT_EQ(download->findSourceByUser(&given), own);
  // A known user who was gone asks again, its retries reset.
  FileSource* known = strangers[2];
  known->retries = 4;
  known->setState(new FSS_Gone(known));
  UserMeta again = stranger(2);
  EXPECT_EQ(download->addSource(&again, nullptr), known);
  EXPECT_EQ(known->retries, 0);
  EXPECT_EQ(known->getStateCode(), FSS_UNASKED);
}

// A link of the user naming a source already listed (found by a search, or
// a peer that named itself) makes that source the user's: gone later, it
// keeps its place against strangers.
TEST_F(SourceTest, ALinkNamingAListedSourceMakesItTheUsersOwn) {
  for (uint32_t i = 0; i + 1 < Download::kMaxSources; ++i) {
    UserMeta user = userAt(0x0A000001 + i);
    ASSERT_NE(download->addSource(&user, nullptr), nullptr) << i;
  }
  UserMeta named = userAt(0x0200000B, 999);
  auto* listed = static_cast<FileSource*>(download->addSource(&named, nullptr));
  ASSERT_NE(listed, nullptr);
  download->addSourceLink("bcp://11.0.0.2:999");
  EXPECT_EQ(download->getSources()->size(), Download::kMaxSources);
  listed->setState(new FSS_Gone(listed));
  UserMeta late = userAt(0x0C000001);
  EXPECT_EQ(download->addSource(&late, nullptr), nullptr) << "the user's source gave way to a stranger";
  EXPECT_EQ(download->findSourceByUser(&named), listed);
}

// A peer source that counts how often a walk for room looks at it.
class LookedAtSource : public FileSource {
 public:
  LookedAtSource(const UserMeta* user, Download* download, int& looks) : FileSource(user, download, nullptr), looks_(looks) {}
  bool unreached() override { return ++looks_, FileSource::unreached(); }

 private:
  int& looks_;
};

// At the bound, with no source to give way, strangers' new users (a search's
// answers, a peer naming itself again and again) are each refused without a
// walk over every source: one walk finds none, and only a source that becomes
// unreached makes the next add look again.
TEST_F(SourceTest, AtTheCapRefusedAddsWalkTheSourcesOnlyAfterOneBecameUnreached) {
  int looks = 0;
  std::vector<FileSource*> held;
  for (uint32_t i = 0; i < Download::kMaxSources; ++i) {
    UserMeta user = userAt(0x0A000001 + i);
    held.push_back(new LookedAtSource(&user, download, looks));
    download->listSource(held.back());
  }
  auto addStrangers = [&](uint32_t from, uint32_t count) {
    int added = 0;
    for (uint32_t i = from; i < from + count; ++i) {
      UserMeta user = userAt(0x0B000001 + i);
      added += download->addSource(&user, nullptr) != nullptr;
    }
    return added;
  };
  EXPECT_EQ(addStrangers(0, 100), 0);
  EXPECT_LE(looks, int(Download::kMaxSources)) << "every refused add walked all sources";
  // One given up: the next stranger takes its place, after one walk.
  held[7]->setState(new FSS_Gone(held[7]));
  looks = 0;
  EXPECT_EQ(addStrangers(100, 1), 1);
  EXPECT_EQ(download->getSources()->size(), Download::kMaxSources);
  UserMeta gone = userAt(0x0A000001 + 7);
  EXPECT_EQ(download->findSourceByUser(&gone), nullptr) << "the gone source gave way";
  EXPECT_EQ(addStrangers(200, 100), 0);
  EXPECT_LE(looks, 2 * int(Download::kMaxSources));
}

// A peer source that counts what the pool tells it of any peer.
class CountingSource : public FileSource {
 public:
  using FileSource::FileSource;
  void newPeer(Peer* p) override { ++told, FileSource::newPeer(p); }
  void peerGone(Peer* p) override { ++told, FileSource::peerGone(p); }
  void placeInQueue(Peer* p, uint32_t place) override { ++told, FileSource::placeInQueue(p, place); }
  bool slotClosed(Peer* p) override { return ++told, FileSource::slotClosed(p); }
  bool openSlot(Peer* p) override { return ++told, FileSource::openSlot(p); }
  int told = 0;
};

// What a peer's listing, frames and end reach: its own sources, found through
// the pool's source index, not every source of every download. A download
// holding none of them is not even visited: its lock, held meanwhile by
// another thread, holds nothing back.
TEST_F(SourceTest, APeersEventsReachOnlyItsOwnSourcesThroughTheIndex) {
  constexpr uint32_t kStrangers = 40;
  f.tick(1);
  ASSERT_EQ(download->getStatus(), DL_LOOKING);
  Peer* peer = peerOf();
  auto* own = new CountingSource(nullptr, download, nullptr);
  {
    UserMeta user = userAt(kUserIP);
    own->takeRecord(&user);
    own->attach(peer);
    download->listSource(own);
  }
  auto record2 = f.smallRecord("other.bin", 8, kSize);
  Download* other = f.start(*record2);
  ASSERT_NE(other, nullptr);
  std::vector<CountingSource*> strangers;
  for (Download* d : {download, other})
    for (uint32_t i = 0; i < kStrangers; ++i) {
      UserMeta user = userAt(kUserIP + 1 + i);
      strangers.push_back(new CountingSource(&user, d, peerOf(kUserIP + 1 + i)));
      d->listSource(strangers.back());
    }
  struct Case {
    const char* what;
    std::function<void()> event;
  };
  const Case cases[] = {
      {"listed", [&] { f.pool.newPeer(peer); }},
      {"a queue rank (92)", [&] { f.pool.placeInQueue(peer, 3); }},
      {"a slot offered (85)", [&] { peers.addRef(peer, "offer"), f.pool.openSlot(peer); }},
      {"a slot closed (87)", [&] { f.pool.slotClosed(peer); }},
      {"gone", [&] { f.pool.peerDeleted(peer); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = own->told;
    std::atomic<bool> done{false};
    {
      Download::Hold busy(other);
      std::thread frame([&] { c.event(), done = true; });
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_TRUE(done) << "it waited for the lock of a download holding none of its sources";
      if (!done) other->unlock(), frame.join(), other->lock();
      else frame.join();
    }
    EXPECT_GT(own->told, before) << "its own source heard of it";
    for (CountingSource* s : strangers) ASSERT_EQ(s->told, 0) << "told a stranger's source";
  }
  Download::Hold hold(other);
  while (auto* s = static_cast<FileSourceInterface*>(other->getSources()->removeAt(0))) delete s;
}

// The index follows a source's keys: a new connection (its only key shared
// with that peer) or a new user record finds it from then on, and the keys it
// had before find it no more, nor after it was deleted.
TEST_F(SourceTest, TheIndexFollowsASourcesConnectionAndUserRecordAndForgetsItsOldKeys) {
  SourceIndex& index = f.pool.sourceIndex();
  auto found = [&](const SourceIndex::PeerNames& names, FileSourceInterface* s) {
    std::vector<FileSourceInterface*> listed = index.sourcesOf(download, names);
    return std::find(listed.begin(), listed.end(), s) != listed.end();
  };
  // Its record names one user, its connection another (a hash and another
  // host): only the connection's key finds it.
  UserMeta named = userAt(kUserIP);
  auto* s = new CountingSource(&named, download, nullptr);
  download->listSource(s);
  Peer* first = peerOf(kUserIP + 1);
  peers.of(first).user.hash.data[0] = 0x11;
  Peer* second = peerOf(kUserIP + 2);
  s->attach(first);
  f.pool.placeInQueue(first, 3);
  EXPECT_EQ(s->told, 1) << "reached through its connection";
  s->attach(second);
  EXPECT_TRUE(found({second, nullptr}, s));
  EXPECT_FALSE(found({first, nullptr}, s)) << "the old connection's key stayed";
  // A new user record (another host, with a hash) is taken whole: a peer of
  // that user reaches the source, the old record's names do not.
  UserMeta moved = userAt(kUserIP + 3, 4000);
  moved.hash.data[0] = 0x22;
  s->attach(nullptr);
  s->takeRecord(&moved);
  EXPECT_TRUE(found({nullptr, &moved}, s));
  EXPECT_FALSE(found({nullptr, &named}, s)) << "the old record's keys stayed";
  Peer* user = peerOf(kUserIP + 3);
  peers.of(user).user.copyFrom(&moved);
  f.pool.placeInQueue(user, 4);
  EXPECT_EQ(s->told, 2) << "reached through its new record";
  // Deleted: no key of any of its records or connections names it.
  {
    Download::Hold hold(download);
    download->getSources()->remove(s);
    delete s;
  }
  for (const SourceIndex::PeerNames& names : {SourceIndex::PeerNames{first, &named}, {second, nullptr}, {user, &moved}})
    EXPECT_TRUE(index.downloadsOf(names).empty()) << "an entry left pointing at a deleted source";
  EXPECT_EQ(index.size(), 0u);
}

TEST_F(SourceTest, AGivenUpSlotIsOfferedByTheSerialOfAPeerStillListed) {
  // A transferring source that has nothing left hands its slot on; no other
  // download takes it, so the peer is told and the use given back.
  struct Case {
    const char* what;
    bool goneFirst;
    Lines sent;
    int32_t usesAfter;
  };
  const Case cases[] = {{"listed", false, {"cancel"}, 0}, {"gone before the message", true, {}, 1}};
  uint32_t ip = kUserIP;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileSource* s = transferring(ip += 0x01000000);
    Peer* peer = s->getPeer();
    int32_t before = peers.of(peer).uses;
    s->cancel();
    EXPECT_EQ(s->getStateCode(), FSS_BAD_SOURCE);
    EXPECT_EQ(peers.of(peer).uses, before) << "the transfer's use went, the message's came";
    if (c.goneFirst) peers.of(peer).listed = false;  // its serial is never seen again
    // A new Peer at the same place is not the one named.
    Peer* newcomer = peerOf(ip);
    (void)newcomer;
    EXPECT_EQ(openSlotsHandled().size(), 1u);
    EXPECT_EQ(peers.take(), c.sent);
    EXPECT_EQ(peers.of(peer).uses, c.usesAfter);
    deleteSources();
  }
}

}  // namespace
}  // namespace dltest
