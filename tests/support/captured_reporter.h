// A reporter of type UI (built on a FILE*) installed as mainUI for the
// object's lifetime, writing into a temporary file whose text the test reads.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/report/UIGateway.h"

namespace testsupport {

template <typename UI>
class CapturedReporter {
 public:
  CapturedReporter() : file_(std::tmpfile()), ui_(file_), previous_(mainUI) { mainUI = &ui_; }
  ~CapturedReporter() {
    mainUI = previous_;
    std::fclose(file_);
  }
  CapturedReporter(const CapturedReporter&) = delete;
  CapturedReporter& operator=(const CapturedReporter&) = delete;

  // Everything written so far.
  std::string text() {
    std::fflush(file_);
    std::string out;
    std::rewind(file_);
    char block[4096];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, file_)) > 0) out.append(block, n);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }
  // Forgets what was written so far.
  void clear() {
    std::fflush(file_);
    std::rewind(file_);
    if (ftruncate(fileno(file_), 0) != 0) std::perror("ftruncate");
  }
  UI& ui() { return ui_; }

 private:
  FILE* file_;
  UI ui_;
  UIGateway* previous_;
};

}  // namespace testsupport
