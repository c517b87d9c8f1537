/*
 * Keeps known nodes in a tree of buckets and answers which of them lie nearest an ID. Adds,
 * failures and removals first descend to a leaf through leafFor; the own leaf then splits when it
 * overflows and merges with its sibling when it runs low, while other leaves only swap nodes. An
 * inner bucket has a count_ of 0 and both halves, which the search and the printing rely on.
 * Splits and merges copy nodes and delete the originals, so a node pointer taken from the tree
 * must not be kept across a change to it.
 */
#include "overlay/ContactList.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/report/UIGateway.h"
#include "core/util/LL.h"
#include "i4min/string/string.h"

Bucket::Bucket(uint32_t k, uint32_t depth, Bucket* parent)
    : parent_(parent), k_(k == 0 ? 1 : k), depth_(depth) {}

Bucket::~Bucket() {
  delete child0_;
  delete child1_;
}

void Bucket::setOwnPrefix(const UniqueID& ownId) {
  ownId_ = ownId;
  ownBranch_ = true;
}

// A bucket's depth is the index of the bit it decides on: an ID starting with bits 1, 0 goes from
// the root to child1, then to that bucket's child0. Halves are made and deleted in pairs, so a
// missing half means a leaf.
Bucket* Bucket::leafFor(const UniqueID& id) {
  Bucket* at = this;
  for (;;) {
    Bucket* half = id.getBit(static_cast<int32_t>(at->depth_)) ? at->child1_ : at->child0_;
    if (half == nullptr) return at;
    at = half;
  }
}

void Bucket::add(const Node* node) { leafFor(node->id)->addNode(node); }

void Bucket::addNode(const Node* node) {
  // Catching known IDs first keeps the IDs in a leaf distinct, so repeated splits must at some bit
  // separate them. The failure count is left as it was.
  if (Node* known = findInLeaf(node->id)) {
    known->ip = node->ip;
    known->port = node->port;
    return;
  }
  if (count_ < static_cast<int32_t>(k_)) {
    ++count_;
    nodes_.addCopy(node);
  } else if (ownBranch_) {
    // The new node joins before the split so that it is shared out with the rest. With k = 20, 21
    // nodes are passed down; if all fall into the own half, that half splits again, and if all
    // fall into the other, its 21st goes through replaceWorst.
    ++count_;
    nodes_.addCopy(node);
    split();
  } else {
    replaceWorst(node);
  }
}

void Bucket::replaceWorst(const Node* node) {
  LLNode* cursor = nullptr;
  Node* worst = static_cast<Node*>(nodes_.next(cursor));
  if (worst == nullptr) return;
  while (auto* candidate = static_cast<Node*>(nodes_.next(cursor))) {
    if (candidate->failures >= worst->failures) worst = candidate;
  }
  // With failures 0, 2, 2 in the leaf, a newcomer with 0 replaces the second 2; with 0, 0, 0 it is
  // dropped. One out and one in leaves count_ unchanged.
  if (worst->failures <= node->failures) return;
  nodes_.remove(worst);
  delete worst;
  nodes_.addCopy(node);
}

void Bucket::addAll(NodeList& list, void (Bucket::*adder)(const Node*)) {
  LLNode* cursor = nullptr;
  while (auto* node = static_cast<Node*>(list.next(cursor))) (this->*adder)(node);
}

void Bucket::split() {
  child0_ = new Bucket(k_, depth_ + 1, this);
  child1_ = new Bucket(k_, depth_ + 1, this);
  if (ownBranch_) {
    // The mark moves down to the half that covers the own ID, so one leaf at a time carries it.
    // ownId_ stays here for a later merge.
    ownBranch_ = false;
    (ownId_.getBit(static_cast<int32_t>(depth_)) ? child1_ : child0_)->setOwnPrefix(ownId_);
  }
  // add, not addNode: it descends into the new halves, whereas addNode would append to the very
  // list being walked.
  addAll(nodes_, &Bucket::add);
  nodes_.deleteAll();
  count_ = 0;
}

bool Bucket::nodeFailed(const Node* node) {
  Bucket* leaf = leafFor(node->id);
  Node* known = leaf->findInLeaf(node->id);
  if (known == nullptr) return false;
  if (++known->failures < kMaxFailures) return false;
  return leaf->removeNode(known);
}

bool Bucket::remove(const Node* node) { return leafFor(node->id)->removeNode(node); }

bool Bucket::removeNode(const Node* node) {
  if (!nodes_.removeById(node)) return false;
  --count_;
  // Going from 4 nodes to 3 triggers the merge, which deletes this bucket; nothing after this line
  // may read a member.
  if (ownBranch_ && count_ < kMergeBelow && parent_ != nullptr) parent_->merge();
  return true;
}

// Both halves are leaves, since the own leaf's sibling is off the own branch and never splits. If
// the result is still small, the parent merges in turn and deletes this bucket.
void Bucket::merge() {
  for (Bucket** half : {&child0_, &child1_}) {
    // ownBranch_ is still false here, so an overflow goes to replaceWorst instead of splitting in
    // mid-merge. With k = 20, 3 own nodes and 20 from the sibling leave 20.
    addAll((*half)->nodes_, &Bucket::addNode);
    delete *half;
    *half = nullptr;
  }
  ownBranch_ = true;
  if (count_ < kMergeBelow && parent_ != nullptr) parent_->merge();
}

Node* Bucket::findById(const UniqueID& id) { return leafFor(id)->findInLeaf(id); }

Node* Bucket::findInLeaf(const UniqueID& id) {
  LLNode* cursor = nullptr;
  while (auto* node = static_cast<Node*>(nodes_.next(cursor))) {
    if (node->id == id) return node;
  }
  return nullptr;
}

void Bucket::collectAll(LL* list) {
  if (child1_ != nullptr) child1_->collectAll(list);
  if (child0_ != nullptr) child0_->collectAll(list);
  list->addAll(&nodes_);
}

int32_t Bucket::closestNodes(const UniqueID& target, int32_t n, LL* list) {
  if (n <= 0) return 0;
  // No nodes means an empty leaf or an inner bucket. In an inner bucket the target's half comes
  // first, because its IDs agree with the target in one more leading bit and so are nearer by XOR;
  // with n = 9 and 6 found there, the other half is asked for 3.
  if (count_ == 0) {
    if (isLeaf()) return 0;
    bool one = target.getBit(static_cast<int32_t>(depth_));
    int32_t got = (one ? child1_ : child0_)->closestNodes(target, n, list);
    if (got < n) got += (one ? child0_ : child1_)->closestNodes(target, n - got, list);
    return got;
  }
  if (count_ > n) {
    takeClosest(target, n, list);
    return n;
  }
  list->addAll(&nodes_);
  return count_;
}

void Bucket::takeClosest(const UniqueID& target, int32_t n, LL* list) {
  nodes_.sortByDistance(target);
  LLNode* cursor = nullptr;
  for (int32_t i = 0; i < n; ++i) {
    void* node = nodes_.next(cursor);
    if (node == nullptr) break;
    list->add(node);
  }
}

void Bucket::printIndent() {
  for (uint32_t i = 0; i < depth_; ++i) mainUI->print("==");
}

void Bucket::print() {
  printIndent();
  // Inner buckets and empty leaves both print this sign, so an empty own leaf shows no star.
  if (count_ == 0) {
    mainUI->report("/\\");
  } else {
    mainUI->report(ownBranch_ ? "%d*" : "%d", count_);
  }
  if (child0_ != nullptr) {
    printIndent();
    mainUI->report("(0)");
    child0_->print();
  }
  if (child1_ != nullptr) {
    printIndent();
    mainUI->report("(1)");
    child1_->print();
  }
}

ContactList::ContactList(const UniqueID& ownId, uint32_t k) : ownId_(ownId), root_(k, 0, nullptr) {
  root_.setOwnPrefix(ownId);
}

void ContactList::addContact(const Node* node) {
  if (node == nullptr || node->ip <= 0xFFFFFF || node->id.isZero()) return;
  root_.add(node);
}

void ContactList::removeContact(const Node* node) {
  if (node != nullptr) root_.remove(node);
}

bool ContactList::contactFailed(const Node* node) { return node != nullptr && root_.nodeFailed(node); }

int32_t ContactList::getClosest(const UniqueID& target, int32_t n, LL* list) {
  return root_.closestNodes(target, n, list);
}

std::vector<Node*> ContactList::closestByDistance(const UniqueID& target, int32_t n) {
  LL found;
  getClosest(target, n, &found);
  std::vector<Node*> nodes;
  LLNode* cursor = nullptr;
  while (void* item = found.next(cursor)) nodes.push_back(static_cast<Node*>(item));
  // getClosest picks the right nodes but may append a whole leaf unsorted, hence the sort here.
  std::sort(nodes.begin(), nodes.end(), [&target](const Node* a, const Node* b) { return isCloser(target, a->id, b->id); });
  return nodes;
}

void ContactList::collectAll(LL* list) { root_.collectAll(list); }

Node* ContactList::randomContact() {
  LL all;
  root_.collectAll(&all);
  uint32_t size = all.size();
  // An empty tree must leave before the modulo, which would divide by zero.
  if (size == 0) return nullptr;
  return static_cast<Node*>(all.get(static_cast<uint32_t>(rand()) % size));
}

uint32_t ContactList::estimateSize() {
  Bucket* own = ownLeaf();
  // A leaf at depth d covers 1/2^d of the ID space, so evenly spread IDs make its count that share
  // of the network: 12 nodes at depth 5 give 384. The limit is tested before the cast, as
  // converting a double too large for the type is undefined.
  double size = std::ldexp(static_cast<double>(own->count()), static_cast<int>(own->depth()));
  return size >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(size);
}

void ContactList::printSummary(int32_t pendingCount) {
  LL own;
  ownLeaf()->collectAll(&own);
  mainUI->report("%d (%d) contacts", static_cast<int>(own.size()), pendingCount);
  i4_str line;
  LLNode* cursor = nullptr;
  while (auto* node = static_cast<Node*>(own.next(cursor))) mainUI->report("%s", node->print(line));
}

void ContactList::printTree() {
  mainUI->report("*******************");
  root_.print();
  mainUI->report("*******************");
}

void ContactList::printDepth() {
  Bucket* own = ownLeaf();
  mainUI->report("Bucket Depth: %d, Nodes in Bucket: %d", static_cast<int>(own->depth()), own->count());
}
