/*
 * Keeps a bounded list of refused nodes and checks the source address of each incoming datagram
 * against it before the base annex handles the datagram.
 */
#include "overlay/BlackUDPAnnex.h"

#include "overlay/ContactList.h"
#include "overlay/Datagram.h"
#include "overlay/NodeList.h"

void blackListNode(NodeList& blackList, ContactList* contacts, const Node* node) {
  if (node == nullptr) return;
  blackList.addOrUpdate(node);
  while (blackList.count() > kMaxBlackListed) blackList.removeById(static_cast<Node*>(blackList.get(0)));
  if (contacts != nullptr) contacts->removeContact(node);
}

bool isNotBlackListed(NodeList& blackList, uint32_t ip, uint32_t port) {
  return blackList.findByAddress(ip, port) == nullptr;
}

BlackUDPAnnex::BlackUDPAnnex(uint16_t port, int waitMs, uint8_t marker, NodeList* blackList)
    : UDPDynamicAnnex(port, waitMs, marker), blackList_(blackList) {}

void BlackUDPAnnex::handleDatagram(uint32_t length) {
  if (blackList_ != nullptr && lastSender_ != nullptr) {
    // sourceIp and sourcePort take a message, so one with just the sender filled in is enough; the
    // datagram's contents are not read here.
    UDPMessageInfo source;
    source.sender = lastSender_;
    if (!isNotBlackListed(*blackList_, sourceIp(source), sourcePort(source))) return;
  }
  UDPDynamicAnnex::handleDatagram(length);
}
