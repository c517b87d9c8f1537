// Uploads in process: packet sizes by measured speed, the ranges a request
// leaves, the frames' bytes, the score rules.
#include "transfer/Upload.h"

#include "tests/transfer/upload_fixture.h"

namespace uploadtest {
namespace {

class UploadUnit : public UploadTest {
 protected:
  // An upload of the shared file of hashByte to p, owned by no slot.
  Upload* open(uint8_t hashByte, Peer* p) {
    Upload* u = pool->slots()[0]->openUpload(hashOf(hashByte), p);
    if (u) {
      u->addRef();
      u->detach();
    }
    return u;
  }
  // A fresh pool sharing files 1 and 2 of 100,000 bytes; answers user 2's
  // peer (a table's next case).
  Peer* twoFilesAfresh() {
    reset();
    share(1, 100000);
    share(2, 100000);
    return peer(2);
  }
  void ranges(Upload* u, std::vector<uint32_t> r) {
    r.resize(6, 0);
    uint32_t starts[3] = {r[0], r[2], r[4]}, ends[3] = {r[1], r[3], r[5]};
    u->setRanges(starts, ends);
  }
};

TEST_F(UploadUnit, PacketSizeFollowsTheMeanOfEightSamplesUpToOneCrumb) {
  struct Case {
    const char* name;
    uint32_t bytesPerMs;  // sent in each 2,001 ms period
    int periods;
    int32_t size;
  } cases[] = {
      {"no sample before 2,000 ms pass", 10, 0, 512},
      {"10 bytes/ms over eight periods", 10, 8, 768},
      {"100 bytes/ms over eight periods", 100, 8, 3072},
      {"one sample counts an eighth", 80, 1, 768},
      {"a fast reader is capped at one crumb", 1000000, 8, Upload::kMaxPacket},
  };
  share(1, 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Upload* u = open(1, peer(2));
    ASSERT_NE(u, nullptr);
    u->updateSpeed(2000);  // exactly 2,000 ms takes no sample
    EXPECT_EQ(u->packetSize(), 512);
    for (int i = 0; i < c.periods; i++) {
      u->addBytesSent(c.bytesPerMs * 2001);
      u->updateSpeed(i == 0 ? 1 : 2001);
    }
    EXPECT_EQ(u->packetSize(), c.size);
    EXPECT_LE(u->packetSize(), Upload::kMaxPacket);
    u->release();
  }
}

TEST_F(UploadUnit, RangesLeftByARequest) {
  struct Case {
    const char* name;
    std::vector<uint32_t> first;   // a request answered in full first ({} none)
    std::vector<uint32_t> second;
    uint32_t r0s, r0e, r1s, r1e, r2s, r2e;
  } cases[] = {
      {"empty and reversed ranges leave none", {}, {5, 5, 9, 3, 0, 0}, 0, 0, 0, 0, 0, 0},
      {"the range just finished is dropped, the others keep their order",
       {0, 100},
       {0, 100, 200, 300, 400, 500},
       200, 300, 400, 500, 0, 0},
      {"a repeat in second place is dropped too", {0, 100}, {200, 300, 0, 100, 400, 500}, 200, 300, 400, 500, 0, 0},
  };
  share(1, 1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Upload* u = open(1, peer(2));
    if (!c.first.empty()) {
      ranges(u, c.first);
      while (u->rangeEnd(0) != 0) ASSERT_TRUE(u->sendNext());
    }
    ranges(u, c.second);
    EXPECT_EQ(u->rangeStart(0), c.r0s);
    EXPECT_EQ(u->rangeEnd(0), c.r0e);
    EXPECT_EQ(u->rangeStart(1), c.r1s);
    EXPECT_EQ(u->rangeEnd(1), c.r1e);
    EXPECT_EQ(u->rangeStart(2), c.r2s);
    EXPECT_EQ(u->rangeEnd(2), c.r2e);
    u->release();
  }
}

TEST_F(UploadUnit, PositionInsideTheNewFirstRangeStays) {
  share(1, 100000);
  Upload* u = open(1, peer(2));
  ranges(u, {0, 30000});
  ASSERT_TRUE(u->sendNext());
  EXPECT_EQ(u->position(), 512u);
  ranges(u, {100, 30000});
  EXPECT_EQ(u->position(), 512u);  // strictly inside: stays
  ranges(u, {600, 30000});
  EXPECT_EQ(u->position(), 600u);  // before the start: restarts there
  ranges(u, {0, 600});
  EXPECT_EQ(u->position(), 0u);  // at the end: restarts at the start
  u->release();
}

TEST_F(UploadUnit, FramesCarryExactlyTheAskedBytesOfTheFile) {
  std::string bytes = share(1, 40000);
  Upload* u = open(1, peer(2));
  u->updateSpeed(2000);
  for (int i = 0; i < 8; i++) {  // 10 bytes per ms: packets of 768
    u->addBytesSent(20010);
    u->updateSpeed(i == 0 ? 1 : 2001);
  }
  ASSERT_EQ(u->packetSize(), 768);
  ranges(u, {1000, 31000, 35000, 35500});
  while (u->sendNext()) {
  }
  ASSERT_FALSE(fake->frames.empty());
  EXPECT_EQ(fake->frames[0].end - fake->frames[0].start, 768u);  // 30,000 left: a full packet
  uint32_t covered = 0;
  for (const DataFrame& f : fake->frames) {
    EXPECT_EQ(f.hash, hashOf(1));
    ASSERT_LE(f.end, bytes.size());
    EXPECT_EQ(f.data, bytes.substr(f.start, f.end - f.start));
    covered += f.end - f.start;
  }
  EXPECT_EQ(covered, 30000u + 500u);
  // The range's last packet ends at its end; the next range follows at once.
  EXPECT_EQ(fake->frames.back().start, 35000u);
  EXPECT_EQ(fake->frames.back().end, 35500u);
  u->release();
}

TEST_F(UploadUnit, ScoreIsThePriorityMinusOneUnverifiedAndPartnersWin) {
  struct Case {
    const char* name;
    int32_t priority;
    bool partner;
    bool verified;
    int32_t score;
  } cases[] = {
      {"the file's priority", 4, false, true, 4},
      {"a partner", 4, true, true, Upload::kPartnerScore},
      {"an unverified hello, even a partner's", 4, true, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake->shared.clear();
    share(1, 100, c.priority);
    Peer* p = peer(2);
    p->setPartner(c.partner);
    p->user.verified = c.verified ? 1 : 0;
    Upload* u = open(1, p);
    EXPECT_EQ(u->score(), c.score);
    u->release();
  }
}

TEST_F(UploadUnit, EachNewPartCostsOnePoint) {
  share(1, 100);
  // A sparse file of three parts: only the offsets read matter.
  std::string path = scratch->file("big");
  {
    std::ofstream out(path, std::ios::binary);
    out.seekp(3 * Upload::kPartSize - 1);
    out.put('x');
  }
  fake->shared.push_back({hashOf(2), {"big", path, 5}});
  Peer* p = peer(3);
  Upload* u = open(2, p);
  EXPECT_EQ(u->score(), 5);
  ranges(u, {0, 100, Upload::kPartSize, Upload::kPartSize + 100});
  ASSERT_TRUE(u->sendNext());  // the first range done: the next lies in part 1
  EXPECT_EQ(u->score(), 4);
  ASSERT_TRUE(fake->write(p));  // written: the second range goes out too
  ranges(u, {2 * Upload::kPartSize, 2 * Upload::kPartSize + 10});  // a new request in part 2
  EXPECT_EQ(u->score(), 3);
  u->release();
}

TEST_F(UploadUnit, ANameWithABackslashIsOpenedAsItStands) {
  // "..\x" names a file in the shared directory; mapped to "../x" it would
  // serve the x beside the directory.
  ASSERT_EQ(mkdir(scratch->file("shared").c_str(), 0700), 0);
  std::ofstream(scratch->file("x")) << "outside";
  std::ofstream(scratch->file("shared/..\\x")) << "inside!";
  fake->shared.push_back({hashOf(1), {"..\\x", scratch->file("shared/..\\x"), 0}});
  fake->directories = {scratch->file("shared")};
  Upload* u = open(1, peer(2));
  ASSERT_NE(u, nullptr);
  ranges(u, {0, 7});
  ASSERT_TRUE(u->sendNext());
  EXPECT_EQ(fake->frames.back().data, "inside!");
  u->release();
}

TEST_F(UploadUnit, AReadPastTheFileEndsTheUploadWithNothingSent) {
  share(1, 1000);
  nettest::CapturedReporter reporter;
  Upload* u = open(1, peer(2));
  ranges(u, {900, 1100});
  EXPECT_FALSE(u->sendNext());
  EXPECT_TRUE(fake->frames.empty());
  EXPECT_NE(reporter.text().find("Problem Uploading (900,1100)"), std::string::npos);
  u->release();
}

TEST_F(UploadUnit, TheLastPacketGivesThePeerBackOnceAndCreditsTheFile) {
  share(1, 5000);
  Peer* p = peer(2);
  Upload* u = open(1, p);
  EXPECT_EQ(fake->uses[p], 1);
  ranges(u, {0, 1000});
  ASSERT_TRUE(u->sendNext());
  u->release();  // ended; the queued packet still holds it
  EXPECT_EQ(fake->uses[p], 1);
  while (fake->write(p)) {
  }
  EXPECT_EQ(fake->uses[p], 0);
  EXPECT_GE(fake->sent, 1000u);
}

TEST_F(UploadUnit, APeerThatGoesIsForgottenByUploadsStillQueuedOnIt) {
  share(1, 5000);
  size_t before = Upload::liveCount();
  Peer* p = peer(2);
  Upload* u = open(1, p);
  ranges(u, {0, 1000});
  ASSERT_TRUE(u->sendNext());
  u->release();
  pool->peerDeleted(p);  // the Peer's destruction, before its queue is freed
  fake->uses[p] = 0;      // anything given back from now on would be a fault
  fake->dropQueued(p);
  EXPECT_EQ(Upload::liveCount(), before);
}

// The slot of a running upload hears first that its peer went, so it is
// free at once rather than holding a dead upload until the stall watch.
TEST_F(UploadUnit, APeerThatGoesFreesTheSlotOfItsRunningUploadAtOnce) {
  share(1, 100000);
  Peer* p = peer(2);
  request(p, 1, {0, 90000});
  ASSERT_NE(pool->slots()[0]->upload(), nullptr);
  pool->peerDeleted(p);
  fake->dropQueued(p);
  EXPECT_EQ(pool->slots()[0]->upload(), nullptr);
}

// A downloader that asks again while the packets of its last upload still
// wait on its connection (it reads slowly, or not at all) goes on with that
// upload: one open file per peer and file, however often it asks, and a
// repeated range is not sent again.
class TakeBackTest : public UploadUnit {
 protected:
  // p's upload of file 1 ran out of [0, 500) (less than a first packet);
  // its packet waits unwritten. Answers the upload.
  Upload* ranOut(Peer* p) {
    request(p, 1, {0, 500});
    EXPECT_EQ(pool->slots()[0]->upload(), nullptr);
    EXPECT_EQ(fake->queued[p].size(), 1u);
    return fake->queued[p].empty() ? nullptr : static_cast<UploadPacket*>(fake->queued[p].front())->upload();
  }
};

TEST_F(TakeBackTest, ARequestRepeatedWhileItsPacketsWaitGoesOnWithTheSameUpload) {
  share(1, 100000);
  Peer* p = peer(2);
  const size_t before = Upload::liveCount();
  Upload* first = ranOut(p);
  ASSERT_NE(first, nullptr);
  for (int i = 0; i < 50; i++) request(p, 1, {0, 500});
  EXPECT_EQ(Upload::liveCount(), before + 1) << "no second upload, no second open file";
  EXPECT_EQ(fake->frames.size(), 1u) << "the repeated range is not sent again";
  request(p, 1, {500, 1500});
  ASSERT_NE(pool->slots()[0]->upload(), nullptr);
  EXPECT_EQ(pool->slots()[0]->upload(), first);
  ASSERT_GE(fake->frames.size(), 2u);
  EXPECT_EQ(fake->frames[1].start, 500u);
  // Two packets on the way, counting the one that waited.
  EXPECT_EQ(fake->queued[p].size(), 2u);
  while (fake->write(p)) {
  }
  EXPECT_EQ(fake->frames.back().end, 1500u);
  EXPECT_EQ(pool->slots()[0]->upload(), nullptr);
  EXPECT_EQ(Upload::liveCount(), before);
  EXPECT_EQ(fake->uses[p], 0) << "the one upload gave its use of the peer back";
}

TEST_F(TakeBackTest, AnotherFileAnotherUserOrAnEndedTransferGetsANewUpload) {
  struct Case {
    const char* name;
    int user;
    uint8_t file;
    bool endedFirst;
  } cases[] = {
      {"another file of the same peer", 2, 2, false},
      {"the same file for another user", 3, 1, false},
      {"the same file after the downloader ended the transfer", 2, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer* p = twoFilesAfresh();
    Upload* first = nullptr;
    if (c.endedFirst) {
      request(p, 1, {0, 90000});
      first = pool->slots()[0]->upload();
      pool->onEndTransfer(p);
      ASSERT_TRUE(first && first->peerGone());
    } else {
      first = ranOut(p);
    }
    Peer* next = c.user == 2 ? p : peer(c.user);
    request(next, c.file, {0, 90000});
    UploadSlot* slot = slotOf(next);
    ASSERT_NE(slot, nullptr);
    Upload* now = slot->upload();
    EXPECT_NE(now, first);
    EXPECT_EQ(now->fileHash, hashOf(c.file));
  }
}

// A peer that reads nothing and moves from file to file leaves an upload
// behind each one, held by its unwritten packets: none of them keeps its
// file open, so the files open stay one per running upload, and the next
// request for a file goes on with its upload from the file opened again.
TEST_F(TakeBackTest, UploadsLeftBehindByAPeerThatReadsNothingKeepNoFileOpen) {
  constexpr int kFiles = 40;
  std::vector<std::string> bytes;
  for (int f = 1; f <= kFiles; f++) bytes.push_back(share(uint8_t(f), 3000));
  Peer* p = peer(2);
  const long before = testsupport::openDescriptors(getpid());
  ASSERT_GT(before, 0);
  const size_t uploadsBefore = Upload::liveCount();
  long most = before;
  for (int round = 0; round < 2; round++)
    for (int f = 1; f <= kFiles; f++) {
      request(p, uint8_t(f), {0, 3000});
      most = std::max(most, testsupport::openDescriptors(getpid()));
    }
  EXPECT_LE(most, before + 1) << "the running upload's file alone";
  EXPECT_EQ(Upload::liveCount(), uploadsBefore + kFiles) << "the second round took each file's upload back";
  EXPECT_EQ(fake->opens, 2 * kFiles) << "opened for the first request and again when taken back";
  // The peer reads at last: each upload goes on from its file, and the
  // running one (the last file's) sends its whole range.
  while (fake->write(p)) {
  }
  ASSERT_FALSE(fake->frames.empty());
  for (const DataFrame& frame : fake->frames) {
    int f = frame.hash.data[0];
    ASSERT_TRUE(f >= 1 && f <= kFiles);
    EXPECT_EQ(frame.data, bytes[f - 1].substr(frame.start, frame.end - frame.start));
  }
  EXPECT_EQ(fake->frames.back().hash, hashOf(kFiles));
  EXPECT_EQ(fake->frames.back().end, 3000u);
  EXPECT_EQ(testsupport::openDescriptors(getpid()), before);
}

// A peer that reads nothing and ends each transfer it asks for leaves an
// upload behind each request (an ended upload is never taken back): none of
// them keeps its file open either.
TEST_F(TakeBackTest, UploadsEndedByAPeerThatReadsNothingKeepNoFileOpen) {
  constexpr int kRequests = 40;
  share(1, 100000);
  Peer* p = peer(2);
  const long before = testsupport::openDescriptors(getpid());
  long most = before;
  for (int i = 0; i < kRequests; i++) {
    request(p, 1, {0, 90000});
    ASSERT_NE(slotOf(p), nullptr);
    most = std::max(most, testsupport::openDescriptors(getpid()));
    pool->onEndTransfer(p);
  }
  EXPECT_EQ(fake->opens, kRequests);
  EXPECT_LE(most, before + 1) << "the running upload's file alone";
  EXPECT_EQ(testsupport::openDescriptors(getpid()), before);
}

// A downloader whose next request comes only after its upload ran out of
// ranges (it was still reading what the connection's buffers held) goes on
// at the pace measured so far and is not sent the last ranges again; anyone
// else, or another file, starts at 512 bytes from what it asks.
class PaceTest : public UploadUnit {
 protected:
  // p's upload of file 1, grown to packets of 832 bytes, runs out of ranges
  // after [0, 2000).
  void endAtPace(Peer* p) {
    request(p, 1, {0, 90000});
    Upload* u = pool->slots()[0]->upload();
    ASSERT_NE(u, nullptr);
    u->addBytesSent(100 * 2001);  // 100 bytes per ms over one sample period
    run(2001, 2001);
    ASSERT_EQ(u->packetSize(), 832);
    request(p, 1, {0, 2000});
    while (fake->write(p)) {
    }
    ASSERT_EQ(pool->slots()[0]->upload(), nullptr);
    fake->frames.clear();
  }
};

TEST_F(PaceTest, ADownloaderThatAsksOnKeepsItsPaceForTheSameFileOnly) {
  struct Case {
    const char* name;
    bool otherUser, otherFile, reconnected;
    uint32_t firstStart;  // of the next upload's first frame
    int32_t firstPacket;
  } cases[] = {
      {"the same peer, the same file", false, false, false, 2000, 832},
      {"the same peer, another file", false, true, false, 0, 512},
      {"another user, the same file", true, false, false, 0, 512},
      {"the same user over a new connection", false, false, true, 0, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer* p = twoFilesAfresh();
    endAtPace(p);
    if (c.reconnected) {
      pool->peerDeleted(p);
      fake->dropQueued(p);
    }
    Peer* next = c.otherUser ? peer(3) : c.reconnected ? peer(2) : p;
    request(next, c.otherFile ? 2 : 1, {0, 2000, 2000, 90000});
    ASSERT_FALSE(fake->frames.empty());
    EXPECT_EQ(fake->frames[0].start, c.firstStart);
    EXPECT_EQ(int32_t(fake->frames[0].end - fake->frames[0].start), c.firstPacket);
  }
}

TEST_F(PaceTest, ARangeAskedAgainIsSentByTheUploadAfterOneThatSentNothing) {
  share(1, 100000);
  Peer* p = peer(2);
  endAtPace(p);
  request(p, 1, {0, 2000});  // lacking it still (a crumb failed, say)
  EXPECT_TRUE(fake->frames.empty());
  EXPECT_EQ(pool->slots()[0]->upload(), nullptr);
  request(p, 1, {0, 2000});
  ASSERT_FALSE(fake->frames.empty());
  EXPECT_EQ(fake->frames[0].start, 0u);
  EXPECT_EQ(fake->frames[0].end, 832u);  // the pace stays
}

TEST_F(PaceTest, ACopyOfARequestDoesNotSendItsFinishedRangesTwice) {
  share(1, 100000);
  Peer* p = peer(2);
  request(p, 1, {0, 1000, 1000, 2000, 2000, 90000});
  while (fake->frames.empty() || fake->frames.back().start < 2000) ASSERT_TRUE(fake->write(p));
  request(p, 1, {0, 1000, 1000, 2000, 2000, 90000});
  Upload* u = pool->slots()[0]->upload();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->rangeStart(0), 2000u);
  EXPECT_EQ(u->rangeEnd(1), 0u);
}

}  // namespace
}  // namespace uploadtest
