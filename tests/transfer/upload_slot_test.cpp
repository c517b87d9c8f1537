// Upload slots and the slot tuner in virtual time over a fake peer pool:
// who gets a slot, when a pending request times out, displacement, dead
// uploads, the tuner's trials.
#include "transfer/UploadSlot.h"

#include <algorithm>
#include <cstdio>

#include "core/settings/CoreOptions.h"
#include "tests/transfer/upload_fixture.h"

namespace uploadtest {
namespace {

class SlotTest : public UploadTest {
 protected:
};

TEST_F(SlotTest, AQueuedUserIsToldTheSlotIsOpenAndItsRangeRequestStartsTwoPackets) {
  share(1, 100000);
  Peer* p = peer(2);
  pool->onStartUploadRequest(p, hashOf(1));
  EXPECT_EQ(fake->told(p), (std::vector<std::string>{"source"}));
  run(1);  // a free slot takes the request, the peer is connected already
  EXPECT_EQ(fake->told(p), (std::vector<std::string>{"open"}));
  EXPECT_EQ(fake->uses[p], 1);  // the slot's one use while it waits
  request(p, 1, {0, 50000});
  ASSERT_NE(slotOf(p), nullptr);
  EXPECT_EQ(fake->frames.size(), 2u);
  EXPECT_EQ(fake->uses[p], 1);  // the slot's use went back, the upload holds its own
  EXPECT_EQ(fake->idle[p], 0) << "never without a holder on the way, or it would close";
  EXPECT_EQ(pool->slots()[0]->heldPeer(), nullptr);
  EXPECT_EQ(pool->slots()[1]->heldPeer(), nullptr);
  while (fake->write(p)) {
  }
  EXPECT_EQ(slotOf(p), nullptr);  // all sent, no new request: the upload ended
  EXPECT_EQ(fake->uses[p], 0);
  uint32_t covered = 0;
  for (const DataFrame& f : fake->frames) covered += f.end - f.start;
  EXPECT_EQ(covered, 50000u);
}

// The pool keeps the task thread's short pause from a slot's call to the
// end of its upload, and lets it sleep before and after.
TEST_F(SlotTest, ThePoolIsBusyWhileASlotServesAPeer) {
  share(1, 100000);
  EXPECT_FALSE(pool->doTask(1)) << "nobody asked";
  Peer* p = peer(2);
  pool->onStartUploadRequest(p, hashOf(1));
  EXPECT_TRUE(pool->doTask(1)) << "a slot holds the peer for its request";
  request(p, 1, {0, 50000});
  ASSERT_NE(slotOf(p), nullptr);
  EXPECT_TRUE(pool->doTask(1)) << "uploading";
  while (fake->write(p)) {
  }
  EXPECT_EQ(slotOf(p), nullptr);
  EXPECT_FALSE(pool->doTask(1)) << "the upload ended";
}

TEST_F(SlotTest, APendingRequestTimesOutAndGivesItsUseBack) {
  struct Case {
    const char* name;
    bool connectedBefore;  // else the user connects in answer to the slot
    int32_t keepMs;        // still pending after this long; dropped 1 ms later
  } cases[] = {
      {"already connected: 90,000 ms to ask", true, 90000},
      {"connected in answer: 15,000 ms to ask", false, 15000},
  };
  share(1, 1000);
  int n = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nettest::CapturedReporter reporter;
    Peer* p = peer(n++, c.connectedBefore);
    pool->onStartUploadRequest(p, hashOf(1));
    run(1);
    if (!c.connectedBefore) {
      // Not connected yet: the rank noted with the request still goes out.
      EXPECT_EQ(fake->told(p), (std::vector<std::string>{"source", "rank 1"}));
      run(3000);  // the connect takes a while; nothing times out meanwhile
      pool->newPeer(p);
      EXPECT_EQ(fake->told(p), (std::vector<std::string>{"open"}));
    } else {
      EXPECT_EQ(fake->told(p), (std::vector<std::string>{"source", "open"}));
    }
    EXPECT_EQ(fake->uses[p], 1);
    run(c.keepMs);
    EXPECT_EQ(pool->findSlotForUser(&p->user) != nullptr, true);
    EXPECT_EQ(reporter.text().find("Slot time out"), std::string::npos);
    run(1);
    EXPECT_EQ(pool->findSlotForUser(&p->user), nullptr);
    EXPECT_NE(reporter.text().find(std::string("Slot time out: ") + p->getUserName() + "\n"), std::string::npos);
    EXPECT_EQ(fake->uses[p], 0);
    EXPECT_EQ(pool->queue().requestCount(), 0u);  // dropped, not queued again
  }
}

// The slot opened on a connection that closed before the user's range
// request came (one closing already, whose "open" never left, or one the
// user gave up as the slot opened): the user still waits for our call, so
// it is reached anew; a user that cancelled is forgotten.
TEST_F(SlotTest, ARequestWhoseConnectionClosesIsReachedAnewUnlessCancelled) {
  struct Case {
    const char* name;
    bool cancelled;  // ICLT_CANCEL_TRANSFER on the connection, else it closed
  } cases[] = {
      {"the connection closed", false},
      {"the user cancelled", true},
  };
  share(1, 100000);
  int n = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer* p = peer(n++);
    pool->onStartUploadRequest(p, hashOf(1));
    run(1);
    EXPECT_EQ(fake->told(p), (std::vector<std::string>{"source", "open"}));
    // Whatever the connection, the next is a new one.
    fake->listed.erase(p->user.id);
    fake->answers[p->user.id] = ClientPool::kConnecting;
    fake->events.clear();
    if (c.cancelled) {
      pool->onEndTransfer(p);
    } else {
      pool->peerDeleted(p);
    }
    run(1);
    if (c.cancelled) {
      EXPECT_EQ(pool->findSlotForUser(&p->user), nullptr);
      EXPECT_EQ(pool->queue().requestCount(), 0u);
      EXPECT_TRUE(fake->events.empty());
      continue;
    }
    EXPECT_EQ(fake->events, (std::vector<std::string>{"connect " + std::string(p->getUserName())}));
    EXPECT_NE(pool->findSlotForUser(&p->user), nullptr);
    pool->newPeer(p);  // the new connection is up
    EXPECT_EQ(fake->told(p), (std::vector<std::string>{"open"}));
    request(p, 1, {0, 50000});
    EXPECT_NE(slotOf(p), nullptr);
    EXPECT_EQ(pool->queue().requestCount(), 0u);
  }
}

// The user's own connect crossed our call: two connections of it come up,
// both are told the slot is open, and it listens on one only (the one it
// listed first), declining on the other or seeing it close. Until its range
// request comes the slot holds every connection it told: at no holder the
// one the user listens on would close, and the user, told it is queued,
// would wait for a call that never comes. A user that declines on both is
// forgotten.
TEST_F(SlotTest, AUserCalledOnTwoConnectionsIsServedOnTheOneItListensOn) {
  struct Case {
    const char* name;
    int listensOn;     // 1: the connection told first, 2: the second, 0: neither
    bool otherCloses;  // the other closes, else the user declines on it
  } cases[] = {
      {"listens on the second, declines on the first", 2, false},
      {"listens on the second, the first closes", 2, true},
      {"listens on the first, declines on the second", 1, false},
      {"listens on the first, the second closes", 1, true},
      {"declines on both", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    share(1, 100000);
    pool->onStartUploadRequest(peer(2, false), hashOf(1));
    run(1);  // a slot calls the user
    Peer* first = peer(2);   // our call, listed first here
    Peer* second = peer(2);  // the user's own connect
    pool->newPeer(first);
    pool->newPeer(second);
    EXPECT_EQ(fake->told(first), (std::vector<std::string>{"open"}));
    EXPECT_EQ(fake->told(second), (std::vector<std::string>{"open"}));
    EXPECT_EQ(fake->idle[first], 0);
    Peer* taken = c.listensOn == 1 ? first : second;
    Peer* other = c.listensOn == 1 ? second : first;
    fake->events.clear();
    if (c.otherCloses)
      pool->peerDeleted(other);
    else
      pool->onEndTransfer(other);
    run(14000);  // within the 15,000 ms the user has to ask
    EXPECT_TRUE(fake->events.empty()) << "the user is not called anew";
    if (c.listensOn == 0) {
      pool->onEndTransfer(taken);
      EXPECT_EQ(pool->findSlotForUser(&taken->user), nullptr);
      EXPECT_EQ(pool->queue().requestCount(), 0u);
      EXPECT_EQ(fake->uses[first] + fake->uses[second], 0);
      continue;
    }
    EXPECT_NE(pool->findSlotForUser(&taken->user), nullptr) << "the user keeps the slot";
    EXPECT_EQ(fake->idle[taken], 0) << "the connection the user listens on was left to close";
    EXPECT_TRUE(fake->told(taken).empty()) << "called once";
    request(taken, 1, {0, 50000});
    EXPECT_NE(slotOf(taken), nullptr);
    EXPECT_EQ(pool->queue().requestCount(), 0u);
    EXPECT_EQ(fake->idle[taken], 0);
    if (!c.otherCloses) {
      EXPECT_EQ(fake->uses[other], 0) << "the declined connection's use went back";
    }
  }
}

TEST_F(SlotTest, NoRoomForAConnectionRetriesEverySixtySeconds) {
  share(1, 1000);
  Peer* p = peer(2, false);
  fake->answers[p->user.id] = ClientPool::kNoRoom;
  pool->onStartUploadRequest(p, hashOf(1));
  run(1);
  EXPECT_EQ(fake->events.size(), 1u);
  run(60000);
  EXPECT_EQ(fake->events.size(), 1u);
  run(1);
  EXPECT_EQ(fake->events.size(), 2u);  // tried again, still pending
  EXPECT_NE(pool->findSlotForUser(&p->user), nullptr);
  pool->connectFailed(p->user.id, static_cast<uint16_t>(p->user.port + 1));
  EXPECT_NE(pool->findSlotForUser(&p->user), nullptr) << "another port is another user";
  pool->connectFailed(p->user.id, p->user.port);  // the user cannot be reached
  EXPECT_EQ(pool->findSlotForUser(&p->user), nullptr);
}

TEST_F(SlotTest, AHigherScoreDisplacesTheUploadWhichGoesBackToTheQueue) {
  struct Case {
    const char* name;
    int32_t waiting;  // the waiting request's file priority; the upload's is 3
    bool displaced;
  } cases[] = {
      {"a better request takes the slot", 4, true},
      {"the same score does not", 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    pool->removeSlot(pool->slots()[1]);  // one slot, so the two users compete
    share(1, 1000000, 3);
    share(2, 1000, c.waiting);
    Peer* running = peer(2);
    Peer* better = peer(3);
    serve(running, 1, {0, 486400});
    ASSERT_NE(slotOf(running), nullptr);
    fake->told(running);
    pool->onStartUploadRequest(better, hashOf(2));
    run(1);
    fake->told(running);
    if (!c.displaced) {
      EXPECT_EQ(fake->told(better), (std::vector<std::string>{"source", "rank 2"}));
      continue;
    }
    EXPECT_EQ(fake->told(better), (std::vector<std::string>{"source", "open"}));
    request(better, 2, {0, 1000});
    EXPECT_NE(slotOf(better), nullptr);
    EXPECT_EQ(slotOf(running), nullptr);
    run(1);  // the rank goes out with the next pass
    // Two groups (the running file's stays, empty) x first place.
    EXPECT_EQ(fake->told(running), (std::vector<std::string>{"closed", "rank 2"}));
    EXPECT_EQ(pool->queue().requestCount(), 1u);
  }
}

// A downloader that moves on to another file keeps its slot; nobody was
// displaced, so it is neither queued for the file it left nor told a rank
// or a closed slot. A file that cannot be served leaves the running upload.
TEST_F(SlotTest, ADownloaderMovingToAnotherFileKeepsItsSlotAndIsNotQueued) {
  share(1, 1000000);
  share(2, 5000);
  Peer* p = peer(2);
  serve(p, 1, {0, 486400});
  UploadSlot* slot = slotOf(p);
  ASSERT_NE(slot, nullptr);
  fake->told(p);
  request(p, 2, {0, 3000});
  EXPECT_EQ(slotOf(p), slot);
  EXPECT_EQ(slot->upload()->fileHash, hashOf(2));
  request(p, 7, {0, 100});  // not shared: the file-2 upload goes on
  EXPECT_EQ(slotOf(p), slot);
  EXPECT_EQ(slot->upload()->fileHash, hashOf(2));
  run(1);
  EXPECT_EQ(fake->told(p), (std::vector<std::string>{"notfound"}));
  EXPECT_EQ(pool->queue().requestCount(), 0u);
  EXPECT_EQ(fake->uses[p], 2) << "the running upload's, and the old one's until its queued packets go";
  fake->dropQueued(p);
  EXPECT_EQ(fake->uses[p], 1);
}

// What a peer took since its slot began serving it earns it the long stall
// time: the trust goes with the peer when it moves to another file of the
// same slot, and a peer that takes the slot over starts from what its own
// connection had taken by then (here more than a megabyte, carried before).
TEST_F(SlotTest, TrustEarnedInASlotFollowsItsPeerAcrossFilesNotToAnotherPeer) {
  struct Case {
    const char* name;
    bool samePeer;  // the first peer moves on, else another takes the slot
    bool held;      // still holds the slot kUntakenMs + 5,000 ms later
  } cases[] = {
      {"the same peer's next file", true, true},
      {"another peer displacing it", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    pool->removeSlot(pool->slots()[1]);  // one slot, so the two users compete
    share(1, 1000000, 3);
    share(2, 1000000, 4);
    Peer* first = peer(2);
    serve(first, 1, {0, 486400});
    fake->taken[first] += UploadSlot::kTrustedBytes;
    run(1000);
    Peer* next = first;
    if (!c.samePeer) {
      next = peer(3);
      fake->taken[next] += 2 * UploadSlot::kTrustedBytes;
      pool->onStartUploadRequest(next, hashOf(2));
      run(1);
    }
    request(next, 2, {0, 486400});
    UploadSlot* slot = slotOf(next);
    ASSERT_NE(slot, nullptr);
    run(UploadSlot::kUntakenMs + 5000);
    EXPECT_EQ(slotOf(next) == slot, c.held);
  }
}

TEST_F(SlotTest, ARequestNoSlotTakesIsQueuedAndToldSlotClosed) {
  share(1, 1000000);
  Peer* a = peer(2);
  Peer* b = peer(3);
  Peer* c = peer(4);
  serve(a, 1, {0, 400000});
  serve(b, 1, {0, 400000});
  fake->told(c);
  request(c, 1, {0, 100});  // both slots busy with equal scores
  EXPECT_EQ(fake->told(c), (std::vector<std::string>{"source", "closed"}));
  EXPECT_EQ(pool->queue().requestCount(), 1u);
}

TEST_F(SlotTest, UnsharedHashesAreRefusedAndTheQueueStopsAtItsCap) {
  share(1, 1000);
  fake->known.push_back(hashOf(9));  // known, no longer shared: still queued
  pool->queue().setMaxRequests(3);
  for (int i = 0; i < 2; i++) pool->slots()[i]->setRequest(&peer(100 + i)->user);
  Peer* stranger = peer(2);
  pool->onStartUploadRequest(stranger, hashOf(7));
  EXPECT_EQ(fake->told(stranger), (std::vector<std::string>{"notfound"}));
  EXPECT_EQ(pool->queue().requestCount(), 0u);
  std::vector<Peer*> users;
  for (int i = 0; i < 4; i++) {
    users.push_back(peer(10 + i));
    pool->onStartUploadRequest(users.back(), hashOf(i % 2 ? 1 : 9));
  }
  run(1);
  EXPECT_EQ(pool->queue().requestCount(), 3u);
  EXPECT_EQ(fake->told(users[3]), (std::vector<std::string>{"source"}));  // past the cap: no rank
  EXPECT_EQ(fake->told(users[2]), (std::vector<std::string>{"source", "rank 4"}));  // 2 groups x place 2
}

// A slot gives way once its peer takes nothing: soon when it never took
// more than a receive buffer holds unread, later once it took a good share,
// never while it takes a little at a time.
TEST_F(SlotTest, DeadUploadsLoseTheirSlot) {
  struct Case {
    const char* name;
    bool peerEnds;        // the downloader says it is done
    uint64_t tookFirst;   // bytes the peer took as the upload began
    int32_t takesEveryMs; // a packet taken this often (0: never)
    int32_t heldFor;      // it still holds the slot after this long
    bool givesWay;        // and then gives it way within 1,000 ms more
  } cases[] = {
      {"the downloader's end message", true, 0, 0, 0, true},
      {"a peer that never took a byte", false, 0, 0, UploadSlot::kUntakenMs - 1000, true},
      {"one that took a receive buffer unread", false, 128 * 1024, 0, UploadSlot::kUntakenMs - 1000, true},
      {"one that took a megabyte and stopped", false, UploadSlot::kTrustedBytes, 0, UploadSlot::kStalledMs - 1000,
       true},
      {"a slow reader taking a packet every 10 s", false, 0, 10000, UploadSlot::kStalledMs + 20000, false},
  };
  share(1, 1000000);
  int n = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer* p = peer(n++);
    serve(p, 1, {0, 486400});
    UploadSlot* slot = slotOf(p);
    ASSERT_NE(slot, nullptr);
    fake->taken[p] += c.tookFirst;
    run(1);
    if (c.peerEnds) {
      pool->onEndTransfer(p);
    } else {
      for (int32_t t = 0; t < c.heldFor; t += 1000) {
        if (c.takesEveryMs && t % c.takesEveryMs == 0) fake->write(p);
        run(1000);
      }
      EXPECT_EQ(slotOf(p), slot);
      run(1000);
    }
    EXPECT_EQ(slotOf(p) == nullptr, c.givesWay);
    if (!c.givesWay) {
      pool->onEndTransfer(p);
      continue;
    }
    EXPECT_EQ(fake->uses[p], 1);  // the packets still queued hold the upload
    fake->dropQueued(p);
    EXPECT_EQ(fake->uses[p], 0);
  }
}

// Two peers that read nothing hold both slots while an honest user waits,
// however they ask: each slot gives way once its peer has taken nothing
// for kUntakenMs (a peer moving to another file at every request
// included), and the user waiting is served.
TEST_F(SlotTest, PeersThatReadNothingGiveTheirSlotsWayWhateverTheyAsk) {
  struct Case {
    const char* name;
    bool otherFiles;
  } cases[] = {
      {"repeating one range request", false},
      {"asking for another file every second", true},
  };
  constexpr int kFiles = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // No bandwidth figure: the tuner adds no slot (with one, it adds slots
    // while the bandwidth goes unused, up to four, which as many such peers
    // then hold).
    coreOptions.setUploadLimit(0);
    coreOptions.maxUpSpeed = 0;
    for (int f = 1; f <= kFiles; f++) share(uint8_t(f), 100000);
    std::vector<Peer*> deaf{peer(2), peer(3)};
    for (Peer* d : deaf) serve(d, 1, {0, 90000});
    ASSERT_TRUE(slotOf(deaf[0]) && slotOf(deaf[1]));
    Peer* honest = peer(9);
    pool->onStartUploadRequest(honest, hashOf(1));
    run(1);
    fake->told(honest);
    int32_t waited = 0;
    bool opened = false;
    for (int file = 1; !opened && waited <= UploadSlot::kUntakenMs + 5000; waited += 1000) {
      file = c.otherFiles ? file % kFiles + 1 : 1;
      for (Peer* d : deaf) request(d, uint8_t(file), {0, 90000});
      run(1000);
      std::vector<std::string> told = fake->told(honest);
      opened = std::find(told.begin(), told.end(), "open") != told.end();
    }
    EXPECT_TRUE(opened) << "still waiting after " << waited << " ms";
    EXPECT_GE(waited, UploadSlot::kUntakenMs - 1000) << "a slot gives way to stalling only";
    request(honest, 1, {0, 90000});
    EXPECT_NE(slotOf(honest), nullptr);
  }
}

// A shared file that cannot be opened for lack of a descriptor is no file
// the peer should stop asking for: it hears that it has no slot and waits
// in the queue for the file, told its rank; the log says so once however
// often it asks. A file gone from the disk is not found.
TEST_F(SlotTest, AFileThatCannotBeOpenedForLackOfADescriptorLeavesThePeerQueued) {
  struct Case {
    const char* name;
    bool servedBefore;  // the peer was being sent file 1 and asks for file 2
    bool noDescriptor;  // else file 2 is gone from the disk
    const char* told;
    uint32_t rank;  // 0: not queued
  } cases[] = {
      {"the awaited user's first request", false, true, "closed", 1},
      {"a served peer moving to another file", true, true, "closed", 1},
      {"a file gone from the disk", false, false, "notfound", 0},
  };
  nettest::CapturedReporter reporter;
  const std::string log = scratch->file("log.txt");
  reporter.ui().setLogFile(log.c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    share(1, 100000);
    share(2, 3000);
    Peer* p = peer(2);
    if (c.servedBefore) {
      serve(p, 1, {0, 90000});
    } else {
      pool->onStartUploadRequest(p, hashOf(2));
      run(1);  // a slot opens for the peer
    }
    fake->noDescriptors = c.noDescriptor;
    if (!c.noDescriptor) std::remove(scratch->file("f2").c_str());
    fake->told(p);
    for (int ask = 0; ask < 3; ask++) {
      request(p, 2, {0, 3000});
      EXPECT_EQ(fake->told(p), std::vector<std::string>{c.told});
      EXPECT_EQ(slotOf(p), nullptr);
      std::vector<RankNotice> ranks = pool->rankNotices();
      ASSERT_EQ(ranks.size(), c.rank ? 1u : 0u);
      if (c.rank) EXPECT_EQ(ranks[0].rank, c.rank);
      if (!c.rank) break;
      run(1);  // the free slot offers itself to the peer again
      EXPECT_EQ(fake->told(p), std::vector<std::string>{"open"});
    }
  }
  std::string text = testsupport::readFile(log);
  const std::string line = "No descriptor left to open a shared file for upload: " + scratch->file("f2");
  size_t lines = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) lines++;
  EXPECT_EQ(lines, 2u) << "once for each of the two pools that lacked them: " << text;
}

TEST_F(SlotTest, ADirectoryTakenOutOfSharingEndsItsUploads) {
  share(1, 1000000);
  Peer* p = peer(2);
  serve(p, 1, {0, 1000});
  ASSERT_NE(slotOf(p), nullptr);
  fake->told(p);
  fake->directories.clear();  // "u": the directory is no longer shared
  request(p, 1, {1000, 2000});
  EXPECT_EQ(slotOf(p), nullptr);
  EXPECT_EQ(fake->told(p), (std::vector<std::string>{"notfound"}));
  size_t frames = fake->frames.size();
  Peer* q = peer(3);
  serve(q, 1, {0, 1000});
  EXPECT_EQ(fake->told(q), (std::vector<std::string>{"source", "open", "notfound"}));
  EXPECT_EQ(fake->frames.size(), frames);
}

TEST_F(SlotTest, TheTunerKeepsAnAddedSlotOnlyWhenTheRateRose) {
  struct Case {
    const char* name;
    double rateAfter;  // the baseline is 8
    size_t slots;
  } cases[] = {
      {"rate above baseline / 0.9: kept", 8.9, 3},
      {"rate at baseline / 0.9 or below: dropped", 8.8, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    startAddTrial();
    UploadSlotTuner& tuner = pool->tuner();
    ASSERT_EQ(tuner.state(), UploadSlotTuner::kAddTrial);
    coreOptions.currentUpSpeed = c.rateAfter;
    tuner.tick(30000);
    EXPECT_EQ(tuner.state(), UploadSlotTuner::kAddTrial);
    tuner.tick(1);
    EXPECT_EQ(pool->slots().size(), c.slots);
  }
}

TEST_F(SlotTest, TheTunerDropsTheWeakestSlotOnlyWhenTheRateHeld) {
  struct Case {
    const char* name;
    double rateAfter;  // the baseline is 8
    bool dropped;
  } cases[] = {
      {"rate above baseline / 1.05: dropped", 7.7, true},
      {"rate fell further: resumed", 7.6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    coreOptions.setUploadLimit(8.2);
    share(1, 4000000);
    pool->addSlot();
    pool->addSlot();
    std::vector<Peer*> users;
    for (int i = 0; i < 4; i++) {
      users.push_back(peer(2 + i));
      serve(users.back(), 1, {0, 486400});
    }
    fake->rate = 8;
    coreOptions.currentUpSpeed = 8;
    UploadSlotTuner& tuner = pool->tuner();
    tuner.tick(5001);
    ASSERT_EQ(tuner.state(), UploadSlotTuner::kDropTrial);
    UploadSlot* weakest = tuner.underTest();
    ASSERT_NE(weakest, nullptr);
    Peer* held = weakest->upload()->peer();
    EXPECT_TRUE(weakest->upload()->held());
    for (Peer* p : users) fake->told(p);
    coreOptions.currentUpSpeed = c.rateAfter;
    tuner.tick(45001);
    EXPECT_EQ(tuner.state(), UploadSlotTuner::kPause);
    EXPECT_EQ(pool->slots().size(), c.dropped ? 3u : 4u);
    if (c.dropped) {
      EXPECT_EQ(fake->told(held), (std::vector<std::string>{"closed", "rank 1"}));
      EXPECT_EQ(pool->queue().groups().front()->requests.front()->equals(&held->user), true);
    } else {
      EXPECT_FALSE(weakest->upload()->held());
    }
  }
}

TEST_F(SlotTest, AnUploadStartingDuringADropTrialEndsItAndResumesTheHeldSlot) {
  coreOptions.setUploadLimit(8.2);
  share(1, 4000000);
  pool->addSlot();
  pool->addSlot();
  for (int i = 0; i < 4; i++) serve(peer(2 + i), 1, {0, 486400});
  fake->rate = 8;
  pool->tuner().tick(5001);
  UploadSlot* weakest = pool->tuner().underTest();
  ASSERT_NE(weakest, nullptr);
  pool->tuner().uploadStarted();
  EXPECT_EQ(pool->tuner().state(), UploadSlotTuner::kPause);
  EXPECT_FALSE(weakest->upload()->held());
}

TEST_F(SlotTest, CrumbNoticesAndCompletionHoldsReachTheFilesUploads) {
  share(1, 1000000);
  share(2, 1000000);
  Peer* a = peer(2);
  Peer* b = peer(3);
  serve(a, 1, {0, 486400});
  serve(b, 2, {0, 486400});
  fake->told(a);
  fake->told(b);
  pool->notifyCrumbDone(hashOf(1), 7);
  EXPECT_EQ(fake->told(a), (std::vector<std::string>{"crumb 7"}));
  EXPECT_TRUE(fake->told(b).empty());

  pool->stopUploadsOf(hashOf(1), true);  // the download of file 1 is being completed
  size_t frames = fake->frames.size();
  while (fake->write(a)) {
  }
  EXPECT_EQ(fake->frames.size(), frames) << "a held upload sends nothing";
  ASSERT_NE(slotOf(a), nullptr);
  pool->stopUploadsOf(hashOf(1), false);
  EXPECT_EQ(fake->frames.size(), frames + 2);  // released: two packets on the way again
}

TEST_F(SlotTest, APartnerGetsASlotWithoutQueueing) {
  share(1, 1000000);
  serve(peer(2), 1, {0, 486400});
  serve(peer(3), 1, {0, 486400});
  Peer* partner = peer(4);
  partner->setPartner(true);
  request(partner, 1, {0, 1000});
  UploadSlot* slot = slotOf(partner);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->getScore(), Upload::kPartnerScore);
  EXPECT_EQ(pool->queue().requestCount(), 1u);  // the user it displaced waits again
}

}  // namespace
}  // namespace uploadtest
