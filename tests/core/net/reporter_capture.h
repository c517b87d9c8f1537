// The process reporter captured for tests that check what was reported.
#pragma once

#include <cstdio>
#include <string>

#include "core/report/UIGateway.h"

namespace nettest {

// Swaps the process reporter for one writing to a temporary stream (verbose,
// so debug lines show), and gives back what was written.
class CapturedReporter {
 public:
  CapturedReporter() : file_(tmpfile()), ui_(file_), saved_(mainUI) {
    ui_.setVerbose(true);
    mainUI = &ui_;
  }
  ~CapturedReporter() {
    mainUI = saved_;
    fclose(file_);
  }
  CapturedReporter(const CapturedReporter&) = delete;
  CapturedReporter& operator=(const CapturedReporter&) = delete;

  std::string text() {
    fflush(file_);
    std::string out;
    long end = ftell(file_);
    rewind(file_);
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
    fseek(file_, end, SEEK_SET);
    return out;
  }
  UIGateway& ui() { return ui_; }

 private:
  FILE* file_;
  UIGateway ui_;
  UIGateway* saved_;
};

}  // namespace nettest
