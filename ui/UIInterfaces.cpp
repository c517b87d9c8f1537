/*
 * Supplies the built-in receivers that the global interface pointers start at and return to on
 * reset, plus the one event whose default does something: a failed listen, which is reported as
 * text.
 */
#include "ui/UIInterfaces.h"

#include "download/TransferSettings.h"
#include "core/report/UIGateway.h"
#include "ui/UIText.h"

namespace {

// One object stands behind both pointers, so neither needs a null check.
class DefaultInterfaces : public CoreUI, public TransferUI {};

DefaultInterfaces defaults;

}  // namespace

AtomicPointer<CoreUI> coreUI(&defaults);
AtomicPointer<TransferUI> transferUI(&defaults);

void resetEventInterfaces() {
  coreUI = &defaults;
  transferUI = &defaults;
  flockUI = defaultFlockUI();
}

void TransferUI::cantListen() {
  int32_t port = TransferSettings::doorPort();
  mainUI->report("%s %d.", uiText("cantListenOnPort", "ERROR: can't listen on port").c_str(),
                 static_cast<int>(port));
  mainUI->report("%s", uiText("errorCantStartDoor",
                              "Port is probably in use.\nChange port by typing: 'port ####' at the prompt.")
                           .c_str());
}
