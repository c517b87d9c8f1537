#include "ui/console/PageViewer.h"

#include "ui/console/ConsoleInput.h"

PageViewer::PageViewer() = default;

PageViewer::~PageViewer() { detach(); }

void PageViewer::attach() {
  UIGateway::setLineCapture(this);
  coreOptions.attachPager(this);
  attached_ = true;
}

void PageViewer::detach() {
  if (!attached_) return;
  if (UIGateway::lineCapture() == this) UIGateway::setLineCapture(nullptr);
  coreOptions.detachPager(this);
  attached_ = false;
}

void PageViewer::suspendCapture(bool on) {
  i4_lock guard(lock_);
  suspended_ = on;
}

void PageViewer::reset() {
  i4_lock guard(lock_);
  if (suspended_) return;
  lines_.clear();
  overflowed_ = false;
  capture_ = true;
}

bool PageViewer::capturing() {
  i4_lock guard(lock_);
  return capture_;
}

void PageViewer::addLine(const char* line) {
  if (line == nullptr) return;
  {
    i4_lock guard(lock_);
    if (capture_) {
      if (lines_.size() < kMaxLines)
        lines_.emplace_back(line);
      else
        overflowed_ = true;
      return;
    }
  }
  // The reporter saw the capture on, and the show ended it meanwhile.
  mainUI->report("%s", line);
}

void PageViewer::setPageLength(uint32_t lines) {
  if (lines == 0) return;
  i4_lock guard(lock_);
  pageLength_ = lines;
}

uint32_t PageViewer::pageLength() const {
  i4_lock guard(lock_);
  return pageLength_;
}

void PageViewer::show(ConsoleInput& input) {
  std::vector<std::string> lines;
  bool overflowed;
  uint32_t page;
  {
    i4_lock guard(lock_);
    if (!capture_) return;
    // Off first, so that the pages themselves are printed.
    capture_ = false;
    lines.swap(lines_);
    overflowed = overflowed_;
    overflowed_ = false;
    page = pageLength_;
  }
  const bool waitForKeys = input.isTerminal();
  size_t position = 0;
  for (;;) {
    size_t left = lines.size() - position;
    size_t count = left <= page ? left : page;
    for (size_t i = 0; i < count; ++i) mainUI->report("%s", lines[position + i].c_str());
    position += count;
    if (left <= page) break;
    if (waitForKeys && !nextPageWanted(input)) return;
  }
  if (overflowed) mainUI->report("%s", kFullNotice);
}

bool PageViewer::nextPageWanted(ConsoleInput& input) {
  mainUI->print("%s", kPrompt);
  for (;;) {
    int key = input.readKey();
    if (key < 0) {
      mainUI->print("\n");
      return false;
    }
    if (key == ' ' || key == 'q' || key == 'Q') {
      mainUI->print("\n");
      return key == ' ';
    }
  }
}
