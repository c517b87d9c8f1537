/*
 * Splits a copied command line one word per call; after the first call strtok_r resumes from
 * cursor_.
 */
#include "ui/console/CommandWords.h"

#include <cstring>

CommandWords::CommandWords(const char* line) : text_(line ? line : "") {}

const char* CommandWords::next() {
  char* from = started_ ? nullptr : text_.data();
  started_ = true;
  return strtok_r(from, kSeparators, &cursor_);
}
