// The main of every test program: GoogleTest's, and before each test the
// process-wide state that tests share is as a fresh process has it, so that
// a test passes alike alone, after others and when the program repeats.
#include <gtest/gtest.h>

#include "core/report/LogLimiter.h"

namespace {

class FreshState : public testing::EmptyTestEventListener {
  // Before the test's fixture is made: it may set a limiter's clock.
  void OnTestStart(const testing::TestInfo&) override { LogLimiter::resetAll(); }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new FreshState);
  return RUN_ALL_TESTS();
}
