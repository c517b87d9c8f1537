/*
 * Runs the application after recording process-wide state, and turns an escaped i4_err into a
 * message and an exit status. The thread id and the arguments are stored before app is called, so
 * code running in it can query them.
 */
#include "i4min/main/main.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "i4min/error/error.h"

namespace {

// Constant-initialised (empty) before any static object is built.
std::vector<i4_str> arguments;
i4_thread_id mainThread;

void reportUnrecoverable(const i4_err& e) {
  const char* file = nullptr;
  uint32_t line = 0;
  i4_get_error_location(&file, &line);
  if (file)
    printf("Unrecoverable error at %s:%d : %s", file, static_cast<int>(line), e.text());
  else
    printf("Unrecoverable error");
  // The message has no newline, so a line-buffered stream would otherwise hold it back until exit.
  fflush(stdout);
}

}  // namespace

int i4_run_process(int argc, char** argv, int (*app)(int, char**)) {
  mainThread = i4_current_thread_id();
  arguments.clear();
  for (int i = 0; i < argc; i++) arguments.emplace_back(argv[i]);
  try {
    app(argc, argv);
  } catch (i4_err& e) {
    reportUnrecoverable(e);
    return i4_exit_unrecoverable;
  }
  return i4_exit_ok;
}

void i4_get_arguments(std::vector<i4_str>& out) { out = arguments; }

i4_thread_id i4_main_thread_id() { return mainThread; }

void i4_exit(int code) { exit(code); }

int i4_getpid() { return getpid(); }
