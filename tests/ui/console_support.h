// Helpers of the console tests: a reporter whose output the test reads, and
// a console input that plays back what a user would type.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <deque>
#include <string>

#include "core/report/UIGateway.h"
#include "core/settings/CoreOptions.h"
#include "overlay/FlockGateway.h"
#include "tests/support/captured_reporter.h"
#include "tests/support/test_support.h"
#include "ui/console/ConsoleInput.h"
#include "ui/console/FclcUI.h"

namespace uitest {

// Installs a console UI writing into a temporary file as mainUI for its
// lifetime; text() is everything written so far.
using CapturedReporter = testsupport::CapturedReporter<FclcUI>;

// Lines and keys typed in advance; the end of either is the end of input.
class ScriptedInput : public ConsoleInput {
 public:
  explicit ScriptedInput(bool terminal = true) : terminal_(terminal) {}

  void typeLine(const std::string& line) { lines_.push_back(line); }
  void typeKeys(const std::string& keys) {
    for (char c : keys) keys_.push_back(static_cast<unsigned char>(c));
  }

  bool readLine(char* buffer, int size) override {
    if (lines_.empty()) return false;
    std::string& line = lines_.front();
    size_t n = line.size() < static_cast<size_t>(size - 1) ? line.size() : static_cast<size_t>(size - 1);
    line.copy(buffer, n);
    buffer[n] = 0;
    // Like the console: the rest of an over-long line is the next line.
    if (n < line.size())
      line.erase(0, n);
    else
      lines_.pop_front();
    return true;
  }
  int readKey() override {
    ++keysRead_;
    if (keys_.empty()) return -1;
    int key = keys_.front();
    keys_.pop_front();
    return key;
  }
  bool isTerminal() override { return terminal_; }

  int keysRead() const { return keysRead_; }
  size_t linesLeft() const { return lines_.size(); }

 private:
  bool terminal_;
  std::deque<std::string> lines_;
  std::deque<int> keys_;
  int keysRead_ = 0;
};

// A started overlay gateway without socket, queue or task thread, its base
// directory a scratch one and its UDP port 4000, installed as the process's
// gateway for its lifetime.
class InstalledGateway {
 public:
  InstalledGateway() {
    coreOptions.baseDir = dir_.path().c_str();
    coreOptions.setInt("annexPort", 4000);
    flockGateway = &gateway_;
    networkGateway = &gateway_;
    gateway_.start();
  }
  ~InstalledGateway() {
    gateway_.stop();
    flockGateway = nullptr;
    networkGateway = nullptr;
  }
  InstalledGateway(const InstalledGateway&) = delete;
  InstalledGateway& operator=(const InstalledGateway&) = delete;

  FlockGateway& get() { return gateway_; }

 private:
  testsupport::ScratchDir dir_;
  FlockGateway gateway_{FlockGateway::Host{}};
};

}  // namespace uitest
