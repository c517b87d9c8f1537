// User and server records and their lists.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/meta/MetaTag.h"
#include "core/meta/ServerMeta.h"
#include "core/meta/UserMeta.h"
#include "tests/core/meta/meta_test_support.h"
#include "tests/support/test_support.h"

namespace {

using metatest::diskForm;
using metatest::Input;
using metatest::networkForm;
using metatest::ReportCapture;
using testsupport::hex;

// Sets the first and the last byte, so a hash that is shifted or cut shows. The last byte is not
// 0, so the result never equals the all-zero hash that stands for "no hash".
UniqueID idOf(uint8_t first) {
  UniqueID id;
  id.data[0] = first;
  id.data[15] = 0xF0;
  return id;
}

// The hexadecimal text of the record's tag list alone.
std::string tagsHex(UserMeta& user) {
  // Copying into a plain Meta leaves the tags alone. Writing the user itself would put ID, port
  // and hash in front of them.
  Meta tags;
  tags.copyFrom(&user);
  return hex(diskForm(tags));
}

// IDs below 16777216 (0x01000000) are low. The disk form writes zeros for such an ID and for its
// port as well, so both are lost on reading. From 16777216 on they are kept: port 4662 is 0x1236
// and is written as 36 12.
TEST(UserMeta, DiskFormStoresNoLowID) {
  struct Case {
    uint32_t id;
    uint16_t port;
    std::string storedAddress;  // ID and port as written
  };
  const std::vector<Case> cases = {
      {16777215, 4662, "00 00 00 00 00 00"},  // the highest low ID
      {16777216, 4662, "00 00 00 01 36 12"},
      {0x0100007F, 80, "7F 00 00 01 50 00"},
      {0, 4662, "00 00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    UserMeta user;
    user.id = c.id;
    user.port = c.port;
    user.buddyIP = 0x05060708;
    user.buddyPort = 99;
    user.hash = idOf(0xAB);
    user.setName("alice");
    std::vector<uint8_t> bytes = diskForm(user);
    std::string h = hex(bytes);
    EXPECT_EQ(h.substr(0, c.storedAddress.size()), c.storedAddress) << c.id;
    // A byte takes three characters of the text, two digits and a space. ID and port are 6 bytes,
    // so the hash starts at 18. Its 16 bytes take 47 characters, and the tags start at 66.
    EXPECT_EQ(h.substr(18, 47), hex(user.hash.data, 16));
    EXPECT_EQ(h.substr(66), tagsHex(user));

    UserMeta back;
    // Set to values that differ from those of the written user, to show that reading leaves the
    // buddy fields as they were.
    back.buddyIP = 1;
    back.buddyPort = 2;
    Input in(bytes);
    ASSERT_TRUE(back.fromDisk(in.file()));
    EXPECT_EQ(back.id, isLowID(c.id) ? 0 : c.id);
    EXPECT_EQ(back.port, isLowID(c.id) ? 0 : c.port);
    EXPECT_EQ(back.hash, user.hash);
    EXPECT_EQ(back.buddyIP, 1u);  // not part of the form
    EXPECT_EQ(back.buddyPort, 2);
    EXPECT_STREQ(back.name(), "alice");
  }
}

TEST(UserMeta, NetworkFormCarriesTheLowID) {
  UserMeta user;
  user.id = 1234;
  user.port = 4662;
  user.hash = idOf(3);
  std::vector<uint8_t> bytes = networkForm(user);
  // The network form starts with the hash, then ID and port, and keeps a low ID: 1234 is 0x4D2,
  // written D2 04 00 00. The last four bytes are the empty tag list, which makes 16 + 4 + 2 + 4 =
  // 26.
  EXPECT_EQ(hex(bytes), hex(user.hash.data, 16) + " D2 04 00 00 36 12 00 00 00 00");
  EXPECT_EQ(user.byteSize(), 26u);
  EXPECT_EQ(bytes.size(), 26u);

  UserMeta back;
  Input in(bytes);
  ASSERT_TRUE(back.fromNetwork(in.file()));
  EXPECT_EQ(back.id, 1234u);
  EXPECT_EQ(back.port, 4662);
  EXPECT_EQ(back.hash, user.hash);
  ReportCapture quiet;
  for (size_t n = 0; n < bytes.size(); ++n) {
    Input cut(std::vector<uint8_t>(bytes.begin(), bytes.begin() + n));
    UserMeta partial;
    EXPECT_FALSE(partial.fromNetwork(cut.file())) << "cut at " << n;
    // The same bytes also serve for the disk reader. Its form has the same parts in another order
    // and needs 26 bytes as well, so each cut is too short for it too.
    Input cutDisk(std::vector<uint8_t>(bytes.begin(), bytes.begin() + n));
    EXPECT_FALSE(partial.fromDisk(cutDisk.file())) << "cut at " << n;
  }
}

TEST(UserMeta, NameCopyAndHolderWords) {
  UserMeta user;
  // Asking for the name of a new record gives the placeholder and leaves a name tag behind, so
  // name() is not a pure read.
  EXPECT_STREQ(user.name(), "????");
  EXPECT_NE(user.findTagById(TAG_NAME), nullptr);
  user.setName("bob");
  EXPECT_STREQ(user.name(), "bob");
  user.id = 0x11223344;
  user.buddyIP = 5;
  user.port = 6;
  user.buddyPort = 7;
  user.hash = idOf(8);
  user.verified = 1;
  user.status = 3;
  UserMeta copy(user);
  EXPECT_STREQ(copy.name(), "bob");
  EXPECT_EQ(copy.id, user.id);
  EXPECT_EQ(copy.buddyIP, 5u);
  EXPECT_EQ(copy.port, 6);
  EXPECT_EQ(copy.buddyPort, 7);
  EXPECT_EQ(copy.hash, user.hash);
  EXPECT_EQ(copy.verified, 1u);
  EXPECT_EQ(copy.status, 3u);
  // Copying from null must change nothing.
  copy.copyFrom(nullptr);
  EXPECT_EQ(copy.status, 3u);
}

// The ID of the record on which equals() is called chooses the rule. With a high ID, equal ID and
// port suffice and the buddy fields are ignored. With a low ID, ID, port, buddy IP and buddy port
// must all agree. If the addresses differ, an equal hash still makes the users equal, but two
// all-zero hashes do not.
TEST(UserMeta, EqualsDecidesByThisRecordsID) {
  struct User {
    uint32_t id, buddyIP;
    uint16_t port, buddyPort;
    uint8_t hash;  // 0: all-zero hash
  };
  struct Case {
    const char* what;
    User self, other;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"high ID: same ID and port, other hashes", {0x01000001, 0, 10, 0, 1}, {0x01000001, 9, 10, 9, 2}, true},
      {"high ID: other port, no hash", {0x01000001, 0, 10, 0, 0}, {0x01000001, 0, 11, 0, 0}, false},
      {"low ID: all four equal", {5, 7, 10, 20, 0}, {5, 7, 10, 20, 0}, true},
      {"low ID: other buddy port", {5, 7, 10, 20, 0}, {5, 7, 10, 21, 0}, false},
      {"low ID: other buddy", {5, 7, 10, 20, 0}, {5, 8, 10, 20, 0}, false},
      {"other addresses, same hash", {0x01000001, 0, 10, 0, 4}, {0x02000002, 0, 11, 0, 4}, true},
      {"other addresses, zero hashes", {0x01000001, 0, 10, 0, 0}, {0x02000002, 0, 11, 0, 0}, false},
      {"not symmetric: this low, other high", {5, 7, 10, 20, 0}, {5, 0, 10, 0, 0}, false},
      {"not symmetric: this high, other low", {0x01000005, 0, 10, 0, 0}, {0x01000005, 7, 10, 20, 0}, true},
  };
  auto make = [](const User& u) {
    auto user = std::make_unique<UserMeta>();
    user->id = u.id;
    user->buddyIP = u.buddyIP;
    user->port = u.port;
    user->buddyPort = u.buddyPort;
    if (u.hash) user->hash = idOf(u.hash);
    return user;
  };
  for (const Case& c : cases) {
    // Both temporary users live until the end of the full expression, so the raw pointer from
    // get() is valid during the call.
    EXPECT_EQ(make(c.self)->equals(make(c.other).get()), c.expected) << c.what;
  }
  EXPECT_FALSE(make(cases[0].self)->equals(nullptr));
}

TEST(UserList, FindByHashAndUpdateAddress) {
  UserList list;
  struct User {
    uint32_t id, buddyIP;
    uint8_t hash;
  };
  // The first two share buddy and ID and differ in having a hash. The third differs in the ID and
  // the fourth in the buddy, so neither may be touched by the update below.
  const std::vector<User> users = {{42, 0x0A0A0A0A, 1}, {42, 0x0A0A0A0A, 0}, {43, 0x0A0A0A0A, 2}, {42, 0x0B0B0B0B, 3}};
  std::vector<UserMeta*> made;
  for (const User& u : users) {
    auto* user = new UserMeta();
    user->id = u.id;
    user->buddyIP = u.buddyIP;
    if (u.hash) user->hash = idOf(u.hash);
    list.add(user);
    made.push_back(user);
  }
  EXPECT_EQ(list.findByHash(idOf(2)), made[2]);
  EXPECT_EQ(list.findByHash(idOf(9)), nullptr);
  // An all-zero hash is searched like any other and finds the user that has none.
  EXPECT_EQ(list.findByHash(UniqueID()), made[1]);

  // Users with this buddy and ID lose their address. One with a hash stays in the list with ID and
  // buddy IP set to 0, while one without a hash could no longer be identified and is removed.
  list.updateAddress(0x0A0A0A0A, 42);
  ASSERT_EQ(list.list()->count(), 3u);  // the one without a hash left the list
  EXPECT_EQ(list.get(0), made[0]);
  EXPECT_EQ(made[0]->id, 0u);
  EXPECT_EQ(made[0]->buddyIP, 0u);
  EXPECT_EQ(list.get(1), made[2]);
  EXPECT_EQ(made[2]->id, 43u);
  EXPECT_EQ(list.get(2), made[3]);
  EXPECT_EQ(made[3]->buddyIP, 0x0B0B0B0Bu);
  // Leaving the list did not free the record, so it is deleted here. deleteAll() then frees the
  // three that are still held.
  delete made[1];
  list.deleteAll();
  // Read back through the list: its records are users.
  UserList fresh;
  EXPECT_NE(dynamic_cast<UserMeta*>(std::unique_ptr<Meta>(fresh.newItem()).get()), nullptr);
}

TEST(ServerMeta, Rank) {
  struct Case {
    uint32_t pref;
    int32_t ping;
    int32_t rank;
  };
  // The rank is pref * 3000000 - ping + 100000, so pref 1 and ping 100 give 3099900. Pref 0 counts
  // as 2000000 and 0xFFFFFFFE as 1000000 in place of the product. A ping of 1 or -5 gives rank 0.
  // With pref 2000 the product wraps at 32 bits, hence the unsigned multiplication in the expected
  // value.
  const std::vector<Case> cases = {
      {0, 50, 2099950}, {0, 1, 0}, {0, 2, 2099998}, {0xFFFFFFFE, 2, 1099998},
      {1, 100, 3099900}, {2, -5, 0}, {2000, 10, int32_t(uint32_t(2000u * 3000000u) - 10 + 100000)},
  };
  for (const Case& c : cases) {
    ServerMeta server;
    server.setPref(c.pref);
    server.setPing(c.ping);
    EXPECT_EQ(server.rank, c.rank) << c.pref << " " << c.ping;
    EXPECT_EQ(server.getIntById(TAG_PING), uint32_t(c.ping));
    EXPECT_EQ(server.getIntById(TAG_PREF), c.pref);
  }
  ServerMeta a, b;
  a.setPing(10);
  b.setPing(20);
  // With equal preference the lower ping ranks higher.
  EXPECT_TRUE(a.ranksAbove(&b));
  EXPECT_FALSE(b.ranksAbove(&a));
}

TEST(ServerMeta, PingClearsHistoryAndReadsResetCounters) {
  ServerMeta server;
  server.history = 5;
  // A ping of 0 leaves the history count alone, while the 30 below clears both the field and its
  // tag.
  server.setPing(0);
  EXPECT_EQ(server.history, 5u);
  server.setPing(30);
  EXPECT_EQ(server.history, 0u);
  EXPECT_EQ(server.getIntById(TAG_HISTORY), 0u);

  ASSERT_TRUE(server.setAddress("10.0.0.1", 4661));
  EXPECT_EQ(server.ip, 0x0100000Au);
  server.setPref(1);
  server.setCounts(100, 2000);
  server.history = 9;
  std::vector<uint8_t> disk = diskForm(server);
  EXPECT_EQ(hex(disk).substr(0, 17), "0A 00 00 01 35 12");
  ServerMeta back;
  // Set beforehand because reading resets the ping tag but not this field. The rank is then
  // computed from the field: 3000000 - 77 + 100000 = 3099923.
  back.ping = 77;
  Input in(disk);
  ASSERT_TRUE(back.fromDisk(in.file()));
  EXPECT_EQ(back.ip, server.ip);
  EXPECT_EQ(back.port, 4661u);
  EXPECT_EQ(back.pref, 1u);
  EXPECT_EQ(back.history, 9u);
  EXPECT_EQ(back.ping, 77);  // the field keeps its value
  EXPECT_EQ(back.getIntById(TAG_PING), 0u);
  EXPECT_EQ(back.getInt("users"), 0u);
  EXPECT_EQ(back.getInt("files"), 0u);
  EXPECT_EQ(back.rank, 3000000 - 77 + 100000);

  std::vector<uint8_t> net = networkForm(server);
  // The network form puts 16 zero bytes where a user has its hash. With the 6 address bytes that
  // makes 22 bytes, or 65 characters.
  EXPECT_EQ(hex(net).substr(0, 65), hex(std::vector<uint8_t>(16, 0)) + " 0A 00 00 01 35 12");
  EXPECT_EQ(server.byteSize(), net.size());
  ServerMeta fromNet;
  Input netIn(net);
  ASSERT_TRUE(fromNet.fromNetwork(netIn.file()));
  EXPECT_EQ(fromNet.ip, server.ip);
  ReportCapture quiet;
  // 20 bytes end after the IP and before the port.
  Input cut(std::vector<uint8_t>(net.begin(), net.begin() + 20));
  EXPECT_FALSE(ServerMeta().fromNetwork(cut.file()));

  // A malformed address does not keep the previous one: the IP becomes 0, which the list treats as
  // no server.
  EXPECT_FALSE(server.setAddress("10.0.0", 1));
  EXPECT_EQ(server.ip, 0u);
}

TEST(ServerList, Operations) {
  ServerList list;
  ServerMeta a, zero;
  a.setAddress("1.2.3.4", 100);
  a.setPing(10);
  list.addOrUpdate(&a);
  list.addOrUpdate(&zero);    // IP 0: nothing
  list.addOrUpdate(nullptr);
  ASSERT_EQ(list.list()->count(), 1u);
  auto* held = static_cast<ServerMeta*>(list.get(0));
  EXPECT_NE(held, &a);  // a copy
  a.setPing(20);
  // IP and port identify a server, so a changed ping updates the held copy, and pointers to it
  // stay valid.
  list.addOrUpdate(&a);  // same server: updated in place
  ASSERT_EQ(list.list()->count(), 1u);
  EXPECT_EQ(held->ping, 20);
  EXPECT_EQ(list.find(a.ip, 100), held);
  EXPECT_EQ(list.find(a.ip, 101), nullptr);

  auto* b = new ServerMeta();
  b->setAddress("1.2.3.4", 101);
  // False means that the server was absent and the list now owns b. It must therefore come from
  // new, and is freed by deleteAll().
  EXPECT_FALSE(list.addIfAbsent(b));  // taken over
  EXPECT_EQ(list.find(b->ip, 101), b);
  ServerMeta c;
  c.setAddress("1.2.3.4", 101);
  // True means that the server was already there and c stays with the caller, which is why a local
  // object may be passed here.
  EXPECT_TRUE(list.addIfAbsent(&c));
  EXPECT_EQ(list.list()->count(), 2u);
  EXPECT_FALSE(held->sameServer(nullptr));
  // A server with IP 0 equals no server, not even itself.
  EXPECT_FALSE(zero.sameServer(&zero));
  list.deleteAll();
}

}  // namespace
