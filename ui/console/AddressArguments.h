// The arguments of the commands that name a peer or node by address: an
// address word and a port word after the command word, the port read as its
// leading decimal number (0 when it has none).
#pragma once

#include <cstdint>

#include "core/meta/UserMeta.h"
#include "core/report/UIGateway.h"
#include "core/util/TextUtil.h"
#include "i4min/string/string.h"
#include "ui/UIText.h"
#include "ui/console/CommandWords.h"

struct AddressArguments {
  static constexpr int32_t kHighestPort = 65535;

  explicit AddressArguments(char* line) : words(line) {
    words.next();
    ip = words.next();
    const char* portWord = ip ? words.next() : nullptr;
    port = portWord ? i4atoi(portWord) : 0;
  }
  // Both given and the port one a node can use; otherwise "Invalid
  // arguments" has been reported.
  bool usable() const {
    if (ip && port > 0 && port <= kHighestPort) return true;
    mainUI->report("%s", messageText(MSG_INVALID_ARGUMENTS));
    return false;
  }

  // A user record of the address (parseIP: one that does not parse is 0)
  // and the port.
  UserMeta user() const {
    UserMeta out;
    out.id = parseIP(ip);
    out.port = static_cast<uint16_t>(port);
    return out;
  }

  CommandWords words;
  const char* ip = nullptr;
  int32_t port = 0;
};
