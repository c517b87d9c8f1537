// The overlay's receiver of queue messages: searches, a search at one node,
// the firewall retest and the console's boot request. One process-wide
// object. Task thread.
#pragma once

#include "core/net/MessageQ.h"

class FlockHandler : public MessageHandler {
 public:
  // Registers for IMSG_SEARCH, IMSG_SEARCHNODE, IMSG_RETESTFIREWALL and
  // IMSG_BOOTFROM, in that order.
  void registerMessages(MessageQ& queue);
  // IMSG_BOOTFROM (a Meta with the string tag "ipStr" and the integer tag
  // "port", deleted here) boots from that node through flockGateway. The
  // searches wait for the overlay's lookups: their data is released unused.
  // The retest waits for the firewall test. Other ids: nothing.
  void handleMessage(MessageQ::Message* message) override;
};

extern FlockHandler flockHandler;
