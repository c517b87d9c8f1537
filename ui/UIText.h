// Texts shown by the front end that a user-interface description ("ui.xml")
// may relabel.
#pragma once

#include "i4min/string/string.h"

// The label of STRINGS/<key> in the loaded description, else builtIn.
// Any thread (the table is only read once start-up is over).
i4_str uiText(const char* key, const char* builtIn);

// Numbered message n of the text table; "" for a number outside the table.
const char* messageText(int n);

// Numbered messages the console uses.
enum : int {
  MSG_UNKNOWN_COMMAND = 25,
  MSG_NONE = 26,
  MSG_INVALID_ARGUMENTS = 28,
};
