// The source states: the transitions of asking and waiting as a table, the
// timers in virtual time, the transfer's block requests, taking blocks over
// from slower sources, and the partner states against the recording partner
// manager.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/settings/CoreOptions.h"
#include "core/settings/XMLStringTable.h"
#include "download/DLPool.h"
#include "download/DownloadState.h"
#include "download/PartialFile.h"
#include "download/PartnerHooks.h"
#include "tests/download/source_fixture.h"

namespace dltest {
namespace {

using Lines = std::vector<std::string>;

class SourceStates : public SourceTest {
 public:
  // A source of the user's listed Peer in a state made by make.
  FileSource* in(const std::function<FileSourceState*(FileSource*)>& make, bool statusKnown = true) {
    peer = peerOf();
    FileSource* s = source();
    if (statusKnown) {
      BoolArray all = bits(true);
      s->gotFileStatus(peer, &all);
    }
    s->setState(make(s));
    peers.take();
    return s;
  }
  // A transferring source of the user's listed Peer ("pr" given) that has
  // only the given crumbs; the lines sent so far are dropped.
  FileSource* transferringWith(std::initializer_list<uint32_t> crumbs, uint32_t pr = 0) {
    peer = peerOf(kUserIP, pr);
    FileSource* s = source();
    BoolArray has = bits(false);
    for (uint32_t c : crumbs) has.set(c, true);
    s->gotFileStatus(peer, &has);
    s->setState(new FSS_Transfering(s));
    peers.take();
    return s;
  }
  // Ends one case of a table: its sources go, their slot messages are
  // handled, and its Peer and slot-request entries are forgotten.
  void endCase() {
    deleteSources();
    openSlotsHandled();
    if (peer) peers.of(peer).listed = false;
    sourceList.clear();
  }
  Peer* peer = nullptr;
};

template <typename S>
FileSourceState* make(FileSource* s) {
  return new S(s);
}

TEST_F(SourceStates, EventsMoveBetweenTheStatesOfAskingAndWaiting) {
  struct Case {
    const char* what;
    std::function<FileSourceState*(FileSource*)> from;
    std::function<void(SourceStates&, FileSource*)> event;
    int32_t to;
    // A queued source forgets a closing connection without giving its use
    // back: the connection is being deleted.
    int32_t usesLeft = 0;
  };
  auto all = [](SourceStates& t, FileSource* s) {
    BoolArray b = t.bits(true);
    s->gotFileStatus(t.peer, &b);
  };
  auto none = [](SourceStates& t, FileSource* s) {
    BoolArray b = t.bits(false);
    s->gotFileStatus(t.peer, &b);
  };
  auto askWith = [](int answer) {
    return [answer](SourceStates& t, FileSource* s) {
      t.peers.connectAnswer = answer;
      t.peers.connectPeer = t.peer;
      EXPECT_TRUE(s->ask());
    };
  };
  auto own = [](auto call) { return [call](SourceStates& t, FileSource* s) { call(s, t.peer); }; };
  auto plain = [](auto call) { return [call](SourceStates&, FileSource* s) { call(s); }; };
  const uint32_t user = kUserIP;
  const Case cases[] = {
      {"unasked, connecting", make<FSS_Unasked>, askWith(1), FSS_WAIT_CONNECTION},
      {"unasked, both firewalled", make<FSS_Unasked>, askWith(2), FSS_GONE},
      {"unasked, oneself", make<FSS_Unasked>, askWith(3), FSS_BAD_SOURCE},
      {"unasked, no room", make<FSS_Unasked>, askWith(4), FSS_UNASKED},
      {"unasked, connected, status held", make<FSS_Unasked>, askWith(0), FSS_ON_QUEUE},
      {"unasked, queue place", make<FSS_Unasked>, own([](FileSource* s, Peer* p) { s->placeInQueue(p, 3); }),
       FSS_ON_QUEUE},
      {"unasked, connection closed", make<FSS_Unasked>, own([](FileSource* s, Peer* p) { s->peerGone(p); }),
       FSS_UNASKED},
      {"unasked, connect failed", make<FSS_Unasked>,
       plain([user](FileSource* s) { s->connectFailed(user, kUserPort); }), FSS_GONE},
      {"waiting for connection, another address failed", make<FSS_WaitForConnection>,
       plain([user](FileSource* s) { s->connectFailed(user + 1, kUserPort); }), FSS_WAIT_CONNECTION},
      {"waiting for connection, refused", make<FSS_WaitForConnection>,
       plain([user](FileSource* s) { s->connectRejected(user, kUserPort); }), FSS_BAD_SOURCE},
      {"waiting for status, needed", make<FSS_WaitForChunksBQ>, all, FSS_ON_QUEUE},
      {"waiting for status, nothing needed", make<FSS_WaitForChunksBQ>, none, FSS_NO_NEEDED},
      {"waiting for status, no file", make<FSS_WaitForChunksBQ>, own([](FileSource* s, Peer* p) { s->noFile(p); }),
       FSS_BAD_SOURCE},
      {"waiting for status, slot", make<FSS_WaitForChunksBQ>, own([](FileSource* s, Peer* p) { s->openSlot(p); }),
       FSS_TRANSFERING},
      {"queued, pause", make<FSS_OnQueue>, plain([](FileSource* s) { s->pause(); }), FSS_PAUSED},
      {"queued, connection closed before a place came", make<FSS_OnQueue>,
       own([](FileSource* s, Peer* p) { s->peerGone(p); }), FSS_UNASKED, 1},
      {"queued, connection closed after the place came", make<FSS_OnQueue>, own([](FileSource* s, Peer* p) {
         s->placeInQueue(p, 4);
         s->peerGone(p);
       }),
       FSS_ON_QUEUE},
      {"queued, ask", make<FSS_OnQueue>, plain([](FileSource* s) { EXPECT_FALSE(s->ask()); }), FSS_ON_QUEUE},
      {"queued, slot", make<FSS_OnQueue>, own([](FileSource* s, Peer* p) { s->openSlot(p); }), FSS_TRANSFERING},
      {"waiting for chunks, needed", make<FSS_WaitForChunks>, all, FSS_TRANSFERING},
      {"waiting for chunks, nothing needed", make<FSS_WaitForChunks>, none, FSS_NO_NEEDED},
      {"waiting for chunks, slot closed", make<FSS_WaitForChunks>,
       own([](FileSource* s, Peer* p) { s->slotClosed(p); }), FSS_ON_QUEUE},
      {"waiting for chunks, no file", make<FSS_WaitForChunks>, own([](FileSource* s, Peer* p) { s->noFile(p); }),
       FSS_BAD_SOURCE},
      {"waiting for chunks, cancel", make<FSS_WaitForChunks>, plain([](FileSource* s) { s->cancel(); }),
       FSS_BAD_SOURCE},
      {"nothing needed, new status needed", make<FSS_NoNeededParts>, all, FSS_UNASKED},
      {"nothing needed, slot", make<FSS_NoNeededParts>,
       own([](FileSource* s, Peer* p) { EXPECT_FALSE(s->openSlot(p)); }), FSS_NO_NEEDED},
      {"nothing needed, connection closed", make<FSS_NoNeededParts>,
       own([](FileSource* s, Peer* p) { s->peerGone(p); }), FSS_NO_NEEDED},
      {"gone, found again", make<FSS_Gone>, plain([](FileSource* s) { s->foundAgain(); }), FSS_UNASKED},
      {"bad, slot", make<FSS_BadSource>, own([](FileSource* s, Peer* p) { EXPECT_FALSE(s->openSlot(p)); }),
       FSS_BAD_SOURCE},
      {"bad, new connection", make<FSS_BadSource>, own([](FileSource* s, Peer* p) { s->newPeer(p); }),
       FSS_ON_QUEUE},
      {"paused, resume", make<FSS_Paused>, plain([](FileSource* s) { s->resume(); }), FSS_UNASKED},
      {"paused, pause", make<FSS_Paused>, plain([](FileSource* s) { s->pause(); }), FSS_PAUSED},
      {"paused, ask", make<FSS_Paused>, plain([](FileSource* s) { EXPECT_FALSE(s->ask()); }), FSS_PAUSED},
      {"paused, connection closed", make<FSS_Paused>, own([](FileSource* s, Peer* p) { s->peerGone(p); }),
       FSS_PAUSED},
      {"queued, resume", make<FSS_OnQueue>, plain([](FileSource* s) { s->resume(); }), FSS_UNASKED},
      {"transferring, slot closed", make<FSS_Transfering>, own([](FileSource* s, Peer* p) { s->slotClosed(p); }),
       FSS_ON_QUEUE},
      {"transferring, no file", make<FSS_Transfering>, own([](FileSource* s, Peer* p) { s->noFile(p); }),
       FSS_BAD_SOURCE},
      {"transferring, pause", make<FSS_Transfering>, plain([](FileSource* s) { s->pause(); }), FSS_PAUSED},
      {"transferring, connection closed", make<FSS_Transfering>,
       own([](FileSource* s, Peer* p) { s->peerGone(p); }), FSS_UNASKED},
      {"transferring, connect failed", make<FSS_Transfering>,
       plain([user](FileSource* s) { EXPECT_FALSE(s->connectFailed(user, kUserPort)); }), FSS_TRANSFERING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileSource* s = in(c.from);
    c.event(*this, s);
    EXPECT_EQ(s->getStateCode(), c.to);
    deleteSources();
    openSlotsHandled();
    EXPECT_EQ(peers.of(peer).uses, c.usesLeft) << "every use taken is given back";
    endCase();
  }
  EXPECT_EQ(f.pool.transferringCount, 0);
}

// The pool keeps the task thread's short pause only while a source needs
// the thread back soon: bytes it asked for are on their way (the socket's
// readiness does not end the pause), or its connect is in flight. A source
// that waits, or a download without sources, lets the thread sleep.
TEST_F(SourceStates, ThePoolKeepsTheShortPauseOnlyWhileASourceNeedsIt) {
  struct Case {
    const char* what;
    std::function<FileSource*()> make;
    bool busy;
  };
  const Case cases[] = {
      {"no source", [] { return nullptr; }, false},
      {"unasked, no room to connect", [&] { return in(make<FSS_Unasked>); }, false},
      {"connecting", [&] { return in(make<FSS_WaitForConnection>); }, true},
      {"waiting for its status", [&] { return in(make<FSS_WaitForChunksBQ>, false); }, false},
      {"queued", [&] { return in(make<FSS_OnQueue>); }, false},
      {"gone", [&] { return in(make<FSS_Gone>); }, false},
      {"transferring", [&] { return transferringWith({0, 1, 2}); }, true},
      {"transferring, nothing outstanding",
       [&] {
         FileSource* s = transferringWith({0, 1, 2});
         s->releaseRequests();
         return s;
       },
       false},
      {"asking a partner on its connection", [&] { return in(make<FSS_AskingPartner>); }, false},
      {"asking a partner, connecting",
       [&] {
         FileSource* s = in(make<FSS_Gone>);
         s->peerGone(peer);
         s->setState(new FSS_AskingPartner(s));
         return s;
       },
       true},
  };
  peers.connectAnswer = SourcePeers::kNoRoom;
  f.tick(1);  // looking
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    EXPECT_EQ(f.pool.doTask(1), c.busy);
    StandInCalls::take();
    endCase();
  }
}

TEST_F(SourceStates, EachStateShowsItsText) {
  struct Case {
    std::function<FileSourceState*(FileSource*)> make;
    const char* text;
  };
  const Case cases[] = {
      {make<FSS_Unasked>, "Unasked"},
      {make<FSS_WaitForConnection>, "Waiting for connection"},
      {make<FSS_WaitForChunksBQ>, "Waiting for connection"},
      {make<FSS_OnQueue>, "Queue Place:"},
      {make<FSS_WaitForChunks>, "Waiting for chunks"},
      {make<FSS_Transfering>, "Transferring"},
      {[](FileSource* s) { return new FSS_TransferingAskingPartner(s, 0); }, "Transferring"},
      {make<FSS_BadSource>, "Bad Source"},
      {make<FSS_Gone>, "Gone"},
      {make<FSS_NoNeededParts>, "No Needed Parts"},
      {make<FSS_AskingPartner>, "Asking Partner"},
      {make<FSS_Partner>, "Partner"},
      {make<FSS_Paused>, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FileSource* s = in(c.make);
    EXPECT_STREQ(xmlStringTable.get(78 + s->getStateCode()), c.text);
    endCase();
  }
}

TEST_F(SourceStates, ANewConnectionAsksForTheStatusOnlyWhenTheFileHasOne) {
  struct Case {
    bool fileRequestGoesOut;
    int32_t to;
    Lines sent;
  };
  const Case cases[] = {{true, FSS_WAIT_CHUNKS_BQ, {"fileRequest"}}, {false, FSS_ON_QUEUE, {"startUpload"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileRequestGoesOut);
    peers.fileRequestSent = c.fileRequestGoesOut;
    FileSource* s = in(make<FSS_Unasked>, false);
    s->newPeer(peer);
    EXPECT_EQ(s->getStateCode(), c.to);
    EXPECT_EQ(peers.take(), c.sent);
    EXPECT_EQ(s->statusKnown, !c.fileRequestGoesOut) << "a small file is assumed complete at the peer";
    deleteSources();
    peers.of(peer).listed = false;
    sourceList.clear();
  }
}

// Only connects count against "maxCon" + 2 and wait for the gate: an ask
// over a connection that is there opens nothing.
TEST_F(SourceStates, AConnectWaitsForTheGateAndMaxConPlusTwoOwnConnectionsAnAskOverAConnectionDoesNot) {
  struct Case {
    const char* what;
    bool listed;  // the user has a connection that is there
    int32_t own;  // connections this client opened
    bool gateOpen;
    Lines sent;
    int32_t to;
    bool taken;            // ask() answers true: the download's pass ends there
    bool closing = false;  // the user's connection is closing: connect would dial
  };
  const int32_t full = coreOptions.maxConnections + 2;
  // A source that cannot connect now gives the pass to the next source.
  const Case cases[] = {
      {"connect, room", false, full - 1, true, {"connect"}, FSS_WAIT_CONNECTION, true},
      {"connect, maxCon + 2 opened", false, full, true, {}, FSS_UNASKED, false},
      {"connect, gate shut", false, 0, false, {}, FSS_UNASKED, false},
      {"listed, maxCon + 2 opened, gate shut", true, full, false, {"name", "connect", "fileRequest"}, FSS_WAIT_CHUNKS_BQ,
       true},
      {"listed but closing, gate shut", true, 0, false, {"name"}, FSS_UNASKED, false, true},
      {"listed but closing, maxCon + 2 opened", true, full, true, {"name"}, FSS_UNASKED, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    f.tick(int32_t(DLPool::kQuietMs));
    if (!c.gateOpen) f.pool.connectionStarted();
    peers.connections = c.own;
    peer = c.listed ? peerOf() : nullptr;
    peers.connectAnswer = c.listed ? SourcePeers::kListed : SourcePeers::kConnecting;
    peers.connectPeer = peer;
    FileSource* s = source();
    if (c.closing) peers.of(peer).closing = true;
    EXPECT_EQ(s->ask(), c.taken);
    EXPECT_EQ(peers.take(), c.sent);
    EXPECT_EQ(s->getStateCode(), c.to);
    EXPECT_EQ(f.pool.connectAllowed(), c.gateOpen && c.to != FSS_WAIT_CONNECTION)
        << "only a connection started shuts the gate";
    endCase();
  }
}

// The 500 ms gate paces connects: an answer that made no connection (both
// firewalled, unreachable, no room, a connection that is there) leaves it
// open for the next source.
TEST_F(SourceStates, OnlyAnAskThatConnectsShutsTheGate) {
  struct Case {
    const char* what;
    int answer;
    int32_t to;
    bool gateOpen;
  };
  const Case cases[] = {
      {"connecting", SourcePeers::kConnecting, FSS_WAIT_CONNECTION, false},
      {"a listed connection", SourcePeers::kListed, -1, true},  // newPeer decides
      {"both firewalled", SourcePeers::kBothLowID, FSS_GONE, true},
      {"unreachable", SourcePeers::kUnreachable, FSS_BAD_SOURCE, true},
      {"no room", SourcePeers::kNoRoom, FSS_UNASKED, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    f.tick(int32_t(DLPool::kQuietMs));
    ASSERT_TRUE(f.pool.connectAllowed());
    FileSource* s = in(make<FSS_Unasked>);
    peers.connectAnswer = c.answer;
    peers.connectPeer = peer;
    EXPECT_TRUE(s->ask());
    if (c.to >= 0) EXPECT_EQ(s->getStateCode(), c.to);
    f.tick(1);
    EXPECT_EQ(f.pool.connectAllowed(), c.gateOpen);
    endCase();
  }
}

// Two sources over one connection (as two downloads have): the second is
// asked only kAskPaceMs after the first, and answers false meanwhile, so
// that the download asks its next source instead.
TEST_F(SourceStates, AsksOverOneConnectionArePacedByThatConnection) {
  peer = peerOf();
  peers.connectAnswer = SourcePeers::kListed;
  peers.connectPeer = peer;
  FileSource* first = source();
  FileSource* second = source();
  Peer* other = peerOf(kUserIP + 1);
  FileSource* third = source(kUserIP + 1);
  peers.take();
  EXPECT_TRUE(first->ask());
  EXPECT_FALSE(second->ask()) << "its connection was just asked";
  EXPECT_EQ(second->getStateCode(), FSS_UNASKED);
  peers.connectPeer = other;
  EXPECT_TRUE(third->ask()) << "another connection has its own turn";
  EXPECT_EQ(peers.of(peer).fileRequests, 1);
  EXPECT_EQ(peers.of(other).fileRequests, 1);
  // Paused, the download's own pass asks nothing meanwhile.
  download->pause();
  f.tick(int32_t(DLPool::kAskPaceMs) - 1);
  EXPECT_FALSE(second->ask());
  f.tick(1);
  peers.connectPeer = peer;
  EXPECT_TRUE(second->ask());
  EXPECT_EQ(peers.of(peer).fileRequests, 2);
  peers.of(other).listed = false;
  endCase();
}

// Every connection ever asked would stay in the table of ask turns (serials
// are never reused): a turn older than kAskPaceMs goes at the next pass.
TEST_F(SourceStates, TheAskTurnsOfConnectionsAskedLongerAgoAreForgotten) {
  constexpr uint32_t kConnections = 20;
  peers.answerListed = true;
  std::vector<Peer*> asked;
  for (uint32_t i = 0; i < kConnections; ++i) {
    asked.push_back(peerOf(kUserIP + i));
    EXPECT_TRUE(source(kUserIP + i)->ask());
  }
  EXPECT_EQ(f.pool.askTurnsKept(), kConnections);
  f.tick(int32_t(DLPool::kAskPaceMs) - 1);
  EXPECT_EQ(f.pool.askTurnsKept(), kConnections) << "turns forgotten before their pace";
  f.tick(1);
  EXPECT_EQ(f.pool.askTurnsKept(), 0u) << "turns of connections asked long ago are kept";
  for (Peer* p : asked) peers.of(p).listed = false;
  endCase();
}

// While connects keep the gate shut, the download's pass still asks its
// sources over connections that are there, one a pass.
TEST_F(SourceStates, AsksOverConnectionsGoOnWhileTheGateIsShut) {
  constexpr uint32_t kListed = 10;
  constexpr int32_t kPassMs = 20;
  peers.answerListed = true;
  f.tick(1);
  ASSERT_EQ(download->getStatus(), DL_LOOKING);
  std::vector<Peer*> listed;
  for (uint32_t i = 0; i < kListed; ++i) {
    listed.push_back(peerOf(kUserIP + i));
    source(kUserIP + i);
  }
  f.pool.connectionStarted();
  for (uint32_t pass = 0; pass <= kListed; ++pass) {
    f.tick(kPassMs);
    ASSERT_FALSE(f.pool.connectAllowed());
  }
  for (Peer* p : listed) EXPECT_EQ(peers.of(p).fileRequests, 1) << "not asked while the gate was shut";
  for (Peer* p : listed) peers.of(p).listed = false;
  endCase();
}

// Sources that need a connect, listed ahead of one whose connection is there
// (strangers can name any number of them): while the gate is shut or
// "maxCon" + 2 are open, each gives the pass to the next, so the connected
// source is asked at the first pass, and none of them connects meanwhile.
TEST_F(SourceStates, SourcesThatNeedAConnectHoldNoAskOverAConnectionBack) {
  constexpr uint32_t kUnconnected = 20;
  constexpr int32_t kPassMs = 20;
  struct Case {
    const char* what;
    bool gateShut;
    int32_t own;  // connections this client opened
  };
  const int32_t full = coreOptions.maxConnections + 2;
  const Case cases[] = {{"gate shut", true, 0}, {"maxCon + 2 opened", false, full}, {"both", true, full}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    f.tick(int32_t(DLPool::kQuietMs));
    peers.answerListed = true;
    peers.connections = c.own;
    peer = peerOf();
    source();  // listed first: asked last
    for (uint32_t i = 1; i <= kUnconnected; ++i) source(kUserIP + i);
    if (c.gateShut) f.pool.connectionStarted();
    f.tick(kPassMs);
    ASSERT_EQ(download->getStatus(), DL_LOOKING);
    EXPECT_EQ(peers.of(peer).fileRequests, 1) << "asked only once the gate opened";
    for (int pass = 1; pass < 10; ++pass) f.tick(kPassMs);
    const Lines sent = peers.take();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "connect"), 1) << "a connect past the gate or the bound";
    EXPECT_EQ(f.pool.connectAllowed(), !c.gateShut);
    endCase();
  }
}

// Strangers named themselves sources of every download and answer no ask:
// each ask over their connections once shut the gate for 500 ms, so the
// honest source behind them waited for all of them (minutes at 10 strangers
// and 50 downloads). Now it connects within a pass for each stranger ahead
// of it, and each stranger hears at most one ask per kAskPaceMs however many
// downloads name it.
TEST_F(SourceStates, StrangersThatAnswerNoAskHoldNoDownloadBack) {
  constexpr int kStrangers = 10, kOtherDownloads = 5, kPassMs = 20;
  peers.answerListed = true;
  FileSource* honest = source(kUserIP + 100);  // no connection: one to make
  std::vector<Peer*> strangers;
  for (int i = 0; i < kStrangers; ++i) strangers.push_back(peerOf(kUserIP + uint32_t(i)));
  std::vector<std::unique_ptr<FileMeta>> records;
  std::vector<Download*> downloads{download};
  for (int d = 0; d < kOtherDownloads; ++d) {
    records.push_back(f.smallRecord(("other" + std::to_string(d) + ".bin").c_str(), 100 + d, kSize));
    downloads.push_back(f.start(*records.back()));
    ASSERT_NE(downloads.back(), nullptr);
  }
  for (Download* d : downloads)
    for (int i = 0; i < kStrangers; ++i) {
      UserMeta user = userAt(kUserIP + uint32_t(i));
      d->listSource(new FileSource(&user, d, strangers[size_t(i)]));  // first: asked before the honest one
    }
  int connectedAt = -1;
  auto allAsked = [&] {
    return std::all_of(strangers.begin(), strangers.end(),
                       [&](Peer* p) { return peers.of(p).fileRequests == int(downloads.size()); });
  };
  for (int ms = 0; ms <= 5000 && !(connectedAt >= 0 && allAsked()); ms += kPassMs) {
    f.tick(kPassMs);
    if (connectedAt < 0 && honest->getStateCode() == FSS_WAIT_CONNECTION) connectedAt = ms;
    for (Peer* stranger : strangers)
      ASSERT_LE(peers.of(stranger).fileRequests, 1 + ms / int(DLPool::kAskPaceMs)) << ms << " ms";
  }
  EXPECT_GE(connectedAt, 0) << "the honest source was never connected";
  // A download asks one source a pass: at most the strangers ahead of it
  // first, never the gate's 500 ms each.
  EXPECT_LE(connectedAt, (kStrangers + 2) * kPassMs) << "behind the strangers' asks";
  for (Peer* stranger : strangers)
    EXPECT_EQ(peers.of(stranger).fileRequests, int(downloads.size())) << "every download asked each stranger";
  for (Download* d : downloads) {
    if (d == download) continue;
    Download::Hold hold(d);
    while (auto* s = static_cast<FileSourceInterface*>(d->getSources()->removeAt(0))) {
      const size_t before = f.pool.sourceIndex().size();
      delete s;
      ASSERT_EQ(f.pool.sourceIndex().size(), before - 1);
    }
  }
}

TEST_F(SourceStates, TimersOfTheWaitingStates) {
  struct Case {
    const char* what;
    std::function<FileSourceState*(FileSource*)> from;
    bool verified;
    bool connected;
    int32_t quiet;  // the longest wait that keeps the state
    int32_t to;
  };
  const Case cases[] = {
      {"connecting", make<FSS_WaitForConnection>, false, true, 240000, FSS_GONE},
      {"queued, unverified", make<FSS_OnQueue>, false, true, 900000, FSS_UNASKED},
      {"queued, verified", make<FSS_OnQueue>, true, true, 43200000, FSS_UNASKED},
      {"transferring without a block", make<FSS_Transfering>, false, true, 360000, FSS_UNASKED},
      {"asking a partner", make<FSS_AskingPartner>, false, true, 60000, FSS_UNASKED},
      {"asking a partner, no connection", make<FSS_AskingPartner>, false, false, 240000, FSS_GONE},
      {"asking a partner while transferring", [](FileSource* s) { return new FSS_TransferingAskingPartner(s, 0); },
       false, true, 60000, FSS_TRANSFERING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peer = peerOf(kUserIP, 0, c.verified);
    FileSource* s = source();
    BoolArray all = bits(true);
    s->gotFileStatus(peer, &all);
    if (!c.connected) s->peerGone(peer);
    s->statusAge = INT32_MIN / 2;  // the status stays fresh through long waits
    s->setState(c.from(s));
    const int32_t code = s->getStateCode();
    EXPECT_TRUE(s->tick(c.quiet - 1));
    EXPECT_TRUE(s->tick(1));
    EXPECT_EQ(s->getStateCode(), code);
    EXPECT_TRUE(s->tick(1));
    EXPECT_EQ(s->getStateCode(), c.to);
    if (c.to == FSS_TRANSFERING) {
      EXPECT_EQ(s->getStateCode(), FSS_TRANSFERING) << "a plain transfer again";
    }
    endCase();
  }
}

TEST_F(SourceStates, AGoneSourceIsTriedSixTimesThenDeletedAtTheNextTick) {
  FileSource* s = source();
  const uint32_t waits[] = {600000, 1440000, 3456000, 8294399, 19906560, 47775743};
  for (uint32_t wait : waits) {
    SCOPED_TRACE(wait);
    s->setState(new FSS_Gone(s));
    ASSERT_EQ(static_cast<FSS_Gone*>(s->state())->wait(), wait);
    s->tick(int32_t(wait));
    EXPECT_EQ(s->getStateCode(), FSS_GONE);
    s->tick(1);
  }
  EXPECT_EQ(s->getStateCode(), FSS_BAD_SOURCE);
  EXPECT_EQ(s->retries, 6);
  download->tick(1);
  EXPECT_EQ(download->getSources()->size(), 0u) << "deleted at the download's next tick";

  // A new connection of the user resets the count.
  FileSource* again = source();
  again->retries = 4;
  again->setState(new FSS_Gone(again));
  Peer* peer = peerOf();
  again->newPeer(peer);
  EXPECT_EQ(again->retries, 0);
  EXPECT_EQ(again->getStateCode(), FSS_UNASKED);
  again->setState(new FSS_Gone(again));
  EXPECT_EQ(static_cast<FSS_Gone*>(again->state())->wait(), 600000u);
}

TEST_F(SourceStates, AStaleStatusSendsAPeerWithNothingNeededBackToAsking) {
  FileSource* s = in(make<FSS_NoNeededParts>);
  s->tick(900000);
  EXPECT_EQ(s->getStateCode(), FSS_NO_NEEDED);
  s->tick(1);
  EXPECT_EQ(s->getStateCode(), FSS_UNASKED);
}

// ---------------------------------------------------------------- transferring

TEST_F(SourceStates, AFreshTransferAsksThreeBlocksAndRetiresTheFirstWhenItArrives) {
  struct Case {
    bool verified;
    uint32_t largest;
  };
  // The verified peer first, while every crumb is still wholly missing.
  const Case cases[] = {{true, CRUMB_SIZE}, {false, FSS_Transfering::kBlockSize}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verified);
    peer = peerOf(kUserIP, 0, c.verified);
    FileSource* s = source();
    BoolArray all = bits(true);
    s->gotFileStatus(peer, &all);
    peers.take();
    s->setState(new FSS_Transfering(s));
    Lines sent = peers.take();
    ASSERT_EQ(sent.size(), 1u);
    uint32_t starts[3], ends[3];
    s->getRequests(starts, ends);
    for (int i = 0; i < 3; ++i) {
      ASSERT_NE(ends[i], 0u) << i;
      EXPECT_LE(ends[i] - starts[i], c.largest) << i;
      EXPECT_EQ(starts[i] / CRUMB_SIZE, (ends[i] - 1) / CRUMB_SIZE) << "inside one crumb";
    }
    // A verified peer is asked for whole missing ranges (fresh crumbs are
    // handed out in halves of 243,200 bytes).
    bool large = false;
    for (int i = 0; i < 3; ++i) large = large || ends[i] - starts[i] > FSS_Transfering::kBlockSize;
    EXPECT_EQ(large, c.verified);
    // The first block arrives: the next fills slot 2 and all three go again.
    deliver(s, content(kSize, 7), starts[0], ends[0]);
    uint32_t after[3], afterEnds[3];
    s->getRequests(after, afterEnds);
    EXPECT_EQ(after[0], starts[1]);
    EXPECT_EQ(after[1], starts[2]);
    EXPECT_NE(afterEnds[2], 0u);
    sent = peers.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], "parts " + std::to_string(after[0]) + "-" + std::to_string(afterEnds[0]) + " " +
                           std::to_string(after[1]) + "-" + std::to_string(afterEnds[1]) + " " +
                           std::to_string(after[2]) + "-" + std::to_string(afterEnds[2]));
    // Another Peer's block retires nothing.
    s->gotBlock(peerOf(0x0D00007F));
    EXPECT_EQ(peers.take(), Lines{});
    deleteSources();
    peers.of(peer).listed = false;
  }
}

// The uploader may close an idle connection to make room between two
// requests of ours: a transfer that loses its connection gives its blocks
// back and connects again at its next turn, not after the gone time, and
// the only source of a download is not lost for it. A peer we dropped for
// a frame that broke the protocol is gone at once.
TEST_F(SourceStates, ATransferWhoseConnectionClosesConnectsAgainAtItsNextTurn) {
  struct Case {
    const char* what;
    std::function<FileSourceState*(FileSource*)> state;
    bool refusedFrame;
    int32_t to;
  };
  const Case cases[] = {
      {"transferring", make<FSS_Transfering>, false, FSS_UNASKED},
      {"partner", make<FSS_Partner>, false, FSS_UNASKED},
      {"transferring, asking a partner", [](FileSource* s) { return new FSS_TransferingAskingPartner(s, 0); }, false,
       FSS_UNASKED},
      {"transferring, dropped for a bad frame", make<FSS_Transfering>, true, FSS_GONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileSource* s = transferringWith({0, 1, 2});
    s->setState(c.state(s));
    uint32_t starts[3], ends[3];
    s->getRequests(starts, ends);
    ASSERT_NE(ends[0], 0u);
    peers.take();
    peers.of(peer).refusedFrame = c.refusedFrame;
    s->peerGone(peer);
    EXPECT_EQ(s->getStateCode(), c.to);
    s->getRequests(starts, ends);
    EXPECT_EQ(ends[0] | ends[1] | ends[2], 0u) << "the blocks go back to the bookkeeping";
    EXPECT_EQ(f.pool.transferringCount, 0);
    if (c.to == FSS_UNASKED) {
      // The next turn connects again.
      peers.connectAnswer = 1;
      EXPECT_TRUE(s->ask());
      EXPECT_EQ(peers.take(), Lines{"connect"});
      EXPECT_EQ(s->getStateCode(), FSS_WAIT_CONNECTION);
      // A user who is really away then fails to connect and is gone as usual.
      EXPECT_TRUE(s->connectFailed(kUserIP, kUserPort));
      EXPECT_EQ(s->getStateCode(), FSS_GONE);
    }
    StandInCalls::take();
    endCase();
  }
}

// A download paused while its user serves it (or queues it) and resumed
// later asks that user again within its first ticks, whatever became of the
// connection the pause gave up: the uploader dropped us when we declined its
// slot, so waiting for it, or waiting out the gone time, would never bring
// the file. Each case is paused while downloading, the pool handles what
// the pause posted, and the pool then ticks in virtual time after the
// resume until the user is asked for a slot again; its slot then restarts
// the transfer.
TEST_F(SourceStates, AResumedDownloadAsksItsUserAgainAtOnce) {
  struct Case {
    const char* what;
    std::function<FileSourceState*(FileSource*)> from;
    // While paused: the user's status arrives (the source goes on to the
    // queue) and the uploader opens its slot for us, which is declined.
    bool queuedWhilePaused;
    // The connection given up by the pause closes.
    bool closes;
    // A slot of the user was given back: the uploader hears that we do not
    // use it.
    bool declined;
  };
  const Case cases[] = {
      {"transferring, the connection closes", make<FSS_Transfering>, false, true, true},
      {"transferring, the uploader keeps the connection", make<FSS_Transfering>, false, false, true},
      {"queued, the connection closes", make<FSS_OnQueue>, false, true, false},
      {"waiting for the status, queued and offered the slot while paused", make<FSS_WaitForChunksBQ>, true, false,
       true},
  };
  constexpr int32_t kStepMs = 100;
  constexpr int32_t kSoonMs = 5000;  // well below any wait of the states
  peers.fileRequestSent = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileSource* s = in(c.from);
    f.tick(1);
    ASSERT_EQ(download->getStatus(), DL_LOOKING);
    peers.take();

    download->pause();
    poolMessages().drain();
    if (c.queuedWhilePaused) {
      BoolArray all = bits(true);
      s->gotFileStatus(peer, &all);
      EXPECT_EQ(s->getStateCode(), FSS_ON_QUEUE);
      peers.addRef(peer, "ICLT_SLOT_OPEN");
      EXPECT_FALSE(f.pool.openSlot(peer)) << "a paused download takes no slot";
    }
    const Lines paused = peers.take();
    EXPECT_EQ(std::count(paused.begin(), paused.end(), "cancel"), c.declined ? 1 : 0) << "the slot goes back";
    Peer* next = peer;
    if (c.closes) {
      peers.of(peer).listed = false;
      f.pool.peerDeleted(peer);
      next = peerOf();
    }
    peers.connectAnswer = SourcePeers::kListed;
    peers.connectPeer = next;

    download->resume();
    poolMessages().drain();
    Lines sent;
    auto asked = [&sent] { return std::find(sent.begin(), sent.end(), "startUpload") != sent.end(); };
    for (int32_t ms = 0; ms < kSoonMs && !asked(); ms += kStepMs) {
      f.tick(kStepMs);
      for (const std::string& line : peers.take()) sent.push_back(line);
    }
    EXPECT_TRUE(asked()) << "the user is asked for a slot again; the source is in state " << s->getStateCode();
    if (asked()) {
      EXPECT_EQ(s->getStateCode(), FSS_ON_QUEUE);
      // The user's slot restarts the transfer.
      peers.addRef(next, "ICLT_SLOT_OPEN");
      EXPECT_TRUE(f.pool.openSlot(next));
      EXPECT_EQ(s->getStateCode(), FSS_TRANSFERING);
      const Lines restarted = peers.take();
      EXPECT_TRUE(!restarted.empty() && restarted.back().rfind("parts ", 0) == 0) << "blocks asked for";
    }
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "released without a use"), 0);

    endCase();
    peers.of(next).listed = false;
    peers.connectAnswer = SourcePeers::kConnecting;
  }
}

// Paused and resumed at once: the resume asks the user again on the
// connection the pause gave up, whose close has gone out first, so the
// request is never sent. When that connection closes before a queue place
// came on it, the source asks again on a new one.
TEST_F(SourceStates, AResumeFasterThanTheGivenUpConnectionAsksAgainOnANewOne) {
  FileSource* s = in(make<FSS_Transfering>);
  f.tick(1);
  peers.take();
  download->pause();
  download->resume();
  poolMessages().drain();
  peers.connectAnswer = SourcePeers::kListed;
  peers.connectPeer = peer;
  peers.fileRequestSent = false;
  auto askedWithin = [this](int32_t ms) {
    for (int32_t t = 0; t < ms; t += 100) {
      f.tick(100);
      const Lines sent = peers.take();
      if (std::find(sent.begin(), sent.end(), "startUpload") != sent.end()) return true;
    }
    return false;
  };
  ASSERT_TRUE(askedWithin(5000)) << "asked on the closing connection";
  EXPECT_EQ(s->getStateCode(), FSS_ON_QUEUE);
  peers.of(peer).listed = false;
  f.pool.peerDeleted(peer);
  peers.connectPeer = peerOf();
  EXPECT_TRUE(askedWithin(5000)) << "asked again on a new connection";
  EXPECT_EQ(s->getStateCode(), FSS_ON_QUEUE);
  endCase();
}

// A pause while the download checks its parts changes nothing, so its
// sources are not left paused either: once the check finds gaps the
// download runs, and its queued source asks its user again.
TEST_F(SourceStates, APauseWhileHashingLeavesTheSourcesRunning) {
  FileSource* s = in(make<FSS_OnQueue>);
  {
    Download::Hold hold(download);
    download->setState(new DLS_Hashing(download));
  }
  download->pause();
  EXPECT_EQ(download->getStatus(), DL_HASHING);
  EXPECT_NE(s->getStateCode(), FSS_PAUSED);
  download->addRef();  // the hashing thread's, given back by hashingDone
  download->hashingDone(false);
  poolMessages().drain();
  f.tick(1);
  ASSERT_EQ(download->getStatus(), DL_LOOKING);
  peers.take();
  f.tick(1);
  const Lines sent = peers.take();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "connect"), 1);
  EXPECT_EQ(s->getStateCode(), FSS_WAIT_CONNECTION);
}

TEST_F(SourceStates, WithNothingLeftTheLastRetiredRequestHandsTheSlotOn) {
  // A peer that has only crumb 4 (the short last one): one request.
  FileSource* s = transferringWith({4});
  uint32_t starts[3], ends[3];
  s->getRequests(starts, ends);
  ASSERT_EQ(ends[0], kSize);
  EXPECT_EQ(ends[1], 0u);
  deliver(s, content(kSize, 7), starts[0], ends[0]);
  EXPECT_EQ(s->getStateCode(), FSS_NO_NEEDED);
  EXPECT_EQ(peers.take(), Lines{});
  EXPECT_EQ(openSlotsHandled().size(), 1u);
  EXPECT_EQ(peers.take(), Lines{"cancel"}) << "no other download took the slot";
  EXPECT_EQ(peers.of(peer).uses, 0);
}

TEST_F(SourceStates, ARequestWhoseBytesAllArrivedIsRetiredEvenWhenItsCrumbFails) {
  // Crumb hashes are held; the peer sends wrong bytes for crumb 0.
  deleteSources();
  auto withCrumbs = dltest::record("crumbs.bin", opensslHashes(content(kSize, 9), f.scratch.path()), kSize, false, true);
  download = f.start(*withCrumbs);
  ASSERT_NE(download, nullptr);
  FileSource* s = transferringWith({0});
  std::vector<uint8_t> wrong(kSize, 0x5A);
  int answered = 0;
  for (int round = 0; round < 8; ++round) {
    uint32_t starts[3], ends[3];
    s->getRequests(starts, ends);
    if (ends[0] == 0) break;
    deliver(s, wrong, starts[0], ends[0]);
    uint32_t now[3], nowEnds[3];
    s->getRequests(now, nowEnds);
    EXPECT_FALSE(now[0] == starts[0] && nowEnds[0] == ends[0]) << "round " << round << ": retired";
    ++answered;
  }
  EXPECT_GE(answered, 3);
  EXPECT_TRUE(download->partialFile()->overlaps(0, CRUMB_SIZE)) << "the crumb failed and is missing again";
  EXPECT_EQ(s->getStateCode(), FSS_TRANSFERING) << "still asking";
  uint32_t starts[3], ends[3];
  s->getRequests(starts, ends);
  EXPECT_NE(ends[0], 0u) << "the crumb is asked again at once";
}

TEST_F(SourceStates, OnlyAClearlyFasterSourceTakesOverABlock) {
  struct Case {
    double mine, theirs;
    bool steals;
  };
  const Case cases[] = {{30.0, 19.0, true}, {30.0, 20.0, false}, {0.0, 0.0, false}};
  uint32_t ip = kUserIP;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mine << " vs " << c.theirs);
    FileSource* slow = transferring(ip += 0x01000000, c.theirs);
    // Everything else is handed out already: the fast one has nothing of its own.
    FileSource* hog = transferring(ip += 0x01000000, 1000.0);
    hog->getPeer();
    FileSource* fast = source(ip += 0x01000000);
    Peer* fastPeer = peerOf(ip);
    fast->newPeer(fastPeer);
    peers.of(fastPeer).speed = c.mine;
    uint32_t before[3], beforeEnds[3];
    slow->getRequests(before, beforeEnds);
    ASSERT_NE(beforeEnds[2], 0u);
    BoolArray all = bits(true);
    fast->gotFileStatus(fastPeer, &all);
    // Take every free range out first, so only stealing is left.
    uint32_t a, b;
    while (download->progress.getNextBlock(&all, a, b, 0)) {
    }
    peers.take();
    fast->setState(new FSS_Transfering(fast));
    uint32_t starts[3], ends[3];
    fast->getRequests(starts, ends);
    slow->getRequests(before, beforeEnds);
    EXPECT_EQ(ends[0] != 0, c.steals);
    deleteSources();
    openSlotsHandled();
  }
}

// ---------------------------------------------------------------- partners

TEST_F(SourceStates, PartnerQuestionsFollowTheManagersAnswers) {
  FileSource* s = transferringWith({1}, 1);
  StandInCalls::take();
  EXPECT_DOUBLE_EQ(s->partnerScore(false), 100.0) << "never measured";

  EXPECT_EQ(s->askPartner(), 0);
  EXPECT_EQ(s->getStateCode(), FSS_TRANSFERING);
  EXPECT_EQ(peers.take(), Lines{"partner"});
  EXPECT_EQ(standIns(), Lines{"PartnerManager::addCandidate"});
  EXPECT_DOUBLE_EQ(s->partnerScore(false), -1.0);

  EXPECT_FALSE(s->becomePartner(peerOf(0x0E00007F), false)) << "another user";
  EXPECT_TRUE(s->becomePartner(peer, false));
  EXPECT_EQ(s->getStateCode(), FSS_PARTNER);
  EXPECT_EQ(standIns(), Lines{"PartnerManager::trialStarted"}) << "no removal: the partner is registered";
  EXPECT_EQ(download->progress.getWeight(1), FSS_Partner::kWeight);
  EXPECT_TRUE(s->tick(100000000)) << "a partner never idles out";
  EXPECT_FALSE(s->noFile(peer));
  EXPECT_EQ(s->getStateCode(), FSS_PARTNER);

  peers.of(peer).speed = 12.5;
  s->dropPartner();
  EXPECT_EQ(s->getStateCode(), FSS_TRANSFERING);
  EXPECT_EQ(s->partnerBackoff, FSS_Partner::kDropBackoffMs);
  EXPECT_DOUBLE_EQ(s->partnerSpeed, 12.5);
  EXPECT_EQ(download->progress.getWeight(1), 1);
  EXPECT_EQ(standIns(), Lines{"PartnerManager::removeSource"});
  // The manager marks it when it frees a slot: its speed is offered once.
  s->partnerSpeedValid = true;
  EXPECT_DOUBLE_EQ(s->partnerScore(true), 12.5);
  EXPECT_DOUBLE_EQ(s->partnerScore(true), -1.0) << "backing off";
  s->tick(600001);
  EXPECT_EQ(s->partnerBackoff, 0);
  EXPECT_DOUBLE_EQ(s->partnerScore(false), 12.5);
}

// Two clients fetching from each other hold a connection made by each side;
// the partner announces its crumbs over the one its own source uses, which
// here is the user's other connection. A partner with nothing left to give
// waits only for those notices, so each must reach it, from either
// connection, and make it ask at once; another user's notice is not its.
TEST_F(SourceStates, AnIdlePartnerAsksForWhatItsUserAnnouncesOverEitherConnection) {
  struct Case {
    const char* what;
    uint32_t ip;  // of the connection the notice comes over
    bool own;     // the source's own connection
    bool taken;
  };
  const Case cases[] = {
      {"over the source's connection", kUserIP, true, true},
      {"over the connection the user made", kUserIP, false, true},
      {"over another user's connection", 0x0C00007F, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileSource* s = transferringWith({}, 1);
    s->setState(new FSS_Partner(s));
    ASSERT_EQ(s->getStateCode(), FSS_PARTNER);
    EXPECT_EQ(peers.take(), Lines{}) << "nothing to ask of a partner without crumbs";
    Peer* over = c.own ? peer : peers.add(c.ip, kUserPort, 1);
    download->gotCrumbAvailable(over, 2);
    EXPECT_EQ(s->crumbs().get(2), c.taken);
    EXPECT_EQ(download->progress.getWeight(2), c.taken ? FSS_Partner::kWeight : 0);
    const Lines sent = peers.take();
    EXPECT_EQ(sent.size(), c.taken ? 1u : 0u);
    uint32_t starts[3], ends[3];
    s->getRequests(starts, ends);
    for (int i = 0; i < 3 && c.taken; ++i) {
      EXPECT_EQ(starts[i] / CRUMB_SIZE, 2u) << i;
      EXPECT_EQ((ends[i] - 1) / CRUMB_SIZE, 2u) << i;
    }
    StandInCalls::take();
    peers.of(over).listed = false;
    endCase();
  }
}

// A partner never idles out, and one with nothing for us waits for crumb
// notices that stop when the other side ends the partnership or never took
// it up: once its status is stale it is asked afresh (once per status
// lifetime while no answer comes), and the answer brings requests.
TEST_F(SourceStates, AnIdlePartnerAsksForAFreshStatusOnceItsStatusIsStale) {
  FileSource* s = transferringWith({}, 1);
  s->setState(new FSS_Partner(s));
  peers.take();
  EXPECT_TRUE(s->tick(FileSource::kStatusMaxAgeMs));
  EXPECT_EQ(peers.take(), Lines{}) << "the status is still fresh";
  EXPECT_TRUE(s->tick(1));
  EXPECT_EQ(peers.take(), Lines{"fileRequest"});
  EXPECT_TRUE(s->tick(FileSource::kStatusMaxAgeMs));
  EXPECT_EQ(peers.take(), Lines{}) << "asked once while the answer may still come";
  EXPECT_TRUE(s->tick(1));
  EXPECT_EQ(peers.take(), Lines{"fileRequest"}) << "no answer for a status lifetime: asked again";
  BoolArray some = bits(false);
  some.set(3, true);
  ASSERT_TRUE(s->gotFileStatus(peer, &some));
  const Lines sent = peers.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].rfind("parts " + std::to_string(3 * CRUMB_SIZE) + "-", 0), 0u) << sent[0];
  EXPECT_EQ(s->getStateCode(), FSS_PARTNER);
  // With requests outstanding a stale status is not asked for.
  EXPECT_TRUE(s->tick(FileSource::kStatusMaxAgeMs + 1));
  EXPECT_EQ(peers.take(), Lines{});
  StandInCalls::take();
}

TEST_F(SourceStates, APartnerQuestionDuringATransferEnds) {
  struct Case {
    const char* what;
    std::function<void(SourceStates&, FileSource*)> event;
    int32_t to;
    int32_t backoff;
    Lines manager;  // what the partner manager heard after the question
  };
  const Case cases[] = {
      {"slot closed", [](SourceStates& t, FileSource* s) { s->slotClosed(t.peer); }, FSS_ASKING_PARTNER, 0,
       {"PartnerManager::addCandidate"}},
      {"refused", [](SourceStates&, FileSource* s) { s->dropPartner(); }, FSS_TRANSFERING, 1,
       {"PartnerManager::removeSource"}},
      {"paused", [](SourceStates&, FileSource* s) { s->pause(); }, FSS_PAUSED, 0, {"PartnerManager::removeSource"}},
      {"closed", [](SourceStates& t, FileSource* s) { s->peerGone(t.peer); }, FSS_UNASKED, 0,
       {"PartnerManager::removeSource"}},
      {"accepted by force", [](SourceStates&, FileSource* s) { s->becomePartner(nullptr, true); }, FSS_PARTNER, 0,
       {"PartnerManager::trialStarted"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileSource* s = transferringWith({1}, 1);
    s->askPartner();
    ASSERT_EQ(s->getStateCode(), FSS_TRANSFERING);
    StandInCalls::take();
    c.event(*this, s);
    EXPECT_EQ(s->getStateCode(), c.to);
    EXPECT_EQ(s->partnerBackoff, c.backoff);
    EXPECT_EQ(standIns(), c.manager);
    deleteSources();
    openSlotsHandled();
    EXPECT_EQ(peers.of(peer).uses, 0);
    endCase();
  }
}

TEST_F(SourceStates, APeerThatCannotPartnerIsAskedOnce) {
  FileSource* s = transferringWith({1});
  EXPECT_EQ(s->askPartner(), 0);
  EXPECT_EQ(s->partnerBackoff, -1);
  EXPECT_DOUBLE_EQ(s->partnerScore(false), -1.0);
  EXPECT_EQ(peers.take(), Lines{});
  // Outside a transfer: connected, not "pr" 1: unasked, never again.
  deleteSources();
  FileSource* idle = source(kUserIP);
  EXPECT_EQ(idle->askPartner(), SourcePeers::kListed);
  EXPECT_EQ(idle->getStateCode(), FSS_UNASKED);
  EXPECT_EQ(idle->partnerBackoff, -1);
}

TEST_F(SourceStates, AskingAPartnerOutsideATransfer) {
  struct Case {
    const char* what;
    std::function<void(SourceStates&, FileSource*)> event;
    int32_t to;
    int32_t backoff;
  };
  const Case cases[] = {
      {"slot opened", [](SourceStates& t, FileSource* s) { s->openSlot(t.peer); }, FSS_TRANSFERING, 0},
      {"accepted", [](SourceStates& t, FileSource* s) { s->becomePartner(t.peer, false); }, FSS_PARTNER, 0},
      {"refused", [](SourceStates&, FileSource* s) { s->dropPartner(); }, FSS_UNASKED, 600000},
      {"closed", [](SourceStates& t, FileSource* s) { s->peerGone(t.peer); }, FSS_GONE, 0},
      {"paused", [](SourceStates&, FileSource* s) { s->pause(); }, FSS_PAUSED, 0},
  };
  uint32_t ip = kUserIP;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peer = peers.add(ip += 0x01000000, kUserPort, 1);
    FileSource* s = source(ip);
    BoolArray some = bits(false);
    some.set(2, true);
    s->gotFileStatus(peer, &some);
    StandInCalls::take();
    peers.take();
    EXPECT_EQ(s->askPartner(), SourcePeers::kListed);
    EXPECT_EQ(s->getStateCode(), FSS_ASKING_PARTNER);
    EXPECT_EQ(peers.take(), Lines{"partner"});
    c.event(*this, s);
    EXPECT_EQ(s->getStateCode(), c.to);
    EXPECT_EQ(s->partnerBackoff, c.backoff);
    deleteSources();
    openSlotsHandled();
    EXPECT_EQ(peers.of(peer).uses, 0);
  }
  EXPECT_EQ(f.pool.transferringCount, 0);
}

}  // namespace
}  // namespace dltest
