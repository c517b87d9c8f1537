#include "overlay/Booter.h"

#include "overlay/Node.h"
#include "overlay/NodeList.h"

bool Booter::lessFailures(void* a, void* b) {
  if (a == nullptr) return false;
  return b == nullptr || static_cast<Node*>(a)->failures < static_cast<Node*>(b)->failures;
}

bool Booter::writeContactFile(NodeList& list, const char* path) {
  list.sortBy(lessFailures);
  list.trim(kMaxContacts);
  return list.save(path, kMaxContacts);
}
