// A stand-in application for the process entry tests: its first argument
// names what it does.
#include <cstdio>
#include <cstring>
#include <vector>

#include "i4min/error/error.h"
#include "i4min/main/console.h"
#include "i4min/main/main.h"
#include "i4min/threads/linux/linux_threads.h"

namespace {

void printArguments() {
  std::vector<i4_str> arguments{i4_str("stale")};
  i4_get_arguments(arguments);
  printf("count=%zu", arguments.size());
  for (size_t i = 1; i < arguments.size(); i++) printf(" [%s]", arguments[i].c_str());
  printf(" main=%d\n", pthread_equal(i4_main_thread_id(), i4_current_thread_id()) ? 1 : 0);
}

// Reads lines into a small buffer until input is exhausted, clearing the
// console after every failed read.
void echoConsole(int size) {
  char buffer[64];
  for (int failures = 0; failures < 2;) {
    bool read = i4_console_read_line(buffer, size);
    printf("%s:%s\n", read ? "line" : "none", buffer);
    if (read) {
      failures = 0;
    } else {
      failures++;
      i4_console_clear();
    }
  }
}

void raiseInThread(void*) { i4_error("worker gave up"); }

}  // namespace

int appMain(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "args";
  if (!strcmp(mode, "raise")) i4_error("bad %s", "input");
  if (!strcmp(mode, "throw")) throw i4_err("plain");
  if (!strcmp(mode, "console")) echoConsole(argc > 2 ? i4atoi(argv[2]) : 5);
  if (!strcmp(mode, "getch")) printf("key=%d\n", i4_getch());
  if (!strcmp(mode, "thread-error")) {
    i4_create_thread(raiseInThread, 0, nullptr);
    for (;;) i4_sleep_ms(1000);
  }
  if (!strcmp(mode, "args")) printArguments();
  return 1;  // the application's result never becomes the exit status
}
