// The console's user interface: the reporter every subsystem prints through
// (standard output, the log file, and the page viewer while it captures) and
// the receiver of the core, transfer and overlay events. Of the events it
// shows only the end of a node's search answer; every other event keeps the
// interface default.
#pragma once

#include "core/report/UIGateway.h"
#include "ui/UIInterfaces.h"

class FclcUI : public UIGateway, public TransferUI, public FlockUI, public CoreUI {
 public:
  // Verbose off, no log file. out as for UIGateway.
  explicit FclcUI(FILE* out = stdout);
  ~FclcUI() override;

  // Reports "Got results. (next,total)" through this reporter itself.
  void searchFinished(ServiceSearch* search, Node* node, uint32_t next, uint32_t total) override;
};
