// The peer protocol's messages against a listed Peer, frames written out
// from their byte layout: the answers from the shared files, the view
// permission, what reaches the receivers that stand in for later work, what
// reaches a download (and what must not: blocks out of range, blocks and
// hash sets from peers that are no source), the file maps, the request
// threshold and the bound on answers that are not read.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <functional>

#include "core/report/LogLimiter.h"
#include "core/util/Digest.h"
#include "download/FileSourceState.h"
#include "download/PartialFile.h"
#include "i4min/net/socket.h"
#include "tests/support/test_support.h"
#include "tests/transfer/allocation_probe.h"
#include "tests/transfer/peer_messages_fixture.h"

namespace {

using namespace peertest;

class PeerMessagesPr1 : public PeerMessages {
 protected:
  PeerMessagesPr1() { pr = 1; }
};

TEST_F(PeerMessages, AnswersFromTheSharedFilesByteForByte) {
  auto whole = fakeRecord("whole.bin", 20000000);  // 3 parts, 42 crumbs, no hashes held
  share(*whole, "/sh/dir/whole.bin");
  UniqueID unshared;
  unshared.randomize();
  const Bytes h = hashBytes(whole->fileHash), u = hashBytes(unshared);
  struct Case {
    const char* what;
    Bytes ask;
    Bytes answer;
  };
  const Case cases[] = {
      {"79 complete file: empty map", payload(79, {h}), payload(80, {h, u16(0), {0}})},
      {"81: count 0, zero-filled to 3 part hashes", payload(81, {h}), payload(82, {h, u16(0), Bytes(48, 0)})},
      {"105: both sets marked absent", payload(105, {h}), payload(104, {h, {0}, {0}})},
      {"88: the name", payload(88, {h}), payload(89, {h, str("whole.bin")})},
      {"79 unshared", payload(79, {u}), payload(72, {u})},
      {"81 unshared", payload(81, {u}), payload(72, {u})},
      {"105 unshared", payload(105, {u}), payload(72, {u})},
      {"88 unshared: nothing", payload(88, {u}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ask(c.ask), c.answer);
  }
  send(fd, payload(ICLT_PING));
  EXPECT_EQ(receiveFrame(fd), payload(ICLT_PONG));
}

TEST_F(PeerMessages, APartialFileIsAnsweredWithItsPartMap) {
  auto record = fakeRecord("part.bin", 20000000);
  ASSERT_NE(downloads.start(*record), nullptr);
  share(*record, "");
  const Bytes h = hashBytes(record->fileHash);
  EXPECT_EQ(ask(payload(79, {h})), payload(80, {h, map(std::vector<bool>(3, false))}));
}

TEST_F(PeerMessagesPr1, APartialFileIsAnsweredWithItsCrumbMapToAPr1Peer) {
  EXPECT_EQ(peer->pr, 1u);
  auto record = fakeRecord("part.bin", 20000000);
  ASSERT_NE(downloads.start(*record), nullptr);
  share(*record, "");
  const Bytes h = hashBytes(record->fileHash);
  EXPECT_EQ(ask(payload(79, {h})), payload(80, {h, map(std::vector<bool>(42, false))}));
  // A shared record without path and without download: not found.
  auto orphan = fakeRecord("orphan.bin", 5000);
  share(*orphan, "");
  const Bytes o = hashBytes(orphan->fileHash);
  EXPECT_EQ(ask(payload(79, {o})), payload(72, {o}));
}

TEST_F(PeerMessages, SharedFilesAreShownByFriendViewPermission) {
  const Bytes dirList = shareDirectoryOfOne();
  struct Case {
    uint32_t frAllow;
    bool isFriend;
    bool answered;  // else denied (97), or nothing for values past 2
  };
  const Case cases[] = {{0, false, true}, {1, true, true}, {1, false, false}, {2, true, false}, {3, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "frAllow " << c.frAllow << " friend " << c.isFriend);
    TransferSettings::setFrAllow(c.frAllow);
    friendList.clear();
    if (c.isFriend) befriend();
    Bytes denied = c.frAllow <= 2 ? payload(97) : Bytes{};
    EXPECT_EQ(ask(payload(93)), c.answered ? dirList : denied);
    Bytes files = ask(payload(94, {str("/sh/dir")}));
    if (!c.answered) {
      EXPECT_EQ(files, denied);
      continue;
    }
    ASSERT_GT(files.size(), 14u);
    EXPECT_EQ(Bytes(files.begin(), files.begin() + 10), payload(96, {str("/sh/dir")}));
    EXPECT_EQ(Bytes(files.begin() + 10, files.begin() + 14), u32(1));
    EXPECT_EQ(ask(payload(94, {str("/nowhere")})), Bytes{}) << "a directory not held: nothing";
  }
}

// Directory and file lists (95, 96) are stored only from friends, a file
// list only for a directory cached or asked, and a refusal (97) keeps what
// was cached.
TEST_F(PeerMessages, SharedListsReachTheFriendList) {
  auto record = fakeRecord("a.bin", 1000);
  share(*record, "/sh/dir/a.bin");
  // Our own answer to 94, sent back as the peer's file list.
  const Bytes fileList = ask(payload(94, {str("/sh/dir")}));
  ASSERT_FALSE(fileList.empty());
  const Bytes dirList = payload(95, {u32(1), str("/sh/dir")});
  UserMeta user;
  user.id = them.id;
  user.port = them.port;
  nettest::CapturedReporter out;

  ask(dirList);
  ask(fileList);
  EXPECT_EQ(friendList.size(), 0u) << "a stranger's lists make no friend";

  befriend();
  ask(fileList);
  EXPECT_FALSE(friendList.directoryName(&user, 1).has_value()) << "a directory neither cached nor asked";
  ask(dirList);
  ask(fileList);
  ask(fileList);
  EXPECT_EQ(friendList.directoryName(&user, 1), std::string("/sh/dir"));
  EXPECT_FALSE(friendList.directoryName(&user, 2).has_value()) << "file lists replace, never append";
  std::unique_ptr<FileMeta> got = friendList.fileRecord(&user, 1, 1);
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got->name(), "a.bin");
  EXPECT_TRUE(got->fileHash == record->fileHash);
  EXPECT_EQ(friendList.fileRecord(&user, 1, 2), nullptr);

  ask(payload(97));
  EXPECT_NE(out.text().find("Client does not give out files"), std::string::npos);
  EXPECT_NE(friendList.fileRecord(&user, 1, 1), nullptr) << "a refusal keeps the cache";

  send(fd, Bytes(fileList.begin(), fileList.end() - 3));
  EXPECT_TRUE(gone(fd)) << "an unreadable file list drops the peer";
}

TEST_F(PeerMessages, FramesForLaterWorkReachTheirReceivers) {
  UniqueID hash;
  hash.randomize();
  const Bytes h = hashBytes(hash);
  nettest::CapturedReporter out;
  struct Case {
    const char* what;
    Bytes message;
    std::vector<std::string> receivers;
    Bytes answer;
  };
  const Case cases[] = {
      // The upload pool acts for real: a hash that is not shared here.
      {"71", payload(71, {h, u32(0), u32(10), u32(20), u32(5), u32(15), u32(25)}), {}, payload(72, {h})},
      {"73", payload(73, {h}), {}, {}},
      {"84", payload(84, {h}), {}, payload(72, {h})},
      {"86", payload(86), {}, {}},
      {"78 (every text taken)", payload(78, {str("hello")}), {}, {}},
      {"83", payload(83), {}, {}},
      {"92 (the rank goes to the slot-request list and the sources)", payload(92, {u32(7)}), {}, {}},
      // The friend list is no stand-in: its frames are followed in
      // SharedListsReachTheFriendList.
      {"95", payload(95, {u32(2), str("a"), str("b")}), {}, {}},
      {"96", payload(96, {str("d"), u32(0)}), {}, {}},
      {"97", payload(97), {}, {}},
      // The partner manager knows no partner here: a request without a
      // download is refused, unasked answers change nothing.
      {"101 without download", payload(101, {h}), {}, payload(102, {h})},
      {"102", payload(102, {h}), {}, {}},
      {"103", payload(103, {h}), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ask(c.message), c.answer);
    EXPECT_EQ(receivers(), c.receivers);
  }
  std::string text = out.text();
  for (const char* line : {"Client does not give out files", "ICLT_NO_PARTNER ab", "ICLT_YES_PARTNER ab"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_F(PeerMessages, ReceiversGetTheFramesValues) {
  UniqueID hash;
  hash.randomize();
  const Bytes h = hashBytes(hash);
  // A refused chat text is answered.
  TransferSettings::setPmAllow(2);
  EXPECT_EQ(ask(payload(78, {str(std::string(300, 'x'))})), payload(83));
  EXPECT_TRUE(StandInCalls::take().empty());

  befriend();
  ask(payload(95, {u32(2), str(std::string(250, 'd')), str("b")}));
  UserMeta user;
  user.id = them.id;
  user.port = them.port;
  EXPECT_EQ(friendList.directoryName(&user, 1), std::string(200, 'd'));
  EXPECT_EQ(friendList.directoryName(&user, 2), std::string("b"));
}

TEST_F(PeerMessages, TextsOfTheTable) {
  nettest::CapturedReporter out;
  ask(payload(5));
  ask(payload(107));
  for (int opcode : {74, 75, 1, 76}) ask(payload(static_cast<uint8_t>(opcode)));
  std::string text = out.text();
  EXPECT_NE(text.find("Either your client or one you are connected to is out of date."), std::string::npos);
  EXPECT_NE(text.find("ICLT_IPMISMATCH ab (curIP: 127.0.0.1)"), std::string::npos);
  for (const char* line : {"Unknown msg from TCPConnection: 74", "Unknown msg from TCPConnection: 75",
                           "Unknown msg from TCPConnection: 1", "Unknown msg from TCPConnection: 76"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_TRUE(listed(peer)) << "a later hello or hello answer changes nothing";
}

size_t count(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// The texts a peer's frames print reach the console a few of each kind a
// minute, however often it sends them; the next minute says how many were
// left out.
TEST_F(PeerMessages, APeersRepeatedFramesPrintAFewLinesAMinute) {
  int64_t now = 1000;
  peerReports.setClock([&now] { return now; });
  UniqueID hash;
  hash.randomize();
  const Bytes h = hashBytes(hash);
  struct Case {
    Bytes frame;
    std::string line;
  };
  const Case cases[] = {
      {payload(5), "Either your client or one you are connected to is out of date."},
      {payload(97), "Client does not give out files"},
      {payload(102, {h}), "ICLT_NO_PARTNER ab"},
      {payload(103, {h}), "ICLT_YES_PARTNER ab"},
      {payload(107), "ICLT_IPMISMATCH ab (curIP: 127.0.0.1)"},
  };
  const int sent = 3 * LogLimiter::kLinesPerWindow;
  nettest::CapturedReporter out;
  for (const Case& c : cases) {
    for (int i = 0; i < sent; i++) nettest::sendAll(fd, nettest::frame(c.frame));
    for (int i = 0; i < sent; i++) sockets->doTask(10);  // two frames a pass
  }
  now += LogLimiter::kWindowMs;
  for (const Case& c : cases) ask(c.frame);
  const std::string text = out.text();
  for (const Case& c : cases) EXPECT_EQ(count(text, c.line + "\n"), LogLimiter::kLinesPerWindow + 1) << c.line;
  EXPECT_EQ(count(text, std::to_string(sent - LogLimiter::kLinesPerWindow) + " lines like"), std::size(cases)) << text;
  EXPECT_TRUE(listed(peer));
  peerReports.setClock({});
}

// A stranger's directory and file lists are read but never held: a frame
// of thousands of empty names or bare records makes no allocation as large
// as itself and keeps few alive at once. A friend's are kept whole, as the
// friend list stores them (a vector of names many times the frame, a record
// object each).
TEST_F(PeerMessages, AStrangersListsAreNeverHeldInMemory) {
  constexpr uint32_t kNames = 30000, kRecords = 3000;
  Bytes names = payload(95, {u32(kNames)});
  names.resize(names.size() + 2 * kNames, 0);  // empty names
  Bytes files = payload(96, {str("d"), u32(kRecords)});
  for (uint32_t i = 0; i < kRecords; i++) {
    files.insert(files.end(), 16, uint8_t(i));  // hash, then ID, port and no tags
    for (const Bytes& field : {u32(0), u16(0), u32(0)}) files.insert(files.end(), field.begin(), field.end());
  }
  for (bool befriended : {false, true}) {
    SCOPED_TRACE(befriended ? "a friend" : "a stranger");
    if (befriended) befriend();
    for (const Bytes* frame : {&names, &files}) {
      SCOPED_TRACE(int((*frame)[0]));
      allocprobe::Probe probe;
      EXPECT_EQ(ask(*frame), Bytes{});
      if (!befriended) {
        EXPECT_LE(probe.largest(), frame->size() + 5);  // the test's own copy of the frame
        EXPECT_LT(probe.peakLive(), 300);
      } else if (frame == &names) {
        EXPECT_GT(probe.largest(), 8 * frame->size());
      } else {
        EXPECT_GT(probe.peakLive(), long(kRecords));
      }
    }
  }
}

// A frame longer than a stranger ever needs drops it as its head comes,
// before any body is held; a friend (whose lists may come unasked) may send
// up to the connection's limit.
TEST_F(PeerMessages, OnlyAFriendMaySendAFrameLongerThanAStrangerNeeds) {
  struct Case {
    const char* who;
    bool befriended;
    uint32_t length;
    bool kept;
  } cases[] = {
      {"a stranger, at its limit", false, Peer::kMaxStrangerFrame, true},
      {"a stranger, past it", false, Peer::kMaxStrangerFrame + 1, false},
      {"a friend, past it", true, Peer::kMaxStrangerFrame + 1, true},
  };
  uint8_t users = 0x40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    Peer* other = nullptr;
    const int far = client(&other);
    HelloUser user;
    user.hashByte = users;
    user.port = static_cast<uint16_t>(4000 + users++);
    if (c.befriended) friendList.addAddress(user.id, user.port);
    send(far, hello(user));
    ASSERT_FALSE(receiveFrame(far).empty());
    ASSERT_TRUE(listed(other));
    // The head of a directory list and a first name byte, no more.
    const uint32_t n = c.length;
    nettest::sendAll(far, {0xE3, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24), 95, 1});
    EXPECT_EQ(gone(far), !c.kept);
  }
}

// A peer whose name holds format directives and terminal control bytes.
class PeerMessagesOddName : public PeerMessages {
 protected:
  PeerMessagesOddName() { them.name = "%s%n%x\x1b[2J\r"; }
};

TEST_F(PeerMessagesOddName, PeerTextsArePrintedLiterallyWithControlBytesShownAsQuestionMarks) {
  nettest::CapturedReporter out;
  UniqueID hash;
  hash.randomize();
  ask(payload(102, {hashBytes(hash)}));
  ask(payload(107));
  std::string text = out.text();
  EXPECT_NE(text.find("ICLT_NO_PARTNER %s%n%x?[2J?"), std::string::npos) << text;
  EXPECT_NE(text.find("ICLT_IPMISMATCH %s%n%x?[2J? (curIP: 127.0.0.1)"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  i4_str line;
  EXPECT_EQ(std::string(peer->describe(line)).rfind("%s%n%x\x1b[2J\r [127.0.0.1:", 0), 0u) << "the name as an argument";
}

TEST_F(PeerMessages, DownloadFramesReachTheDownloadOfTheirHash) {
  auto record = fakeRecord("dl.bin", 20000000);
  RecordingSource* source = nullptr;
  ASSERT_NE(downloadWithSource(*record, &source), nullptr);
  const Bytes h = hashBytes(record->fileHash);
  UniqueID other;
  other.randomize();
  const Bytes o = hashBytes(other);
  struct Case {
    Bytes message;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {payload(72, {h}), {"noFile"}},
      {payload(89, {h, str("remote.bin")}), {"name remote.bin"}},
      {payload(106, {h, u32(3)}), {"crumb 3"}},
      {payload(92, {u32(7)}), {"rank 7"}},
      {payload(87), {"slotClosed"}},
      {payload(80, {h, map({})}), {"status " + std::string(42, '1')}},
      {payload(80, {h, map({true, false, true})}),
       {"status " + std::string(20, '1') + std::string(20, '0') + "11"}},
      // The other hash: no download, nothing read further, nothing told.
      {payload(72, {o}), {}},
      {payload(80, {o, map({true})}), {}},
      {payload(106, {o, u32(3)}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message[0]);
    source->events.clear();
    EXPECT_EQ(ask(c.message), Bytes{});
    EXPECT_EQ(source->events, c.events);
  }
  EXPECT_TRUE(listed(peer));
}

// A connection repeating its queue rank (a flood of 92) reaches the sources
// only when the rank changed or we asked it again since.
TEST_F(PeerMessages, AQueueRankToldAgainReachesTheSourcesOnlyWhenItChangedOrWasAskedFor) {
  auto record = fakeRecord("ranked.bin", 20000000);
  RecordingSource* source = nullptr;
  Download* download = downloadWithSource(*record, &source);
  ASSERT_NE(download, nullptr);
  enum Asked { kNothing, kSlot, kFile };
  struct Case {
    const char* what;
    uint32_t rank;
    Asked askFirst;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"a first rank", 7, kNothing, {"rank 7"}},
      {"the same again", 7, kNothing, {}},
      {"another", 8, kNothing, {"rank 8"}},
      {"the same after a slot request", 8, kSlot, {"rank 8"}},
      {"and again", 8, kNothing, {}},
      {"the same after a file request", 8, kFile, {"rank 8"}},
      {"and again after it", 8, kNothing, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.askFirst == kSlot) peer->sendStartUploadRequest(record->fileHash);
    if (c.askFirst == kFile) ASSERT_TRUE(peer->sendFileRequest(download));
    source->events.clear();
    send(fd, payload(92, {u32(c.rank)}));
    send(fd, payload(ICLT_PING));
    for (Bytes frame = receiveFrame(fd); !frame.empty() && frame != payload(ICLT_PONG); frame = receiveFrame(fd)) {
    }
    EXPECT_EQ(source->events, c.events);
  }
}

TEST_F(PeerMessages, APartnerRequestForADownloadIsAnsweredByThePartnerManager) {
  auto record = fakeRecord("horde.bin", 20000000);
  Download* download = downloads.start(*record);
  ASSERT_NE(download, nullptr);
  const Bytes h = hashBytes(record->fileHash);
  // The partner answer among the frames the message drew (the new source of
  // the Peer asks for the file's name and status of its own).
  auto answerTo = [&](const Bytes& message) {
    send(fd, message);
    send(fd, payload(ICLT_PING));
    Bytes answer;
    for (Bytes frame = receiveFrame(fd); !frame.empty() && frame != payload(ICLT_PONG); frame = receiveFrame(fd))
      if (frame[0] == ICLT_NO_PARTNER || frame[0] == ICLT_YES_PARTNER) answer = frame;
    return answer;
  };
  // "horde -" writes the setting: the request is refused, no slot taken.
  TransferSettings::setHordeEnabled(false);
  EXPECT_EQ(answerTo(payload(101, {h})), payload(102, {h}));
  EXPECT_EQ(partnerManager.count(), 0);
  EXPECT_FALSE(partnerManager.isPartnerPeer(peer));
  // With the horde on, the Peer becomes a partner source of the download.
  TransferSettings::setHordeEnabled(true);
  EXPECT_EQ(answerTo(payload(101, {h})), payload(103, {h}));
  ASSERT_NE(partnerManager.partner(0), nullptr);
  EXPECT_EQ(partnerManager.partner(0)->getStateCode(), FSS_PARTNER);
  EXPECT_TRUE(partnerManager.isPartnerPeer(peer));
  EXPECT_TRUE(peer->partner()) << "a partner Peer never idles out";
  // Asked again: the partner stays, once.
  EXPECT_EQ(answerTo(payload(101, {h})), payload(103, {h}));
  EXPECT_EQ(partnerManager.count(), 1);
  // Its "no" ends the partnership.
  EXPECT_EQ(answerTo(payload(102, {h})), Bytes{});
  EXPECT_EQ(partnerManager.count(), 0);
  EXPECT_FALSE(peer->partner());
  // The Peer's source goes while the Peer is there (the test's pools end in
  // the other order).
  Download::Hold hold(download);
  while (auto* source = static_cast<FileSourceInterface*>(download->getSources()->removeAt(0))) delete source;
}

TEST_F(PeerMessages, AMapOfAWrongSizeDropsThePeer) {
  auto record = fakeRecord("dl.bin", 20000000);
  ASSERT_NE(downloadWithSource(*record, nullptr), nullptr);
  nettest::CapturedReporter out;
  send(fd, payload(80, {hashBytes(record->fileHash), map({true, true})}));
  EXPECT_TRUE(gone(fd));
  EXPECT_NE(out.text().find("Peer sent bad file gaps: ab (2[3 or 42])"), std::string::npos) << out.text();
}

TEST(PeerFileMap, ReceivedMapsBecomeCrumbMaps) {
  enum Taken { kRefused, kEveryCrumb, kPerPart, kPerCrumb };
  struct Case {
    uint32_t size;
    uint32_t bits;
    Taken taken;
  };
  const Case cases[] = {
      {9728000, 0, kEveryCrumb},
      {9728000, 2, kPerPart},  // size / part + 1
      {9728000, 1, kPerPart},  // ceil, as this client sends: accepted too
      {9728000, 20, kPerCrumb},
      {9728000, 3, kRefused},
      {9728001, 2, kPerPart},  // ceil and size / part + 1 agree
      {9728001, 21, kPerCrumb},
      {9728001, 20, kRefused},
      {486401, 1, kPerPart},
      {486401, 2, kPerCrumb},
      {20000000, 3, kPerPart},
      {20000000, 42, kPerCrumb},
      {20000000, 41, kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, " << c.bits << " bits");
    BoolArray received(c.bits);
    for (uint32_t i = 0; i < c.bits; i += 2) received.set(i, true);
    BoolArray crumbs;
    ASSERT_EQ(Peer::crumbMapFromFileStatus(received, c.size, crumbs), c.taken != kRefused);
    if (c.taken == kRefused) continue;
    const uint32_t crumbCount = (c.size + 486399) / 486400;
    ASSERT_EQ(crumbs.size(), crumbCount);
    for (uint32_t i = 0; i < crumbCount; i++) {
      bool expected = c.taken == kEveryCrumb || received.get(c.taken == kPerPart ? i / 20 : i);
      EXPECT_EQ(crumbs.get(i), expected) << "crumb " << i;
    }
  }
}

TEST_F(PeerMessages, TheFileRequestGoesOnlyForFilesAboveOnePart) {
  struct Case {
    uint32_t size;
    bool sent;
  };
  for (Case c : {Case{486400, false}, Case{486401, false}, Case{9728000, false}, Case{9728001, true}}) {
    SCOPED_TRACE(c.size);
    auto record = fakeRecord("r.bin", c.size);
    Download* download = downloads.start(*record);
    ASSERT_NE(download, nullptr);
    EXPECT_EQ(peer->sendFileRequest(download), c.sent);
    send(fd, payload(ICLT_PING));
    Bytes first = receiveFrame(fd);
    if (c.sent) {
      EXPECT_EQ(first, payload(79, {hashBytes(record->fileHash)}));
      first = receiveFrame(fd);
    }
    EXPECT_EQ(first, payload(ICLT_PONG));
  }
}

TEST_F(PeerMessagesPr1, TheFileRequestGoesToAPr1PeerForFilesAboveOneCrumb) {
  for (auto [size, sent] : {std::pair{486400u, false}, {486401u, true}, {9728000u, true}, {9728001u, true}}) {
    SCOPED_TRACE(size);
    auto record = fakeRecord("r.bin", size);
    Download* download = downloads.start(*record);
    ASSERT_NE(download, nullptr);
    EXPECT_EQ(peer->sendFileRequest(download), sent);
  }
}

// ---------------------------------------------------------------- blocks and hash sets

class PeerBlocks : public PeerMessages {
 protected:
  // A block of the download's file: hash, start, end, end - start bytes.
  Bytes block(uint32_t start, uint32_t end, uint32_t bytes) {
    return payload(70, {hashBytes(record->fileHash), u32(start), u32(end), Bytes(bytes, 0x5A)});
  }
  uint64_t written() { return download->partialFile()->bytesTransferred(); }
  std::unique_ptr<FileMeta> record = fakeRecord("blocks.bin", 2000000);
  Download* download = nullptr;
  RecordingSource* source = nullptr;
};

TEST_F(PeerBlocks, AWellFormedBlockFromASourceIsWritten) {
  download = downloadWithSource(*record, &source);
  ASSERT_NE(download, nullptr);
  EXPECT_EQ(ask(block(1000, 2000, 1000)), Bytes{});
  EXPECT_EQ(written(), 1000u);
  EXPECT_EQ(source->events, std::vector<std::string>{"block"});
}

TEST_F(PeerBlocks, ABlockFromAPeerThatIsNoSourceIsIgnored) {
  download = downloadWithSource(*record, &source, false);
  ASSERT_NE(download, nullptr);
  EXPECT_EQ(ask(block(1000, 2000, 1000)), Bytes{});
  EXPECT_EQ(written(), 0u);
  EXPECT_TRUE(listed(peer));
}

TEST_F(PeerBlocks, AMalformedBlockDropsThePeerWithNothingWritten) {
  download = downloadWithSource(*record, &source);
  ASSERT_NE(download, nullptr);
  struct Case {
    const char* what;
    uint32_t start, end, bytes;
  };
  const Case cases[] = {
      {"empty range", 1000, 1000, 0},
      {"reversed range", 2000, 1000, 1000},
      {"fewer bytes than the range", 1000, 2000, 999},
      {"more bytes than the range", 1000, 2000, 1001},
      {"past the end of the file", 1999500, 2000500, 1000},
      {"wrapping range", 0xFFFFFF00u, 0x100u, 0x200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer* p = nullptr;
    int client = this->client(&p);
    noDelay(client);
    HelloUser same = them;  // the same user again on a second connection
    same.hashByte = 0x44;
    same.port = static_cast<uint16_t>(them.port + 1 + (&c - cases));
    send(client, hello(same));
    ASSERT_EQ(receiveFrame(client).at(0), ICLT_HELLO_ANSWER);
    {
      Download::Hold hold(download);
      UserMeta user;
      user.id = same.id;
      user.port = same.port;
      download->listSource(new RecordingSource(user));
    }
    send(client, block(c.start, c.end, c.bytes));
    EXPECT_TRUE(gone(client));
    EXPECT_EQ(written(), 0u);
  }
}

TEST_F(PeerBlocks, ABlockLongerThanACrumbOrOverBytesHeldChangesNothingWritten) {
  download = downloadWithSource(*record, &source);
  ASSERT_NE(download, nullptr);
  EXPECT_EQ(ask(block(1000, 2000, 1000)), Bytes{});
  ASSERT_EQ(written(), 1000u);
  struct Case {
    const char* what;
    uint32_t start, end;
  };
  const Case cases[] = {
      {"longer than a crumb", 0, 486401},
      {"over the bytes held, other bytes", 1000, 2000},
      {"reaching into the bytes held", 500, 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes other = payload(70, {hashBytes(record->fileHash), u32(c.start), u32(c.end), Bytes(c.end - c.start, 0x33)});
    ask(other);
    uint8_t held[1000];
    ASSERT_EQ(download->partialFile()->read(held, 1000, 2000), 0);
    EXPECT_EQ(Bytes(held, held + 1000), Bytes(1000, 0x5A)) << "the bytes held stay";
  }
  EXPECT_EQ(written(), 1500u) << "only the 500 missing bytes before them were taken";
  EXPECT_FALSE(download->partialFile()->overlaps(500, 2000));
  EXPECT_TRUE(download->partialFile()->overlaps(0, 500));
  EXPECT_TRUE(download->partialFile()->overlaps(2000, 2001));
}

TEST_F(PeerMessages, AnOpenSlotNoDownloadTakesIsDeclinedAndItsUseGivenBack) {
  const int32_t uses = peer->useCount();
  EXPECT_EQ(ask(payload(ICLT_SLOT_OPEN)), payload(ICLT_CANCEL_TRANSFER));
  EXPECT_EQ(peer->useCount(), uses);
  // A slot a source gave up is named by the Peer's serial: while the Peer is
  // listed the poster's use comes back; a serial no listed Peer has (a Peer
  // gone meanwhile) releases nothing.
  peer->addRef("test");
  downloads.pool.openSlotBySerial(peer->serial());
  EXPECT_EQ(peer->useCount(), uses);
  EXPECT_EQ(ask(payload(ICLT_PING)), payload(ICLT_CANCEL_TRANSFER)) << "declined (then the pong)";
  peer->addRef("test");
  downloads.pool.openSlotBySerial(peer->serial() + 1000);
  EXPECT_EQ(peer->useCount(), uses + 1);
  peer->release();
  EXPECT_EQ(peers.findPeerBySerial(peer->serial()), peer);
}

// The part hashes of a two-part file whose file hash is their MD4.
struct TwoParts {
  TwoParts() {
    for (auto& part : parts) part.randomize();
    MD4Context context;
    MD4Init(&context);
    for (auto& part : parts) MD4Update(&context, part.data, 16);
    MD4Final(&context, fileHash.data);
  }
  Bytes answer(const UniqueID& hash, bool forged) const {
    Bytes b = u16(2);
    for (const UniqueID& part : parts) {
      Bytes p = hashBytes(part);
      b.insert(b.end(), p.begin(), p.end());
    }
    if (forged) b.back() ^= 1;
    return payload(82, {hashBytes(hash), b});
  }
  UniqueID parts[2];
  UniqueID fileHash;
};

TEST_F(PeerMessages, PartHashesAreTakenOnlyFromASourceAndOnlyWhenTheyMakeTheFileHash) {
  struct Case {
    const char* what;
    bool fromSource;
    bool forged;
    bool taken;
  };
  const Case cases[] = {
      {"from a source", true, false, true},
      {"forged, from a source", true, true, false},
      {"from a peer that is no source", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TwoParts sets;
    auto record = fakeRecord("parts.bin", 9728001);
    record->fileHash = sets.fileHash;
    Download* download = downloadWithSource(*record, nullptr, c.fromSource);
    ASSERT_NE(download, nullptr);
    EXPECT_EQ(ask(sets.answer(sets.fileHash, c.forged)), Bytes{});
    EXPECT_EQ(download->partialFile()->hashSetKnown(), c.taken);
    EXPECT_EQ(download->partialFile()->meta().hasPartHashes(), c.taken);
    downloads.pool.endDownload(download);
  }
}

// ---------------------------------------------------------------- answers not read

// Slices of the pool, time standing still (the idle time is the mark of a
// read frame), until the Peer has read the ping the test sent; beforeSlice
// runs before each.
bool untilPingRead(Peer* peer, STSocketPool* sockets, const std::function<void()>& beforeSlice) {
  return testsupport::waitUntil([&] { return peer->idleTime() == 1; }, testsupport::kEventLimitMs, [&](int32_t) {
    beforeSlice();
    sockets->doTask(0);
  });
}

TEST_F(PeerMessages, APeerThatAsksWithoutReadingIsDroppedPastTheQueueLimit) {
  // A directory whose file list is far above the limit: the first answer
  // still goes out alone, and once the socket buffers are full the next
  // one would pass the limit.
  std::vector<std::unique_ptr<FileMeta>> records;
  for (int i = 0; i < 1500; i++) {
    records.push_back(fakeRecord(("file" + std::to_string(i) + ".bin").c_str(), 1000));
    share(*records.back(), ("/sh/big/file" + std::to_string(i) + ".bin").c_str());
  }
  peer->setQueueLimit(16 * 1024);
  Bytes request = nettest::frame(payload(94, {str("/sh/big")}));
  EXPECT_TRUE(testsupport::waitUntil([&] { return !listed(peer); }, testsupport::kEventLimitMs, [&](int32_t ms) {
    // The client never reads and never blocks.
    (void)::send(fd, request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    sockets->doTask(ms);
  })) << "still listed";
}

// A frame waits in the queue with its buffer and its bookkeeping: a peer
// that makes the client queue many small frames passes the limit by what
// they hold, long before their lengths alone would add up to it.
TEST_F(PeerMessages, SmallFramesCountWhatTheyHoldInTheQueue) {
  const uint64_t limit = 16 * 1024;
  peer->setQueueLimit(limit);
  const uint64_t each = 5 + 5 + Packet::kBookkeepingBytes;  // a queue rank frame
  int queued = 0;
  for (; queued < 2000 && !peer->closing(); queued++) {
    peer->sendQueueRank(7);
    if (!peer->closing()) {
      EXPECT_EQ(peer->queuedBytes(), peer->queuedPackets() * each);
    }
  }
  EXPECT_TRUE(peer->closing()) << "the queue passed its limit";
  EXPECT_LE(peer->queuedBytes(), limit);
  EXPECT_LE(uint64_t(queued), limit / each + 1);
}

// Past an eighth of its limit the queue stops the Peer's reading: a request
// waits unread until the frames before it drained below that share, and is
// answered then.
TEST_F(PeerMessages, ReadsPauseWhileTheQueueIsBehindAndResumeOnceItDrains) {
  const uint64_t limit = 16 * 1024, pause = limit / Peer::kReadPauseShare;
  peer->setQueueLimit(limit);
  const int ranks = 40;
  for (int i = 0; i < ranks; i++) peer->sendQueueRank(7);
  ASSERT_GE(peer->queuedBytes(), 2 * pause);
  peer->setIdleTime(50000);  // a frame read sets it to 1
  nettest::sendAll(fd, nettest::frame(payload(ICLT_PING)));
  int slices = 0;
  uint64_t before = 0;
  ASSERT_TRUE(untilPingRead(peer, sockets, [&] {
    before = peer->queuedBytes();
    slices++;
  })) << "the ping was read";
  EXPECT_LT(before, pause) << "read only once the queue drained below the pause";
  EXPECT_GT(slices, 1);
  EXPECT_TRUE(testsupport::waitUntil([&] { return peer->queuedPackets() == 0; }, testsupport::kEventLimitMs,
                                     [&](int32_t ms) { sockets->doTask(ms); }));
  for (int i = 0; i < ranks; i++) ASSERT_EQ(receiveFrame(fd), payload(ICLT_QUEUE_RANK, {u32(7)})) << i;
  EXPECT_EQ(receiveFrame(fd), payload(ICLT_PONG));
  EXPECT_TRUE(listed(peer));
}

// Lowers the bound on all Peers' answers for a test and puts it back however
// the test ends.
struct AllAnswerLimit {
  explicit AllAnswerLimit(uint64_t bytes) { Peer::setAllAnswerLimit(bytes); }
  ~AllAnswerLimit() { Peer::setAllAnswerLimit(0); }
};

// A Peer of the pool with no socket (nothing it queues ever leaves, nothing
// of it is ever taken) from address, holding frames queue-rank answers.
std::unique_ptr<Peer> answerHolder(ClientPool& pool, const char* address, int frames) {
  auto made = std::make_unique<Peer>(parseIP(address), 5000, true, &pool);
  pool.addPeer(made.get());
  for (int i = 0; i < frames; i++) made->sendQueueRank(7);
  return made;
}

// Runs a holder's own clock for ms, a quarter second at a time.
void runClock(Peer* holder, uint32_t ms) {
  for (uint32_t t = 0; t < ms; t += 250) holder->clock(250);
}

// A long answer: its opcode, then zeros.
struct LongAnswer : TCPPacket {
  LongAnswer(uint8_t opcode, uint32_t length) : TCPPacket(length) {
    file()->write_8(opcode);
    for (uint32_t i = 1; i < length; i++) file()->write_8(0);
  }
};

// Every Peer's queue has its bound, and all of them together have one: while
// the answers waiting on all Peers reach it (here Peers of no pool, whose
// frames never leave and who cannot give way), a Peer with answers of its
// own waiting is not read until they left, a list is not built and the
// asker hears the lists are denied; once those Peers went, lists are built
// again and the total is back where it was.
TEST_F(PeerMessages, AtTheBoundOfAllQueuesAPeerWithAnswersWaitsUnreadAndListsAreDenied) {
  const Bytes dirList = shareDirectoryOfOne();
  const uint64_t limit = 16 * 1024, before = Peer::allAnswerBytes();
  AllAnswerLimit bound(before + limit);
  std::vector<std::unique_ptr<Peer>> deaf;
  for (uint16_t port = 5000; Peer::allAnswerBytes() < before + limit; port++) {
    deaf.push_back(std::make_unique<Peer>(parseIP("127.0.0.9"), port, false, nullptr));
    for (int i = 0; i < 20; i++) deaf.back()->sendQueueRank(7);
  }
  EXPECT_EQ(ask(payload(93)), payload(ICLT_SHARED_DENIED)) << "a Peer with nothing waiting is still read";
  EXPECT_EQ(ask(payload(94, {str("/sh/dir")})), payload(ICLT_SHARED_DENIED));
  // Far below its own pause, yet at the total its answers must leave first.
  for (int i = 0; i < 20; i++) peer->sendQueueRank(7);
  ASSERT_LT(peer->queuedBytes(), Peer::kReadPauseBytes);
  peer->setIdleTime(50000);  // a frame read sets it to 1
  nettest::sendAll(fd, nettest::frame(payload(ICLT_PING)));
  uint64_t waiting = 0;
  ASSERT_TRUE(untilPingRead(peer, sockets, [&] { waiting = peer->queuedBytes(); })) << "the ping was read";
  EXPECT_EQ(waiting, 0u) << "read only once its own answers left";
  for (int i = 0; i < 20; i++) ASSERT_EQ(receiveFrame(fd), payload(ICLT_QUEUE_RANK, {u32(7)})) << i;
  EXPECT_EQ(receiveFrame(fd), payload(ICLT_PONG));
  deaf.clear();
  sockets->doTask(10);  // the Peer's clock counts its written pong out
  EXPECT_EQ(Peer::allAnswerBytes(), before);
  EXPECT_EQ(ask(payload(93)), dirList);
}

// Those that hold the total give way, not those that ask: Peers of the pool
// whose answers waited kGiveWayMs with nothing taken (no socket: nothing
// ever leaves) are closed, the one holding most first and no more than the
// total needs, when a list is asked at the total or when a holder's clock
// finds it reached; one not stalled that long keeps its place. Time runs on
// each holder's clock.
TEST_F(PeerMessages, AtTheTotalStalledHoldersGiveWayToTheAsker) {
  const Bytes dirList = shareDirectoryOfOne();
  const uint64_t before = Peer::allAnswerBytes();
  AllAnswerLimit bound(before + (uint64_t{1} << 30));
  std::unique_ptr<Peer> big = answerHolder(peers, "127.0.0.10", 40), small = answerHolder(peers, "127.0.0.11", 20),
                        fresh = answerHolder(peers, "127.0.0.12", 60);
  const uint64_t held = Peer::allAnswerBytes() - before;
  Peer::setAllAnswerLimit(before + held);  // at the total, none stalled yet
  EXPECT_EQ(ask(payload(93)), payload(ICLT_SHARED_DENIED)) << "nobody to give way";
  Peer::setAllAnswerLimit(before + (uint64_t{1} << 30));
  for (Peer* stalled : {big.get(), small.get()}) runClock(stalled, Peer::kGiveWayMs + 1000);
  runClock(fresh.get(), Peer::kGiveWayMs - 1000);
  Peer::setAllAnswerLimit(before + held);
  EXPECT_EQ(ask(payload(93)), dirList);
  EXPECT_TRUE(big->closing()) << "the stalled one holding most gave way";
  EXPECT_FALSE(small->closing()) << "one was enough";
  EXPECT_FALSE(fresh->closing()) << "not stalled long enough";
  big.reset();
  runClock(fresh.get(), 2000);
  EXPECT_FALSE(fresh->closing()) << "below the total nobody gives way";
  Peer::setAllAnswerLimit(Peer::allAnswerBytes());
  runClock(small.get(), 1000);
  EXPECT_TRUE(fresh->closing()) << "a holder's clock at the total: the stalled one holding most";
  EXPECT_FALSE(small->closing());
}

// Peers already closing count as gone at the total: what they hold leaves
// with them, so stalled holders give way only for the rest. All three
// holders stalled, the one holding most of them closing; the total is put
// where its going is enough, or where the biggest of the others must go too.
TEST_F(PeerMessages, AtTheTotalPeersAlreadyClosingCountAsGone) {
  const Bytes dirList = shareDirectoryOfOne();
  const struct {
    const char* name;
    bool bigGoesToo;
  } cases[] = {{"the closing one frees enough", false}, {"the closing one and the biggest other", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Peer> going = answerHolder(peers, "127.0.0.10", 60), big = answerHolder(peers, "127.0.0.11", 40),
                          small = answerHolder(peers, "127.0.0.12", 20);
    AllAnswerLimit bound(Peer::allAnswerBytes() + (uint64_t{1} << 30));
    for (Peer* stalled : {going.get(), big.get(), small.get()}) runClock(stalled, Peer::kGiveWayMs + 1000);
    going->requestClose();
    const uint64_t total = Peer::allAnswerBytes();
    const uint64_t freed = going->queuedBytes() + (c.bigGoesToo ? big->queuedBytes() : 0);
    Peer::setAllAnswerLimit(total - freed + 1);
    EXPECT_EQ(ask(payload(93)), dirList);
    EXPECT_EQ(big->closing(), c.bigGoesToo);
    EXPECT_FALSE(small->closing()) << "no more closed than needed";
  }
}

// A peer that reads a long answer a piece at a time takes some every second:
// however long its answers wait, it keeps them at the total, and once it
// stops taking it gives way as a holder that reads nothing does. The
// kernel's buffers on both sides are kept small, so the answer waits in the
// queue.
TEST_F(PeerMessages, AtTheTotalASlowReaderKeepsItsAnswersUntilItStopsTaking) {
  auto* tcp = dynamic_cast<i4_tcpip_sock*>(peer->socket());
  ASSERT_NE(tcp, nullptr);
  const int buffer = 64 * 1024;
  ASSERT_EQ(setsockopt(tcp->descriptor(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer), 0);
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer), 0);
  AllAnswerLimit bound(Peer::allAnswerBytes() + 1);  // this Peer's answer alone is at the total
  peer->queuePacket(new LongAnswer(ICLT_SHARED_FILES, 4 * 1024 * 1024));
  std::vector<uint8_t> sink(256 * 1024);
  for (uint32_t second = 0; second < 2 * Peer::kGiveWayMs / 1000; second++) {
    SCOPED_TRACE(second);
    const uint64_t before = peer->bytesTaken();
    while (::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
    }
    // Time stands still until what it read made room for more, taken.
    ASSERT_TRUE(testsupport::waitUntil([&] { return peer->bytesTaken() > before; }, testsupport::kEventLimitMs,
                                       [&](int32_t) { sockets->doTask(0); }));
    sockets->doTask(1000);
    ASSERT_TRUE(listed(peer) && !peer->closing()) << "a reader that takes bytes keeps its answers";
  }
  ASSERT_GT(peer->queuedBytes(), 0u) << "the answer still waits";
  // It reads no more: it gives way once it took nothing for the give-way
  // time, far within the idle limit. A Peer asked to close leaves the pool
  // at a later slice.
  auto gaveWay = [&] { return !listed(peer) || peer->closing(); };
  uint32_t ms = 0;
  for (; !gaveWay() && ms < 20 * Peer::kGiveWayMs; ms += 250) sockets->doTask(250);
  EXPECT_TRUE(gaveWay()) << "gave way once it stopped taking";
  EXPECT_GE(ms, Peer::kGiveWayMs);
}

// One source address holds at most its share of the total: a list asked
// from an address whose Peers hold it is denied though the total has room;
// another address is answered.
TEST_F(PeerMessages, AnAddressHoldingItsShareOfTheTotalIsDeniedLists) {
  const Bytes dirList = shareDirectoryOfOne();
  const struct {
    const char* holderAddress;
    bool answered;
  } cases[] = {{"127.0.0.1", false}, {"127.0.0.9", true}};  // the asker comes from 127.0.0.1
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holderAddress);
    const uint64_t before = Peer::allAnswerBytes();
    auto holder = std::make_unique<Peer>(parseIP(c.holderAddress), 5000, true, &peers);
    peers.addPeer(holder.get());
    for (int i = 0; i < 40; i++) holder->sendQueueRank(7);
    const uint64_t held = Peer::allAnswerBytes() - before;
    ASSERT_LE(before, held);
    // The holder has its address's share, and the total room to spare.
    AllAnswerLimit bound(held * 100 / Peer::kAddressSharePercent);
    EXPECT_EQ(ask(payload(93)), c.answered ? dirList : payload(ICLT_SHARED_DENIED));
  }
}

// Upload data is left out of the pause: two full-size data packets waiting
// alone come near it, and two clients uploading to each other on one slow
// connection would stop reading each other for good. A request is read while
// such a packet still waits, however much it holds.
// A packet of upload data (opcode 70 and zeros), paced as an upload's are.
struct DataPacket : LongAnswer {
  explicit DataPacket(uint32_t length) : LongAnswer(ICLT_SENDING_PART, length) {}
  bool paced() const override { return true; }
};

TEST_F(PeerMessages, UploadDataWaitingDoesNotPauseReading) {
  const uint64_t limit = 16 * 1024, pause = limit / Peer::kReadPauseShare;
  peer->setQueueLimit(limit);
  peer->queuePacket(new DataPacket(4 * pause));
  ASSERT_GE(peer->queuedBytes(), 4 * pause);
  EXPECT_EQ(peer->pacedBytes(), peer->queuedBytes());
  peer->setIdleTime(50000);  // a frame read sets it to 1
  nettest::sendAll(fd, nettest::frame(payload(ICLT_PING)));
  uint64_t before = 0;
  ASSERT_TRUE(untilPingRead(peer, sockets, [&] { before = peer->queuedBytes(); })) << "the ping was read";
  EXPECT_GE(before, pause) << "the ping was read while the data packet still waited";
  EXPECT_TRUE(listed(peer));
}

// A file list far above the queue limit goes out alone: upload data that
// waits on the same connection is no other frame, so the peer we upload to
// still gets the list it asked for. Another answer waiting is, and the Peer
// is dropped then.
TEST_F(PeerMessages, ALargeAnswerBesideUploadDataStillGoesOut) {
  std::vector<std::unique_ptr<FileMeta>> records;
  for (int i = 0; i < 1500; i++) {
    records.push_back(fakeRecord(("file" + std::to_string(i) + ".bin").c_str(), 1000));
    share(*records.back(), ("/sh/big/file" + std::to_string(i) + ".bin").c_str());
  }
  struct Case {
    const char* waiting;
    bool data;
    bool kept;
  };
  // The case that drops the Peer comes last.
  const Case cases[] = {{"upload data", true, true}, {"another answer", false, false}};
  const uint64_t limit = 16 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.waiting);
    peer->setQueueLimit(limit);
    if (c.data) peer->queuePacket(new DataPacket(2000));
    if (!c.data) peer->sendQueueRank(7);
    // The answer is built and queued while the packet before it still
    // waits: the pool writes nothing before the request is read.
    send(fd, payload(ICLT_ASK_SHARED_FILES, {str("/sh/big")}));
    for (int i = 0; i < 50 && listed(peer) && peer->queuedPackets() > 0; i++) sockets->doTask(10);
    EXPECT_EQ(listed(peer), c.kept);
    if (!c.kept) continue;
    Bytes first = receiveFrame(fd), list = receiveFrame(fd);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0], ICLT_SENDING_PART);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0], ICLT_SHARED_FILES);
    EXPECT_GT(list.size(), 4 * limit);
  }
}

}  // namespace
