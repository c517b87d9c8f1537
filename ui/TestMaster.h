// The built-in self-tests of the master-mode command "test": the program's
// own containers and text functions checked inside a running client. A
// TestMaster owns its tests and runs them in order, each reporting its
// heading through mainUI; the first failure stops the run with
// "ERRORS ::::--- FIX NOW", otherwise the run ends with "go.".
//
// The suite checks the download engine's gap list too, so it lives above
// both the core and the download side.
//
// Runs on whichever thread runs the command; a test takes no lock but the
// gap list's own. An i4_err raised inside a test is not caught here: it
// reaches the command's caller, which reports it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/util/LL.h"
#include "core/util/Test.h"

class GapList;

class TestMaster {
 public:
  // How the gap-list test asks a gap list for its gaps inside [start, end)
  // (GapList::gapsIn unless a test of the suite itself hands in another).
  using GapQuery = std::function<uint32_t(const GapList& gaps, uint32_t start, uint32_t end, LL& out)>;

  TestMaster() = default;
  TestMaster(const TestMaster&) = delete;
  TestMaster& operator=(const TestMaster&) = delete;

  // Appends test; the suite owns it.
  void addTest(std::unique_ptr<Test> test);
  // The ten tests of the suite, in their fixed order.
  void addAllTests(GapQuery gapQuery = nullptr);
  // Runs the tests in order; answers false at the first failure, after
  // reporting "ERRORS ::::--- FIX NOW", and true after reporting "go.".
  bool runAll();

 private:
  std::vector<std::unique_ptr<Test>> tests_;
};

// A self-test that passes without checking anything and prints nothing.
class PlaceholderTest : public Test {
 public:
  bool run() override { return true; }
};

// Self-tests of the overlay's contact file and routing-tree buckets and of
// the download sources, still placeholders; the suite never makes them
// (addAllTests adds the ten above).
class NodeListTest : public PlaceholderTest {};
class BucketTest : public PlaceholderTest {};
class FileSourceTest : public PlaceholderTest {};

// The list-iterator test's check: the n-th item of list (i4_str items) must
// begin with the n-th character of expected, and the list must have
// exactly as many items as expected has characters. On a mismatch it
// reports "Failed at: <expected> (<items>)" through reportError and answers
// false.
bool checkIterList(const char* expected, LL& list);
