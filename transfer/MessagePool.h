// STAND-IN until private messages are built: the chat pool listens to the
// peer pool without acting and opens no chat.
#pragma once

#include "overlay/PeerEventHandler.h"

class MessagePool : public PeerEventHandler {};

// The one chat pool of the program.
extern MessagePool messagePool;
