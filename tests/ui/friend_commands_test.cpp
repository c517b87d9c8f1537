/*
 * These tests type friend commands (gfr, afr, rfr, ffriend) into a console and compare the exact
 * text it reports. A line goes through run() to the console, which acts on the global friend list.
 * The effects are then read from the friend list, from the bytes queued on a listed Peer, or from
 * the download records posted to the global message queue. Because the friend list, options and
 * queue outlive each test, the fixture sets them up anew and empties the list and queue at the
 * end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/meta/FileMeta.h"
#include "core/net/MessageQ.h"
#include "core/settings/CoreOptions.h"
#include "core/util/TextUtil.h"
#include "tests/ui/console_support.h"
#include "transfer/ClientPool.h"
#include "transfer/FriendList.h"
#include "transfer/Peer.h"
#include "ui/console/FlockCLC.h"

namespace {

using uitest::CapturedReporter;
using uitest::ScriptedInput;

// Keeps the records "gfr f d n" posts to start a download.
class StartedDownloads : public MessageHandler {
 public:
  StartedDownloads() { messageQ.setHandler(this, IMSG_STARTDOWNLOAD); }
  void handleMessage(MessageQ::Message* message) override {
    // The message carries a raw pointer; wrapping it here makes this object the owner, so the
    // record is freed even if a test never looks at it.
    started.emplace_back(static_cast<FileMeta*>(message->pointer()));
  }
  // Posting only queues a message, so the queue is run dry first, which fills started through
  // handleMessage. The exchange leaves started empty, so the next call returns only newer
  // downloads.
  std::vector<std::unique_ptr<FileMeta>> take() {
    while (messageQ.size() > 0) messageQ.doTask(0);
    return std::exchange(started, {});
  }
  std::vector<std::unique_ptr<FileMeta>> started;
};

// The console with the program's friend list on a pool of the test's own,
// whose Peers are listed without ever connecting. Friend 1 is "bob" with a
// listed Peer, friend 2 an address without one; bob shows two directories,
// the first with three files.
class FriendConsole : public ::testing::Test {
 protected:
  FriendConsole() {
    coreOptions.setOwnId(parseIP("127.0.0.1"));
    coreOptions.setInt("doorPort", 4662);
    coreOptions.maxConnections = 20;
    friendList.clear();
    friendList.setPool(&pool);
    pool.addListener(&friendList);
    FriendList::Events events;
    events.printFiles = [this](MetaList* files) { table.printList(files); };
    friendList.setEvents(events);
    bob.id = parseIP("127.0.0.5");
    bob.port = 5000;
    bob.setName("bob");
    friendList.addFriend(&bob);
    friendList.addAddress(parseIP("127.0.0.3"), 40000);
    bobsPeer = listed(bob);
    out.clear();
  }
  // The friend list is global and outlives this fixture, so it must let go of the pool and of the
  // callback that captures this. The Peers are deleted in the body because members, the pool among
  // them, are destroyed only after it. The last take() frees records still waiting in the queue,
  // so that they don't reach a later test.
  ~FriendConsole() override {
    friendList.clear();
    for (Peer* p : peers) delete p;
    friendList.setPool(nullptr);
    friendList.setEvents({});
    started.take();
  }
  // The order of calls sets the numbers afr uses: bob is listed first and is 1, the next one is 2.
  // The pointer is kept in peers for the destructor to delete.
  Peer* listed(const UserMeta& user) {
    auto* p = new Peer(user.id, user.port, true, &pool);
    p->user.copyFrom(&user);
    peers.push_back(p);
    pool.addPeer(p);
    return p;
  }
  // Hands the friend list bob's answers directly, with no request before them. Only /share/a gets
  // files, so /share/empty stays without a cached file list.
  void bobShows() {
    friendList.gotDirectories(&bob, {"/share/a", "/share/empty"});
    FileList files;
    // The %s in the second name shows whether a name is printed as plain text or taken for a
    // format.
    for (const char* name : {"one.txt", "two %s.bin", "three.ogg"}) {
      auto* r = new FileMeta();
      r->setName(name);
      r->setFileSize(1234);
      r->fileHash.randomize();
      files.MetaList::add(r);
    }
    friendList.gotFiles(&bob, "/share/a", &files);
    // The local records go away here, while tests still read bob's files later, so the friend list
    // can't lean on this list after gotFiles returns.
    files.deleteAll();
  }
  std::string run(const std::string& line) {
    out.clear();
    table.execute(line.c_str());
    std::string text = out.text();
    out.clear();
    return text;
  }

  CapturedReporter out;
  ScriptedInput input{false};
  // Takes the address of input, so input has to be declared before it.
  FlockCLC table{&input};
  ClientPool pool;
  StartedDownloads started;
  UserMeta bob;
  Peer* bobsPeer = nullptr;
  std::vector<Peer*> peers;
};

TEST_F(FriendConsole, NumbersThatNameNothingAreReportedAndChangeNothing) {
  struct Case {
    const char* line;
    const char* said;
    bool cached;  // bob's lists are cached from this row on
  };
  // The numbers sit just outside the valid ranges: two friends, two directories and three files
  // make 3, 3 and 4 the first invalid ones, and 0 is invalid because counting starts at 1. Rows
  // with cached set must come last, since the lists stay cached once shown.
  const Case cases[] = {
      {"gfr 3", "Attempting to view invalid friend index: 3\n", false},
      {"gfr 0", "Attempting to view invalid friend index: 0\n", false},
      {"gfr x", "Attempting to view invalid friend index: x\n", false},
      {"gfr 1 1", "Attempting to view invalid directory index: 1\n", false},  // nothing cached yet
      {"afr", "invalid peer index: \n", false},
      {"afr 0", "", false},
      {"afr 99", "", false},
      {"rfr 0", "", false},
      {"rfr", "", false},
      {"rfr 9", "", false},
      {"gfr 1 3", "Attempting to view invalid directory index: 3\n", true},
      {"gfr 1 0", "Attempting to view invalid directory index: 0\n", true},
      {"gfr 1 1 4", "Attempting to download invalid file: 4\n", true},
      {"gfr 1 2 1", "Attempting to download invalid file: 1\n", true},
      {"gfr 1 1 0", "Attempting to download invalid file: 0\n", true},
  };
  bool shown = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    if (c.cached && !shown) bobShows();
    shown = shown || c.cached;
    EXPECT_EQ(run(c.line), c.said);
    EXPECT_EQ(friendList.size(), 2u);
  }
  EXPECT_TRUE(started.take().empty());
}

TEST_F(FriendConsole, TheListShowsConnectedFriendsByNameAndOthersByAddress) {
  EXPECT_EQ(run("gfr"), "(1)\tbob\t [connected]\n(2)\t127.0.0.3\t40000\t [not connected]\n");
}

TEST_F(FriendConsole, CachedListsAreShownAndAFileIsDownloaded) {
  bobShows();
  EXPECT_EQ(run("gfr 1"), "2 directories:\n1) /share/a\n2) /share/empty\n");
  std::string files = run("gfr 1 1");
  // Searching backwards from position 0 can only match at the start, so this checks the prefix.
  EXPECT_EQ(files.rfind("3 files:\n", 0), 0u) << files;
  for (const char* name : {"one.txt", "two %s.bin", "three.ogg"}) EXPECT_NE(files.find(name), std::string::npos);
  run("gfr 1 1 2");
  std::vector<std::unique_ptr<FileMeta>> posted = started.take();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_STREQ(posted[0]->name(), "two %s.bin");
  EXPECT_EQ(posted[0]->fileSize(), 1234u);
  // All three files have the same size, but each got a random hash, so the hash ties the download
  // to file 2 of directory 1.
  EXPECT_TRUE(posted[0]->fileHash == friendList.fileRecord(&bob, 1, 2)->fileHash);
}

// The letter r, on the number or as the next word, asks the friend again
// instead of showing the cache.
TEST_F(FriendConsole, TheLetterRRequestsAgain) {
  bobShows();
  struct Case {
    const char* line;
    const char* said;
  };
  const Case cases[] = {
      {"gfr 1r", "Asking bob for file list.\nfetching requested dirs...\n"},
      {"gfr 1 r", "Asking bob for file list.\nfetching requested dirs...\n"},
      {"gfr 1 1r", "Asking bob for file list.\nfetching requested files...\n"},
      {"gfr 1 2", "Asking bob for file list.\nfetching requested files...\n"},  // no files cached
      {"gfr 1 1 r", "Asking bob for file list.\nfetching requested files...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Taken anew for each row, because requests from earlier rows may still be queued on the Peer.
    const uint64_t queued = bobsPeer->queuedBytes();
    EXPECT_EQ(run(c.line), c.said);
    EXPECT_GT(bobsPeer->queuedBytes(), queued) << "a request went out";
  }
}

TEST_F(FriendConsole, AConnectionBecomesAFriendOnceAndFriendsAreRemovedByNumber) {
  UserMeta carol;
  carol.id = parseIP("127.0.0.6");
  carol.port = 6000;
  carol.setName("carol");
  listed(carol);
  EXPECT_EQ(run("afr 2"), "added friend.\n");
  EXPECT_EQ(run("afr 2"), "added friend.\n");
  EXPECT_EQ(friendList.size(), 3u) << "no second entry";
  EXPECT_EQ(run("afr 1"), "added friend.\n");
  EXPECT_EQ(friendList.size(), 3u);
  // Friend 2 is the bare address. With it gone, carol moves from number 3 to 2, which is index 1
  // in the snapshot.
  EXPECT_EQ(run("rfr 2"), "");
  std::vector<UserMeta> left = friendList.snapshot();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_STREQ(left[1].name(), "carol");
}

TEST_F(FriendConsole, AFriendIsForcedByAddressOnlyInMasterMode) {
  struct Case {
    const char* line;
    const char* said;
    size_t friends;
  };
  // The rows build on each other: the first valid line raises the count from 2 to 3, and repeating
  // it must leave 3.
  const Case cases[] = {
      {"ffriend", "Invalid arguments\n", 2},
      {"ffriend 127.0.0.9", "Invalid arguments\n", 2},
      {"ffriend 127.0.0.9 0", "Invalid arguments\n", 2},
      {"ffriend 127.0.0.9 7000", "forced friend.\n", 3},
      {"ffriend 127.0.0.9 7000", "forced friend.\n", 3},
  };
  EXPECT_EQ(friendList.size(), 2u);
  run("ffriend 127.0.0.9 7000");
  EXPECT_EQ(friendList.size(), 2u) << "not in normal mode";
  run("master");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(run(c.line), c.said);
    EXPECT_EQ(friendList.size(), c.friends);
  }
  EXPECT_EQ(friendList.snapshot()[2].port, 7000u);
}

}  // namespace
