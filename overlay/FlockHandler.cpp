#include "overlay/FlockHandler.h"

#include "core/meta/Meta.h"
#include "core/meta/MetaTag.h"
#include "overlay/FlockGateway.h"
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
      if (auto* search = static_cast<ServiceSearch*>(message->pointer())) search->release();
      return;
    case IMSG_BOOTFROM: {
      Meta* request = static_cast<Meta*>(message->pointer());
      if (request == nullptr) return;
      const char* ip = static_cast<const char*>(request->getValue("ipStr", TAGTYPE_STRING));
      uint32_t port = request->getInt("port");
      if (flockGateway && ip) flockGateway->bootFrom(ip, static_cast<uint16_t>(port));
      delete request;
      return;
    }
    default:
      // IMSG_SEARCHNODE has no sender yet and IMSG_RETESTFIREWALL no test
      // to restart.
      return;
  }
}
