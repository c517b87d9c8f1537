// The console commands that change the settings held by the core and the
// remote-control settings.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "core/settings/CoreOptions.h"
#include "core/report/UIGateway.h"
#include "download/TransferSettings.h"
#include "overlay/FlockLocal.h"
#include "ui/AdminOptions.h"
#include "ui/UIText.h"
#include "ui/console/CommandWords.h"
#include "ui/console/FlockCLC.h"

namespace {

// Longest name taken from a "name" line (the settings keep fewer).
constexpr size_t kNameInputLength = 128;
// Where the text of "echo" starts: after "echo" and one separator.
constexpr size_t kEchoTextStart = 5;

// The word after the command word, or null.
const char* firstArgument(CommandWords& words) {
  words.next();
  return words.next();
}

// A word that is a whole decimal number in 32 bits (sign allowed, every
// character used); false otherwise.
bool wholeNumber(const char* word, int32_t& out) {
  if (!(std::isdigit(static_cast<unsigned char>(word[0])) || word[0] == '-' || word[0] == '+')) return false;
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(word, &end, 10);
  if (end == word || *end != 0 || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return false;
  out = static_cast<int32_t>(value);
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the decimal number at the start of a word: a sign, digits
// with an optional fraction, an optional exponent; 0 when there is none.
size_t decimalPrefix(const char* word) {
  size_t n = word[0] == '+' || word[0] == '-' ? 1 : 0;
  size_t digits = 0;
  for (; isDigit(word[n]); ++n) ++digits;
  if (word[n] == '.')
    for (++n; isDigit(word[n]); ++n) ++digits;
  if (digits == 0) return 0;
  if (word[n] == 'e' || word[n] == 'E') {
    size_t e = n + 1;
    if (word[e] == '+' || word[e] == '-') ++e;
    if (isDigit(word[e])) {
      while (isDigit(word[e])) ++e;
      n = e;
    }
  }
  return n;
}

// The leading decimal number of a word; 0 when it has none or it is not a
// finite number. Only the decimal form counts: "0x10" is 0 followed by other
// characters, and "inf" or "nan" are no numbers.
double decimalValue(const char* word) {
  std::string number(word, decimalPrefix(word));
  if (number.empty()) return 0.0;
  double value = std::strtod(number.c_str(), nullptr);
  return std::isfinite(value) ? value : 0.0;
}

// A limit word read through a 32-bit float, as the limits are kept; 0 (no
// limit) when it has no number or its number is beyond a float's range,
// where it would become infinite.
float limitValue(const char* word) {
  double value = decimalValue(word);
  if (std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max())) return 0.0f;
  return static_cast<float>(value);
}

// A double shown as a whole number, truncated toward zero and held in range.
int truncatedForDisplay(double value) {
  if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(value);
}

void reportDone() { mainUI->report("%s", uiText("done", "Done.").c_str()); }

}  // namespace

void FlockCLC::cmdMaxConnections(char* line) {
  CommandWords words(line);
  const char* word = firstArgument(words);
  if (word == nullptr) {
    mainUI->report("%d", static_cast<int>(coreOptions.maxConnections));
    return;
  }
  int32_t value;
  if (!wholeNumber(word, value)) return;
  coreOptions.maxConnections = value;
  reportDone();
}

void FlockCLC::cmdName(char* line) {
  const char* blank = std::strchr(line, ' ');
  if (blank == nullptr) {
    mainUI->report("%s", coreOptions.ownName());
    return;
  }
  i4_str name(blank + 1, kNameInputLength);
  coreOptions.setUserName(name.c_str());
  mainUI->report("%s", uiText("ok", "ok.").c_str());
}

void FlockCLC::cmdLimits(char* line) {
  CommandWords words(line);
  const char* down = firstArgument(words);
  const char* up = words.next();
  if (up == nullptr) {
    mainUI->report("d/u: %0.2f/%0.2f", coreOptions.downloadLimit(), coreOptions.uploadLimit());
    return;
  }
  // Upload first: its cap then applies to the new download limit.
  coreOptions.setUploadLimit(limitValue(up));
  coreOptions.setDownloadLimit(limitValue(down));
  reportDone();
}

void FlockCLC::cmdVerbose(char* line) {
  CommandWords words(line);
  const char* word = firstArgument(words);
  bool on = !(word && word[0] == '-');
  mainUI->setVerbose(on);
  mainUI->report("%s", on ? uiText("verboseOn", "Verbose mode on.").c_str()
                          : uiText("verboseOff", "Verbose mode off.").c_str());
}

void FlockCLC::cmdLineSpeed(char* line) {
  CommandWords words(line);
  const char* word = firstArgument(words);
  if (word == nullptr) {
    mainUI->report("%d", truncatedForDisplay(coreOptions.lineDown));
    return;
  }
  coreOptions.lineDown = decimalValue(word);
  reportDone();
}

void FlockCLC::cmdLines(char* line) {
  CommandWords words(line);
  const char* word = firstArgument(words);
  if (word == nullptr) {
    mainUI->report("%d", static_cast<int>(pager().pageLength()));
    return;
  }
  int32_t value;
  // A page of no lines would never show anything: 0 is refused like a word
  // that is no number.
  if (!wholeNumber(word, value) || value == 0) return;
  pager().setPageLength(static_cast<uint32_t>(value));
  mainUI->report("%s", uiText("set", "set.").c_str());
}

void FlockCLC::cmdEcho(char* line) {
  if (std::strlen(line) <= kEchoTextStart) return;
  mainUI->report("%s", line + kEchoTextStart);
}

void FlockCLC::cmdAdminPort(char* line) {
  CommandWords words(line);
  const char* word = firstArgument(words);
  int32_t value = word ? i4atoi(word) : 0;
  // Only a port a door can listen on is kept.
  if (!AdminOptions::usablePort(value)) {
    mainUI->report("%d", static_cast<int>(adminOptions.port));
    return;
  }
  adminOptions.port = static_cast<uint32_t>(value);
  mainUI->report("%s", uiText("portWillChange", "Port will change when you restart.").c_str());
}

void FlockCLC::cmdAdminPass(char* line) {
  CommandWords words(line);
  const char* name = firstArgument(words);
  const char* pass = words.next();
  bool both = name && pass;
  adminOptions.name = both ? name : "";
  adminOptions.pass = both ? pass : "";
}

void FlockCLC::cmdViewOptions(char*) {
  mainUI->report("Name:\t\t\t%s", coreOptions.ownName());
  mainUI->report("Max Download Speed:\t%.2f", coreOptions.downloadLimit());
  mainUI->report("Max Upload Speed:\t%.2f", coreOptions.uploadLimit());
  mainUI->report("Line Speed Down:\t%.2f", coreOptions.lineDown);
  mainUI->report("TCP Port:\t\t%d", static_cast<int>(TransferSettings::doorPort()));
  mainUI->report("UDP Port:\t\t%d", static_cast<int>(flockLocal.udpPort()));
  mainUI->report("Admin Port:\t\t%d", static_cast<int>(adminOptions.port));
  mainUI->report("Admin Name:\t\t%s", adminOptions.name.c_str() ? adminOptions.name.c_str() : "");
  mainUI->report("Admin Pass:\t\t%s", adminOptions.pass.c_str() ? adminOptions.pass.c_str() : "");
  mainUI->report("Verbose:\t\t%d", mainUI->verbose() ? 1 : 0);
  mainUI->report("SaveCorrupted:\t\t%d", TransferSettings::saveCor() ? 1 : 0);
  mainUI->report("MaxConnections:\t\t%d", static_cast<int>(coreOptions.maxConnections));
  mainUI->report("ScreenLines:\t\t%d", static_cast<int>(pager().pageLength()));
  mainUI->report("Allow Private Messages:\t\t%d", static_cast<int>(TransferSettings::pmAllow()));
  mainUI->report("Allow Viewing of Files:\t\t%d", static_cast<int>(TransferSettings::frAllow()));
}
