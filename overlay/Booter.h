// The rules of the contact file "contact.dat": the nodes that survive a
// restart, at most 500, the most reliable (fewest failures) first. The file's
// layout is the node list's file form (overlay/NodeList.h).
#pragma once

#include <cstdint>

class NodeList;

class Booter {
 public:
  // The contact file holds at most this many nodes.
  static constexpr uint32_t kMaxContacts = 500;

  // The order of the contact file: a (a Node*) before b when a is not null
  // and b is null or has more failures.
  static bool lessFailures(void* a, void* b);
  // Sorts list fewest failures first, cuts it to kMaxContacts and saves it
  // to path as a whole. Answers false (reported by the list) when the file
  // could not be written; the previous file then stays. Task thread, or the
  // stopping thread once the task thread has ended.
  static bool writeContactFile(NodeList& list, const char* path);
};
