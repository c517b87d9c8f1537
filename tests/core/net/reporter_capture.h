// The process reporter captured for tests that check what was reported.
#pragma once

#include "core/report/UIGateway.h"
#include "tests/support/captured_reporter.h"

namespace nettest {

// The process reporter swapped for one writing to a temporary stream,
// verbose so that debug lines show too.
class CapturedReporter : public testsupport::CapturedReporter<UIGateway> {
 public:
  CapturedReporter() { ui().setVerbose(true); }
};

}  // namespace nettest
