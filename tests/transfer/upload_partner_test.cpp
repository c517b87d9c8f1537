// Horde partners on the upload side, in virtual time over the fake peer
// pool: a partner's range request takes a slot at once, never one that
// serves another partner.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/settings/CoreOptions.h"
#include "tests/transfer/upload_fixture.h"

namespace uploadtest {
namespace {

class PartnerUploads : public UploadTest {
 protected:
  Peer* partner(int n) {
    Peer* p = peer(n);
    p->setPartner(true);
    return p;
  }
};

// Four partner Peers (three partners and the one on trial) and two slots at
// the start: each partner keeps the slot it got, the later ones get slots
// of their own, and the user who was served before them waits again.
TEST_F(PartnerUploads, PartnersNeverEvictEachOther) {
  share(1, 2000000);
  Peer* user = peer(9);
  pool->onStartUploadRequest(user, hashOf(1));
  run(1);
  request(user, 1, {0, 486400});
  ASSERT_NE(slotOf(user), nullptr);
  fake->told(user);

  std::vector<Peer*> partners;
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    partners.push_back(partner(n));
    request(partners.back(), 1, {uint32_t(n) * 200000, uint32_t(n) * 200000 + 100000});
    for (Peer* p : partners) {
      ASSERT_NE(slotOf(p), nullptr) << "served at once";
      EXPECT_EQ(slotOf(p)->getScore(), Upload::kPartnerScore);
      for (const std::string& m : fake->told(p)) EXPECT_NE(m, "closed") << "a partner displaced";
    }
  }
  EXPECT_EQ(slotOf(user), nullptr) << "the plain upload made way";
  std::vector<std::string> userTold = fake->told(user);
  EXPECT_NE(std::find(userTold.begin(), userTold.end(), "closed"), userTold.end());
  EXPECT_EQ(pool->queue().requestCount(), 1u) << "and waits again";
  EXPECT_EQ(pool->slots().size(), 4u) << "one slot per partner Peer";

  // A partner asking again is served in its own slot: no slot more.
  request(partners[2], 1, {1000000, 1100000});
  EXPECT_EQ(pool->slots().size(), 4u);
  EXPECT_EQ(slotOf(partners[2])->getScore(), Upload::kPartnerScore);
}

// A plain upload whose peer becomes a partner scores as a partner's at its
// next range request, within the same part: the slot tuner, which spares
// partner slots, no longer takes it. A peer whose hello stamp failed stays
// at -1.
TEST_F(PartnerUploads, AnUploadWhosePeerBecomesAPartnerScoresAsOneAtItsNextRequest) {
  struct Case {
    const char* what;
    bool verified;
    int32_t score;
  };
  const Case cases[] = {
      {"a verified peer", true, Upload::kPartnerScore},
      {"a peer whose stamp failed", false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    share(1, 2000000);
    Peer* p = peer(1);
    p->user.verified = c.verified ? 1 : 0;
    pool->onStartUploadRequest(p, hashOf(1));
    run(1);
    request(p, 1, {0, 100000});
    ASSERT_NE(slotOf(p), nullptr);
    run(1000);
    EXPECT_EQ(slotOf(p)->getScore(), c.verified ? 0 : -1) << "a stranger's upload";
    p->setPartner(true);
    request(p, 1, {100000, 200000});
    EXPECT_EQ(slotOf(p)->getScore(), c.score);
    run(1000);
    EXPECT_EQ(slotOf(p)->getScore(), c.score) << "kept at the slot's next pass";
  }
}

// The slot tuner never takes a partner's slot: with every slot serving a
// partner it starts no drop test, and a slot it added on trial whose user
// became a partner stays when the trial fails.
TEST_F(PartnerUploads, TheSlotTunerSparesPartnerSlots) {
  {
    SCOPED_TRACE("every slot serves a partner: no drop test");
    reset();
    coreOptions.setUploadLimit(8.2);
    share(1, 4000000);
    std::vector<Peer*> partners;
    for (int n = 1; n <= 4; ++n) {
      partners.push_back(partner(n));
      request(partners.back(), 1, {0, 486400});
    }
    ASSERT_EQ(pool->slots().size(), 4u);
    fake->rate = 8;
    coreOptions.currentUpSpeed = 8;
    pool->tuner().tick(5001);
    EXPECT_EQ(pool->tuner().state(), UploadSlotTuner::kIdle);
    for (Peer* p : partners) {
      ASSERT_NE(slotOf(p), nullptr);
      EXPECT_FALSE(slotOf(p)->upload()->held());
    }
  }
  {
    SCOPED_TRACE("a failed add trial on a slot now serving a partner: kept");
    reset();
    Peer* p = startAddTrial();
    UploadSlotTuner& tuner = pool->tuner();
    ASSERT_EQ(tuner.state(), UploadSlotTuner::kAddTrial);
    ASSERT_EQ(tuner.underTest(), slotOf(p));
    p->setPartner(true);
    request(p, 1, {486400, 972800});
    ASSERT_EQ(slotOf(p)->getScore(), Upload::kPartnerScore);
    coreOptions.currentUpSpeed = 8.8;  // a plain slot would be dropped now
    tuner.tick(30001);
    EXPECT_EQ(pool->slots().size(), 3u);
    EXPECT_NE(slotOf(p), nullptr);
    for (const std::string& m : fake->told(p)) EXPECT_NE(m, "closed");
  }
}

}  // namespace
}  // namespace uploadtest
