// Where the console reads what the user types: lines for commands and
// answers, single keys for the page viewer. Only the main thread reads the
// console. Tests hand the interpreter a scripted input instead.
#pragma once

class ConsoleInput {
 public:
  virtual ~ConsoleInput() = default;

  // Reads one line into buffer (at most size - 1 characters, terminated,
  // without the newline; the rest of a longer line is read next time).
  // False at the end of input (or when a stop signal interrupted the read).
  virtual bool readLine(char* buffer, int size);
  // One key without echo; -1 at the end of input.
  virtual int readKey();
  // Whether a person is typing (standard input is a terminal): only then does
  // the page viewer wait for keys between pages.
  virtual bool isTerminal();

  // The process's standard input.
  static ConsoleInput& standard();
};
