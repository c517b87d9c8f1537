// The events through which the overlay tells the installed user interface
// what happened. Every operation has a body, so a user interface overrides
// only the events it shows and every other event is dropped. Arguments are
// borrowed for the call: a user interface that keeps a record copies it.
//
// Task thread. The interface is never deleted through itself (its
// destructor is protected); an implementation is deleted through its own
// class.
#pragma once

#include <cstdint>

#include "core/util/AtomicPointer.h"

class Explorer;
class Node;
class Service;
class ServiceSearch;
class UniqueID;

class FlockUI {
 public:
  // The estimated users of the network and index entries.
  virtual void networkSize(uint32_t users, uint32_t indexSize) { (void)users, (void)indexSize; }
  virtual void searchResult(Service* result) { (void)result; }
  // A node's answer to a search is complete; next and total are the node's
  // next-result index and its total match count.
  virtual void searchFinished(ServiceSearch* search, Node* node, uint32_t next, uint32_t total) {
    (void)search, (void)node, (void)next, (void)total;
  }
  virtual void searchEnded(const UniqueID* target) { (void)target; }
  // At the end of a boot, and again for each late answer that finds the
  // network large enough.
  virtual void bootFinished(bool success) { (void)success; }
  virtual void firewallStatus() {}
  virtual void explorerCreated(Explorer* lookup) { (void)lookup; }
  virtual void explorerDeleted(Explorer* lookup) { (void)lookup; }
  virtual void explorerNodesAdded(Explorer* lookup) { (void)lookup; }
  virtual void explorerTimedOut(Explorer* lookup, Node* node) { (void)lookup, (void)node; }
  virtual void explorerNodeRemoved(Explorer* lookup) { (void)lookup; }
  virtual void explorerNodeAdded(Explorer* lookup, Node* node) { (void)lookup, (void)node; }
  virtual void explorerNodeAsked(Explorer* lookup, Node* node) { (void)lookup, (void)node; }
  virtual void explorerNodeAnswered(Explorer* lookup, Node* node) { (void)lookup, (void)node; }
  virtual void explorerDestination(Explorer* lookup, Node* node) { (void)lookup, (void)node; }
  virtual void explorerReply(Explorer* lookup, uint32_t ip, uint16_t port) {
    (void)lookup, (void)ip, (void)port;
  }

  // Set by the master-mode command "see"; nothing reads it.
  uint8_t show = 0;

 protected:
  ~FlockUI() = default;
};

// The installed overlay interface. It starts (and ends, once the front end
// is gone) at a built-in one that keeps every default, so it is never null.
extern AtomicPointer<FlockUI> flockUI;
// The built-in interface that keeps every default.
FlockUI* defaultFlockUI();
