#include "transfer/MessagePool.h"

MessagePool messagePool;
