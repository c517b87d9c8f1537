// The owning node list: look-ups and updates by ID, trimming, the order by
// distance, and the contact file: exact bytes, loading what a damaged file
// holds before its fault, failed saves reported, and a save killed half way
// leaving a whole file.
#include "overlay/NodeList.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "overlay/Booter.h"
#include "tests/core/meta/meta_test_support.h"
#include "tests/overlay/overlay_test_support.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using overlaytest::at;
using overlaytest::idOf;
using overlaytest::ipOf;
using overlaytest::nodeOf;
using overlaytest::recordBytes;
using testsupport::readBytes;
using testsupport::writeBytes;

using NodeKey = std::tuple<std::string, uint32_t, uint32_t, int32_t>;

// Holds the fields these tests compare, so that nodes can be checked for equality, sorted and put
// in sets. The failure count is the fourth part, which the later tests read with std::get<3>.
NodeKey keyOf(const Node& n) {
  return {testsupport::hex(n.id.data, 16), n.ip, n.port, n.failures};
}

// The nodes of a list in list order.
std::vector<NodeKey> keys(NodeList& list) {
  std::vector<NodeKey> out;
  // A null cursor starts at the front; next() moves it on and returns null after the last node,
  // which ends the loop.
  LLNode* cursor = nullptr;
  while (void* item = list.next(cursor)) out.push_back(keyOf(*static_cast<Node*>(item)));
  return out;
}

// A distinct node per number, with a failure count from the number.
Node numbered(uint32_t i, int32_t failures) {
  return nodeOf(idOf({static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0x5A}),
                ipOf(10, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 7), 1000 + i, failures);
}

void fill(NodeList& list, uint32_t n, uint32_t first = 0) {
  // Failures follow the number modulo 7, so node 2 has 2 failures and node 9 has 2 as well.
  // Passing first gives lists that share no nodes.
  for (uint32_t i = first; i < first + n; ++i) list.addCopy(at(numbered(i, i % 7)));
}

// The contact file of these nodes, laid out by hand.
std::vector<uint8_t> fileBytes(NodeList& list, uint32_t count) {
  // The count comes first, low byte first: 500 is written F4 01 00 00. The records follow in list
  // order, and the list must hold at least count nodes, as the loop does not check for its end.
  std::vector<uint8_t> out = {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8),
                              static_cast<uint8_t>(count >> 16), static_cast<uint8_t>(count >> 24)};
  LLNode* cursor = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    std::vector<uint8_t> record = recordBytes(*static_cast<Node*>(list.next(cursor)));
    out.insert(out.end(), record.begin(), record.end());
  }
  return out;
}

// Each test gets a fresh directory and its own capture of the reports. take() hands out what was
// reported since the last call, so a test can check one step at a time.
class NodeListTest : public ::testing::Test {
 protected:
  testsupport::ScratchDir dir_;
  metatest::ReportCapture reports_;
};

TEST_F(NodeListTest, FindsUpdatesAndRemovesByIdOrAddress) {
  NodeList list;
  fill(list, 5);
  // Built with 0 failures while the stored node has 2: look-ups by ID go by the ID alone.
  Node probe = numbered(2, 0);
  EXPECT_EQ(list.findById(&probe)->port, 1002u);
  EXPECT_EQ(list.findById(nullptr), nullptr);
  EXPECT_EQ(list.findByAddress(probe.ip, 1002)->failures, 2);
  // An address matches only when IP and port both do.
  EXPECT_EQ(list.findByAddress(probe.ip, 1003), nullptr);

  // Same ID as node 2 but another address, port and failure count, so the update must change the
  // stored node in place.
  Node moved = nodeOf(probe.id, ipOf(1, 1, 1, 1), 9, 4);
  EXPECT_EQ(list.addOrUpdate(&moved), list.findById(&probe));
  EXPECT_EQ(list.size(), 5u) << "a present ID appends nothing";
  EXPECT_EQ(keyOf(*list.findById(&probe)), keyOf(moved)) << "ip, port and failures all taken";

  Node fresh = numbered(40, 1);
  list.addOrUpdateFirst(&fresh);
  list.addOrUpdate(at(numbered(41, 1)));
  // With 5 nodes and 2 new ones the list has 7: the one added first stands at index 0 and the one
  // appended at index 6.
  EXPECT_EQ(keyOf(*static_cast<Node*>(list.get(0))), keyOf(fresh));
  EXPECT_EQ(keyOf(*static_cast<Node*>(list.get(6))), keyOf(numbered(41, 1)));
  EXPECT_EQ(list.addCopy(nullptr), nullptr);
  EXPECT_EQ(list.addOrUpdate(nullptr), nullptr);

  // Node 2 has a new address by now, yet its ID still finds it. The second removal answers false
  // because nothing is left to remove.
  EXPECT_TRUE(list.removeById(&probe));
  EXPECT_FALSE(list.removeById(&probe));
  EXPECT_TRUE(list.removeByAddress(numbered(3, 0).ip, 1003));
  EXPECT_FALSE(list.removeByAddress(numbered(3, 0).ip, 1003));
  EXPECT_EQ(list.size(), 5u);
}

TEST_F(NodeListTest, TrimKeepsTheFirstN) {
  // left is the smaller of size and n: trimming to more than the list holds changes nothing, and
  // trimming to 0 empties it.
  struct Case {
    uint32_t size, n, left;
  };
  for (const Case& c : std::vector<Case>{{700, 500, 500}, {300, 500, 300}, {5, 0, 0}, {500, 500, 500}}) {
    SCOPED_TRACE(c.size);
    NodeList list;
    fill(list, c.size);
    std::vector<NodeKey> before = keys(list);
    list.trim(c.n);
    EXPECT_EQ(keys(list), std::vector<NodeKey>(before.begin(), before.begin() + c.left));
  }
}

TEST_F(NodeListTest, SortsByDistanceClosestFirst) {
  NodeList list;
  // The IDs differ in their last byte only and go in unsorted, so the order that comes out is the
  // sort's own.
  for (uint8_t last : {9, 3, 200, 1, 77}) {
    UniqueID id;
    id.data[15] = last;
    list.addCopy(at(nodeOf(id)));
  }
  list.sortByDistance(UniqueID());
  std::vector<int> order;
  LLNode* cursor = nullptr;
  while (void* item = list.next(cursor)) order.push_back(static_cast<Node*>(item)->id.data[15]);
  EXPECT_EQ(order, (std::vector<int>{1, 3, 9, 77, 200}));

  // Against the target 0x08..: distances 1, 11, 0, 9, 69 (in byte 15).
  UniqueID target;
  target.data[15] = 8;
  list.sortByDistance(target);
  order.clear();
  cursor = nullptr;
  while (void* item = list.next(cursor)) order.push_back(static_cast<Node*>(item)->id.data[15]);
  // XOR with 8 turns 9, 1, 3, 77 and 200 into 1, 9, 11, 69 and 192. So 9 moves ahead of 1 and 3,
  // which an order by plain value would not do.
  EXPECT_EQ(order, (std::vector<int>{9, 1, 3, 77, 200}));

  Node any = numbered(1, 0);
  // A null sorts behind any node, and two nulls are equal. The last case matters because a
  // comparison used for sorting must never put an element before its equal.
  EXPECT_FALSE(closerToSortTarget(nullptr, &any));
  EXPECT_TRUE(closerToSortTarget(&any, nullptr));
  EXPECT_FALSE(closerToSortTarget(nullptr, nullptr));
}

TEST_F(NodeListTest, SaveWritesTheCountAndTheFirstRecords) {
  struct Case {
    // count is what the file should hold: the smaller of nodes and max. An empty list and a max of
    // 0 both still write the four bytes of the count.
    uint32_t nodes, max, count;
  };
  for (const Case& c : std::vector<Case>{{501, 500, 500}, {3, 500, 3}, {0, 500, 0}, {10, 0, 0}}) {
    SCOPED_TRACE(c.nodes);
    NodeList list;
    fill(list, c.nodes);
    ASSERT_TRUE(list.save("contact.dat", c.max));
    std::vector<uint8_t> bytes = readBytes("contact.dat");
    // Four bytes of count and 23 for each record, so 3 nodes make 73 bytes.
    EXPECT_EQ(bytes.size(), 4 + 23 * c.count);
    EXPECT_EQ(bytes, fileBytes(list, c.count));
    EXPECT_FALSE(fs::exists("contact.dat.bak"));
  }
  // The last case saved with a max of 0, so the larger file of an earlier case must have been
  // replaced and not written over in part.
  EXPECT_EQ(readBytes("contact.dat").size(), 4u);
  NodeList big;
  fill(big, 501);
  big.save("contact.dat", 500);
  // The same size as a plain number: 4 + 23 * 500.
  EXPECT_EQ(readBytes("contact.dat").size(), 11504u);
  EXPECT_EQ(reports_.take(), "");
}

TEST_F(NodeListTest, LoadGivesTheSavedNodesBack) {
  NodeList list;
  fill(list, 500);
  // 300 failures do not fit in one byte: 300 is 256 + 44, so 44 comes back.
  Node heavy = numbered(900, 300);
  list.addCopy(&heavy);
  ASSERT_TRUE(list.save("contact.dat", 1000));
  NodeList back;
  Node already = numbered(2000, 1);
  back.addCopy(&already);
  ASSERT_TRUE(back.load("contact.dat"));
  std::vector<NodeKey> expected = keys(list);
  std::get<3>(expected.back()) = 44;  // the record keeps the count's low byte
  expected.insert(expected.begin(), keyOf(already));
  std::vector<NodeKey> got = keys(back);
  // Compared as multisets, so the order after loading does not matter, but a node lost or loaded
  // twice does.
  std::multiset<NodeKey> a(expected.begin(), expected.end()), b(got.begin(), got.end());
  EXPECT_EQ(a, b) << "loading appends to what the list held";
  EXPECT_EQ(reports_.take(), "");
}

TEST_F(NodeListTest, LoadKeepsWhatADamagedFileHoldsBeforeItsFault) {
  NodeList three;
  fill(three, 3);
  std::vector<uint8_t> whole = fileBytes(three, 3);
  struct Case {
    const char* what;
    // A missing file and an empty one are told apart by present: the first is a normal start and
    // loads as true, the second is damaged.
    std::vector<uint8_t> bytes;  // empty with present false: no file at all
    bool present;
    bool ok;
    size_t nodes;
  };
  std::vector<Case> cases = {
      {"missing", {}, false, true, 0},
      {"count 0", {0, 0, 0, 0}, true, true, 0},
      {"empty", {}, true, false, 0},
      {"count 2^31, no records", {0, 0, 0, 0x80}, true, false, 0},
      {"count 0xFFFFFFFF, no records", {0xFF, 0xFF, 0xFF, 0xFF}, true, false, 0},
      {"whole", whole, true, true, 3},
      {"count 3, two records", std::vector<uint8_t>(whole.begin(), whole.end() - 23), true, false, 2},
      {"count 100, garbage after", whole, true, false, 3},
  };
  // Only the low byte of the count changes, from 3 to 100. The five bytes added are fewer than a
  // record's 23, so loading must stop after the three whole ones.
  cases.back().bytes[0] = 100;
  cases.back().bytes.insert(cases.back().bytes.end(), {1, 2, 3, 4, 5});
  // Cuts the 73 bytes at every place from 1 to 72. A cut at 26 leaves no whole record, one at 27
  // leaves one and one at 50 leaves two. Cuts below 4 are handled apart because cut - 4 is
  // unsigned and would wrap round.
  for (size_t cut = 1; cut < whole.size(); ++cut)
    cases.push_back({"cut", std::vector<uint8_t>(whole.begin(), whole.begin() + cut), true, false,
                     cut < 4 ? 0 : (cut - 4) / 23});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.what << " " << c.bytes.size());
    // Files from the case before would otherwise be loaded in the missing case, or pass for the
    // copy that this case should set aside.
    for (const char* name : {"contact.dat", "contact.dat.bad"}) fs::remove(name);
    if (c.present) writeBytes("contact.dat", c.bytes);
    NodeList list;
    EXPECT_EQ(list.load("contact.dat"), c.ok);
    EXPECT_EQ(list.size(), c.nodes);
    std::vector<NodeKey> got = keys(list), want = keys(three);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << "the records before the fault";
    // A file that did not load whole goes aside as it was, before a save of
    // the fewer records read could replace it.
    EXPECT_EQ(reports_.take(), c.ok ? "" : "error loading NodeList\ncontact.dat did not load whole; kept as contact.dat.bad\n");
    if (!c.ok) {
      // The copy must match the damaged file byte for byte, including the part that could not be
      // read as records.
      EXPECT_EQ(testsupport::readBytes("contact.dat.bad"), c.bytes);
    }
  }
}

TEST_F(NodeListTest, LoadFindsTheContentThatAnInterruptedSaveLeft) {
  NodeList list;
  fill(list, 4);
  // Only the .bak file exists here, so load() has to turn to it when contact.dat is absent, and
  // must count the result as a whole load.
  writeBytes("contact.dat.bak", fileBytes(list, 4));
  NodeList back;
  EXPECT_TRUE(back.load("contact.dat"));
  EXPECT_EQ(keys(back), keys(list));
}

// Runs body in a child process; answers its exit status (-1 when killed).
int inChild(const std::function<int()>& body) {
  // Output still buffered at the fork would be written by both processes.
  fflush(nullptr);
  pid_t pid = fork();
  // _exit runs no destructors or exit handlers, so the child cannot clean up the fixture's
  // directory or end the test program a second time.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(NodeListTest, AFailedSaveIsReportedAndKeepsThePreviousFile) {
  NodeList old;
  fill(old, 2);
  std::vector<uint8_t> oldBytes = fileBytes(old, 2);
  NodeList list;
  fill(list, 300, 50);

  // No directory to create the file in.
  // The safe file says the previous file is kept; the list says what failed.
  EXPECT_FALSE(list.save("missing/contact.dat", 500));
  EXPECT_EQ(reports_.take(),
            "ERROR: missing/contact.dat not saved, the previous file is kept\nerror saving NodeList\n");
  // A null path fails as well, and here only the list reports, without the line about the previous
  // file.
  EXPECT_FALSE(list.save(nullptr, 500));
  EXPECT_EQ(reports_.take(), "error saving NodeList\n");

  // A disk that fills half way.
  writeBytes("contact.dat", oldBytes);
  // Done in a child because the limit holds for the whole process and, once lowered, its hard part
  // cannot be raised again without privileges.
  int status = inChild([&] {
    // By default this signal would kill the child; ignored, it lets the write past the limit fail
    // with an error that save() can answer.
    signal(SIGXFSZ, SIG_IGN);
    // 300 nodes need 4 + 23 * 300 = 6904 bytes, so the write breaks off part of the way through.
    // The exit status tells the cases apart: 0 for a save that failed as wanted, 2 for one that
    // succeeded, 3 when the limit could not be set.
    rlimit r{1000, 1000};
    if (setrlimit(RLIMIT_FSIZE, &r) != 0) return 3;
    return list.save("contact.dat", 500) ? 2 : 0;
  });
  EXPECT_EQ(status, 0) << "the save answers false";
  EXPECT_EQ(readBytes("contact.dat"), oldBytes);
  EXPECT_FALSE(fs::exists("contact.dat.bak"));
}

TEST_F(NodeListTest, ASaveKilledAtAnyMomentLeavesTheOldFileOrTheNewOneWhole) {
  NodeList a, b;
  fill(a, 500, 0);
  // The lists share no nodes and differ in size, 11504 bytes against 10354, so a mix of the two
  // files cannot pass for either.
  fill(b, 450, 1000);
  std::vector<uint8_t> aBytes = fileBytes(a, 500), bBytes = fileBytes(b, 450);
  // Gives the first round a whole file to start from, even if its kill comes early.
  ASSERT_TRUE(a.save("contact.dat", 500));
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      // Saves the two lists in turn for ever, telling the parent after each.
      close(ready[0]);
      // Starts with b, because a is what the file holds before the first round.
      for (int i = 0;; ++i) {
        (i % 2 ? a : b).save("contact.dat", 500);
        // The byte goes out only after a save has finished. With the parent gone the write fails
        // or raises SIGPIPE, and either ends the child, so it does not save on for ever.
        if (write(ready[1], "s", 1) != 1) _exit(1);
      }
    }
    // With its own write end closed, the parent's read returns 0 if the child dies early, and the
    // test fails instead of waiting for ever.
    close(ready[1]);
    char done;
    // Waits for 1, 2 or 3 saves in turn, so the kill falls into the saves of either list, at a
    // moment that varies with scheduling.
    for (int saves = 0; saves < 1 + round % 3; ++saves) ASSERT_EQ(read(ready[0], &done, 1), 1);
    kill(pid, SIGKILL);
    // The file is read only once the child is gone, so nothing changes it during the checks.
    waitpid(pid, nullptr, 0);
    close(ready[0]);
    // A missing contact.dat reads as no bytes and fails the comparison that follows.
    std::vector<uint8_t> now = fs::exists("contact.dat") ? readBytes("contact.dat") : std::vector<uint8_t>();
    EXPECT_TRUE(now == aBytes || now == bBytes) << "size " << now.size();
    NodeList back;
    EXPECT_TRUE(back.load("contact.dat"));
    EXPECT_TRUE(back.size() == 500 || back.size() == 450);
  }
}

TEST_F(NodeListTest, TheContactFileHoldsTheFiveHundredWithFewestFailures) {
  // 700 nodes from the tree and 300 others, failure counts spread 0..9.
  NodeList boot;
  // 7 and 10 share no factor, so each failure count from 0 to 9 falls on exactly 100 of the 1000
  // nodes, and they are spread through the list.
  for (uint32_t i = 0; i < 1000; ++i) boot.addCopy(at(numbered(i, static_cast<int32_t>((i * 7) % 10))));
  // Taken before the call, because writeContactFile() cuts boot itself down to 500.
  std::vector<NodeKey> all = keys(boot);
  ASSERT_TRUE(Booter::writeContactFile(boot, "contact.dat"));
  EXPECT_EQ(boot.size(), 500u);
  NodeList back;
  ASSERT_TRUE(back.load("contact.dat"));
  std::vector<NodeKey> got = keys(back);
  ASSERT_EQ(got.size(), 500u);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end(),
                             [](const NodeKey& x, const NodeKey& y) { return std::get<3>(x) < std::get<3>(y); }));
  std::sort(all.begin(), all.end(), [](const NodeKey& x, const NodeKey& y) { return std::get<3>(x) < std::get<3>(y); });
  // The failure count of the 500th best node, here 4: the counts 0 to 4 fill the 500 places.
  int32_t cutAt = std::get<3>(all[499]);
  for (const NodeKey& k : got) EXPECT_LE(std::get<3>(k), cutAt);
  // Counts only the nodes below the cut, 400 on each side, since which of several nodes tied at
  // the cut are kept is not laid down.
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [&](const NodeKey& k) { return std::get<3>(k) < cutAt; }),
            std::count_if(all.begin(), all.end(), [&](const NodeKey& k) { return std::get<3>(k) < cutAt; }))
      << "every node with fewer failures than the cut is kept";

  struct Case {
    bool aNull, bNull;
    int32_t fa, fb;
    bool before;
  };
  // Equal counts and two nulls answer false both ways, as sorting requires. A null goes behind any
  // node, even one with 9 failures.
  for (const Case& c : std::vector<Case>{{false, false, 1, 2, true}, {false, false, 2, 2, false},
                                         {false, false, 3, 2, false}, {false, true, 9, 0, true},
                                         {true, false, 0, 9, false}, {true, true, 0, 0, false}}) {
    Node x = numbered(1, c.fa), y = numbered(2, c.fb);
    EXPECT_EQ(Booter::lessFailures(c.aNull ? nullptr : &x, c.bNull ? nullptr : &y), c.before)
        << c.fa << " " << c.fb;
  }
}

}  // namespace
