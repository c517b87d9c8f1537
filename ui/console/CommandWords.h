// The words of a command line. Separators are blank, comma, tab, newline and
// the double quote; runs of separators count as one, so empty words never
// appear. Each command line has its own splitter, so lines executed at the
// same time on different threads do not disturb each other.
#pragma once

#include <string>

class CommandWords {
 public:
  static constexpr const char* kSeparators = " ,\t\n\"";

  // Splits a private copy of line (null: an empty line).
  explicit CommandWords(const char* line);
  CommandWords(const CommandWords&) = delete;
  CommandWords& operator=(const CommandWords&) = delete;

  // The next word (the first call gives the command word), or null when no
  // word is left. The text lives as long as the splitter.
  const char* next();

 private:
  std::string text_;
  char* cursor_ = nullptr;
  bool started_ = false;
};
