#include "ui/console/ConsoleInput.h"

#include <unistd.h>

#include "i4min/main/console.h"

bool ConsoleInput::readLine(char* buffer, int size) {
  // A failed or ended earlier read (or the rest of an over-long line) must
  // not stop this one.
  i4_console_clear();
  return i4_console_read_line(buffer, size);
}

int ConsoleInput::readKey() {
  i4_console_clear();
  return i4_getch();
}

bool ConsoleInput::isTerminal() { return isatty(0) != 0; }

ConsoleInput& ConsoleInput::standard() {
  static ConsoleInput input;
  return input;
}
