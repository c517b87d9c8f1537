#include "overlay/FlockUI.h"

namespace {

class DefaultFlockUI : public FlockUI {};

DefaultFlockUI defaults;

}  // namespace

FlockUI* flockUI = &defaults;

FlockUI* defaultFlockUI() { return &defaults; }
