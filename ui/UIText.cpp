/*
 * Looks up display texts and falls back to the built-in or empty text when none is found.
 */
#include "ui/UIText.h"

#include "core/settings/XMLStringTable.h"

i4_str uiText(const char* key, const char* builtIn) {
  i4_str text(builtIn);
  xmlStringTable.lookup(key, text);
  return text;
}

const char* messageText(int n) {
  const char* text = xmlStringTable.get(n);
  return text ? text : "";
}
