// Location links as a peer's location entry brings them in its "loc" tag.
// The first input byte picks the own firewall status (its value mod 3); the
// rest is the link, NULs and all, read straight from the input buffer, so a
// read past its end is caught.
//
// An accepted link names a usable peer: a reachable one at an address that
// is no low ID and a port of 1 to 65535, or a firewalled one with a buddy
// address other than 0.0.0.0 and a buddy port of 1 to 65535. Accepted text
// holds only hex digits, '.' and ':' after the scheme. Written again in the
// form the own node uses, it reads back to the same link. An entry carrying
// the text in its "loc" tag (which ends at the first NUL) becomes a source
// exactly when that text reads and the peer is reachable, or firewalled
// while the own status is open, with the link's fields in the record.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/meta/MetaTag.h"
#include "core/meta/UserMeta.h"
#include "core/util/TextUtil.h"
#include "fuzz/fuzz_support.h"
#include "overlay/FlockDownloadSources.h"
#include "overlay/LocationLink.h"
#include "overlay/Service.h"

namespace {

bool sameLink(const LocationLink& a, const LocationLink& b) {
  return a.firewalled == b.firewalled && a.ip == b.ip && a.port == b.port && a.nodeId == b.nodeId &&
         a.buddyIp == b.buddyIp && a.buddyPort == b.buddyPort;
}

void checkUsable(const LocationLink& link, std::string_view text) {
  for (char c : text.substr(LocationLink::kSchemeLength)) {
    bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
    fuzz::check(allowed, "only digits, dots and colons after the scheme");
  }
  if (link.firewalled) {
    fuzz::check(link.ip == 0 && link.port == 0, "a firewalled peer has no address of its own");
    fuzz::check(link.buddyIp != 0 && link.buddyPort != 0, "a firewalled peer has a buddy");
  } else {
    fuzz::check(!isLowID(link.ip) && link.port != 0, "a reachable peer has an address and a port");
    fuzz::check(link.nodeId.isZero() && link.buddyIp == 0 && link.buddyPort == 0, "a reachable peer has no buddy");
  }
}

// The link in the own node's form, read again.
void checkRewritten(const LocationLink& link) {
  char text[128];
  i4_str address;
  if (link.firewalled) {
    char* id = link.nodeId.toHex();
    std::snprintf(text, sizeof text, "bcp://%s:%s:%d", id, ipToString(link.buddyIp, address), link.buddyPort);
    std::free(id);
  } else {
    std::snprintf(text, sizeof text, "bcp://%s:%d", ipToString(link.ip, address), link.port);
  }
  LocationLink again;
  fuzz::check(LocationLink::parse(text, again) && sameLink(link, again), "the own node's form reads back alike");
}

void checkDispatch(const std::string& tagText, uint8_t status) {
  Service entry;
  entry.set("loc", tagText.c_str(), TAGTYPE_STRING);
  // What the tag holds (a longer text may be cut).
  const auto* held = static_cast<const char*>(entry.getValue("loc", TAGTYPE_STRING));
  LocationLink link;
  const bool reads = held != nullptr && LocationLink::parse(held, link);
  UserMeta source;
  const bool taken = SourcesDispatcher::sourceOf(entry, status, source);
  fuzz::check(taken == (reads && (!link.firewalled || status == 0)), "taken exactly when usable");
  if (!taken) {
    fuzz::check(source.id == 0 && source.port == 0 && source.hash.isZero() && source.buddyIP == 0 &&
                    source.buddyPort == 0,
                "a refused entry fills nothing");
    return;
  }
  fuzz::check(source.id == link.ip && source.port == link.port && source.hash == link.nodeId &&
                  source.buddyIP == link.buddyIp && source.buddyPort == link.buddyPort,
              "the source holds the link's fields");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    fuzz::quiet();
    ready = true;
  }
  if (size == 0) return 0;
  const uint8_t status = data[0] % 3;
  const std::string_view value(reinterpret_cast<const char*>(data + 1), size - 1);

  LocationLink link;
  if (LocationLink::parse(value, link)) {
    checkUsable(link, value);
    checkRewritten(link);
  }
  // A tag's text is a C text: it ends at the first NUL.
  checkDispatch(std::string(value.substr(0, value.find('\0'))), status);
  return 0;
}
