// The publisher of the own index entries against four scripted nodes, in
// virtual time: one publication per second at most, head first; nothing
// while the firewall status is undecided; republication after the period at
// the next scan, and early after too few acknowledgements; an entry re-added
// while published; new locations; removal; and adds from another thread
// while the task thread publishes.
#include "overlay/ServicePublisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/meta/MetaTag.h"
#include "overlay/Datagram.h"
#include "tests/overlay/overlay_node_fixture.h"

namespace {

using overlaytest::Bytes;
using overlaytest::concat;
using overlaytest::idBytes;
using overlaytest::idOf;
using overlaytest::Sent;

// An entry under key with desc, carrying a location when loc is not null.
Service entryOf(const UniqueID& key, const UniqueID& desc, const char* loc = nullptr) {
  Service s;
  s.serviceId = key;
  s.descId = desc;
  if (loc != nullptr) s.set("loc", loc, TAGTYPE_STRING);
  return s;
}

std::string locationOf(Service& s) {
  const auto* text = static_cast<const char*>(s.getValue("loc", TAGTYPE_STRING));
  return text ? text : "";
}

// One publication as the first of the four nodes saw it.
struct Publication {
  int64_t atMs;
  UniqueID key;
  std::string loc;
};

class PublisherTest : public overlaytest::OverlayNodeTest {
 protected:
  static constexpr int64_t kEpochSeconds = 1700000000;
  const UniqueID keyA = idOf({0x10, 0xA});
  const UniqueID keyB = idOf({0x10, 0xB});
  const UniqueID keyC = idOf({0x10, 0xC});
  const UniqueID desc = idOf({0x99});
  const UniqueID otherDesc = idOf({0x98});
  // Passes of 100 ms: a step every 11th, a scan every 6001st.
  static constexpr int64_t kStepEvery = 1100;
  static constexpr int64_t kScanEvery = 600100;

  void SetUp() override {
    OverlayNodeTest::SetUp();
    lookups.setParts(lookupParts());
    for (int i = 0; i < 4; i++) nodes.push_back(addContact(static_cast<uint8_t>(0x11 + i), 5001 + i));
    sent();
    publisher.setClock([this] { return kEpochSeconds + nowMs / 1000; });
    publisher.setFirewallStatus([this] { return status; });
    publisher.setRequesterParts([this] { return requesterParts(&lookups); });
  }
  void TearDown() override {
    lookups.clear();
    OverlayNodeTest::TearDown();
  }

  // Runs the publisher and the reply server for ms in passes of 100 ms; the
  // nodes answer every lookup at once, and the first `acks` of them (by
  // port) acknowledge every publication. Answers the publications in the
  // order they went out.
  std::vector<Publication> runFor(int64_t ms, int acks = 4) {
    std::vector<Publication> out;
    for (int64_t t = 0; t < ms; t += 100) {
      nowMs += 100;
      publisher.doTask(100);
      replies.doTask(100);
      answer(acks, out);
    }
    return out;
  }
  // The nodes' answers to everything queued, until nothing more is queued.
  void answer(int acks, std::vector<Publication>& out) {
    for (std::vector<Sent> batch = sent(); !batch.empty(); batch = sent()) {
      for (const Sent& s : batch) {
        const Node& from = nodes[s.port - 5001];
        if (s.type() == INODE_EXPLORE) {
          // No further nodes: the four are all there is.
          Bytes target(s.bytes.begin() + 2, s.bytes.begin() + 18);
          deliver(replies, INODE_EXPLORE_NODES, concat({target, {0}}), from.ip, static_cast<uint16_t>(from.port));
        } else if (s.type() == INODE_PUBLISH) {
          Service record = readRecord(s);
          if (s.port == 5001) out.push_back({nowMs, record.serviceId, locationOf(record)});
          if (static_cast<int>(s.port - 5001) < acks)
            deliver(replies, INODE_PUBLISH_ACK, concat({idBytes(record.serviceId), {1}}), from.ip,
                    static_cast<uint16_t>(from.port));
        }
      }
    }
  }
  static Service readRecord(const Sent& s) {
    Bytes body(s.bytes.begin() + 1, s.bytes.end());
    i4_ram_file_class file(body.data(), static_cast<uint32_t>(body.size()), 0);
    Service record;
    EXPECT_TRUE(record.fromNetwork(&file));
    return record;
  }
  static std::vector<UniqueID> keysOf(const std::vector<Publication>& list) {
    std::vector<UniqueID> out;
    for (const Publication& p : list) out.push_back(p.key);
    return out;
  }
  static std::vector<UniqueID> keysOf(const std::vector<PublishService>& list) {
    std::vector<UniqueID> out;
    for (const PublishService& s : list) out.push_back(s.serviceId);
    return out;
  }

  ExplorerList lookups;
  std::vector<Node> nodes;
  uint8_t status = 0;
  ServicePublisher publisher;
};

TEST_F(PublisherTest, OnePublicationPerStepHeadFirst) {
  publisher.add(entryOf(keyA, desc), false, 1.0f, nullptr);
  publisher.add(entryOf(keyB, desc), false, 1.0f, nullptr);
  publisher.add(entryOf(keyC, desc), true, 1.0f, nullptr);  // ahead of the others
  EXPECT_TRUE(runFor(1000).empty()) << "a step exactly is not yet more than a step";
  const std::vector<Publication> out = runFor(4000);
  EXPECT_EQ(keysOf(out), (std::vector<UniqueID>{keyC, keyA, keyB}));
  // One more pass after each step: 1100, 2200 and 3300 ms.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].atMs, 1100);
  EXPECT_EQ(out[1].atMs, 2200);
  EXPECT_EQ(out[2].atMs, 3300);
  EXPECT_TRUE(publisher.queued().empty());
  EXPECT_EQ(publisher.published().size(), 3u);
}

TEST_F(PublisherTest, NothingGoesOutWhileTheFirewallStatusIsUndecided) {
  publisher.add(entryOf(keyA, desc), false, 1.0f, nullptr);
  runFor(600);
  status = ServicePublisher::kUndecided;
  publisher.add(entryOf(keyB, desc), false, 1.0f, nullptr);
  publisher.add(entryOf(keyC, desc), true, 0.2f, nullptr);
  EXPECT_TRUE(runFor(20000).empty());
  EXPECT_EQ(keysOf(publisher.queued()), (std::vector<UniqueID>{keyC, keyA, keyB}));

  // Decided: the step timer goes on from the 600 ms it stood at.
  status = 1;
  const std::vector<Publication> out = runFor(3000);
  EXPECT_EQ(keysOf(out), (std::vector<UniqueID>{keyC, keyA, keyB}));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].atMs - 20600, 500);
}

TEST_F(PublisherTest, AnEntryIsPublishedAgainAtTheFirstScanAfterItsPeriod) {
  struct Case {
    float weight;
    uint32_t period;
  };
  for (const Case& c : {Case{0.2f, 3600}, Case{1.0f, 18000}}) {
    SCOPED_TRACE(c.weight);
    publisher.remove(entryOf(keyA, desc));
    publisher.add(entryOf(keyA, desc, "bcp://1.2.3.4:4662"), false, c.weight, nullptr);
    const std::vector<Publication> first = runFor(kStepEvery);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].loc, "bcp://1.2.3.4:4662");
    ASSERT_EQ(publisher.published().size(), 1u);
    EXPECT_EQ(publisher.published()[0].period, c.period);
    const int64_t publishedAt = publisher.published()[0].publishedAt;
    EXPECT_EQ(publishedAt, kEpochSeconds + first[0].atMs / 1000);

    // The first scan that finds it more than its period old; the entry goes
    // out at the step after it.
    int64_t scanAt = 0;
    do scanAt += kScanEvery;
    while (scanAt <= first[0].atMs || kEpochSeconds + scanAt / 1000 - publishedAt <= c.period);
    const int64_t expectedAt = (scanAt / kStepEvery + 1) * kStepEvery;
    const std::vector<Publication> again = runFor(expectedAt + 5000 - nowMs);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].atMs, expectedAt);
    EXPECT_EQ(again[0].loc, "bcp://1.2.3.4:4662");
  }
}

TEST_F(PublisherTest, TooFewAcknowledgementsBringTheNextScanForward) {
  struct Case {
    const char* what;
    int acks;
    bool early;
  };
  const Case cases[] = {
      {"two of four", 2, true},
      {"three of four", 3, false},
      {"all four", 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    publisher.add(entryOf(keyA, desc), false, 1.0f, nullptr);
    // The silent nodes' requests run out after 30 s.
    ASSERT_EQ(runFor(40000, c.acks).size(), 1u);
    EXPECT_EQ(lookups.size(), 0u) << "the requester ended";
    ASSERT_EQ(publisher.published().size(), 1u);
    EXPECT_EQ(publisher.published()[0].publishedAt == 0, c.early);
    // Through the next scan and the step after it.
    const int64_t nextScan = (nowMs / kScanEvery + 1) * kScanEvery;
    EXPECT_EQ(runFor(nextScan + kStepEvery - nowMs, c.acks).size(), c.early ? 1u : 0u);
    // The republication's requester ends before the next case.
    runFor(40000, c.acks);
    publisher.remove(entryOf(keyA, desc));
  }
}

TEST_F(PublisherTest, ARequesterThatEndsAtOnceStillMarksItsEntry) {
  // No node at all: the lookup runs dry while the requester starts.
  contacts = std::make_unique<ContactList>(own.id);
  lookups.setParts(lookupParts());
  publisher.add(entryOf(keyA, desc), false, 1.0f, nullptr);
  runFor(1100);
  ASSERT_EQ(publisher.published().size(), 1u);
  EXPECT_EQ(publisher.published()[0].publishedAt, 0);
  EXPECT_EQ(lookups.size(), 0u);
}

TEST_F(PublisherTest, ReAddingAPublishedEntryChangesItsDataAndSendsNothing) {
  publisher.add(entryOf(keyA, desc, "bcp://1.1.1.1:1"), false, 0.2f, nullptr);
  ASSERT_EQ(runFor(1100).size(), 1u);
  const int64_t publishedAt = publisher.published()[0].publishedAt;
  publisher.add(entryOf(keyA, desc, "bcp://2.2.2.2:2"), false, 1.0f, nullptr);
  EXPECT_TRUE(runFor(5000).empty());
  EXPECT_TRUE(publisher.queued().empty());
  std::vector<PublishService> held = publisher.published();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(locationOf(held[0]), "bcp://2.2.2.2:2");
  EXPECT_EQ(held[0].period, 18000u);
  EXPECT_EQ(held[0].publishedAt, publishedAt);
  // The new period holds: not due at the scans after an hour.
  EXPECT_TRUE(runFor(4300000).empty());
}

TEST_F(PublisherTest, ANewLocationRequeuesThePublishedLocationEntries) {
  publisher.add(entryOf(keyA, desc, "bcp://old:1"), false, 0.2f, nullptr);
  publisher.add(entryOf(keyB, desc), false, 1.0f, nullptr);  // a keyword: no location
  ASSERT_EQ(runFor(2200).size(), 2u);
  publisher.add(entryOf(keyC, otherDesc, "bcp://old:1"), false, 0.2f, nullptr);
  publisher.setLocation("bcp://new:2");

  // The waiting entry changes in place; the published one follows it.
  std::vector<PublishService> waiting = publisher.queued();
  EXPECT_EQ(keysOf(waiting), (std::vector<UniqueID>{keyC, keyA}));
  for (PublishService& s : waiting) EXPECT_EQ(locationOf(s), "bcp://new:2");
  EXPECT_EQ(keysOf(publisher.published()), std::vector<UniqueID>{keyB});
  const std::vector<Publication> out = runFor(2200);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].key, keyC);
  EXPECT_EQ(out[1].key, keyA);
  EXPECT_EQ(out[1].loc, "bcp://new:2");
}

TEST_F(PublisherTest, OnlyTheFirstPublicationIsTold) {
  overlaytest::RecordingPublished told;
  publisher.add(entryOf(keyA, desc, "bcp://old:1"), true, 0.2f, &told);
  ASSERT_EQ(runFor(kStepEvery).size(), 1u);
  ASSERT_EQ(told.calls.size(), 4u);
  for (int32_t i = 0; i < 4; i++) {
    EXPECT_EQ(told.calls[i].key, keyA);
    EXPECT_EQ(told.calls[i].others, 1);
    EXPECT_EQ(told.calls[i].index, i);
  }
  // Sent again with a new location: nobody is told.
  publisher.setLocation("bcp://new:2");
  ASSERT_EQ(runFor(kStepEvery).size(), 1u);
  EXPECT_EQ(told.calls.size(), 4u);
  EXPECT_EQ(publisher.published()[0].callback, nullptr);
}

TEST_F(PublisherTest, RemovalTakesTheEntryFromBothLists) {
  publisher.add(entryOf(keyA, desc), false, 1.0f, nullptr);
  ASSERT_EQ(runFor(1100).size(), 1u);
  // Due again and re-added: one copy published, one waiting.
  publisher.add(entryOf(keyA, desc), false, 1.0f, nullptr);
  publisher.add(entryOf(keyB, desc), false, 1.0f, nullptr);
  publisher.add(entryOf(keyB, otherDesc), false, 1.0f, nullptr);
  publisher.remove(entryOf(keyA, desc));
  publisher.remove(entryOf(keyB, desc));
  EXPECT_TRUE(publisher.published().empty());
  std::vector<PublishService> waiting = publisher.queued();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].descId, otherDesc);
  publisher.remove(entryOf(keyC, desc));  // unknown: nothing
  EXPECT_EQ(publisher.queued().size(), 1u);
}

// Adds, removals and new locations from a second thread while the task
// thread publishes: the lists stay whole (run under ThreadSanitizer too).
TEST(ServicePublisherThreads, EntriesChangeFromAnotherThreadWhilePublishing) {
  ServicePublisher publisher;
  std::atomic<int64_t> seconds{1700000000};
  publisher.setClock([&seconds] { return seconds.load(); });
  std::atomic<bool> done{false};
  std::thread completion([&] {
    for (int i = 0; i < 500; i++) {
      Service s = entryOf(idOf({static_cast<uint8_t>(i % 50)}), idOf({0x01}), "bcp://a:1");
      publisher.add(s, i % 2 == 0, 0.2f, nullptr);
      if (i % 3 == 0) publisher.remove(s);
      if (i % 100 == 0) publisher.setLocation("bcp://b:2");
    }
    done = true;
  });
  while (!done) {
    seconds += 1000;
    publisher.doTask(ServicePublisher::kScanMs + 1);
    publisher.queued();
  }
  completion.join();
  // Drained one per step (a scan may requeue some on the way).
  for (int i = 0; i < 10000 && !publisher.queued().empty(); i++) publisher.doTask(ServicePublisher::kStepMs + 1);
  std::vector<PublishService> held = publisher.published();
  EXPECT_TRUE(publisher.queued().empty());
  // One entry per key and desc at most.
  std::vector<UniqueID> keys;
  for (const PublishService& s : held) {
    for (const UniqueID& k : keys) EXPECT_NE(k, s.serviceId);
    keys.push_back(s.serviceId);
  }
}

}  // namespace
