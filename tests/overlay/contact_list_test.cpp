// The routing tree: splits along the own branch only, full leaves keeping
// their most reliable nodes, failures and removals, merges, closest-node
// answers against a brute-force XOR sort, the size estimate, and the views.
#include "overlay/ContactList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/core/meta/meta_test_support.h"
#include "tests/overlay/overlay_test_support.h"

namespace {

using overlaytest::at;
using overlaytest::idOf;
using overlaytest::idWithBit;
using overlaytest::ipOf;
using overlaytest::nodeOf;

using Key = std::array<uint8_t, 16>;

Key idKey(const UniqueID& id) {
  Key key;
  std::copy(id.data, id.data + 16, key.begin());
  return key;
}

// What the tree holds, by ID: ip, port and failures.
struct Held {
  uint32_t ip, port;
  int32_t failures;
  bool operator==(const Held&) const = default;
};
using Contents = std::map<Key, Held>;

std::vector<Node*> nodesIn(LL& list) {
  std::vector<Node*> out;
  LLNode* cursor = nullptr;
  while (void* item = list.next(cursor)) out.push_back(static_cast<Node*>(item));
  return out;
}

Contents contentsOf(ContactList& tree) {
  LL all;
  tree.collectAll(&all);
  Contents out;
  for (Node* n : nodesIn(all)) {
    EXPECT_TRUE(out.emplace(idKey(n->id), Held{n->ip, n->port, n->failures}).second) << "an ID held twice";
  }
  return out;
}

// An ID that shares its first `shared` bits with own and is random after.
UniqueID idNear(const UniqueID& own, uint32_t shared) {
  UniqueID id;
  id.randomize();
  for (uint32_t b = 0; b < shared && b < 128; ++b) id.setBit(b, own.getBit(static_cast<int32_t>(b)));
  if (shared < 128) id.setBit(shared, !own.getBit(static_cast<int32_t>(shared)));
  return id;
}

// Checks the shape of the tree from bucket b down; answers the leaves found.
void checkShape(Bucket* b, const UniqueID& own, uint32_t k, std::vector<Bucket*>& leaves) {
  if (b->isLeaf()) {
    ASSERT_EQ(b->child1(), nullptr);
    EXPECT_EQ(static_cast<uint32_t>(b->count()), b->nodes().size());
    EXPECT_LE(static_cast<uint32_t>(b->count()), k) << "at most k per leaf";
    for (Node* n : nodesIn(b->nodes())) EXPECT_EQ(b->leafFor(n->id), b) << "a node in a leaf it descends to";
    leaves.push_back(b);
    return;
  }
  ASSERT_NE(b->child1(), nullptr);
  EXPECT_EQ(b->count(), 0);
  EXPECT_EQ(b->nodes().size(), 0u);
  EXPECT_FALSE(b->isOwnLeaf());
  for (Bucket* half : {b->child0(), b->child1()}) {
    EXPECT_EQ(half->parent(), b);
    EXPECT_EQ(half->depth(), b->depth() + 1);
  }
  // Only the own leaf splits: every inner bucket lies on the own ID's path.
  Bucket* ownSide = own.getBit(static_cast<int32_t>(b->depth())) ? b->child1() : b->child0();
  Bucket* otherSide = ownSide == b->child0() ? b->child1() : b->child0();
  EXPECT_TRUE(otherSide->isLeaf()) << "a bucket off the own branch split";
  checkShape(b->child0(), own, k, leaves);
  checkShape(b->child1(), own, k, leaves);
}

void checkTree(ContactList& tree, const UniqueID& own, uint32_t k) {
  std::vector<Bucket*> leaves;
  checkShape(&tree.root(), own, k, leaves);
  int owned = 0;
  for (Bucket* leaf : leaves) owned += leaf->isOwnLeaf();
  EXPECT_EQ(owned, 1);
  EXPECT_TRUE(tree.ownLeaf()->isOwnLeaf());
}

// The n IDs of contents closest to target, by brute force: XOR distances
// compared as byte strings.
std::set<Key> bruteClosest(const Contents& contents, const UniqueID& target, size_t n) {
  std::vector<std::pair<Key, Key>> byDistance;  // distance, ID
  for (const auto& [key, held] : contents) {
    Key d;
    for (int i = 0; i < 16; ++i) d[i] = key[i] ^ target.data[i];
    byDistance.emplace_back(d, key);
  }
  size_t m = std::min(n, byDistance.size());
  std::partial_sort(byDistance.begin(), byDistance.begin() + m, byDistance.end());
  std::set<Key> out;
  for (size_t i = 0; i < m; ++i) out.insert(byDistance[i].second);
  return out;
}

void checkClosest(ContactList& tree, const Contents& contents, const UniqueID& target, int32_t n) {
  LL got;
  int32_t answered = tree.getClosest(target, n, &got);
  std::set<Key> ids;
  for (Node* node : nodesIn(got)) ids.insert(idKey(node->id));
  EXPECT_EQ(static_cast<uint32_t>(answered), got.size());
  EXPECT_EQ(ids.size(), got.size()) << "no node twice";
  EXPECT_EQ(ids, bruteClosest(contents, target, static_cast<size_t>(n))) << "n " << n;
}

// The largest failure count among the nodes of a leaf.
int32_t mostFailures(Bucket* leaf) {
  int32_t most = -1;
  for (Node* n : nodesIn(leaf->nodes())) most = std::max(most, n->failures);
  return most;
}

// Random adds, failures and removals against what the tree held before each
// step: nothing changes that the step may not change, and anything lost is
// lost by the rules of full leaves.
void randomWalk(uint32_t k, unsigned seed, int steps) {
  srand(seed);
  UniqueID own;
  own.randomize();
  ContactList tree(own, k);
  Contents model;
  std::vector<UniqueID> known;  // IDs ever added, for failures and removals
  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step);
    int op = rand() % 10;
    uint32_t depthBefore = tree.ownLeaf()->depth();
    Contents expected = model;
    Key changed;  // the ID of the step
    if (op < 6 || known.empty()) {
      Node n = nodeOf(rand() % 4 == 0 && !known.empty() ? known[rand() % known.size()] : idNear(own, rand() % 12),
                      ipOf(10, rand() % 256, rand() % 256, 1 + rand() % 250), 1 + rand() % 60000, rand() % 4);
      known.push_back(n.id);
      changed = idKey(n.id);
      Bucket* leaf = tree.root().leafFor(n.id);
      bool fullElsewhere = !leaf->isOwnLeaf() && leaf->count() == static_cast<int32_t>(k);
      tree.addContact(&n);
      model = contentsOf(tree);
      auto was = expected.find(changed);
      if (was != expected.end()) {
        was->second.ip = n.ip;
        was->second.port = n.port;  // a known ID keeps its failures
        ASSERT_EQ(model, expected);
        continue;
      }
      expected[changed] = Held{n.ip, n.port, n.failures};
      if (!model.count(changed)) {
        // Dropped: only by a full leaf off the own branch whose nodes all
        // failed at most as often (or one that the split filled).
        Bucket* where = tree.root().leafFor(n.id);
        EXPECT_FALSE(where->isOwnLeaf());
        EXPECT_EQ(where->count(), static_cast<int32_t>(k));
        EXPECT_LE(mostFailures(where), n.failures);
        expected.erase(changed);
        ASSERT_EQ(model, expected);
        continue;
      }
      // Entered; at most one node gave way, and only one that failed more often.
      std::vector<Key> lost;
      for (const auto& [key, held] : expected)
        if (!model.count(key)) lost.push_back(key);
      ASSERT_LE(lost.size(), 1u);
      if (!lost.empty()) {
        EXPECT_GT(expected[lost[0]].failures, n.failures);
        EXPECT_TRUE(fullElsewhere || tree.ownLeaf()->depth() > depthBefore);
        expected.erase(lost[0]);
      }
      ASSERT_EQ(model, expected);
    } else {
      const UniqueID& id = known[rand() % known.size()];
      changed = idKey(id);
      Node probe = nodeOf(id);
      auto was = expected.find(changed);
      bool ownLeafHeldIt = tree.ownLeaf()->findById(id) != nullptr;
      bool removed;
      if (op < 9) {
        removed = tree.contactFailed(&probe);
        if (was != expected.end()) {
          EXPECT_EQ(removed, was->second.failures + 1 >= 5) << "a node leaves at its fifth failure";
          if (!removed) was->second.failures++;
        } else {
          EXPECT_FALSE(removed);
        }
      } else {
        tree.removeContact(&probe);
        removed = was != expected.end();
      }
      if (removed && ownLeafHeldIt && tree.ownLeaf()->count() < Bucket::kMergeBelow) {
        EXPECT_EQ(tree.ownLeaf()->depth(), 0u) << "a short own leaf merges up to the root";
      }
      if (removed) expected.erase(changed);
      model = contentsOf(tree);
      if (tree.ownLeaf()->depth() < depthBefore) {
        // A merge into a full leaf may drop nodes, each at least as unreliable as any kept.
        for (auto it = expected.begin(); it != expected.end();) {
          if (model.count(it->first)) {
            ++it;
            continue;
          }
          EXPECT_EQ(tree.ownLeaf()->count(), static_cast<int32_t>(k));
          EXPECT_GE(it->second.failures, mostFailures(tree.ownLeaf()));
          it = expected.erase(it);
        }
      }
      ASSERT_EQ(model, expected);
      EXPECT_EQ(tree.root().findById(id) == nullptr, removed || was == expected.end());
    }
    checkTree(tree, own, k);
    if (::testing::Test::HasFatalFailure()) return;
    // Targets anywhere, at known nodes and at the own ID, in turn.
    UniqueID target;
    target.randomize();
    if (step % 3 == 1) target = known[rand() % known.size()];
    if (step % 3 == 2) target = own;
    checkClosest(tree, model, target, 1 + rand() % 30);
  }
}

TEST(RoutingTree, RandomAddsFailuresAndRemovalsKeepTheRules) {
  struct Case {
    uint32_t k;
    unsigned seed;
    int steps;
  };
  for (const Case& c : std::vector<Case>{{20, 1, 1500}, {20, 2, 1500}, {4, 3, 1500}, {1, 4, 800}}) {
    SCOPED_TRACE(c.k);
    randomWalk(c.k, c.seed, c.steps);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Own ID zero: its side is always child0.
class SmallTree : public ::testing::Test {
 protected:
  // A node with the given first byte and a distinct number in byte 1.
  Node at(uint8_t first, int32_t failures = 0) {
    uint8_t n = ++serial_;
    return nodeOf(idOf({first, n}), ipOf(10, 1, 2, n), 4000 + n, failures);
  }
  void add(uint8_t first, int n, int32_t failures = 0) {
    for (int i = 0; i < n; ++i) tree_.addContact(overlaytest::at(at(first, failures)));
  }

  UniqueID own_;
  ContactList tree_{own_, 20};
  uint8_t serial_ = 0;
  metatest::ReportCapture reports_;
};

TEST_F(SmallTree, TheTwentyFirstNodeSplitsTheRootByTheFirstBit) {
  add(0x10, 12);
  add(0x90, 8);
  EXPECT_TRUE(tree_.root().isLeaf());
  EXPECT_EQ(tree_.root().count(), 20);
  add(0xA0, 1);
  Bucket& root = tree_.root();
  ASSERT_FALSE(root.isLeaf());
  EXPECT_EQ(root.count(), 0);
  EXPECT_FALSE(root.isOwnLeaf());
  EXPECT_EQ(root.child0()->depth(), 1u);
  EXPECT_TRUE(root.child0()->isOwnLeaf());
  EXPECT_FALSE(root.child1()->isOwnLeaf());
  EXPECT_EQ(root.child0()->count(), 12);
  EXPECT_EQ(root.child1()->count(), 9);
}

TEST_F(SmallTree, AFullLeafAwayFromTheOwnIdKeepsItsMostReliableNodes) {
  struct Case {
    const char* what;
    int32_t newcomer;
    bool entered;
  };
  // 21 nodes all on the far side: the split leaves a full far leaf.
  for (const Case& c : std::vector<Case>{{"fewer failures than the worst", 0, true},
                                         {"as many failures as the worst", 1, false},
                                         {"more failures", 3, false}}) {
    SCOPED_TRACE(c.what);
    ContactList tree(own_, 20);
    std::vector<Node> nodes;
    for (int i = 0; i < 20; ++i) nodes.push_back(at(0x80, i == 5 || i == 9 ? 1 : 0));
    for (const Node& n : nodes) tree.addContact(&n);
    Node newcomer = at(0xC0, c.newcomer);
    tree.addContact(&newcomer);
    Bucket* far = tree.root().child1();
    ASSERT_NE(far, nullptr);
    EXPECT_EQ(far->count(), 20);
    EXPECT_EQ(tree.root().child0()->count(), 0);
    EXPECT_EQ(far->findById(newcomer.id) != nullptr, c.entered);
    EXPECT_EQ(far->findById(nodes[9].id) == nullptr, c.entered) << "the later of the two worst gives way";
    EXPECT_NE(far->findById(nodes[5].id), nullptr);
  }
}

TEST_F(SmallTree, ReplacingTakesTheLaterOfEqualWorstNodes) {
  struct Case {
    int32_t newcomer;
    bool entered;
  };
  for (const Case& c : std::vector<Case>{{1, true}, {2, false}, {0, true}}) {
    SCOPED_TRACE(c.newcomer);
    Bucket leaf(20, 0, nullptr);  // a leaf off the own branch
    std::vector<Node> nodes;
    for (int i = 0; i < 20; ++i) nodes.push_back(at(0x80, i == 3 || i == 11 ? 2 : 0));
    for (const Node& n : nodes) leaf.addNode(&n);
    Node newcomer = at(0x81, c.newcomer);
    leaf.addNode(&newcomer);
    EXPECT_EQ(leaf.count(), 20);
    EXPECT_EQ(leaf.nodes().size(), 20u);
    EXPECT_EQ(leaf.findById(newcomer.id) != nullptr, c.entered);
    EXPECT_EQ(leaf.findById(nodes[11].id) == nullptr, c.entered);
    EXPECT_NE(leaf.findById(nodes[3].id), nullptr);
  }
}

TEST_F(SmallTree, AKnownIdTakesTheNewAddressAndKeepsItsFailures) {
  Node n = at(0x10, 2);
  tree_.addContact(&n);
  Node moved = nodeOf(n.id, ipOf(5, 6, 7, 8), 99, 0);
  tree_.addContact(&moved);
  Node* held = tree_.root().findById(n.id);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->ip, moved.ip);
  EXPECT_EQ(held->port, 99u);
  EXPECT_EQ(held->failures, 2);
  EXPECT_EQ(tree_.root().count(), 1);
}

TEST_F(SmallTree, ANodeLeavesAtItsFifthFailure) {
  Node n = at(0x10, 0);
  tree_.addContact(&n);
  add(0x20, 5);
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(tree_.contactFailed(&n)) << i;
  EXPECT_EQ(tree_.root().findById(n.id)->failures, 4);
  EXPECT_TRUE(tree_.contactFailed(&n));
  EXPECT_EQ(tree_.root().findById(n.id), nullptr);
  EXPECT_FALSE(tree_.contactFailed(&n)) << "no longer there";
  EXPECT_FALSE(tree_.contactFailed(nullptr));

  // A node that arrives with 3 failures leaves at its second counted one.
  Node tired = at(0x30, 3);
  tree_.addContact(&tired);
  EXPECT_FALSE(tree_.contactFailed(&tired));
  EXPECT_TRUE(tree_.contactFailed(&tired));
}

TEST_F(SmallTree, TheOwnLeafMergesBelowFourNodes) {
  // Root split: 4 own-side nodes (child0), 17 far. Then child0 splits again:
  // 20 nodes more under 01, so own leaf 00 holds 4.
  std::vector<Node> ownSide;
  for (int i = 0; i < 4; ++i) ownSide.push_back(at(0x10));
  for (const Node& n : ownSide) tree_.addContact(&n);
  add(0x80, 17);
  add(0x40, 20);
  ASSERT_EQ(tree_.ownLeaf()->depth(), 2u);
  ASSERT_EQ(tree_.ownLeaf()->count(), 4);

  // 4 -> 3: 00 and 01 fold into 0, which then holds 23 -> 20 and stays.
  tree_.removeContact(&ownSide[0]);
  EXPECT_EQ(tree_.ownLeaf()->depth(), 1u);
  EXPECT_EQ(tree_.ownLeaf()->count(), 20);
  EXPECT_TRUE(tree_.ownLeaf()->isLeaf());

  // A second tree where the fold also falls short: it goes on to the root.
  ContactList tree(own_, 20);
  std::vector<Node> few;
  for (int i = 0; i < 4; ++i) few.push_back(at(0x10));
  for (int i = 0; i < 17; ++i) few.push_back(at(0x80));
  for (const Node& n : few) tree.addContact(&n);
  for (int i = 4; i < 19; ++i) tree.removeContact(&few[i]);  // far side down to 2
  ASSERT_EQ(tree.ownLeaf()->depth(), 1u);
  tree.removeContact(&few[0]);
  EXPECT_EQ(tree.ownLeaf(), &tree.root());
  EXPECT_TRUE(tree.root().isOwnLeaf());
  EXPECT_EQ(tree.root().count(), 5);
}

TEST_F(SmallTree, AMergeThatFallsShortGoesOnTowardsTheRoot) {
  // 00 (own) holds 4, 01 and 1 hold 17 each; then 01 empties and 1 keeps one.
  std::vector<Node> own, right, far;
  for (int i = 0; i < 4; ++i) own.push_back(at(0x10));
  for (int i = 0; i < 17; ++i) far.push_back(at(0x80));
  for (int i = 0; i < 17; ++i) right.push_back(at(0x40));
  for (auto* group : {&own, &far, &right})
    for (const Node& n : *group) tree_.addContact(&n);
  ASSERT_EQ(tree_.ownLeaf()->depth(), 2u);
  for (const Node& n : right) tree_.removeContact(&n);
  for (int i = 1; i < 17; ++i) tree_.removeContact(&far[i]);
  ASSERT_EQ(tree_.ownLeaf()->depth(), 2u) << "removals elsewhere merge nothing";
  tree_.removeContact(&own[0]);  // 00 + 01 = 3 in 0, so 0 and 1 fold into the root
  EXPECT_EQ(tree_.ownLeaf(), &tree_.root());
  EXPECT_TRUE(tree_.root().isLeaf());
  EXPECT_EQ(tree_.root().count(), 4);
}

TEST_F(SmallTree, ClosestNodesTakeTheTargetSideFirstThenTheSibling) {
  add(0x10, 14);  // own side
  add(0x80, 6);
  add(0xC0, 1);  // split: far side holds 7, own side 14
  Bucket* far = tree_.root().child1();
  ASSERT_EQ(far->count(), 7);
  tree_.removeContact(static_cast<Node*>(far->nodes().firstItem()));
  ASSERT_EQ(far->count(), 6);
  LL got;
  EXPECT_EQ(tree_.getClosest(idOf({0xFF}), 10, &got), 10);
  std::vector<Node*> nodes = nodesIn(got);
  ASSERT_EQ(nodes.size(), 10u);
  for (int i = 0; i < 6; ++i) EXPECT_GE(nodes[i]->id.data[0], 0x80) << "the target's side first";
  for (int i = 6; i < 10; ++i) EXPECT_LT(nodes[i]->id.data[0], 0x80);
  // The far leaf, taken whole, keeps its order.
  std::vector<Node*> farOrder = nodesIn(far->nodes());
  EXPECT_TRUE(std::equal(farOrder.begin(), farOrder.end(), nodes.begin()));

  LL none;
  EXPECT_EQ(tree_.getClosest(idOf({0xFF}), 0, &none), 0);
  EXPECT_EQ(none.size(), 0u);
  LL all;
  EXPECT_EQ(tree_.getClosest(idOf({0xFF}), 100, &all), 20);
}

TEST_F(SmallTree, AddContactRefusesWhatCannotBeReached) {
  struct Case {
    const char* what;
    UniqueID id;
    uint32_t ip;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"zero ID", UniqueID(), ipOf(1, 2, 3, 4), false},
      {"0.0.0.0", idOf({1}), 0, false},
      {"the firewalled mark 1", idOf({2}), 1, false},
      {"255.255.255.0", idOf({3}), 0xFFFFFF, false},
      {"1.2.3.0", idOf({4}), ipOf(1, 2, 3, 0), false},
      {"0.0.0.1", idOf({5}), 0x1000000, true},
      {"1.2.3.4", idOf({6}), ipOf(1, 2, 3, 4), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ContactList tree(own_, 20);
    tree.addContact(overlaytest::at(nodeOf(c.id, c.ip)));
    EXPECT_EQ(tree.root().count(), c.accepted ? 1 : 0);
  }
  ContactList tree(own_, 20);
  tree.addContact(nullptr);
  EXPECT_EQ(tree.randomContact(), nullptr);
  EXPECT_EQ(tree.root().count(), 0);
}

TEST_F(SmallTree, RandomContactIsANodeOfTheTree) {
  add(0x10, 5);
  add(0x90, 5);
  std::set<Node*> held;
  LL all;
  tree_.collectAll(&all);
  for (Node* n : nodesIn(all)) held.insert(n);
  std::set<Node*> seen;
  srand(11);
  for (int i = 0; i < 200; ++i) {
    Node* n = tree_.randomContact();
    ASSERT_TRUE(held.count(n));
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), held.size());
}

// A tree (k = 1, own ID zero) whose own leaf is at the given depth holding
// one node: a node with its only bit at depth - 1 and one with a later bit.
uint32_t estimateAtDepth(uint32_t depth) {
  ContactList tree(UniqueID(), 1);
  tree.addContact(overlaytest::at(nodeOf(idWithBit(depth - 1))));
  tree.addContact(overlaytest::at(nodeOf(idWithBit(127))));
  EXPECT_EQ(tree.ownLeaf()->depth(), depth);
  EXPECT_EQ(tree.ownLeaf()->count(), 1);
  return tree.estimateSize();
}

TEST_F(SmallTree, TheSizeEstimateIsTwoToTheDepthTimesTheOwnLeafSaturated) {
  // Own leaf at depth 3 holding 7.
  add(0x80, 20);
  add(0x40, 20);
  add(0x20, 20);
  add(0x10, 7);
  ASSERT_EQ(tree_.ownLeaf()->depth(), 3u);
  ASSERT_EQ(tree_.ownLeaf()->count(), 7);
  EXPECT_EQ(tree_.estimateSize(), 56u);

  struct Case {
    uint32_t depth;
    uint32_t estimate;
  };
  for (const Case& c : std::vector<Case>{{1, 2}, {31, 2147483648u}, {32, 4294967295u}, {33, 4294967295u},
                                         {100, 4294967295u}}) {
    SCOPED_TRACE(c.depth);
    EXPECT_EQ(estimateAtDepth(c.depth), c.estimate);
  }
  ContactList empty(own_, 20);
  EXPECT_EQ(empty.estimateSize(), 0u);
}

TEST_F(SmallTree, TheBucketViewShowsTheTreeLineByLine) {
  add(0x10, 5);
  tree_.printTree();
  EXPECT_EQ(reports_.take(), "*******************\n5*\n*******************\n");
  add(0x20, 7);
  add(0x80, 9);
  tree_.printTree();
  EXPECT_EQ(reports_.take(), "*******************\n/\\\n(0)\n==12*\n(1)\n==9\n*******************\n");
  add(0x40, 20);  // own side splits again: 00 holds 12, 01 holds 20
  tree_.printTree();
  EXPECT_EQ(reports_.take(),
            "*******************\n/\\\n(0)\n==/\\\n==(0)\n====12*\n==(1)\n====20\n(1)\n==9\n*******************\n");
  tree_.printDepth();
  EXPECT_EQ(reports_.take(), "Bucket Depth: 2, Nodes in Bucket: 12\n");
  ContactList empty(own_, 20);
  empty.printTree();
  EXPECT_EQ(reports_.take(), "*******************\n/\\\n*******************\n");
}

TEST_F(SmallTree, TheContactViewListsTheOwnLeaf) {
  Node first = nodeOf(idOf({0x01, 0xAB}), ipOf(1, 2, 3, 4), 4662, 0);
  tree_.addContact(&first);
  add(0x90, 1);
  tree_.contactFailed(&first);
  tree_.printSummary(3);
  std::string text = reports_.take();
  EXPECT_EQ(text.substr(0, text.find('\n')), "2 (3) contacts");
  EXPECT_NE(text.find("\n1) 1.2.3.4:4662 (01ab0000000000000000000000000000)\n"), std::string::npos) << text;
  add(0x90, 19);  // split: the far node leaves the own leaf
  tree_.printSummary(0);
  text = reports_.take();
  EXPECT_EQ(text, "1 (0) contacts\n1) 1.2.3.4:4662 (01ab0000000000000000000000000000)\n");
}

}  // namespace
