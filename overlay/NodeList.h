// The owning list of overlay nodes that every overlay part keeps, its order
// by closeness to a target, and its file form (the contact file):
//
// NodeListFile := u32 count, NodeRecord[count]      -- records in list order
//
// NodeRecord is the 23-byte record of overlay/Node.h; integers little-endian.
#pragma once

#include <cstdint>

#include "core/util/LL.h"
#include "core/util/UniqueID.h"
#include "overlay/Node.h"

class i4_file;

// Items are Node pointers owned by the list: every operation here that
// removes a node deletes it, and the destructor deletes them all. The plain
// LL operations (add, addFirst, remove, clear, ...) neither copy nor delete:
// add hands a node over, remove takes it back. Task thread only, no lock.
class NodeList : public LL {
 public:
  NodeList() = default;
  ~NodeList() override;

  // The list's first node with node's ID, or null (also for a null node).
  Node* findById(const Node* node);
  // The list's first node with both this ip and port, or null.
  Node* findByAddress(uint32_t ip, uint32_t port);
  // Unlink and delete the first match; false when there is none.
  bool removeById(const Node* node);
  bool removeByAddress(uint32_t ip, uint32_t port);
  // Appends a copy; answers it, or null (adding nothing) for a null node.
  Node* addCopy(const Node* node);
  // The list's node of node's ID takes all four fields of node; without one
  // a copy is appended (addOrUpdateFirst: put in front). Answers the list's
  // node, or null for a null node.
  Node* addOrUpdate(const Node* node);
  Node* addOrUpdateFirst(const Node* node);
  // Deletes every node after the first n.
  void trim(uint32_t n);
  // Deletes every node and empties the list.
  void deleteAll();
  // Sorts closest to target first. Uses the one process-wide sort target, so
  // sorts must not overlap: task thread only.
  void sortByDistance(const UniqueID& target);

  // The file form of the first min(size, max) nodes. Answers false when the
  // stream took fewer bytes.
  bool write(i4_file* file, uint32_t max);
  // Appends the nodes of a file form. A count of 2^31 or more reads nothing.
  // A stream that ends before count records raises its read error; the nodes
  // read before it stay in the list.
  void read(i4_file* file);

  // Writes the first min(size, max) nodes to path as a whole: the previous
  // file stays until the new one is complete and on disk. Answers false, after
  // reporting "error saving NodeList", when the file cannot be created or
  // written.
  bool save(const char* path, uint32_t max);
  // Appends the nodes of the file at path (or of the ".bak" file that an
  // interrupted save left). A missing file answers true and adds nothing. A
  // short or damaged file keeps the nodes before the fault, reports "error
  // loading NodeList" and answers false.
  bool load(const char* path);

 private:
  template <typename Match>
  Node* firstMatch(Match match);
  // Unlinks and deletes a node of this list; false for null.
  bool removeAndDelete(Node* node);
  Node* addOrUpdateAt(const Node* node, bool front);
};

// The list order of sortByDistance: true when node a (a Node*) is closer to
// the current sort target than b. A null a is never first; a null b is last.
bool closerToSortTarget(void* a, void* b);
