// STAND-IN until private messages are built: the chat pool listens to the
// peer pool without acting and opens no chat. Received texts and refusals
// are recorded in StandInCalls; texts are accepted while accepting is set.
#pragma once

#include "overlay/PeerEventHandler.h"

class UserMeta;

class MessagePool : public PeerEventHandler {
 public:
  // A chat text from the user; false when refused (the peer is then told).
  // Task thread.
  bool gotMessage(UserMeta* user, const char* text);
  // The user does not take our messages. Task thread.
  void notAccepting(UserMeta* user);

  bool accepting = true;
};

// The one chat pool of the program.
extern MessagePool messagePool;
