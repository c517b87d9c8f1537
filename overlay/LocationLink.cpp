/*
 * Reads a link strictly and transfers the result to a user record. parse skips the scheme, split
 * cuts the rest at the colons, and the number of parts alone decides between the reachable form
 * (2) and the firewalled form (3). Each read helper must accept its whole part and sets its output
 * only on success. fillUser later relies on the firewalled flag that parse set.
 */
#include "overlay/LocationLink.h"

#include "core/meta/UserMeta.h"

namespace {

constexpr size_t kMaxParts = 3;
constexpr size_t kIdDigits = 32;
constexpr size_t kMaxPortDigits = 5;
constexpr size_t kMaxOctetDigits = 3;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A run of 1 to maxDigits decimal digits and nothing else.
bool readDecimal(std::string_view text, size_t maxDigits, uint32_t& out) {
  // The length limit also rules out overflow: the longest input accepted here, 5 digits, is at
  // most 99999.
  if (text.empty() || text.size() > maxDigits) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (!isDigit(c)) return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  out = value;
  return true;
}

bool readPort(std::string_view text, uint16_t& out) {
  uint32_t value = 0;
  // Five digits can still be too large: "70000" passes readDecimal and fails here. Leading zeros
  // are accepted, so "00080" is 80.
  if (!readDecimal(text, kMaxPortDigits, value) || value == 0 || value > 0xFFFF) return false;
  out = static_cast<uint16_t>(value);
  return true;
}

bool readAddress(std::string_view text, uint32_t& out) {
  uint32_t ip = 0;
  for (int i = 0; i < 4; ++i) {
    size_t dot = text.find('.');
    if ((i < 3) != (dot != std::string_view::npos)) return false;  // exactly three dots
    uint32_t octet = 0;
    // In the last round dot is npos, so substr takes all the remaining text.
    if (!readDecimal(text.substr(0, dot), kMaxOctetDigits, octet) || octet > 0xFF) return false;
    ip |= octet << (8 * i);
    if (i < 3) text.remove_prefix(dot + 1);
  }
  out = ip;
  return true;
}

bool readNodeId(std::string_view text, UniqueID& out) {
  if (text.size() != kIdDigits) return false;
  // The view need not be terminated, so the digits are copied to where a NUL can follow them.
  char digits[kIdDigits + 1];
  text.copy(digits, kIdDigits);
  digits[kIdDigits] = '\0';  // an embedded NUL then fails the digit count
  return out.fromHex(digits);
}

// Splits text at every ':' into parts; false for more than kMaxParts.
bool split(std::string_view text, std::string_view (&parts)[kMaxParts], size_t& count) {
  count = 0;
  for (;;) {
    // Checked before storing, so a third colon fails instead of writing past parts. Empty parts
    // are stored and counted; the read helpers refuse them.
    if (count == kMaxParts) return false;
    size_t colon = text.find(':');
    parts[count++] = text.substr(0, colon);
    if (colon == std::string_view::npos) return true;
    text.remove_prefix(colon + 1);
  }
}

}  // namespace

bool LocationLink::parse(std::string_view value, LocationLink& out) {
  // substr throws when its start lies beyond the end. A bare scheme passes here but splits into
  // one empty part and fails the count test.
  if (value.size() < kSchemeLength) return false;
  std::string_view parts[kMaxParts];
  size_t count = 0;
  if (!split(value.substr(kSchemeLength), parts, count) || count < 2) return false;
  // Filled locally so that a failure halfway leaves out untouched.
  LocationLink link;
  if (count == 2) {
    if (!readAddress(parts[0], link.ip) || isLowID(link.ip) || !readPort(parts[1], link.port)) return false;
  } else {
    link.firewalled = true;
    if (!readNodeId(parts[0], link.nodeId) || !readAddress(parts[1], link.buddyIp) || link.buddyIp == 0 ||
        !readPort(parts[2], link.buddyPort))
      return false;
  }
  out = link;
  return true;
}

void LocationLink::fillUser(UserMeta& user) const {
  // This branch does not write user.id and user.port; they keep what the caller put there.
  if (firewalled) {
    user.hash = nodeId;
    user.buddyIP = buddyIp;
    user.buddyPort = buddyPort;
  } else {
    user.id = ip;
    user.port = port;
  }
}
