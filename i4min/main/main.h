// The process entry of every program built on the library.
//
// A program links i4min/main/process_main.cpp, whose main() calls
// i4_run_process with the program's appMain. Test programs supply their own
// appMain.
#pragma once

#include <vector>

#include "i4min/string/string.h"
#include "i4min/threads/linux/linux_threads.h"

// The application main, defined by each program; its result is ignored.
int appMain(int argc, char** argv);

// Exit status after the application main returned normally, and after an
// error escaped it.
constexpr int i4_exit_ok = 0;
constexpr int i4_exit_unrecoverable = 1;

// The work of main(): records the calling thread as the main thread, fills
// the argument vector (program path first) and runs app. An i4_err escaping
// app prints "Unrecoverable error at %s:%d : %s" with the main thread's last
// error location (or "Unrecoverable error" without one) to standard output,
// without a newline. Answers the exit status: i4_exit_ok after a normal end,
// i4_exit_unrecoverable after an escaped error. Other exceptions are not
// caught.
int i4_run_process(int argc, char** argv, int (*app)(int, char**));

// Replaces out with a copy of the argument vector (index 0: program path).
void i4_get_arguments(std::vector<i4_str>& out);
// The thread that ran i4_run_process.
i4_thread_id i4_main_thread_id();
// Ends the process with the code, running the exit handlers.
[[noreturn]] void i4_exit(int code);
int i4_getpid();
