#include "core/report/UIGateway.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <memory>


namespace {

std::atomic<LineCapture*> captureHook{nullptr};

// The reporter in use until the front end installs its own.
UIGateway consoleGateway;

// A report line while the page viewer captures, cut to the reporter's line
// buffer: the viewer keeps every line until it is shown, so one report of
// unbounded text must not hold unbounded memory there.
constexpr size_t kCapturedLineMax = 523;

// The longest line written to the console at once; a longer one is cut.
constexpr size_t kConsoleLineMax = 16384;

// Texts from peers (names, file and directory names, chat) reach the console
// as arguments: their control bytes (terminal escapes, carriage returns)
// are shown as '?' so a peer cannot rewrite the user's screen. Line breaks
// and tabs stay.
void replaceControlBytes(char* text) {
  for (char* c = text; *c; c++) {
    auto byte = static_cast<unsigned char>(*c);
    if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F) *c = '?';
  }
}

// The formatted text, cut at most bytes. Most lines fit the stack buffer;
// only a longer one is formatted again into the heap.
std::string formatted(const char* format, va_list args, size_t most) {
  char small[1024];
  va_list again;
  va_copy(again, args);
  const int length = vsnprintf(small, sizeof small, format, args);
  std::string text;
  if (length >= 0 && static_cast<size_t>(length) < sizeof small) {
    text = small;
  } else if (length > 0) {
    text.resize(std::min(static_cast<size_t>(length), most) + 1);
    vsnprintf(text.data(), text.size(), format, again);
    text.pop_back();
  }
  va_end(again);
  return text;
}

void captureLine(LineCapture* capture, const char* format, va_list args) {
  char line[kCapturedLineMax + 1];
  if (vsnprintf(line, sizeof line, format, args) < 0) return;
  replaceControlBytes(line);
  capture->addLine(line);
}

}  // namespace

// Constant-initialised, so code run by other static initialisers finds it.
AtomicPointer<UIGateway> mainUI(&consoleGateway);

UIGateway::UIGateway(FILE* out) : out_(out) {}

void UIGateway::setLineCapture(LineCapture* capture) { captureHook = capture; }

LineCapture* UIGateway::lineCapture() { return captureHook; }

void UIGateway::setLogFile(const char* name) {
  std::lock_guard<std::mutex> hold(logLock_);
  logFile_ = name ? name : "";
}

void UIGateway::vwrite(const char* format, va_list args) {
  std::string line = formatted(format, args, kConsoleLineMax);
  replaceControlBytes(line.data());
  fputs(line.c_str(), out_);
}

// A finished line leaves at once, whichever thread wrote it: into a pipe or a
// file the stream would otherwise hold a line the task thread reported until
// the console's next prompt. A partial line waits for the rest.
void UIGateway::flushAtLineEnd(const char* format) {
  size_t n = format ? i4strlen(format) : 0;
  if (n > 0 && format[n - 1] == '\n') fflush(out_);
}

void UIGateway::vreport(const char* format, va_list args) {
  LineCapture* capture = captureHook;
  if (capture && capture->capturing()) {
    captureLine(capture, format, args);
    return;
  }
  // The text and its line end leave as one: another thread's prompt or line
  // written between them would split the line a reader waits for.
  flockfile(out_);
  vwrite(format, args);
  fputc('\n', out_);
  fflush(out_);
  funlockfile(out_);
}

void UIGateway::vlog(const char* format, va_list args) {
  std::string line;
  time_t now = time(nullptr);
  char stamp[64];
  // ctime_r needs 26 bytes; it fails only for years it cannot print.
  if (ctime_r(&now, stamp)) {
    size_t n = i4strlen(stamp);
    if (n > 1) {
      stamp[n - 1] = 0;
      line = std::string("[ ") + stamp + " ]: ";
    }
  }
  line += formatted(format, args, SIZE_MAX);
  line += '\n';
  appendLog(line.data(), line.size());
}

void UIGateway::appendLog(const char* bytes, size_t length) {
  bool tell = false;
  std::string name;
  int error = 0;
  {
    std::lock_guard<std::mutex> hold(logLock_);
    if (isEmptyString(logFile_)) return;
    FILE* f = fopen(logFile_.c_str(), "a");
    if (f) {
      writeHeld(f);
      fwrite(bytes, 1, length, f);
      fclose(f);
      return;
    }
    error = errno;
    tell = holdLog(bytes, length);
    name = logFile_.c_str();
  }
  // Outside the lock: a front end's report may log. The console needs no
  // new descriptor, so it can say what the log cannot.
  if (tell)
    report("The log file %s cannot be opened (%s): its lines are kept until it can be", name.c_str(),
           strerror(error));
}

bool UIGateway::holdLog(const char* bytes, size_t length) {
  const bool first = held_.empty() && lost_ == 0;
  if (held_.size() + length <= kMaxHeldLogBytes) held_.append(bytes, length);
  else lost_++;
  // The log may fail and work by turns (one descriptor free now and then):
  // the console hears of it once in a while, not at every turn.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch()).count();
  if (!first || now - toldAtMs_ < kLogTroubleNoticeMs) return false;
  toldAtMs_ = now;
  return true;
}

void UIGateway::writeHeld(FILE* f) {
  if (held_.empty() && lost_ == 0) return;
  fwrite(held_.data(), 1, held_.size(), f);
  if (lost_)
    fprintf(f, "%llu log lines were lost while the log could not be opened\n", static_cast<unsigned long long>(lost_));
  held_.clear();
  held_.shrink_to_fit();
  lost_ = 0;
}

void UIGateway::retryLog() {
  std::lock_guard<std::mutex> hold(logLock_);
  if (isEmptyString(logFile_) || (held_.empty() && lost_ == 0)) return;
  if (FILE* f = fopen(logFile_.c_str(), "a")) {
    writeHeld(f);
    fclose(f);
  }
}

void UIGateway::report(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vreport(format, args);
  va_end(args);
}

void UIGateway::reportError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vwrite(format, args);
  va_end(args);
  flushAtLineEnd(format);
}

void UIGateway::debug(const char* format, ...) {
  if (!verbose_) return;
  va_list args;
  va_start(args, format);
  vwrite(format, args);
  va_end(args);
  flushAtLineEnd(format);
}

void UIGateway::print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vwrite(format, args);
  va_end(args);
  fflush(out_);
}

void UIGateway::log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog(format, args);
  va_end(args);
}

void UIGateway::logData(const void* data, uint32_t length) {
  appendLog(static_cast<const char*>(data), length);
}
