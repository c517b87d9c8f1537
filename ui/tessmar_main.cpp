// The client program: the base library's process entry calls this
// application main.
#include "i4min/main/main.h"
#include "ui/AppMain.h"

// The process entry ignores the application's result: a run that did not
// start ends the process with its status here.
int appMain(int, char**) {
  int status = clientMain();
  if (status != i4_exit_ok) i4_exit(status);
  return status;
}
