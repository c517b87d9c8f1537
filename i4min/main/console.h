// Console input of the command-line front end (main thread only).
#pragma once

// Reads one key from standard input without waiting for a newline and without
// echo, restoring the terminal mode afterwards; -1 at end of input.
int i4_getch();
// Clears the failed and end-of-input state of standard input, so that reading
// goes on (and the rest of an over-long line is read next).
void i4_console_clear();
// Reads one line from standard input into buffer: at most n - 1 characters,
// always terminated; the newline is consumed, not stored. A longer line
// leaves its rest in the stream and the input failed until
// i4_console_clear. Answers false when nothing could be read (end of input
// or the failed state), true otherwise.
bool i4_console_read_line(char* buffer, int n);
