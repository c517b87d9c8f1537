// The console's page viewer: while it captures, every line that any thread
// reports through the reporter is kept here instead of being printed; when
// the command that started the capture has run, show() prints the kept lines
// a page at a time and waits for a key between pages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/settings/CoreOptions.h"
#include "core/report/UIGateway.h"
#include "i4min/threads/linux/linux_threads.h"

class ConsoleInput;

class PageViewer : public LineCapture, public PageLengthHolder {
 public:
  static constexpr uint32_t kMaxLines = 1000;
  static constexpr uint32_t kDefaultPageLength = 24;
  static constexpr const char* kFullNotice = "PageViewer is full...";
  static constexpr const char* kPrompt = "press space bar for next page, 'q' to quit";

  // No lines, page length 24, not capturing, not attached.
  PageViewer();
  // Detaches when attached.
  ~PageViewer() override;
  PageViewer(const PageViewer&) = delete;
  PageViewer& operator=(const PageViewer&) = delete;

  // Becomes the reporter's line capture and the settings' page-length
  // holder (taking the length the settings kept). Main thread, while no
  // other thread reports.
  void attach();
  // Gives both roles back (only those that are still this viewer's).
  void detach();

  // Starts a capture: lines kept so far are dropped. Any thread.
  void reset();
  // While suspended, reset starts no capture (lines run for a remote GUI,
  // which no console step would show). Task thread.
  void suspendCapture(bool on);
  bool capturing() override;
  // Keeps a copy of the line while capturing (null ignored). Past 1000
  // lines the line is dropped and the overflow notice is shown last. A line
  // that arrives just after the capture ended is printed instead of lost.
  // Any thread.
  void addLine(const char* line) override;
  // Ends the capture and prints its lines through mainUI a page at a time.
  // At a terminal it waits between pages for a space (next page) or "q"/"Q"
  // (drop the rest); other keys are ignored and the end of input ends the
  // show. Without a terminal every page is printed at once. Nothing happens
  // when no capture is on. Main thread (the only reader of the console).
  void show(ConsoleInput& input);

  // Page length 0 is refused (the length stays): a page must hold a line.
  void setPageLength(uint32_t lines) override;
  uint32_t pageLength() const override;

 private:
  // Waits for the key after a page; true to go on with the next page.
  bool nextPageWanted(ConsoleInput& input);

  mutable i4_mutex_class lock_;  // guards everything below
  std::vector<std::string> lines_;
  bool overflowed_ = false;
  bool capture_ = false;
  bool suspended_ = false;
  uint32_t pageLength_ = kDefaultPageLength;
  bool attached_ = false;
};
