// The request server: the answer each request type gets, requests that do
// not read whole have no effect at all, suspect reports are checked rather
// than believed, boot answers are rationed per source address and every
// other request per source socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "core/net/PeerStamp.h"
#include "overlay/Datagram.h"
#include "overlay/Service.h"
#include "tests/overlay/overlay_node_fixture.h"

namespace overlaytest {
namespace {

constexpr uint32_t kAsker = ipOf(127, 0, 0, 5);
constexpr uint16_t kAskerPort = 4100;

Bytes idBytes(const UniqueID& id) { return Bytes(id.data, id.data + 16); }

// The 49-byte stamped datagram of type, stamped with seed 15 (or spoiled).
Bytes stampedPayload(uint8_t type, const Node& carried, bool valid) {
  Bytes whole = {0xE3, type};
  putLE(whole, 1, 4);
  Bytes record = recordBytes(carried);
  whole.insert(whole.end(), record.begin(), record.end());
  for (int i = 0; i < 4; i++) putLE(whole, 0x01020304u * (i + 1), 4);
  whole.resize(49, 0);
  PeerStamp::stampPacket(whole.data(), 49, 15);
  if (!valid) whole[48] ^= 0x5A;
  return Bytes(whole.begin() + 1 + 1, whole.end());
}

// A ServiceRecord without tags.
Bytes serviceRecord(const UniqueID& serviceId, const UniqueID& descId) {
  Bytes out = concat({idBytes(serviceId), idBytes(descId)});
  putLE(out, 0, 4);
  return out;
}

// A ServiceSearchRecord without an expression.
Bytes searchRecord(const UniqueID& hash, uint16_t start, uint16_t max) {
  Bytes out = idBytes(hash);
  out.push_back(0);
  putLE(out, start, 2);
  putLE(out, max, 2);
  return out;
}

// A ServiceSearchRecord whose expression is an or-chain of n words of
// length letters, none of which is found in serviceRecordWithText's entries.
Bytes searchRecordOfWords(const UniqueID& hash, uint32_t n, uint16_t length) {
  Bytes out = idBytes(hash);
  out.push_back(1);
  for (uint32_t i = 1; i < n; i++) out.insert(out.end(), {0, 1});
  for (uint32_t i = 0; i < n; i++) {
    out.push_back(1);
    putLE(out, length, 2);
    for (uint16_t c = 0; c < length; c++) out.push_back(static_cast<uint8_t>('z' - (i + c) % 3));
  }
  putLE(out, 0, 2);
  putLE(out, 100, 2);
  return out;
}

// A ServiceRecord with tags text tags of length letters a.
Bytes serviceRecordWithText(const UniqueID& serviceId, const UniqueID& descId, uint16_t length, uint8_t tags = 1) {
  Bytes out = concat({idBytes(serviceId), idBytes(descId)});
  putLE(out, tags, 4);
  for (uint8_t t = 0; t < tags; t++) {
    out.insert(out.end(), {2, 1, 0, static_cast<uint8_t>('a' + t)});
    putLE(out, length, 2);
    out.insert(out.end(), length, 'a');
  }
  return out;
}

// The INODE_SEARCH_RESULTs among the datagrams sent, and their bytes.
std::pair<int, size_t> searchResults(const std::vector<Sent>& got) {
  std::pair<int, size_t> results{0, 0};
  for (const Sent& s : got) {
    if (s.type() != INODE_SEARCH_RESULT) continue;
    results.first++;
    results.second += s.bytes.size();
  }
  return results;
}

// The total of the INODE_SEARCH_END among the datagrams sent, or -1.
int searchTotal(const std::vector<Sent>& got) {
  for (const Sent& s : got)
    if (s.type() == INODE_SEARCH_END && s.bytes.size() == 21) return s.bytes[19] | (s.bytes[20] << 8);
  return -1;
}

// The records of an answer's node list starting at offset, after a count of
// countSize bytes.
std::vector<Node> nodesIn(const Bytes& b, size_t offset, int countSize) {
  uint32_t n = b[offset] | (countSize == 2 ? b[offset + 1] << 8 : 0);
  std::vector<Node> out;
  size_t at = offset + countSize;
  for (uint32_t i = 0; i < n && at + 23 <= b.size(); i++, at += 23) {
    Node node;
    std::copy(b.begin() + at, b.begin() + at + 16, node.id.data);
    node.ip = b[at + 16] | (b[at + 17] << 8) | (b[at + 18] << 16) | (static_cast<uint32_t>(b[at + 19]) << 24);
    node.port = b[at + 20] | (b[at + 21] << 8);
    out.push_back(node);
  }
  EXPECT_EQ(out.size(), n);
  return out;
}

class FlockServerTest : public OverlayNodeTest {};

TEST_F(FlockServerTest, EachRequestGetsItsAnswer) {
  for (int i = 0; i < 3; i++) addContact(static_cast<uint8_t>(0x10 + i), static_cast<uint16_t>(5000 + i));
  UniqueID key = idOf({0x42});
  Node carried = nodeOf(idOf({0x33}), ipOf(127, 0, 0, 9), 5005);
  struct Case {
    const char* what;
    uint8_t type;
    Bytes payload;
    uint8_t answerType;  // 0: no answer
  } cases[] = {
      {"hello", INODE_HELLO, recordBytes(carried), INODE_HELLO_ACK},
      {"explore", INODE_EXPLORE, concat({{2}, idBytes(key)}), INODE_EXPLORE_NODES},
      {"publish while undecided", INODE_PUBLISH, serviceRecord(key, idOf({1})), INODE_PUBLISH_ACK},
      {"search", INODE_SEARCH, searchRecord(key, 0, 50), INODE_SEARCH_RESULT},
      {"buddy count", INODE_GETNUMBUDDIES, {}, INODE_NUMBUDDIES},
      {"valid stamped ping", INODE_STAMPED_PING, stampedPayload(INODE_STAMPED_PING, carried, true), INODE_STAMPED_PONG},
      {"spoiled stamped ping", INODE_STAMPED_PING, stampedPayload(INODE_STAMPED_PING, carried, false), 0},
      {"valid stamped pong", INODE_STAMPED_PONG, stampedPayload(INODE_STAMPED_PONG, carried, true), 0},
      {"boot", INODE_BOOT, recordBytes(carried), INODE_BOOT_NODES},
      {"a type no server takes", INODE_HELLO_ACK, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    deliver(server, c.type, c.payload, kAsker, kAskerPort);
    std::vector<Sent> got = sent();
    if (c.answerType == 0) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].type(), c.answerType);
    for (const Sent& s : got) {
      EXPECT_EQ(s.ip, kAsker);
      EXPECT_EQ(s.port, kAskerPort);
    }
  }
}

TEST_F(FlockServerTest, AnswersCarryWhatWasAsked) {
  for (int i = 0; i < 3; i++) addContact(static_cast<uint8_t>(0x10 + i), static_cast<uint16_t>(5000 + i));
  UniqueID key = idOf({0x42});

  // Explore: the target back, then as many of the closest as wanted.
  deliver(server, INODE_EXPLORE, concat({{2}, idBytes(key)}), kAsker, kAskerPort);
  Bytes explore = sent().at(0).bytes;
  EXPECT_EQ(Bytes(explore.begin() + 1, explore.begin() + 17), idBytes(key));
  EXPECT_EQ(nodesIn(explore, 17, 1).size(), 2u);
  deliver(server, INODE_EXPLORE, concat({{0}, idBytes(key)}), kAsker, kAskerPort);
  EXPECT_TRUE(nodesIn(sent().at(0).bytes, 17, 1).empty());

  // Publish: acknowledged with the key and the count under it.
  for (uint8_t d = 1; d <= 2; d++) {
    deliver(server, INODE_PUBLISH, serviceRecord(key, idOf({d})), kAsker, kAskerPort);
    Bytes ack = sent().at(0).bytes;
    ASSERT_EQ(ack.size(), 18u);
    EXPECT_EQ(Bytes(ack.begin() + 1, ack.begin() + 17), idBytes(key));
    EXPECT_EQ(ack[17], d);
  }
  // Search: one result per entry, then the end with next and total.
  deliver(server, INODE_SEARCH, searchRecord(key, 0, 50), kAsker, kAskerPort);
  std::vector<Sent> page = sent();
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0].type(), INODE_SEARCH_RESULT);
  EXPECT_EQ(page[1].type(), INODE_SEARCH_RESULT);
  Bytes end = page[2].bytes;
  ASSERT_EQ(end.size(), 21u);
  EXPECT_EQ(end[0], INODE_SEARCH_END);
  EXPECT_EQ(Bytes(end.begin() + 1, end.begin() + 17), idBytes(key));
  EXPECT_EQ(end[19] | (end[20] << 8), 2);  // total
  // A search without hits still ends.
  deliver(server, INODE_SEARCH, searchRecord(idOf({0x43}), 0, 50), kAsker, kAskerPort);
  page = sent();
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].type(), INODE_SEARCH_END);

  // A valid stamped ping: a pong of 49 bytes with the own record, stamped.
  deliver(server, INODE_STAMPED_PING, stampedPayload(INODE_STAMPED_PING, own, true), kAsker, kAskerPort);
  Bytes pong = concat({{0xE3}, sent().at(0).bytes});
  ASSERT_EQ(pong.size(), 49u);
  EXPECT_EQ(Bytes(pong.begin() + 6, pong.begin() + 29), recordBytes(own));
  EXPECT_TRUE(PeerStamp::stampPacket(pong.data(), 49, 15));

  // The buddy count: 0 until buddies exist, whatever the owner says after.
  deliver(server, INODE_GETNUMBUDDIES, {}, kAsker, kAskerPort);
  EXPECT_EQ(sent().at(0).bytes, (Bytes{INODE_NUMBUDDIES, 0, 0, 0, 0}));
  EXPECT_NE(out.text().find("INODE_GETNUMBUDDIES: 127.0.0.5 : 4100\n"), std::string::npos);
  server.setBuddyCount([] { return 3u; });
  deliver(server, INODE_GETNUMBUDDIES, {}, kAsker, kAskerPort);
  EXPECT_EQ(sent().at(0).bytes, (Bytes{INODE_NUMBUDDIES, 3, 0, 0, 0}));
}

TEST_F(FlockServerTest, PublishIsRefusedOnlyWhileFirewalled) {
  UniqueID key = idOf({0x42});
  struct Case {
    uint8_t status;
    bool answered;
  } cases[] = {{2, true}, {0, true}, {1, false}};
  uint8_t desc = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.setFirewallStatus([&] { return c.status; });
    uint32_t before = directory.count();
    deliver(server, INODE_PUBLISH, serviceRecord(key, idOf({desc++})), kAsker, kAskerPort);
    EXPECT_EQ(sent().size(), c.answered ? 1u : 0u);
    EXPECT_EQ(directory.count(), before + (c.answered ? 1 : 0));
  }
}

// An acknowledgement says the entry is held here. A key filled by 500
// sources of ten entries each: the last of them holds more than its share,
// so a first newcomer takes its place; a second newcomer is refused and gets
// no acknowledgement (its publisher then tries the next node near the key);
// a source already in line is acknowledged with the key's count, for a
// refresh and for a new entry alike.
TEST_F(FlockServerTest, PublishIsAcknowledgedOnlyWhenTheEntryIsKept) {
  const UniqueID key = idOf({0x42});
  auto senior = [](uint32_t s) { return ipOf(127, 3, uint8_t(s / 250), uint8_t(1 + s % 250)); };
  for (uint32_t n = 0; n < ServiceDirectory::kMaxEntriesPerKey; n++) {
    auto* held = new Service();
    held->serviceId = key;
    held->descId = idOf({0x11, uint8_t(n), uint8_t(n >> 8)});
    directory.add(held, senior(n % 500));
  }
  ASSERT_EQ(directory.count(), ServiceDirectory::kMaxEntriesPerKey);
  struct Case {
    const char* what;
    uint32_t ip;
    UniqueID descId;
    bool kept;
  } cases[] = {
      {"a first newcomer, in place of the one over its share", ipOf(127, 4, 0, 1), idOf({0x22, 1}), true},
      {"a second newcomer", ipOf(127, 4, 0, 2), idOf({0x22, 2}), false},
      {"a third", ipOf(127, 4, 0, 3), idOf({0x22, 3}), false},
      {"a senior's refresh", senior(7), idOf({0x11, 7}), true},
      {"a senior's new entry", senior(0), idOf({0x33, 1}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    deliver(server, INODE_PUBLISH, serviceRecord(key, c.descId), c.ip, kAskerPort);
    std::vector<Sent> got = sent();
    EXPECT_EQ(directory.count(), ServiceDirectory::kMaxEntriesPerKey);
    EXPECT_EQ(directory.bytesOf(c.ip) > 0, c.kept);
    if (!c.kept) {
      EXPECT_TRUE(got.empty()) << "a refused entry is not acknowledged";
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].bytes.size(), 18u);
    EXPECT_EQ(got[0].type(), INODE_PUBLISH_ACK);
    EXPECT_EQ(Bytes(got[0].bytes.begin() + 1, got[0].bytes.begin() + 17), idBytes(key));
    EXPECT_EQ(got[0].bytes[17], 255) << "5,000 under the key";
    EXPECT_EQ(got[0].ip, c.ip);
  }
}

TEST_F(FlockServerTest, PublishThatDoesNotDecodeIsReportedAndNotAnswered) {
  Bytes claimsATag = serviceRecord(idOf({0x42}), idOf({1}));
  claimsATag[32] = 1;  // one tag announced, none follows
  deliver(server, INODE_PUBLISH, claimsATag, kAsker, kAskerPort);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(directory.count(), 0u);
  EXPECT_NE(out.text().find("Bad Service from: 127.0.0.5 4100\n"), std::string::npos);
  // A stranger sending many writes a few lines a minute, not one each.
  for (uint16_t port = 1; port <= 100; port++) deliver(server, INODE_PUBLISH, claimsATag, kAsker, port);
  std::string text = out.text();
  size_t lines = 0;
  for (size_t at = text.find("Bad Service from"); at != std::string::npos; at = text.find("Bad Service from", at + 1)) lines++;
  EXPECT_LE(lines, LogLimiter::kLinesPerWindow + 1) << "the lines, and the notice that names them";
  EXPECT_NE(text.find("come too often"), std::string::npos);
}

// An expression of more terms than a request may hold is not served; one of
// as many is.
TEST_F(FlockServerTest, SearchExpressionsAreBoundedInTerms) {
  UniqueID key = idOf({0x42});
  deliver(server, INODE_PUBLISH, serviceRecordWithText(key, idOf({1}), 20), kAsker, kAskerPort);
  sent();
  for (uint32_t terms : {1u, ServiceSearch::kMaxTerms, ServiceSearch::kMaxTerms + 1, 120u}) {
    SCOPED_TRACE(terms);
    deliver(server, INODE_SEARCH, searchRecordOfWords(key, terms, 4), kAsker, kAskerPort);
    EXPECT_EQ(searchTotal(sent()), terms <= ServiceSearch::kMaxTerms ? 1 : -1);
  }
}

// Costly searches from one address, from however many ports, match within
// that address's work budget; once it is spent they examine nothing (and
// say so: next and total where they stopped), while other addresses are
// served in full. The budget comes back with time. Publications are charged
// to their source address.
TEST_F(FlockServerTest, SearchWorkIsRationedPerSourceAddress) {
  UniqueID key = idOf({0x42});
  // A second apart, so that the publisher's own request budget never runs out.
  for (uint8_t d = 0; d < 200; d++, nowMs += 1000)
    deliver(server, INODE_PUBLISH, serviceRecordWithText(key, idOf({d, 1}), 100), ipOf(127, 0, 0, 9), 4000);
  sent();
  EXPECT_EQ(directory.count(), 200u);
  EXPECT_GT(directory.bytesOf(ipOf(127, 0, 0, 9)), 200u * 100);
  const Bytes costly = searchRecordOfWords(key, ServiceSearch::kMaxTerms, 80);
  auto examined = [&](uint32_t ip, uint16_t port) {
    deliver(server, INODE_SEARCH, costly, ip, port);
    return searchTotal(sent());
  };
  const int full = examined(ipOf(127, 0, 0, 6), 4000);
  ASSERT_GT(full, 0);
  ASSERT_LT(full, 200) << "one search's budget ends the walk early";
  int searches = 0;
  for (; searches < 100 && examined(kAsker, static_cast<uint16_t>(4000 + searches)) > 0; searches++) {
  }
  EXPECT_GT(searches, 1) << "a few full searches at once";
  EXPECT_LT(searches, 100) << "but not without end";
  EXPECT_EQ(examined(kAsker, 9999), 0);
  EXPECT_EQ(examined(ipOf(127, 0, 0, 6), 4001), full) << "another address is served in full";
  nowMs += 2000;
  EXPECT_EQ(examined(kAsker, 9999), full) << "the budget came back";
}

// Searches from many addresses, each within its own budgets, take no more
// of the task thread together than the search time budget's share: past it
// they are dropped unread, requests of other kinds are still answered, and
// searches are answered again once time has passed. Here each reading of
// the budget's clock moves it 500 us, so a search seems to take 500 us, and
// the share is 1%: a burst of twenty searches, then one in a hundred.
TEST_F(FlockServerTest, SearchTimeIsBoundedForAllAddressesTogether) {
  UniqueID key = idOf({0x42});
  deliver(server, INODE_PUBLISH, serviceRecordWithText(key, idOf({1}), 20), kAsker, kAskerPort);
  sent();
  int64_t us = 0;
  server.setSearchTimeBudget(SearchTimeBudget([&] { return us += 500; }, 10000, 1));
  int answered = 0;
  for (uint8_t host = 1; host <= 200; host++) {
    deliver(server, INODE_SEARCH, searchRecord(key, 0, 100), ipOf(127, 1, 0, host), 4000);
    answered += searchTotal(sent()) == 1;
  }
  EXPECT_GE(answered, 10) << "a burst at once";
  EXPECT_LE(answered, 30) << "then the share only";
  deliver(server, INODE_HELLO, recordBytes(nodeOf(idOf({0x77}))), ipOf(127, 1, 1, 1), 4000);
  EXPECT_EQ(sent().size(), 1u) << "a hello is answered all the same";
  us += 1'000'000;
  deliver(server, INODE_SEARCH, searchRecord(key, 0, 100), ipOf(127, 1, 2, 1), 4000);
  EXPECT_EQ(searchTotal(sent()), 1) << "the budget came back";
}

// Costly searches from fifty addresses spend the search time faster than it
// comes back; an address whose cheap searches stay within its share of the
// time is answered each time once it has asked for a window (a newcomer's
// part covers a search only then), however little the flood leaves. Each
// reading of the budget's clock moves it by the cost of the search being
// read: 3 ms for the flood's, 50 us for the cheap one's.
TEST_F(FlockServerTest, ACheapSearchWithinItsShareIsAnsweredUnderACostlyFlood) {
  UniqueID key = idOf({0x42});
  deliver(server, INODE_PUBLISH, serviceRecordWithText(key, idOf({1}), 20), kAsker, kAskerPort);
  sent();
  int64_t us = 0, cost = 0;
  server.setSearchTimeBudget(SearchTimeBudget([&] { return us += cost; }));
  constexpr int64_t kAskedForUs = 2 * SharedTotal::kWindowMs * 1000;
  int flooded = 0, asked = 0, answered = 0;
  for (int round = 0; round < 40; round++, nowMs += 100) {
    cost = 3000;
    for (uint8_t host = 1; host <= 50; host++) {
      deliver(server, INODE_SEARCH, searchRecord(key, 0, 100), ipOf(127, 1, 0, host), 4000);
      flooded += searchTotal(sent()) == 1;
    }
    cost = 50;
    const bool counted = us >= kAskedForUs;
    deliver(server, INODE_SEARCH, searchRecord(key, 0, 100), kAsker, kAskerPort);
    asked += counted;
    answered += counted && searchTotal(sent()) == 1;
  }
  const int64_t total = us * SearchTimeBudget::kSharePercent / 100 + SearchTimeBudget::kBurstUs +
                        2 * SearchTimeBudget::kBurstUs / SharedTotal::kReservePart + 3000;
  EXPECT_LE(flooded * 3000, total) << "the flood is held to the total: two reserves and one search beyond it";
  EXPECT_GE(asked, 30);
  EXPECT_EQ(answered, asked);
}

// The pages that searches draw are rationed per address they go to (which a
// forged request names): the pages shrink to what is left of its answer
// budget, then only the end goes out; another address is served in full,
// and the budget comes back with time.
TEST_F(FlockServerTest, SearchAnswersAreRationedPerAddress) {
  UniqueID key = idOf({0x42});
  for (uint8_t d = 0; d < 100; d++, nowMs += 1000)
    deliver(server, INODE_PUBLISH, serviceRecordWithText(key, idOf({d, 2}), 120, 20), ipOf(127, 0, 0, 9), 4000);
  sent();
  ASSERT_EQ(directory.count(), 100u);
  auto page = [&](uint32_t ip, uint16_t port) {
    deliver(server, INODE_SEARCH, searchRecord(key, 0, 100), ip, port);
    std::vector<Sent> got = sent();
    EXPECT_GE(searchTotal(got), 0) << "every search ends";
    return searchResults(got);
  };
  EXPECT_EQ(page(ipOf(127, 0, 0, 6), 4000).first, 100);
  std::vector<int> pages;
  size_t bytes = 0;
  for (uint16_t port = 4000; port < 4020; port++) {
    auto [results, resultBytes] = page(kAsker, port);
    pages.push_back(results);
    bytes += resultBytes;
  }
  EXPECT_EQ(pages.front(), 100) << "a full page at first";
  EXPECT_LT(pages[1], 100) << "then what is left takes";
  EXPECT_EQ(pages.back(), 0) << "then none";
  EXPECT_LE(bytes, SearchAnswerBudget::kBurst * 1024u);
  EXPECT_EQ(page(ipOf(127, 0, 0, 7), 4001).first, 100) << "another address is served in full";
  nowMs += SearchAnswerBudget::kRefillMs * SearchAnswerBudget::kBurst;
  EXPECT_EQ(page(kAsker, 9999).first, 100) << "the budget came back";
}

TEST_F(FlockServerTest, NodesAreOfferedAsTheRequestSays) {
  Node carried = nodeOf(idOf({0x33}), ipOf(127, 0, 0, 9), 5005);
  struct Case {
    const char* what;
    uint8_t type;
    Bytes payload;
    uint32_t expectIp;  // 0: not offered
  } cases[] = {
      {"boot: the source's ip, the carried port", INODE_BOOT, recordBytes(carried), kAsker},
      {"hello: as carried", INODE_HELLO, recordBytes(carried), carried.ip},
      {"valid stamped ping: as carried", INODE_STAMPED_PING, stampedPayload(INODE_STAMPED_PING, carried, true), carried.ip},
      {"spoiled stamped ping: not at all", INODE_STAMPED_PING, stampedPayload(INODE_STAMPED_PING, carried, false), 0},
      {"stamped pong: not at all", INODE_STAMPED_PONG, stampedPayload(INODE_STAMPED_PONG, carried, true), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    contacts->removeContact(&carried);
    deliver(server, c.type, c.payload, kAsker, kAskerPort);
    sent();
    Node* got = inTree(carried);
    if (c.expectIp == 0) {
      EXPECT_EQ(got, nullptr);
      continue;
    }
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->ip, c.expectIp);
    EXPECT_EQ(got->port, 5005u);
  }
}

TEST_F(FlockServerTest, BootAnswerHoldsDistinctContactsAndTheOwnNodeLast) {
  deliver(server, INODE_BOOT, recordBytes(nodeOf(idOf({0x33}), kAsker, 5005)), kAsker, kAskerPort);
  std::vector<Node> alone = nodesIn(sent().at(0).bytes, 1, 2);
  // The tree held only the asker: it comes back, and the own node.
  ASSERT_EQ(alone.size(), 2u);
  EXPECT_EQ(alone.back().id, own.id);

  for (int i = 0; i < 40; i++) addContact(static_cast<uint8_t>(i), static_cast<uint16_t>(6000 + i));
  deliver(server, INODE_BOOT, recordBytes(nodeOf(idOf({0x33}), kAsker, 5005)), kAsker, kAskerPort);
  std::vector<Node> many = nodesIn(sent().at(0).bytes, 1, 2);
  EXPECT_GE(many.size(), 2u);
  EXPECT_LE(many.size(), 23u);
  EXPECT_EQ(many.back().id, own.id);
  for (size_t i = 0; i + 1 < many.size(); i++)
    for (size_t j = i + 1; j + 1 < many.size(); j++) EXPECT_NE(many[i].id, many[j].id);
}

TEST_F(FlockServerTest, RequestShorterThanItsLayoutHasNoEffect) {
  Node known = addContact(0x20, 5020);
  Node carried = nodeOf(idOf({0x33}), ipOf(127, 0, 0, 9), 5005);
  auto cut = [](Bytes b) {
    b.pop_back();
    return b;
  };
  struct Case {
    const char* what;
    uint8_t type;
    Bytes payload;
  } cases[] = {
      {"boot", INODE_BOOT, cut(recordBytes(carried))},
      {"hello", INODE_HELLO, cut(recordBytes(carried))},
      {"explore", INODE_EXPLORE, concat({{5}, Bytes(15, 0)})},
      {"search", INODE_SEARCH, Bytes(20, 0)},
      {"publish", INODE_PUBLISH, Bytes(35, 0)},
      {"stamped ping", INODE_STAMPED_PING, cut(stampedPayload(INODE_STAMPED_PING, carried, true))},
      {"suspect report", INODE_SUSPECT_NODE, cut(recordBytes(known))},
      {"empty boot", INODE_BOOT, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    deliver(server, c.type, c.payload, kAsker, kAskerPort);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(inTree(carried), nullptr);
    EXPECT_EQ(directory.count(), 0u);
    EXPECT_EQ(replies.pendingCount(), 0u);
  }
  run(FlockReplyServer::kLifetimeMs + 100, 100);
  ASSERT_NE(inTree(known), nullptr);
  EXPECT_EQ(inTree(known)->failures, 0);
}

TEST_F(FlockServerTest, ForgedSuspectReportsCannotEvictALiveContact) {
  Node victim = addContact(0x20, 5020);
  // Five reports at once: one greeting only, and the victim answers it.
  for (int i = 0; i < 5; i++) deliver(server, INODE_SUSPECT_NODE, recordBytes(victim), kAsker, kAskerPort);
  std::vector<Sent> hello = sent();
  ASSERT_EQ(hello.size(), 1u);
  EXPECT_EQ(hello[0].type(), INODE_HELLO);
  EXPECT_EQ(hello[0].ip, victim.ip);
  EXPECT_EQ(hello[0].port, 5020);
  EXPECT_EQ(Bytes(hello[0].bytes.begin() + 1, hello[0].bytes.end()), recordBytes(own));
  deliver(replies, INODE_HELLO_ACK, {}, victim.ip, 5020);
  EXPECT_EQ(refresher.reportedCount(), 0u);
  // Reports keep coming; the victim keeps answering: never a failure.
  for (int round = 0; round < 6; round++) {
    deliver(server, INODE_SUSPECT_NODE, recordBytes(victim), kAsker, kAskerPort);
    ASSERT_EQ(sent().size(), 1u);
    run(1000);
    deliver(replies, INODE_HELLO_ACK, {}, victim.ip, 5020);
  }
  run(FlockReplyServer::kLifetimeMs + 100, 100);
  ASSERT_NE(inTree(victim), nullptr);
  EXPECT_EQ(inTree(victim)->failures, 0);
}

TEST_F(FlockServerTest, SuspectReportCountsAFailureOnlyWhenTheGreetingGoesUnanswered) {
  Node silent = addContact(0x20, 5020);
  struct Case {
    const char* what;
    Node named;
    bool greeted;
  } cases[] = {
      {"another port", nodeOf(silent.id, silent.ip, 5021), false},
      {"another ip", nodeOf(silent.id, ipOf(127, 0, 0, 7), 5020), false},
      {"an ID not in the tree", nodeOf(idOf({0x21, 1}), silent.ip, 5020), false},
      {"the node itself", silent, true},
      {"the node again while greeted", silent, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    deliver(server, INODE_SUSPECT_NODE, recordBytes(c.named), kAsker, kAskerPort);
    EXPECT_EQ(sent().size(), c.greeted ? 1u : 0u);
  }
  run(FlockReplyServer::kLifetimeMs - 100, 100);
  EXPECT_EQ(inTree(silent)->failures, 0);
  run(200, 100);
  EXPECT_EQ(inTree(silent)->failures, 1);
  EXPECT_EQ(refresher.reportedCount(), 0u);
  // Settled: the next report greets again.
  deliver(server, INODE_SUSPECT_NODE, recordBytes(silent), kAsker, kAskerPort);
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(FlockServerTest, BootAnswersAreRationedPerSourceAddress) {
  Bytes request = recordBytes(nodeOf(idOf({0x33}), kAsker, 5005));
  auto answered = [&](uint32_t ip, uint16_t port) {
    deliver(server, INODE_BOOT, request, ip, port);
    return !sent().empty();
  };
  // A crowd behind one address, all booting at once, is served...
  for (uint32_t i = 0; i < BootAnswerBudget::kBurst; i++)
    ASSERT_TRUE(answered(kAsker, static_cast<uint16_t>(10000 + i))) << i;
  // ...a flood beyond it is not; another address still is.
  EXPECT_FALSE(answered(kAsker, 9999));
  EXPECT_TRUE(answered(ipOf(127, 0, 0, 6), 9999));
  // The budget comes back with time.
  nowMs += BootAnswerBudget::kRefillMs * 3;
  for (int i = 0; i < 3; i++) EXPECT_TRUE(answered(kAsker, 9999)) << i;
  EXPECT_FALSE(answered(kAsker, 9999));
}

// Every other request is acted on within a budget per source socket: one
// that floods gets its burst and then its refill, whatever the types it
// sends; another port or another address is answered as before.
TEST_F(FlockServerTest, RequestsAreRationedPerSourceSocketWhateverTheirType) {
  addContact(0x10, 5000);
  UniqueID key = idOf({0x42});
  Bytes hello = recordBytes(nodeOf(idOf({0x33}), kAsker, 5005));
  auto answered = [&](uint8_t type, const Bytes& payload, uint32_t ip, uint16_t port) {
    deliver(server, type, payload, ip, port);
    return !sent().empty();
  };
  for (uint32_t i = 0; i < RequestBudget::kBurst; i++) ASSERT_TRUE(answered(INODE_HELLO, hello, kAsker, kAskerPort)) << i;
  struct Case {
    const char* what;
    uint8_t type;
    Bytes payload;
  } cases[] = {
      {"hello", INODE_HELLO, hello},
      {"explore", INODE_EXPLORE, concat({{2}, idBytes(key)})},
      {"search", INODE_SEARCH, searchRecord(key, 0, 50)},
      {"publish", INODE_PUBLISH, serviceRecord(key, idOf({1}))},
      {"stamped ping", INODE_STAMPED_PING, stampedPayload(INODE_STAMPED_PING, nodeOf(idOf({0x34}), kAsker, 5006), true)},
      {"buddy count", INODE_GETNUMBUDDIES, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(answered(c.type, c.payload, kAsker, kAskerPort)) << "the flooding socket";
    EXPECT_TRUE(answered(c.type, c.payload, kAsker, kAskerPort + 1)) << "another port of its address";
    EXPECT_TRUE(answered(c.type, c.payload, ipOf(127, 0, 0, 6), kAskerPort)) << "another address";
  }
  // The boot answers keep their own budget.
  EXPECT_TRUE(answered(INODE_BOOT, hello, kAsker, kAskerPort));
  // The budget comes back with time.
  nowMs += RequestBudget::kRefillMs * 2;
  for (int i = 0; i < 2; i++) EXPECT_TRUE(answered(INODE_HELLO, hello, kAsker, kAskerPort)) << i;
  EXPECT_FALSE(answered(INODE_HELLO, hello, kAsker, kAskerPort));
}

// A ServiceRecord with tags text tags of 24 characters (31 bytes each).
Bytes serviceRecordWithTags(const UniqueID& serviceId, const UniqueID& descId, uint32_t tags) {
  Bytes out = concat({idBytes(serviceId), idBytes(descId)});
  putLE(out, tags, 4);
  for (uint32_t t = 0; t < tags; t++) {
    out.push_back(2);  // text
    putLE(out, 2, 2);
    out.push_back('t');
    out.push_back(static_cast<uint8_t>('a' + t % 26));
    putLE(out, 24, 2);
    out.insert(out.end(), 24, static_cast<uint8_t>('0' + t % 10));
  }
  return out;
}

// Costly requests of one socket (publishes of many tags under fresh keys)
// spend its budget by their length: it gets a bounded share of the node's
// work, another socket is still answered, and a node publishing its files
// at once is not held back.
TEST_F(FlockServerTest, LongRequestsSpendTheirSourcesBudgetByTheirLength) {
  const Bytes hello = recordBytes(nodeOf(idOf({0x33}), kAsker, 5005));
  auto published = [&](uint32_t tags, uint16_t port, int count) {
    int acknowledged = 0;
    for (int i = 0; i < count; i++) {
      deliver(server, INODE_PUBLISH, serviceRecordWithTags(idOf({0x70, uint8_t(i), uint8_t(i >> 8)}), idOf({1}), tags),
              kAsker, port);
      acknowledged += static_cast<int>(sent().size());
    }
    return acknowledged;
  };
  const uint32_t costly = FlockServer::costOf(static_cast<uint32_t>(serviceRecordWithTags(idOf({0}), idOf({0}), 20).size()));
  ASSERT_GT(costly, 5u);
  EXPECT_EQ(published(20, kAskerPort, 2000), static_cast<int>(RequestBudget::kBurst / costly));
  deliver(server, INODE_HELLO, hello, kAsker, kAskerPort + 1);
  EXPECT_EQ(sent().size(), 1u) << "another socket";
  // Forty files' keywords of a few tags each, at once.
  EXPECT_EQ(published(4, kAskerPort + 2, 40), 40);
  // The budget comes back with time, in units.
  nowMs += RequestBudget::kRefillMs * costly;
  EXPECT_EQ(published(20, kAskerPort, 2), 1);
}

// Buddy-count requests from a thousand sockets are each answered, but put a
// few lines a minute on the console, not one each.
TEST_F(FlockServerTest, BuddyCountRequestsFromManySocketsPutAFewLinesOnTheConsole) {
  LogLimiter log([this] { return nowMs; }, LogLimiter::Channel::Report);
  server.setRequestLog(&log);
  for (uint16_t port = 0; port < 1000; port++) deliver(server, INODE_GETNUMBUDDIES, {}, kAsker, 10000 + port);
  EXPECT_EQ(sent().size(), 1000u);
  size_t lines = 0;
  const std::string text = out.text();
  for (size_t at = text.find("INODE_GETNUMBUDDIES"); at != std::string::npos; at = text.find("INODE_GETNUMBUDDIES", at + 1))
    lines++;
  EXPECT_EQ(lines, LogLimiter::kLinesPerWindow + 1) << "the share of a minute and the notice of the rest";
}

// Fifty sockets of one address, each within its own budget, together get
// their address's share; another address is still answered.
TEST_F(FlockServerTest, ManySocketsOfOneAddressShareItsBudget) {
  const Bytes costly = serviceRecordWithTags(idOf({0x71}), idOf({1}), 20);
  const uint32_t cost = FlockServer::costOf(static_cast<uint32_t>(costly.size()));
  size_t acted = 0;
  for (uint16_t port = 0; port < 50; port++) {
    for (int i = 0; i < 100; i++) {
      deliver(server, INODE_PUBLISH, costly, kAsker, static_cast<uint16_t>(20000 + port));
      acted += sent().size();
    }
  }
  EXPECT_EQ(acted, AddressBudget::kBurst / cost) << "each socket alone would have had " << RequestBudget::kBurst / cost;
  deliver(server, INODE_PUBLISH, costly, ipOf(127, 0, 0, 6), kAskerPort);
  EXPECT_EQ(sent().size(), 1u) << "another address";
}

// Requests from a thousand addresses, each within its own budget, draw no
// more than the total of what they make this node send toward others: boot
// answers, and the hellos with which suspect reports greet a live node
// (which answers each one, so every report could greet it again). At once,
// the pool and its reserve for newcomers; over a long time no more than
// the rate, and the shares come back with time.
TEST_F(FlockServerTest, RequestsFromManyAddressesStayWithinTheTotals) {
  const Node live = addContact(0x20, 5020);
  struct Case {
    const char* what;
    uint8_t type;
    Bytes payload;
    int64_t burst;
    int64_t perSecond;
  } cases[] = {
      {"boot answers", INODE_BOOT, recordBytes(nodeOf(idOf({0x33}), kAsker, 5005)), BootAnswerTotal::kBurst,
       BootAnswerTotal::kPerSecond},
      {"greetings of a reported node", INODE_SUSPECT_NODE, recordBytes(live), SuspectCheckTotal::kBurst,
       SuspectCheckTotal::kPerSecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fromMany = [&](int count) {
      int64_t answered = 0;
      for (int i = 0; i < count; i++) {
        deliver(server, c.type, c.payload, ipOf(127, 3, uint8_t(i >> 8), uint8_t(i)), 4000);
        const size_t got = sent().size();
        answered += static_cast<int64_t>(got);
        if (got > 0 && c.type == INODE_SUSPECT_NODE) deliver(replies, INODE_HELLO_ACK, {}, live.ip, 5020);
      }
      return answered;
    };
    EXPECT_EQ(fromMany(1000), c.burst + c.burst / SharedTotal::kReservePart);
    EXPECT_EQ(fromMany(1000), 0);
    int64_t later = 0;
    for (int second = 0; second < 20; second++) {
      nowMs += 1000;
      later += fromMany(1000);
    }
    EXPECT_GT(later, 0) << "the total comes back with time";
    EXPECT_LE(later, c.perSecond * 20 + c.burst / SharedTotal::kReservePart);
    nowMs += 1000 * c.burst;
  }
  ASSERT_NE(inTree(live), nullptr);
  EXPECT_EQ(inTree(live)->failures, 0);
}

// A reporter's greetings are charged to its own share of the suspect check
// total: with no pool, one address reporting twenty times at once, a
// second after its first report, greets no more than a window of its part.
TEST_F(FlockServerTest, SuspectReportsAreChargedToTheReportersShare) {
  const Node live = addContact(0x20, 5020);
  server.setSuspectCheckTotal(SuspectCheckTotal([this] { return nowMs; }, 0, SuspectCheckTotal::kPerSecond));
  auto report = [&] {
    deliver(server, INODE_SUSPECT_NODE, recordBytes(live), kAsker, kAskerPort);
    const size_t got = sent().size();
    if (got > 0) deliver(replies, INODE_HELLO_ACK, {}, live.ip, 5020);
    return got;
  };
  EXPECT_EQ(report(), 0u) << "nothing yet in its part, nor in the pool";
  nowMs += SharedTotal::kWindowMs;
  size_t greeted = 0;
  for (int i = 0; i < 20; i++) greeted += report();
  EXPECT_EQ(greeted, size_t{SuspectCheckTotal::kPerSecond * SharedTotal::kSharePercent / 100});
}

// A tree of many nodes, and explores that ask for 255 of them, as a forged
// request would: the widest answers (132 nodes, 3,055 bytes).
class ExploreAnswerTest : public FlockServerTest {
 protected:
  void SetUp() override {
    FlockServerTest::SetUp();
    for (uint32_t i = 0; i < 1000; i++) {
      Node n = nodeOf(idOf({uint8_t(i * 37), uint8_t(i), uint8_t(i >> 8), 1}), ipOf(127, 0, 1, uint8_t(i)), 5000 + i);
      contacts->addContact(&n);
    }
  }
  // The answer's bytes (marker included) to an explore from ip and port; 0
  // for none.
  size_t answer(uint32_t ip, uint16_t port) {
    deliver(server, INODE_EXPLORE, concat({{255}, idBytes(idOf({0x42}))}), ip, port);
    std::vector<Sent> got = sent();
    if (got.empty()) return 0;
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type(), INODE_EXPLORE_NODES);
    return 1 + got[0].bytes.size();
  }
  // The answers to count explores, from ports upwards of each ip in turn.
  std::vector<size_t> answers(const std::vector<uint32_t>& ips, int count) {
    std::vector<size_t> out;
    for (int i = 0; i < count; i++) out.push_back(answer(ips[i % ips.size()], static_cast<uint16_t>(4000 + i / ips.size())));
    return out;
  }
  static size_t sum(const std::vector<size_t>& sizes) { return std::accumulate(sizes.begin(), sizes.end(), size_t{0}); }
  static bool shrank(const std::vector<size_t>& sizes, size_t full) {
    return std::any_of(sizes.begin(), sizes.end(), [&](size_t s) { return s > 0 && s < full; });
  }
};

// The answers that explores draw are rationed per address they go to (which
// a forged request names): they shrink to what is left of its budget, then
// stop; another address is served in full, and the budget comes back.
TEST_F(ExploreAnswerTest, AnswersAreRationedPerAddressTheyGoTo) {
  const size_t full = answer(ipOf(127, 0, 0, 6), 4000);
  ASSERT_EQ(full, 19u + 23u * ExploreNodesPayload::kMaxNodes);
  const std::vector<size_t> toOne = answers({kAsker}, 200);
  EXPECT_EQ(toOne.front(), full);
  EXPECT_TRUE(shrank(toOne, full)) << "the last one holds what is left";
  EXPECT_EQ(toOne.back(), 0u) << "then none";
  EXPECT_LE(sum(toOne), ExploreAnswerBudget::kBurst * 1024u);
  EXPECT_GT(sum(toOne), ExploreAnswerBudget::kBurst * 1024u * 99 / 100) << "nearly all of it";
  EXPECT_EQ(answer(ipOf(127, 0, 0, 7), 4001), full) << "another address is served in full";
  nowMs += ExploreAnswerBudget::kRefillMs * 3;  // the KiB of one full answer
  EXPECT_EQ(answer(kAsker, 9999), full) << "the budget comes back with time";
  EXPECT_EQ(answer(kAsker, 9999), 0u);
  nowMs += ExploreAnswerBudget::kRefillMs * ExploreAnswerBudget::kBurst;
  EXPECT_EQ(answer(kAsker, 9999), full);
}

// Forged requests naming many addresses, each within its own budget, draw no
// more than the pool and its reserve for newcomers: then nobody is answered
// until an address's share of the total has grown.
TEST_F(ExploreAnswerTest, AnswersToManyAddressesStayWithinTheTotal) {
  std::vector<uint32_t> many;
  for (uint32_t i = 0; i < 1000; i++) many.push_back(ipOf(127, 2, uint8_t(i >> 8), uint8_t(i)));
  const size_t full = 19u + 23u * ExploreNodesPayload::kMaxNodes;
  const size_t pool = ExploreAnswerTotal::kBurst + ExploreAnswerTotal::kReserve;
  const std::vector<size_t> toMany = answers(many, 1000);
  EXPECT_EQ(toMany.front(), full);
  EXPECT_LE(sum(toMany), pool);
  EXPECT_GT(sum(toMany), pool * 99 / 100);
  EXPECT_EQ(toMany.back(), 0u);
  EXPECT_EQ(answer(ipOf(127, 0, 0, 6), 4000), 0u) << "an address not asked before waits too";
  nowMs += SharedTotal::kWindowMs;
  const size_t back = answer(ipOf(127, 0, 0, 6), 4000);
  EXPECT_GT(back, 19u) << "its share comes back with time";
  EXPECT_LT(back, full) << "a share, not the pool";
  EXPECT_EQ(answer(ipOf(127, 0, 0, 6), 4000), 0u) << "the answer was charged to the share of the address it went to";
}

}  // namespace
}  // namespace overlaytest
