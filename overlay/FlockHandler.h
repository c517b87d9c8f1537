// The overlay's receiver of queue messages: searches, a search at one node,
// the firewall retest and the console's boot request; and the callback that
// hands the hits of those searches, through the word filter, to the front
// end. One process-wide object. Task thread.
#pragma once

#include "core/net/MessageQ.h"
#include "overlay/Requester.h"

class Node;
class ServiceSearch;

// The data of IMSG_SEARCHNODE, made on the heap by the sender: the node to
// ask (new Node) and the search (one nobody holds a reference to). The
// handler frees the record and the node; the search it starts takes the
// search, which is freed at once when no search can run.
struct SearchAtNode {
  Node* node = nullptr;
  ServiceSearch* search = nullptr;
};

class FlockHandler : public MessageHandler, public ResultCallback {
 public:
  // Registers for IMSG_SEARCH, IMSG_SEARCHNODE, IMSG_RETESTFIREWALL and
  // IMSG_BOOTFROM, in that order.
  void registerMessages(MessageQ& queue);
  // IMSG_SEARCH (a ServiceSearch nobody holds; the search takes it) starts
  // an index search at the 2 nodes closest to its hash; IMSG_SEARCHNODE (a
  // SearchAtNode, or none: nothing) one at the given node alone; both report
  // here. IMSG_BOOTFROM (a Meta with the string tag "ipStr" and the integer
  // tag "port", deleted here) boots from that node. Without flockGateway the
  // data is freed unused. The retest waits for the firewall test. Other
  // ids: nothing.
  void handleMessage(MessageQ::Message* message) override;
  // Frees the requests of 5, 7 and 31 without starting them. Main thread,
  // at shut-down.
  void dropMessage(MessageQ::Message* message) override;

  // A hit goes to flockUI->searchResult unless the core's word filter
  // (FlockGateway::Host::filter) holds one of its words.
  void onResult(Service* service) override;
  // Handed on to flockUI->searchFinished.
  void onFinished(ServiceSearch* search, Node* node, uint32_t next, uint32_t total) override;

 private:
  void search(ServiceSearch* search);
  void searchAt(SearchAtNode* request);
  void bootFrom(Meta* request);
};

extern FlockHandler flockHandler;
