/*
 * Supplies the starting value of flockUI through a derived class, because the protected destructor
 * rules out a plain FlockUI object.
 */
#include "overlay/FlockUI.h"

namespace {

class DefaultFlockUI : public FlockUI {};

DefaultFlockUI defaults;

}  // namespace

AtomicPointer<FlockUI> flockUI(&defaults);

FlockUI* defaultFlockUI() { return &defaults; }
