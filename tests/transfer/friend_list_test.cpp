/*
 * Checks FriendList from two sides: its friend file and its dealings with a pool of Peers. The
 * file tests build bytes by hand, let the list load them, then save and parse the result with a
 * separate reader, so the list's loading and saving are not checked against each other. The pool
 * tests create and delete Peers by hand. The pool reports them to the list, whose callbacks are
 * collected as text lines in order and compared, along with the printed output and the use count
 * the list holds on a Peer. The fixture sets the global options anew for each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "core/meta/FileMeta.h"
#include "core/settings/CoreOptions.h"
#include "core/util/TextUtil.h"
#include "tests/core/net/reporter_capture.h"
#include "tests/support/test_support.h"
#include "tests/transfer/allocation_probe.h"
#include "transfer/ClientPool.h"
#include "transfer/FriendList.h"
#include "transfer/Peer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- "friend.met" written and read from its byte layout ----
//   file = 0x0E count(u32) user x count
//   user = id(u32) port(u16) userHash(16) tagList
//   tagList = count(u32) tag x count; the name tag: type 2, name length 1,
//   name byte 0x01, u16 length, text

struct DiskFriend {
  uint32_t id = 0;
  uint16_t port = 0;
  // One value stands for the whole 16-byte hash: it is written 16 times, and the reader takes it
  // back from the first byte.
  uint8_t hashByte = 0;
  std::string name;
};

// Low byte first, whatever the byte order of the machine: 3 becomes 03 00 00 00.
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// A record takes 32 bytes plus the name: 4 id, 2 port, 16 hash, 4 tag count, 4 tag head, 2 name
// length. "alpha" therefore gives 37 bytes.
Bytes diskRecord(const DiskFriend& f) {
  Bytes b;
  put32(b, f.id);
  put16(b, f.port);
  b.insert(b.end(), 16, f.hashByte);
  put32(b, 1);
  b.insert(b.end(), {0x02, 0x01, 0x00, 0x01});
  put16(b, static_cast<uint16_t>(f.name.size()));
  b.insert(b.end(), f.name.begin(), f.name.end());
  return b;
}

// When recordEnds is given, it receives the file offset just past each record. With the 5-byte
// header, kThree gives 42, 78 and 115, and the damage test uses these to work out which friends
// survive a cut.
Bytes friendFile(const std::vector<DiskFriend>& friends, std::vector<size_t>* recordEnds = nullptr) {
  Bytes b{0x0E};
  put32(b, static_cast<uint32_t>(friends.size()));
  for (const DiskFriend& f : friends) {
    Bytes r = diskRecord(f);
    b.insert(b.end(), r.begin(), r.end());
    if (recordEnds) recordEnds->push_back(b.size());
  }
  return b;
}

// Reads the file back by the layout; only records whose tags are all string
// tags of one-byte names are understood (what these tests write).
class FriendFileReader {
 public:
  // An instance serves for one read, because a failure stays set in ok_ and read() does not clear
  // it.
  explicit FriendFileReader(Bytes bytes) : b_(std::move(bytes)) {}
  bool read(std::vector<DiskFriend>& out) {
    if (b_.size() < 5 || b_[0] != 0x0E) return false;
    pos_ = 1;
    uint32_t count = u32();
    // A count larger than the data does not loop on: the first record that runs past the end
    // returns false.
    for (uint32_t i = 0; i < count; i++) {
      DiskFriend f;
      f.id = u32();
      f.port = u16();
      // need() reports earlier failures too, so a file that ended inside the id or the port is
      // also caught here, before b_ is indexed.
      if (!need(16)) return false;
      f.hashByte = b_[pos_];
      pos_ += 16;
      // If the count itself is cut off, u32() answers 0, the tag loop is skipped and the ok_ check
      // below refuses the record.
      uint32_t tags = u32();
      for (uint32_t t = 0; t < tags; t++) {
        // The size check comes first in the condition, so the three bytes compared after it are
        // known to exist.
        if (!need(4) || b_[pos_] != 0x02 || b_[pos_ + 1] != 1 || b_[pos_ + 2] != 0) return false;
        bool isName = b_[pos_ + 3] == 0x01;
        pos_ += 4;
        uint16_t n = u16();
        if (!need(n)) return false;
        if (isName) f.name.assign(b_.begin() + static_cast<long>(pos_), b_.begin() + static_cast<long>(pos_ + n));
        pos_ += n;
      }
      if (!ok_) return false;
      out.push_back(f);
    }
    // Leftover bytes after the last record also fail the read, so a save that writes too much is
    // noticed.
    return ok_ && pos_ == b_.size();
  }

 private:
  // Once a request goes past the end, ok_ stays false and later calls fail as well, even for sizes
  // that would fit. Callers can thus read several fields and check once.
  bool need(size_t n) {
    if (pos_ + n > b_.size()) ok_ = false;
    return ok_;
  }
  uint32_t u32() {
    if (!need(4)) return 0;
    // The top byte is made unsigned before the shift. As a promoted int, a value of 0x80 or more
    // shifted by 24 would reach the sign bit.
    uint32_t v = b_[pos_] | b_[pos_ + 1] << 8 | b_[pos_ + 2] << 16 | uint32_t(b_[pos_ + 3]) << 24;
    pos_ += 4;
    return v;
  }
  uint16_t u16() {
    if (!need(2)) return 0;
    uint16_t v = static_cast<uint16_t>(b_[pos_] | b_[pos_ + 1] << 8);
    pos_ += 2;
    return v;
  }
  Bytes b_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Overwrites the file at path. A failed save or parse is recorded as a test failure but does not
// stop the test, so the result may then be incomplete.
std::vector<DiskFriend> savedFriends(FriendList& friends, const std::string& path) {
  EXPECT_TRUE(friends.save(path.c_str()));
  std::vector<DiskFriend> out;
  EXPECT_TRUE(FriendFileReader(testsupport::readBytes(path)).read(out)) << "the file follows its layout";
  return out;
}

// Keeps the order of the snapshot, so comparing the result checks the order of the friends as well
// as who is there.
std::vector<std::string> names(FriendList& friends) {
  std::vector<std::string> out;
  for (UserMeta& user : friends.snapshot()) out.emplace_back(user.name());
  return out;
}

const std::vector<DiskFriend> kThree = {
    {parseIP("127.0.0.2"), 4662, 0x21, "alpha"},
    {parseIP("127.0.0.3"), 40000, 0x22, "beta"},
    {0, 0, 0x23, "gamma"},  // a low-ID friend as it is stored
};

TEST(FriendFile, FriendsLoadFromTheLayoutAndSaveBackToIt) {
  testsupport::ScratchDir dir;
  const std::string path = dir.file("friend.met");
  testsupport::writeBytes(path, friendFile(kThree));
  FriendList friends;
  friends.load(path.c_str());
  std::vector<UserMeta> loaded = friends.snapshot();
  ASSERT_EQ(loaded.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(loaded[i].id, kThree[i].id);
    EXPECT_EQ(loaded[i].port, kThree[i].port);
    EXPECT_EQ(loaded[i].hash.data[0], kThree[i].hashByte);
    EXPECT_EQ(std::string(loaded[i].name()), kThree[i].name);
    EXPECT_EQ(loaded[i].status, uint32_t{FriendCache::kNotConnected});
  }

  // A friend whose record came from a firewalled connection: its low ID and
  // port are stored as 0 and 0.
  UserMeta low;
  low.id = 0x000321;
  low.port = 5555;
  low.hash.data[0] = 0x24;
  low.setName("delta");
  friends.addFriend(&low);
  std::vector<DiskFriend> saved = savedFriends(friends, path);
  ASSERT_EQ(saved.size(), 4u);
  EXPECT_EQ(saved[3].id, 0u);
  EXPECT_EQ(saved[3].port, 0u);
  EXPECT_EQ(saved[3].hashByte, 0x24);
  // The friends loaded earlier must come through the save unchanged, with the new one placed after
  // them.
  EXPECT_EQ(saved[1].port, 40000u);
  EXPECT_EQ(saved[0].name, "alpha");
}

TEST(FriendFile, AMissingFileGivesNoFriendsAndLoadingAppends) {
  testsupport::ScratchDir dir;
  FriendList friends;
  // One friend is present beforehand, so a size of 1 after the load shows both that the missing
  // file added nothing and that loading did not empty the list.
  friends.addAddress(parseIP("127.0.0.9"), 1);
  friends.load(dir.file("friend.met").c_str());
  EXPECT_EQ(friends.size(), 1u);
}

// Every damage keeps the friends read before it, allocates nothing the file
// does not hold, and the next save writes those friends back.
TEST(FriendFile, AHostileFileLoadsWhatIsValidAndTheSaveKeepsIt) {
  testsupport::ScratchDir dir;
  const std::string path = dir.file("friend.met");
  std::vector<size_t> ends;
  const Bytes whole = friendFile(kThree, &ends);
  struct Case {
    std::string what;
    Bytes bytes;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases;
  // A friend is expected once its record lies wholly before the cut: 41 bytes give none, 42 give
  // alpha, 78 give alpha and beta. Gamma ends at 115, the full size, so no cut includes it.
  for (size_t cut = 0; cut < whole.size(); cut++) {
    std::vector<std::string> before;
    for (size_t i = 0; i < ends.size(); i++)
      if (ends[i] <= cut) before.push_back(kThree[i].name);
    cases.push_back({"cut at " + std::to_string(cut), Bytes(whole.begin(), whole.begin() + long(cut)), before});
  }
  Bytes huge = whole;
  // Bytes 1 to 4 are the friend count. Three whole records still follow, so the loader has to stop
  // at the end of the data, not at the count.
  huge[1] = huge[2] = huge[3] = huge[4] = 0xFF;
  cases.push_back({"count 0xFFFFFFFF", huge, {"alpha", "beta", "gamma"}});
  Bytes bigger = whole;
  // Low byte first, 7F FF FF 7F reads as 0x7FFFFF7F, a huge count that is still positive when
  // taken as a signed number.
  bigger[1] = 0x7F, bigger[2] = bigger[3] = 0xFF, bigger[4] = 0x7F;
  cases.push_back({"count 0x7FFFFF7F", bigger, {"alpha", "beta", "gamma"}});
  Bytes marker = whole;
  marker[0] = 0x0F;
  cases.push_back({"wrong marker", marker, {}});
  Bytes longName = whole;
  // The second record's name length (after id, port, hash, tag count and
  // the tag's head) claims far more than the file holds.
  const size_t nameLength = ends[0] + 4 + 2 + 16 + 4 + 4;
  // The field sits at 42 + 30 = 72 and now reads 0xFFFE, or 65534, while 41 bytes follow it. Beta
  // cannot be completed, and gamma behind it cannot be located, so alpha alone is expected.
  longName[nameLength] = 0xFE;
  longName[nameLength + 1] = 0xFF;
  cases.push_back({"oversized name length", longName, {"alpha"}});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::writeBytes(path, c.bytes);
    FriendList friends;
    nettest::CapturedReporter quiet;
    {
      // The probe lives just for this block, so it covers the load and not the test's own strings
      // and vectors. The limit of 4096 is well above the file's 115 bytes and far below what the
      // forged count or name length would ask for.
      allocprobe::Probe probe;
      friends.load(path.c_str());
      EXPECT_LT(allocprobe::largestSeen.load(), size_t{4096}) << "nothing reserved beyond the file";
    }
    EXPECT_EQ(names(friends), c.expected);
    // This replaces the damaged file, and the strict reader then requires a count that matches the
    // records really written.
    std::vector<DiskFriend> saved = savedFriends(friends, path);
    std::vector<std::string> savedNames;
    for (const DiskFriend& f : saved) savedNames.push_back(f.name);
    EXPECT_EQ(savedNames, c.expected) << "the friends read are in the file after the save";
  }
}

// ---- the list against a pool of Peers that are never connected ----

// What the friend list told.
struct Told {
  std::vector<std::string> lines;
  // The callbacks capture this, so the Told object must stay in place and outlive any call the
  // friend list makes through them.
  FriendList::Events events() {
    FriendList::Events e;
    e.friendsChanged = [this] { lines.push_back("changed"); };
    e.friendConnected = [this](UserMeta* u) { lines.push_back(std::string("connected ") + u->name()); };
    e.peerDisconnected = [this](UserMeta* u, uint64_t, uint64_t) {
      lines.push_back(std::string("disconnected ") + u->name());
    };
    e.gotFriendFiles = [this](UserMeta* u, const char* d) { lines.push_back(std::string("files ") + u->name() + " " + d); };
    e.gotFriendDirectories = [this](UserMeta* u) { lines.push_back(std::string("dirs ") + u->name()); };
    e.peerUser = [this](UserMeta* u) { lines.push_back(std::string("peerUser ") + u->name()); };
    e.printFiles = [this](MetaList* files) { lines.push_back("print " + std::to_string(files->list()->size())); };
    return e;
  }
  // Empties the record as it returns it, so a check sees just what was told since the previous
  // take(). Tests also call it to discard the noise of their set-up.
  std::vector<std::string> take() { return std::exchange(lines, {}); }
};

class FriendPeers : public ::testing::Test {
 protected:
  // The list must be listening before a Peer is added, or it would miss the arrival. Setting the
  // own ID here also undoes the low ID that some tests put into the global options.
  FriendPeers() {
    coreOptions.setOwnId(parseIP("127.0.0.1"));
    coreOptions.setInt("doorPort", 4662);
    coreOptions.maxConnections = 20;
    pool.addListener(&friends);
    friends.setEvents(told.events());
    bob.id = parseIP("127.0.0.5");
    bob.port = 5000;
    bob.hash.data[0] = 0x55;
    bob.setName("bob");
  }
  // The body runs before the members are destroyed, so the pool, the list and told still exist
  // while the remaining Peers are deleted. The list is cleared first and so has no friends when
  // those Peers go.
  ~FriendPeers() override {
    friends.clear();
    for (Peer* p : made) delete p;
  }
  // A Peer of the user that the pool lists now (it is never connected).
  Peer* arrives(const UserMeta& user, bool keep = false) {
    auto* p = new Peer(user.id, user.port, keep, &pool);
    // The user is filled in before the pool announces the Peer, because the list recognises a
    // friend and reports a name from this record at that moment.
    p->user.copyFrom(&user);
    made.push_back(p);
    pool.addPeer(p);
    return p;
  }
  // Takes a Peer from arrives() that has not gone yet. It leaves made before the delete, otherwise
  // the destructor would delete it a second time.
  void goes(Peer* p) {
    made.erase(std::find(made.begin(), made.end(), p));
    delete p;
  }
  // The records are allocated here and the caller frees them with deleteAll(). Random hashes keep
  // records of equal size apart.
  static void fill(FileList& list, std::initializer_list<const char*> names) {
    for (const char* name : names) {
      auto* r = new FileMeta();
      r->setName(name);
      r->setFileSize(100);
      r->fileHash.randomize();
      list.MetaList::add(r);
    }
  }
  // The 1-based number of the friend's cached directory, 0 when none.
  int32_t directoryIndex(const char* name) {
    for (int32_t d = 1;; d++) {
      std::optional<std::string> found = friends.directoryName(&bob, d);
      if (!found) return 0;
      if (*found == name) return d;
    }
  }
  // What was reported since the last call.
  std::string newText() {
    std::string all = out.text();
    std::string fresh = all.substr(seen_);
    seen_ = all.size();
    return fresh;
  }

  // The pool is declared before the list, which is built with its address, and so it is also
  // destroyed after it.
  ClientPool pool;
  FriendList friends{&pool};
  Told told;
  UserMeta bob;
  std::vector<Peer*> made;
  nettest::CapturedReporter out;

 private:
  size_t seen_ = 0;
};

TEST_F(FriendPeers, AStrangersListsAreToldButNeverStoredNorMakeAFriend) {
  FileList list;
  fill(list, {"x"});
  friends.gotDirectories(&bob, {"a", "b"});
  friends.gotFiles(&bob, "a", &list);
  EXPECT_EQ(friends.size(), 0u);
  EXPECT_EQ(told.take(), (std::vector<std::string>{"dirs bob", "files bob a"}));
  // Bob is still no friend after sending his lists, so there is no record to put a flag on.
  EXPECT_FALSE(friends.setFriendFlag(&bob, 1));
  list.deleteAll();
}

TEST_F(FriendPeers, AFriendsFileListIsStoredOnlyForADirectoryCachedOrAsked) {
  friends.addFriend(&bob);
  friends.gotDirectories(&bob, {"a", "b"});
  FileList two;
  fill(two, {"x", "y"});
  struct Case {
    const char* what;
    const char* directory;
    bool askFirst;
    // The number of cached directories expected after the case. The cases share one cache and
    // depend on their order: it starts with a and b, and "new" becomes the third.
    size_t directories;
  };
  const Case cases[] = {
      {"cached", "a", false, 2},
      {"neither cached nor asked", "zzz", false, 2},
      {"the same again", "zzz", false, 2},
      {"asked", "new", true, 3},
      {"asked, again", "new", false, 3},
  };
  coreOptions.setOwnId(0x000100);  // both firewalled: a request only waits
  bob.id = 0x000200;
  // Bob is added afresh so that the list knows him by his low ID, with a cache that starts from
  // nothing.
  friends.clear();
  friends.addFriend(&bob);
  friends.gotDirectories(&bob, {"a", "b"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The request is what makes a list for an uncached directory acceptable. The later case sends
    // "new" without asking, and it is taken because the directory is cached by then.
    if (c.askFirst) friends.request(&bob, c.directory);
    friends.gotFiles(&bob, c.directory, &two);
    int32_t d = directoryIndex(c.directory);
    EXPECT_EQ(d != 0, std::string(c.directory) != "zzz");
    if (d) {
      EXPECT_TRUE(friends.fileRecord(&bob, d, 2) != nullptr);
    }
    // Together these two checks pin the exact size: number directories exists and the next one
    // does not.
    EXPECT_FALSE(friends.directoryName(&bob, int32_t(c.directories) + 1).has_value());
    EXPECT_TRUE(friends.directoryName(&bob, int32_t(c.directories)).has_value());
  }
  // A new directory list replaces the cache, files and all.
  friends.gotDirectories(&bob, {"a"});
  // The directory has the same name as before, yet the files stored under it are gone.
  EXPECT_EQ(friends.fileRecord(&bob, 1, 1), nullptr);
  two.deleteAll();
}

TEST_F(FriendPeers, ARequestWaitingForAFriendIsACopyThatRemovingTheFriendClears) {
  coreOptions.setOwnId(0x000100);
  bob.id = 0x000200;  // low IDs on both sides: the request waits
  friends.addFriend(&bob);
  friends.gotDirectories(&bob, {"a"});
  // Directory a is cached but its files are not, so the list has to ask bob and cannot answer from
  // the cache.
  friends.fetchFiles(&bob, "a", false);
  EXPECT_TRUE(friends.requestWaits());
  EXPECT_NE(out.text().find("Can't connect to User."), std::string::npos) << out.text();
  EXPECT_EQ(friends.snapshot()[0].status, uint32_t{FriendCache::kUnreachable});
  friends.removeFriend(1);
  EXPECT_FALSE(friends.requestWaits());
  // Bob's Peer turns up after the removal. If the request had survived, this arrival would send it
  // and take a use.
  Peer* p = arrives(bob);
  EXPECT_EQ(p->useCount(), 0) << "nothing asked of a removed friend";
  EXPECT_EQ(friends.heldPeer(), nullptr);
  EXPECT_EQ(out.text().find("Asking"), std::string::npos);
}

// A request that waited goes out when the friend's Peer is listed, holding
// one use until the answer comes, the request is replaced or the Peer goes.
TEST_F(FriendPeers, TheUseTakenForARequestIsGivenBackOnceAndOnlyWhileThePeerLives) {
  // The ways a held use can end. The first two both go through answered(), a denial goes through
  // deniedBy(), and the others come without any reply.
  enum class End { answer95, answer96, answer97, replaced, removed, peerGone };
  struct Case {
    const char* what;
    End end;
  };
  const Case cases[] = {{"directories", End::answer95}, {"files", End::answer96}, {"denied", End::answer97},
                        {"replaced", End::replaced},    {"removed", End::removed}, {"peer gone", End::peerGone}};
  coreOptions.setOwnId(0x000100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bob.id = 0x000200;
    friends.clear();
    friends.addFriend(&bob);
    friends.fetchDirs(&bob, false);
    ASSERT_TRUE(friends.requestWaits());
    // Drops what adding the friend and asking told, so the check after the arrival sees that event
    // alone.
    told.take();
    Peer* p = arrives(bob);
    EXPECT_EQ(p->useCount(), 1);
    EXPECT_EQ(friends.heldPeer(), p);
    EXPECT_FALSE(friends.requestWaits());
    EXPECT_EQ(friends.snapshot()[0].status, uint32_t{FriendCache::kConnected});
    EXPECT_EQ(told.take(), std::vector<std::string>{"changed"});
    EXPECT_NE(out.text().find("Asking bob for file list."), std::string::npos);
    switch (c.end) {
      case End::answer95:
      case End::answer96:
        friends.answered(p);
        break;
      case End::answer97:
        friends.deniedBy(p);
        EXPECT_EQ(told.take(), std::vector<std::string>{"peerUser bob"});
        break;
      case End::replaced:
        // A request without user or directory replaces the current one with nothing, which must
        // also release the Peer.
        friends.request(nullptr, nullptr);
        break;
      case End::removed:
        friends.removeFriend(1);
        break;
      case End::peerGone:
        goes(p);
        EXPECT_EQ(friends.heldPeer(), nullptr);
        EXPECT_EQ(friends.snapshot()[0].status, uint32_t{FriendCache::kNotConnected});
        // The Peer has been deleted, so the checks on p after the switch have to be skipped.
        continue;
    }
    EXPECT_EQ(p->useCount(), 0);
    EXPECT_EQ(friends.heldPeer(), nullptr);
    // A second answer for the same Peer must change nothing. Releasing again would take away a use
    // the list no longer holds.
    friends.answered(p);
    EXPECT_EQ(p->useCount(), 0) << "given back once";
    goes(p);
  }
}

TEST_F(FriendPeers, AFriendsConnectionRefreshesItsRecordAndAStrangersIsTold) {
  UserMeta stored;  // as loaded: a low-ID friend has no address
  // The hash is all that the stored friend and the arriving user share. Name, ID and port differ,
  // so the match has to come from the hash.
  stored.hash = bob.hash;
  stored.setName("old name");
  friends.addFriend(&stored);
  told.take();
  bob.id = 0x000777;
  Peer* p = arrives(bob, true);
  std::vector<UserMeta> now = friends.snapshot();
  EXPECT_EQ(now[0].id, 0x000777u) << "the record comes from the connection";
  EXPECT_EQ(std::string(now[0].name()), "bob");
  EXPECT_EQ(p->useCount(), 0) << "nothing asked: no use";
  UserMeta carol;
  carol.id = parseIP("127.0.0.6");
  carol.port = 6000;
  carol.setName("carol");
  Peer* q = arrives(carol, true);
  // Bob is a friend, so his arrival shows as a change of the list, while carol is announced as a
  // connection. The departures below follow the same split.
  EXPECT_EQ(told.take(), (std::vector<std::string>{"changed", "connected carol"}));
  goes(q);
  goes(p);
  EXPECT_EQ(told.take(), (std::vector<std::string>{"disconnected carol", "changed"}));
}

TEST_F(FriendPeers, AskingWhileAPeerIsListedSendsAtOnceAndKeepsTheRequest) {
  friends.addFriend(&bob);
  Peer* p = arrives(bob, true);
  // The Peer is not connected, so a message sent to it stays in its queue, and growth of the queue
  // shows that the request was sent.
  const uint64_t before = p->queuedBytes();
  friends.fetchDirs(&bob, false);
  EXPECT_GT(p->queuedBytes(), before) << "93 went out";
  EXPECT_NE(out.text().find("Asking bob for file list.\nfetching requested dirs..."), std::string::npos)
      << out.text();
  // Sending to a Peer that was already listed takes no use and leaves the request waiting, which
  // is why the next arrival asks again.
  EXPECT_TRUE(friends.requestWaits());
  EXPECT_EQ(p->useCount(), 0);
  goes(p);
  Peer* again = arrives(bob, true);
  EXPECT_EQ(again->useCount(), 1) << "the next connection asks again";
  EXPECT_FALSE(again->isDroppable());
  friends.answered(again);
  EXPECT_TRUE(again->isDroppable()) << "once answered, the pool may drop it to make room";
  goes(again);
}

TEST_F(FriendPeers, CachedListsAreShownWithoutAsking) {
  friends.addFriend(&bob);
  // The second name carries an escape character, which must come out as a question mark when the
  // list is printed.
  friends.gotDirectories(&bob, {"one", "t\x1bwo"});
  FileList list;
  fill(list, {"x", "y", "z"});
  friends.gotFiles(&bob, "one", &list);
  list.deleteAll();
  // Discards what the set-up printed, so the comparison below starts with the first fetch.
  newText();
  told.take();
  friends.fetchDirs(&bob, false);
  friends.fetchFiles(&bob, "one", false);
  friends.fetchFiles(&bob, "nothere", false);
  // Both lists are cached, so they are shown at once. A name that is not in the cached directory
  // list is refused with a message, and none of the three calls leaves a request behind.
  EXPECT_EQ(newText(), "2 directories:\n1) one\n2) t?wo\n3 files:\ninvalid directory name! (nothere)\n");
  EXPECT_EQ(told.take(), std::vector<std::string>{"print 3"});
  EXPECT_FALSE(friends.requestWaits());
}

}  // namespace
