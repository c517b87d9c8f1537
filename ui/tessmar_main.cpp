// The client program: the base library's process entry calls this
// application main.
#include "i4min/main/main.h"
#include "ui/AppMain.h"

int appMain(int, char**) { return clientMain(); }
