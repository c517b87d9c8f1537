/*
 * Turns queue messages into calls on flockGateway and hands what the searches bring back to
 * flockUI. A message's pointer arrives together with its ownership, so a path that starts nothing
 * must still release the search and delete the records around it. flockGateway may be null, which
 * is why it is tested at each use.
 */
#include "overlay/FlockHandler.h"

#include "core/meta/Meta.h"
#include "core/meta/MetaTag.h"
#include "core/search/FilterMaster.h"
#include "overlay/FlockGateway.h"
#include "overlay/FlockUI.h"
#include "overlay/Node.h"
#include "overlay/Service.h"

FlockHandler flockHandler;

void FlockHandler::registerMessages(MessageQ& queue) {
  queue.setHandler(this, IMSG_SEARCH);
  queue.setHandler(this, IMSG_SEARCHNODE);
  queue.setHandler(this, IMSG_RETESTFIREWALL);
  queue.setHandler(this, IMSG_BOOTFROM);
}

void FlockHandler::handleMessage(MessageQ::Message* message) {
  switch (message->id) {
    case IMSG_SEARCH:
      return search(static_cast<ServiceSearch*>(message->pointer()));
    case IMSG_SEARCHNODE:
      return searchAt(static_cast<SearchAtNode*>(message->pointer()));
    case IMSG_BOOTFROM:
      return bootFrom(static_cast<Meta*>(message->pointer()));
    case IMSG_RETESTFIREWALL:
      if (flockGateway) flockGateway->firewall().start();
      return;
    default:
      return;
  }
}

// Mirrors the ownership in handleMessage: a new id with heap data needs a case here too, or its
// data leaks when it is dropped. IMSG_RETESTFIREWALL has nothing to free and falls to default.
void FlockHandler::dropMessage(MessageQ::Message* message) {
  switch (message->id) {
    case IMSG_SEARCH:
      if (auto* search = static_cast<ServiceSearch*>(message->pointer())) search->release();
      return;
    case IMSG_SEARCHNODE:
      if (auto* request = static_cast<SearchAtNode*>(message->pointer())) {
        if (request->search) request->search->release();
        delete request->node;
        delete request;
      }
      return;
    case IMSG_BOOTFROM: delete static_cast<Meta*>(message->pointer()); return;
    default: return;
  }
}

void FlockHandler::search(ServiceSearch* search) {
  if (search == nullptr) return;
  if (flockGateway == nullptr) {
    search->release();
    return;
  }
  flockGateway->search(search, this, 0);
}

void FlockHandler::searchAt(SearchAtNode* request) {
  if (request == nullptr) return;
  if (request->search != nullptr) {
    if (flockGateway != nullptr && request->node != nullptr) {
      // Only the search changes hands. The node goes by reference and is deleted below, so it must
      // not be used once this request is done.
      flockGateway->searchAt(*request->node, request->search, this);
    } else {
      request->search->release();
    }
  }
  delete request->node;
  delete request;
}

void FlockHandler::bootFrom(Meta* request) {
  if (request == nullptr) return;
  // ip is not copied here, so request is deleted only after the gateway has used it.
  const char* ip = static_cast<const char*>(request->getValue("ipStr", TAGTYPE_STRING));
  uint32_t port = request->getInt("port");
  if (flockGateway && ip) flockGateway->bootFrom(ip, static_cast<uint16_t>(port));
  delete request;
}

void FlockHandler::onResult(Service* service) {
  // Without a gateway there is no filter to ask, and the hit goes through unfiltered.
  FilterMaster* filter = flockGateway != nullptr ? flockGateway->host().filter : nullptr;
  if (filter != nullptr && filter->isFiltered(service)) return;
  flockUI->searchResult(service);
}

void FlockHandler::onFinished(ServiceSearch* search, Node* node, uint32_t next, uint32_t total) {
  flockUI->searchFinished(search, node, next, total);
}
