// The form of a built-in self-test: one object whose run answers pass or
// fail and reports its progress through the reporter.
#pragma once

class Test {
 public:
  virtual ~Test() = default;
  // True when the test passed.
  virtual bool run() = 0;
};
