// The console's user interface: the reporter every subsystem prints through
// (standard output, the log file, and the page viewer while it captures) and
// the receiver of the core, transfer and overlay events. Of the events it
// handles only the search events: it keeps the results in the console's
// result list, once each, and shows the end of each node's answer; every
// other event keeps the interface default.
#pragma once

#include "core/report/UIGateway.h"
#include "ui/UIInterfaces.h"

class MetaList;

class FclcUI : public UIGateway, public TransferUI, public FlockUI, public CoreUI {
 public:
  // Verbose off, no log file. out as for UIGateway.
  explicit FclcUI(FILE* out = stdout);
  ~FclcUI() override;

  // Adds a copy of result (borrowed; null: nothing) to the console's result
  // list unless it is listed already or the list is full; nothing without
  // a console. Task thread.
  void searchResult(Service* result) override;
  // Reports "Got results. (next,total)" through this reporter itself.
  void searchFinished(ServiceSearch* search, Node* node, uint32_t next, uint32_t total) override;
  // The download pool's list (dlPool's).
  LLsafe* downloadList() override;

  // True unless list holds a record with result's ServiceID and DescID. The
  // caller keeps list from changing during the call.
  static bool isNewResult(const Service& result, MetaList& list);
};
