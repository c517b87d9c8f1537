#include "ui/console/FclcUI.h"

#include "ui/UIText.h"

FclcUI::FclcUI(FILE* out) : UIGateway(out) {}

FclcUI::~FclcUI() = default;

void FclcUI::searchFinished(ServiceSearch*, Node*, uint32_t next, uint32_t total) {
  report("%s (%d,%d)", uiText("gotResults", "Got results.").c_str(), static_cast<int>(next),
         static_cast<int>(total));
}
