// The console client: the interpreter with every console command registered
// in its fixed order, each with its help text (which "ui.xml" may relabel).
// The order is the search order of the interpreter and the order of "?".
#pragma once

#include "ui/console/Servant.h"

class FlockCLC : public Servant {
 public:
  // Registers the commands. Main thread, before the task thread runs (the
  // help texts are looked up once, here). input as for Servant.
  explicit FlockCLC(ConsoleInput* input = nullptr);
  ~FlockCLC() override;

  // "?": captures the help listing and a line about the documentation.
  void cmdHelp(char* line);
  // Settings commands.
  void cmdMaxConnections(char* line);  // "mcon [n]"
  void cmdName(char* line);            // "name [name]"
  void cmdLimits(char* line);          // "dumax [down up]"
  void cmdVerbose(char* line);         // "verbose [-]"
  void cmdLineSpeed(char* line);       // "line [n]"
  void cmdLines(char* line);           // "lines [n]"
  void cmdEcho(char* line);            // "echo text"
  // Overlay commands.
  void cmdBoot(char* line);          // "boot ip port"
  void cmdUdpPort(char* line);       // "uport [n]"
  void cmdStats(char* line);         // "g"
  void cmdViewContacts(char* line);  // "vc"
  void cmdViewBuckets(char* line);   // "vcl" (master mode)
  void cmdCheck(char* line);         // "check ip port" (master mode)
  // Remote-control settings.
  void cmdAdminPort(char* line);  // "aport [port]"
  void cmdAdminPass(char* line);  // "pass [name password]"

  // The line printed after the help listing.
  static constexpr const char* kDocumentationLine =
      "(Documentation: README.md and DEVELOPERS.md in the Tessmar source tree)";
};

// The console client; null while there is none.
extern FlockCLC* flockCLC;
