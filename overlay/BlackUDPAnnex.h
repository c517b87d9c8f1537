// The black list: nodes that answered an index search dishonestly. Every
// datagram from a black-listed ip and port is dropped before any handler
// sees it, the node is taken out of the routing tree, and lookups never take
// it as a candidate. The list is never saved, and holds at most
// kMaxBlackListed nodes (the oldest goes): every datagram is looked up in
// it, and lying nodes can be made by the thousand. BlackUDPAnnex is the
// overlay's datagram endpoint that applies it.
//
// Task thread only; no locks.
#pragma once

#include <cstdint>

#include "core/net/UDPAnnex.h"

class ContactList;
class Node;
class NodeList;

// At most this many nodes are black-listed; a new one pushes out the oldest.
constexpr uint32_t kMaxBlackListed = 1024;

// Adds node to the black list (a node of the same ID takes the new fields)
// and removes it from the tree (contacts may be null).
void blackListNode(NodeList& blackList, ContactList* contacts, const Node* node);
// True when no black-listed node has this ip and port.
bool isNotBlackListed(NodeList& blackList, uint32_t ip, uint32_t port);

class BlackUDPAnnex : public UDPDynamicAnnex {
 public:
  // The overlay's wait limit and marker.
  static constexpr int kWaitMs = 2000;
  static constexpr uint8_t kMarker = 0xE3;

  // Opens the endpoint on port (raising as UDPAnnex does when it cannot).
  // blackList is not owned and outlives the endpoint; null: nothing is
  // black-listed.
  BlackUDPAnnex(uint16_t port, int waitMs, uint8_t marker, NodeList* blackList);
  ~BlackUDPAnnex() override = default;

  // Drops a datagram from a black-listed source; hands the rest on as the
  // dynamic annex does.
  void handleDatagram(uint32_t length) override;

 private:
  NodeList* blackList_;
};
