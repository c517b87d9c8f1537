#include "i4min/main/console.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

int i4_getch() {
  termios saved;
  if (tcgetattr(0, &saved) != 0) return getchar();  // not a terminal: plain read
  termios raw = saved;
  raw.c_lflag &= ~(ICANON | ECHO);
  tcsetattr(0, TCSANOW, &raw);
  int c = getchar();
  tcsetattr(0, TCSANOW, &saved);
  return c;
}

void i4_console_clear() {
  std::cin.clear();
  clearerr(stdin);
}

bool i4_console_read_line(char* buffer, int n) {
  if (n < 1) return false;
  buffer[0] = 0;
  // The standard stream keeps the rest of an over-long line and marks itself
  // failed, which is the behaviour the console relies on.
  std::cin.getline(buffer, n);
  return std::cin.gcount() > 0;
}
