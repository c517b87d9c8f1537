// The routing table of the overlay: a binary tree of buckets over the bits
// of the node IDs, split only along the branch of the own ID, with at most k
// nodes per leaf, and the facade through which the overlay reaches it.
//
// Everything here runs on the task thread; nothing is locked.
#pragma once

#include <cstdint>
#include <vector>

#include "core/util/UniqueID.h"
#include "overlay/Node.h"
#include "overlay/NodeList.h"

class LL;

// A node of the tree: a leaf holding up to k nodes (k + 1 for the moment
// before the own leaf splits), or an inner bucket with both halves and no
// nodes. Every node argument is matched by its ID; the tree stores copies.
class Bucket {
 public:
  // Leaves fewer than this many nodes in the own leaf and it merges with its sibling.
  static constexpr int32_t kMergeBelow = 4;
  // A node against which this many failures have been counted leaves the tree.
  static constexpr int32_t kMaxFailures = 5;

  // A leaf without nodes, off the own branch. A k of 0 is taken as 1, so a
  // split always ends.
  Bucket(uint32_t k, uint32_t depth, Bucket* parent);
  // Deletes both halves and every node held.
  virtual ~Bucket();
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  // Marks this bucket as the own leaf and keeps the own ID.
  void setOwnPrefix(const UniqueID& ownId);
  // The leaf below this bucket into which id descends (this one for a leaf).
  Bucket* leafFor(const UniqueID& id);

  // Adds a copy of node to its leaf; a known ID only takes the new address.
  void add(const Node* node);
  // The same on this leaf: a full own leaf splits, any other full leaf
  // keeps its most reliable nodes (replaceWorst).
  void addNode(const Node* node);
  // In a full leaf: the node with the most failures (the last of equals)
  // gives way to a copy of node when it has more failures than node;
  // otherwise node is dropped.
  void replaceWorst(const Node* node);
  // Makes the two halves of this leaf and shares its nodes out between them.
  void split();
  // Counts a failure against the tree's node of node's ID; answers true when
  // that was its fifth and it left the tree.
  bool nodeFailed(const Node* node);
  // Removes the tree's node of node's ID; false when there is none.
  bool remove(const Node* node);
  // The same on this leaf. A shrinking own leaf may merge this bucket away:
  // callers must not touch it afterwards.
  bool removeNode(const Node* node);
  // Folds both halves (leaves) into this bucket, which becomes the own leaf,
  // and goes on upwards while the result holds fewer than kMergeBelow.
  void merge();
  // The tree's node of that ID, or null. The tree keeps ownership.
  Node* findById(const UniqueID& id);
  // Appends the tree's own nodes (not copies) of this subtree: child1's,
  // then child0's, then this bucket's.
  void collectAll(LL* list);
  // Appends up to n nodes from the leaves nearest the target, target's side
  // first; a leaf holding more than n is sorted by distance and cut, a leaf
  // taken whole stays in its order. Answers the number appended.
  int32_t closestNodes(const UniqueID& target, int32_t n, LL* list);
  // Sorts this leaf by distance to target (the leaf keeps that order) and
  // appends its first n nodes.
  void takeClosest(const UniqueID& target, int32_t n, LL* list);
  // The bucket view of this subtree through the reporter.
  void print();

  bool isLeaf() const { return child0_ == nullptr; }
  bool isOwnLeaf() const { return ownBranch_; }
  uint32_t depth() const { return depth_; }
  int32_t count() const { return count_; }
  Bucket* child0() const { return child0_; }
  Bucket* child1() const { return child1_; }
  Bucket* parent() const { return parent_; }
  NodeList& nodes() { return nodes_; }

 private:
  Node* findInLeaf(const UniqueID& id);
  // Adds every node of list to this bucket through add or addNode.
  void addAll(NodeList& list, void (Bucket::*adder)(const Node*));
  void printIndent();

  Bucket* child0_ = nullptr;
  Bucket* child1_ = nullptr;
  Bucket* parent_;
  uint32_t k_;
  UniqueID ownId_;
  bool ownBranch_ = false;
  uint32_t depth_;
  int32_t count_ = 0;
  NodeList nodes_;
};

// The routing tree of the one overlay node. Only nodes that can be reached
// enter it: addContact filters, and every other part adds through it.
class ContactList {
 public:
  // The capacity of a leaf in the running overlay.
  static constexpr uint32_t kBucketSize = 20;

  ContactList(const UniqueID& ownId, uint32_t k = kBucketSize);
  virtual ~ContactList() = default;
  ContactList(const ContactList&) = delete;
  ContactList& operator=(const ContactList&) = delete;

  // Stores a copy of node. Ignored for null, a zero ID, or an ip word of at
  // most 0xFFFFFF (an address whose fourth octet is 0, such as 0.0.0.0 or the
  // 0 and 1 a firewalled node puts in place of its address).
  void addContact(const Node* node);
  // Removes the node of node's ID; nothing when it is not in the tree.
  void removeContact(const Node* node);
  // Counts a failure; true when the node left the tree.
  bool contactFailed(const Node* node);
  // Appends up to n of the tree's nodes (owned by the tree) nearest target
  // as Bucket::closestNodes does; the result is not sorted, callers that need
  // the order sort. Answers the number appended.
  int32_t getClosest(const UniqueID& target, int32_t n, LL* list);
  // Up to n of the tree's nodes nearest target (owned by the tree), nearest
  // first: getClosest's choice, sorted by XOR distance to target.
  std::vector<Node*> closestByDistance(const UniqueID& target, int32_t n);
  // Appends every node of the tree (owned by the tree) to a list that does
  // not own its items: a plain LL, never a NodeList.
  void collectAll(LL* list);
  // A node of the tree picked at random (owned by the tree), or null.
  Node* randomContact();
  // 2^depth x count of the own leaf, saturated at 4,294,967,295.
  uint32_t estimateSize();

  // The contact view: the own leaf's nodes, after a line with their number
  // and pendingCount (the nodes under refresh, given by the caller).
  void printSummary(int32_t pendingCount);
  // The bucket view: the whole tree between two lines of stars.
  void printTree();
  // "Bucket Depth: %d, Nodes in Bucket: %d" for the own leaf.
  void printDepth();

  Bucket& root() { return root_; }
  Bucket* ownLeaf() { return root_.leafFor(ownId_); }

 private:
  UniqueID ownId_;
  Bucket root_;
};
