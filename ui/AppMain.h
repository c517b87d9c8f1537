// The client's run: start-up in a fixed order, the command-line arguments,
// the console, and shut-down in a fixed order.
#pragma once

#include "i4min/string/string.h"

constexpr const char* kClientVersion = "0.51.2";

// Exit status of a client that found another one running in its working
// directory.
constexpr int kExitDirectoryInUse = 2;

// The whole run, on the main thread, once; answers 0. SIGTERM, SIGINT and
// SIGHUP end it like a confirmed quit: the console stops and everything is
// saved. When another client holds the working directory, the run says so on
// the console and answers kExitDirectoryInUse before it reads or writes
// anything there.
int clientMain();

// One command-line argument. "-l" waits until the client is told to stop
// (for running without a terminal), "-q" ends the run before the console
// starts, "-w<n>" logs "Waiting <n>" and waits n seconds (a negative n
// waits 0), "-g" switches remote control on (once: the remote UI in front
// of the console UI, its door on the remote-control port of that moment);
// any other option is ignored. Any other argument is a command
// line in which "." stands for a blank: it is logged and run at once, and
// what it captured is shown. Main thread, with an interpreter installed.
void handleCommandLineArg(const char* arg);

// The text logged for a command line: the arguments of "pass" are replaced
// by "***", so the remote-control password never reaches the log.
i4_str commandLineLogText(const char* line);

// Makes SIGTERM, SIGINT and SIGHUP (unless it is ignored) request an orderly
// stop of the run; the calling thread is the one whose console reads they
// interrupt. SIGPIPE is ignored.
void installSignalHandling();
