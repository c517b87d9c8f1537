/*
 * Passes search results from the overlay to the console's list and prints a line as answers
 * finish.
 */
#include "ui/console/FclcUI.h"

#include "core/meta/Meta.h"
#include "core/util/LL.h"
#include "download/DLPool.h"
#include "overlay/Service.h"
#include "ui/UIText.h"
#include "ui/console/FlockCLC.h"

FclcUI::FclcUI(FILE* out) : UIGateway(out) {}

FclcUI::~FclcUI() = default;

void FclcUI::searchResult(Service* result) {
  if (result == nullptr || flockCLC == nullptr) return;
  // The caller keeps its record, so the list gets a separate one, which is left to addResult from
  // the call on.
  Service* copy = new Service();
  copy->copyAll(*result);
  flockCLC->addResult(copy);
}

bool FclcUI::isNewResult(const Service& result, MetaList& list) {
  LLIterator it(list.list());
  while (auto* listed = static_cast<Service*>(it.next())) {
    // Both IDs must match: an equal serviceId with a different descId still counts as new.
    if (listed->serviceId == result.serviceId && listed->descId == result.descId) return false;
  }
  return true;
}

void FclcUI::searchFinished(ServiceSearch*, Node*, uint32_t next, uint32_t total) {
  report("%s (%d,%d)", uiText("gotResults", "Got results.").c_str(), static_cast<int>(next),
         static_cast<int>(total));
}

LLsafe* FclcUI::downloadList() { return &dlPool.downloadList; }
