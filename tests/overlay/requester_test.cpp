// Requesters against scripted nodes, in virtual time: what each sends, how
// answers, wrong answers and silence settle its destinations, when it ends
// (also when its lookup runs dry), the black listing of a search destination
// that claims entries it never sent, and the early republication of an entry
// stored at too few nodes.
#include "overlay/Requester.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "overlay/Datagram.h"
#include "overlay/FlockUI.h"
#include "tests/core/net/reporter_capture.h"
#include "tests/overlay/overlay_node_fixture.h"

namespace {

using overlaytest::Bytes;
using overlaytest::concat;
using overlaytest::idBytes;
using overlaytest::idOf;
using overlaytest::RecordingPublished;
using overlaytest::searchEndFor;
using overlaytest::Sent;

// A ServiceRecord under key without tags.
Bytes resultFor(const UniqueID& key) { return concat({idBytes(key), idBytes(idOf({0x55})), {0, 0, 0, 0}}); }

// Takes the place of the global flockUI during a test. It copies the ID, so the list stays valid
// once the search that owned the target is gone.
class RecordingUI : public FlockUI {
 public:
  void searchEnded(const UniqueID* target) override { ended.push_back(*target); }
  std::vector<UniqueID> ended;
};

// Keeps plain values (service ID, port, figures) instead of the pointers it is handed, so tests
// can compare them after the search has ended.
class RecordingResults : public ResultCallback {
 public:
  void onResult(Service* service) override { results.push_back(service->serviceId); }
  void onFinished(ServiceSearch*, Node* node, uint32_t next, uint32_t total) override {
    finished.push_back({node->port, next, total});
  }
  struct Finished {
    uint32_t port, next, total;
  };
  std::vector<UniqueID> results;
  std::vector<Finished> finished;
};

// Runs requesters against the fixture's reply server and a routing table the test fills. Answers
// are handed in with reply(), what was sent is read back through sent(), and run() moves the time,
// so nothing here waits on a real clock.
class RequesterTest : public overlaytest::OverlayNodeTest {
 protected:
  // Contacts 0x11.. lie at distance 1, 2, 3, ... from the key.
  const UniqueID key = idOf({0x10});

  void SetUp() override {
    OverlayNodeTest::SetUp();
    // parts is what each requester is built from. Its contacts member is missing here because
    // freshTree() sets it, together with the other users of the tree.
    parts.lookups = &lookups;
    parts.replies = &replies;
    parts.own = &own;
    parts.blackList = &blackList;
    freshTree();
    // Only notes the request for an early republication; nothing is published again, so a test can
    // count the requests.
    parts.republishSoon = [this](const Service& s) { republished.push_back(s.serviceId); };
    savedUI_ = flockUI;
    flockUI = &ui;
  }
  void TearDown() override {
    // Must come before flockUI is restored: clearing the lookups ends the requesters still waiting
    // on them, and a search that ends reports to flockUI, which has to be the recording one until
    // then.
    lookups.clear();
    flockUI = savedUI_;
    blackList.deleteAll();
    OverlayNodeTest::TearDown();
  }

  // Contacts at ports 5001.. with IDs 0x11.., n of them.
  std::vector<Node> addContacts(int n) {
    std::vector<Node> out;
    // Port order is also order of closeness to the key: 0x11 at 5001 differs from 0x10 by 1, 0x12
    // at 5002 by 2. The tests rely on this when they compare lists of ports.
    for (int i = 0; i < n; i++) out.push_back(addContact(static_cast<uint8_t>(0x11 + i), 5001 + i));
    return out;
  }
  // An empty routing tree in place of the old one, wired everywhere.
  void freshTree() {
    // The assignment destroys the old list, so everything that was given its raw pointer is handed
    // the new one before any time passes or any reply arrives.
    contacts = std::make_unique<ContactList>(own.id);
    refresher.setContactList(contacts.get());
    server.setContactList(contacts.get());
    booter.setContactList(contacts.get());
    lookups.setParts(lookupParts(&blackList));
    parts.contacts = contacts.get();
  }
  void reply(uint8_t type, const Bytes& payload, const Node& from) {
    // The reply server matches by source ip and port alone, so these two decide which request the
    // payload answers; the node's ID plays no part.
    deliver(replies, type, payload, from.ip, static_cast<uint16_t>(from.port));
  }
  // The node answers the lookup with no further nodes.
  void answerLookup(const Node& from) { reply(INODE_EXPLORE_NODES, concat({idBytes(key), {0}}), from); }
  // The ports of what was queued of type, in order (everything queued is taken).
  std::vector<uint32_t> portsSent(uint8_t type) {
    std::vector<uint32_t> out;
    // Datagrams of other types are dropped along the way. To check two types queued at the same
    // moment, a test has to take sent() once and sort it itself.
    for (const Sent& s : sent()) {
      if (s.type() == type) out.push_back(s.port);
    }
    return out;
  }
  // Stays true once any search has ended, so tests with several cases clear ui.ended between them.
  bool searchEnded() const { return !ui.ended.empty(); }

  ExplorerList lookups;
  NodeList blackList;
  RequesterParts parts;
  RecordingUI ui;
  RecordingResults results;
  std::vector<UniqueID> republished;

 private:
  FlockUI* savedUI_ = nullptr;
};

TEST_F(RequesterTest, SearchAtAFixedNodeAsksOnlyThatNode) {
  const Node fixed = overlaytest::nodeOf(idOf({0x42}), kOwnIp, 6000);
  (new SearchRequester(fixed, new ServiceSearch(key), &results, parts))->start();
  const std::vector<Sent> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type(), INODE_SEARCH);
  EXPECT_EQ(out[0].port, 6000u);
  // The key fills the 16 bytes that follow the leading type byte.
  EXPECT_EQ(Bytes(out[0].bytes.begin() + 1, out[0].bytes.begin() + 17), idBytes(key));
  EXPECT_EQ(lookups.size(), 0u);

  // Results alone leave the search open, however many come; it is the end message that settles the
  // destination.
  for (int i = 0; i < 3; i++) reply(INODE_SEARCH_RESULT, resultFor(key), fixed);
  EXPECT_FALSE(searchEnded());
  reply(INODE_SEARCH_END, searchEndFor(key, 3, 3), fixed);
  EXPECT_EQ(results.results.size(), 3u);
  ASSERT_EQ(results.finished.size(), 1u);
  EXPECT_EQ(results.finished[0].next, 3u);
  EXPECT_EQ(results.finished[0].total, 3u);
  ASSERT_EQ(ui.ended.size(), 1u);
  EXPECT_EQ(ui.ended[0], key);
}

// A destination may stream results for as long as it likes; what the
// requester keeps about it does not grow with them.
TEST_F(RequesterTest, ManyResultsFromOneDestinationAreKeptOnce) {
  const Node fixed = overlaytest::nodeOf(idOf({0x42}), kOwnIp, 6000);
  auto* requester = new SearchRequester(fixed, new ServiceSearch(key), &results, parts);
  requester->start();
  sent();
  for (int i = 0; i < 1000; i++) reply(INODE_SEARCH_RESULT, resultFor(key), fixed);
  EXPECT_EQ(results.results.size(), 1000u);
  // Read while the request is still open, because the pointer is not to be used once the end
  // message has settled the only destination.
  EXPECT_EQ(requester->answeredCount(), 1u);
  // The end claims 5 of 9, more than was delivered in one page, yet it is accepted because results
  // did arrive from this node.
  reply(INODE_SEARCH_END, searchEndFor(key, 5, 9), fixed);
  ASSERT_EQ(results.finished.size(), 1u) << "a node that sent results ends normally";
  EXPECT_EQ(ui.ended.size(), 1u);
}

// What condemns a node is claiming entries without having sent a single result. It then gets no
// onFinished call, but the UI still hears once that the search ended.
TEST_F(RequesterTest, AnEndClaimingUnsentEntriesBlackListsTheNode) {
  struct Case {
    const char* what;
    int results;
    uint16_t next, total;
    bool blackListed;
  };
  const Case cases[] = {
      {"more claimed, none sent", 0, 100, 250, true},
      {"more claimed after one result", 1, 100, 250, false},
      {"nothing found", 0, 0, 0, false},
      {"everything sent", 2, 2, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nettest::CapturedReporter reporter;
    // The cases share one node, so an entry left from the first would make findById succeed in
    // those that expect none.
    blackList.deleteAll();
    results = RecordingResults();
    ui.ended.clear();
    const Node fixed = overlaytest::nodeOf(idOf({0x42}), overlaytest::ipOf(127, 0, 0, 7), 6001);
    (new SearchRequester(fixed, new ServiceSearch(key), &results, parts))->start();
    for (int i = 0; i < c.results; i++) reply(INODE_SEARCH_RESULT, resultFor(key), fixed);
    reply(INODE_SEARCH_END, searchEndFor(key, c.next, c.total), fixed);

    EXPECT_EQ(blackList.findById(&fixed) != nullptr, c.blackListed);
    const bool printed = reporter.text().find("Black Listing: (127.0.0.7:6001)\n") != std::string::npos;
    EXPECT_EQ(printed, c.blackListed);
    EXPECT_EQ(results.finished.size(), c.blackListed ? 0u : 1u);
    if (!c.blackListed) {
      EXPECT_EQ(results.finished[0].next, c.next);
      EXPECT_EQ(results.finished[0].total, c.total);
    }
    EXPECT_EQ(ui.ended.size(), 1u);
    // Takes this case's request off the queue so that it does not pile up for the next.
    sent();
  }
}

TEST_F(RequesterTest, AnswersForAnotherHashAreOnlyDeclined) {
  const Node fixed = overlaytest::nodeOf(idOf({0x42}), kOwnIp, 6002);
  auto* requester = new SearchRequester(fixed, new ServiceSearch(key), &results, parts);
  requester->start();
  const UniqueID other = idOf({0x77});
  struct Case {
    const char* what;
    uint8_t type;
    Bytes payload;
  };
  const Case cases[] = {
      {"a result under another key", INODE_SEARCH_RESULT, resultFor(other)},
      {"the end of another search", INODE_SEARCH_END, searchEndFor(other, 0, 0)},
      {"a publish acknowledgement", INODE_PUBLISH_ACK, concat({idBytes(key), {1}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases are const and the RAM file works on a plain pointer, so each gets its own copy,
    // declared first to outlive the file.
    Bytes buffer(c.payload);
    i4_ram_file_class file(buffer.data(), static_cast<uint32_t>(buffer.size()), 0);
    UDPMessageInfo info;
    info.type = c.type;
    info.file = &file;
    info.length = static_cast<uint32_t>(buffer.size());
    Node from(fixed);
    // Called directly, past the reply server, to see the return value: kNotMine is what lets the
    // server offer the message to the next waiting listener.
    EXPECT_EQ(requester->gotReply(&from, info), ReplyListener::kNotMine);
    // The listeners are offered the same message in turn, so one that declines must leave the file
    // at its start, or the next would read from the middle.
    EXPECT_EQ(file.tell(), 0u);
  }
  EXPECT_TRUE(results.results.empty());
  EXPECT_TRUE(results.finished.empty());
  EXPECT_FALSE(searchEnded());
  EXPECT_TRUE(blackList.findById(&fixed) == nullptr);
  // The request is still open: the right answer settles it.
  reply(INODE_SEARCH_END, searchEndFor(key, 0, 0), fixed);
  EXPECT_EQ(results.finished.size(), 1u);
  EXPECT_TRUE(searchEnded());
}

// One destination is taken (wanted 1); the next closest has answered the
// lookup and waits as the replacement.
TEST_F(RequesterTest, ADestinationThatSentResultsAndFellSilentCountsAsDone) {
  struct Case {
    const char* what;
    int results;
    int32_t silentMs;  // after the request or the last result (limits end when passed)
    bool ended;
    bool replaced;
  };
  // A first answer has 30 s, and each result allows 20 s more. Case one ends 25,010 ms after the
  // request, so the shorter limit is at work. Case two is still open 30,000 ms after it, because
  // the second result, at 10,000 ms, renewed the wait.
  const Case cases[] = {
      {"results, then silent past 20 s", 1, 20010, true, false},
      {"results, then silent for 20 s", 2, 20000, false, false},
      {"silent from the start past 30 s: failed and replaced", 0, 30010, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing ends what the previous case left waiting, and that end is recorded in ui.ended, so
    // the records are emptied afterwards.
    lookups.clear();
    ui.ended.clear();
    results = RecordingResults();
    freshTree();
    const std::vector<Node> nodes = addContacts(4);
    sent();
    (new SearchRequester(new ServiceSearch(key), &results, 1, parts))->start();
    // The lookup asks the three closest of the four contacts at first; the search itself is sent
    // only after answers come in.
    EXPECT_EQ(portsSent(INODE_EXPLORE), (std::vector<uint32_t>{5001, 5002, 5003}));
    answerLookup(nodes[0]);
    answerLookup(nodes[1]);
    EXPECT_EQ(portsSent(INODE_SEARCH), std::vector<uint32_t>{5001});

    for (int i = 0; i < c.results; i++) {
      run(5000);
      reply(INODE_SEARCH_RESULT, resultFor(key), nodes[0]);
    }
    run(c.silentMs);
    EXPECT_EQ(searchEnded(), c.ended);
    EXPECT_EQ(portsSent(INODE_SEARCH), c.replaced ? std::vector<uint32_t>{5002} : std::vector<uint32_t>{});
    EXPECT_EQ(results.results.size(), static_cast<size_t>(c.results));
    // Being counted as done after silence is not the same as finishing: without an end message
    // there are no figures to pass to onFinished.
    EXPECT_TRUE(results.finished.empty());
  }
}

TEST_F(RequesterTest, PublishAcknowledgementsAreCountedAndTold) {
  const std::vector<Node> nodes = addContacts(2);
  RecordingPublished told;
  Service entry;
  entry.serviceId = key;
  entry.descId = idOf({0x99});
  (new PublishRequester(entry, 2, &told, parts))->start();
  answerLookup(nodes[0]);
  answerLookup(nodes[1]);
  const std::vector<Sent> out = sent();
  std::vector<uint32_t> publishedTo;
  for (const Sent& s : out) {
    // The queue also holds the lookup's own requests, which are not of interest here.
    if (s.type() != INODE_PUBLISH) continue;
    publishedTo.push_back(s.port);
    EXPECT_EQ(Bytes(s.bytes.begin() + 1, s.bytes.end()),
              concat({idBytes(key), idBytes(entry.descId), {0, 0, 0, 0}}));
  }
  EXPECT_EQ(publishedTo, (std::vector<uint32_t>{5001, 5002}));

  reply(INODE_PUBLISH_ACK, concat({idBytes(idOf({0x33})), {9}}), nodes[0]);  // another key: declined
  reply(INODE_PUBLISH_ACK, concat({idBytes(key), {7}}), nodes[0]);
  reply(INODE_PUBLISH_ACK, idBytes(key), nodes[1]);  // without the count byte
  ASSERT_EQ(told.calls.size(), 2u);
  EXPECT_EQ(told.calls[0].key, key);
  EXPECT_EQ(told.calls[0].others, 7);
  EXPECT_EQ(told.calls[0].index, 0);
  // An acknowledgement without its count byte is still accepted, and the missing count is told as
  // 0.
  EXPECT_EQ(told.calls[1].others, 0);
  EXPECT_EQ(told.calls[1].index, 1);
  EXPECT_EQ(lookups.size(), 0u);
  // Two acknowledgements are fewer than three, but they are all that was wanted here, so no early
  // republication is asked for.
  EXPECT_TRUE(republished.empty());
}

// Four destinations wanted, acks from some, the rest silent with no other
// candidate: the requester ends, and asks for an early republication when
// fewer than three acknowledged.
TEST_F(RequesterTest, APublishThatRunsOutOfCandidatesEnds) {
  struct Case {
    int contacts;
    int acks;
    bool republish;
  };
  // Four are wanted throughout. With {2, 2} both contacts acknowledge and it still falls short of
  // three, so republication is asked for; {4, 3} just reaches three. With {0, 0} there is nobody
  // to ask at all.
  const Case cases[] = {{4, 2, true}, {4, 3, false}, {4, 4, false}, {2, 2, true}, {0, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.contacts << " contacts, " << c.acks << " acks");
    // Comes before republished.clear() because a publisher ended by it may itself ask for a
    // republication, which would be counted in the next case.
    lookups.clear();
    republished.clear();
    freshTree();
    const std::vector<Node> nodes = addContacts(c.contacts);
    Service entry;
    entry.serviceId = key;
    (new PublishRequester(entry, 4, nullptr, parts))->start();
    for (const Node& n : nodes) answerLookup(n);
    for (int i = 0; i < c.acks; i++) reply(INODE_PUBLISH_ACK, concat({idBytes(key), {1}}), nodes[i]);
    // Long enough for the publishes left unanswered to reach their time limit.
    run(30100, 100);
    EXPECT_EQ(lookups.size(), 0u);
    EXPECT_EQ(republished.size(), c.republish ? 1u : 0u);
    sent();
  }
}

TEST_F(RequesterTest, HelloGreetsTheClosestAndEndsWhenNoneIsLeft) {
  const std::vector<Node> nodes = addContacts(3);
  sent();
  (new HelloRequester(key, 20, parts))->start();
  for (const Node& n : nodes) answerLookup(n);
  const std::vector<Sent> out = sent();
  std::vector<uint32_t> greeted;
  for (const Sent& s : out) {
    if (s.type() != INODE_HELLO) continue;
    greeted.push_back(s.port);
    // The payload is exactly this node's own record, compared with bytes laid out by hand and not
    // by the code under test.
    EXPECT_EQ(Bytes(s.bytes.begin() + 1, s.bytes.end()), overlaytest::recordBytes(own));
  }
  EXPECT_EQ(greeted, (std::vector<uint32_t>{5001, 5002, 5003}));
  // Ports 5001 and 5003 acknowledge while 5002 does not, so one request stays open and keeps the
  // lookup in the list.
  reply(INODE_HELLO_ACK, {}, nodes[0]);
  reply(INODE_HELLO_ACK, {}, nodes[2]);
  EXPECT_EQ(lookups.size(), 1u);
  run(15100, 100);  // the third stays silent: no candidate is left
  EXPECT_EQ(lookups.size(), 0u);
}

TEST_F(RequesterTest, HelloTakesNoMoreThanItWantsAndReplacesTheSilent) {
  const std::vector<Node> nodes = addContacts(3);
  sent();
  (new HelloRequester(key, 2, parts))->start();
  for (const Node& n : nodes) answerLookup(n);
  // The third contact answered the lookup too, but with two wanted it is held back as a candidate.
  EXPECT_EQ(portsSent(INODE_HELLO), (std::vector<uint32_t>{5001, 5002}));
  reply(INODE_HELLO_ACK, {}, nodes[0]);
  run(15100, 100);  // the second stays silent and is replaced
  EXPECT_EQ(portsSent(INODE_HELLO), std::vector<uint32_t>{5003});
  // The requester was already told of this time-out, so the reply does not count toward the two
  // wanted, and the lookup stays until 5003 acknowledges.
  reply(INODE_HELLO_ACK, {}, nodes[1]);  // too late: its request is settled
  EXPECT_EQ(lookups.size(), 1u);
  reply(INODE_HELLO_ACK, {}, nodes[2]);
  EXPECT_EQ(lookups.size(), 0u);
  reply(INODE_HELLO_ACK, {}, nodes[2]);  // after the end: matches nothing
}

TEST_F(RequesterTest, SearchWithNoCandidateEndsAndReportsItsEnd) {
  (new SearchRequester(new ServiceSearch(key), &results, 2, parts))->start();
  // The end comes from within start(): with no contacts there is nothing to wait for, so no time
  // needs to pass.
  EXPECT_TRUE(searchEnded());
  EXPECT_EQ(lookups.size(), 0u);
  EXPECT_TRUE(sent().empty());

  ui.ended.clear();
  // A copy, so that the fixture's own parts keep their lookups. Without a list to look up in, the
  // search must still end and say so.
  RequesterParts alone = parts;
  alone.lookups = nullptr;
  (new SearchRequester(new ServiceSearch(key), &results, 2, alone))->start();
  EXPECT_TRUE(searchEnded());
}

TEST_F(RequesterTest, RequestersStillWaitingEndWhenTheLookupsGo) {
  const std::vector<Node> nodes = addContacts(3);
  (new SearchRequester(new ServiceSearch(key), &results, 2, parts))->start();
  Service entry;
  entry.serviceId = key;
  (new PublishRequester(entry, 4, nullptr, parts))->start();
  // One, not two: the search and the publish are after the same key and share a single lookup.
  EXPECT_EQ(lookups.size(), 1u);
  lookups.clear();
  EXPECT_TRUE(searchEnded());
  // The publisher ended with no acknowledgement at all, so it asks for an early republication just
  // as one that ran out of candidates does.
  EXPECT_EQ(republished.size(), 1u);
  EXPECT_EQ(lookups.size(), 0u);
  // The reply server no longer knows them: late answers go nowhere.
  answerLookup(nodes[0]);
  // Lets the time limits of the requests still pending go by, so a time-out still addressed to an
  // ended listener would show up here.
  run(60000, 1000);
}

}  // namespace
