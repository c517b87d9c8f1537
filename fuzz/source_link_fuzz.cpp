// Source links handed to a download ("bcp://address[:port]" and
// "bcp://userhash:buddy-address:buddy-port"), as the user or a link command
// gives them. The input is the link text up to its first NUL.
//
// A link makes a source only when it begins with the scheme "bcp://" (any
// case) and names a usable peer: a reachable address that is no low ID with
// a port of 1 to 65535 (4662 when none is given), or a user hash with a
// buddy address other than 0.0.0.0 and a buddy port of 1 to 65535. With a
// port written, it is taken exactly when the location-link reader takes it,
// with the same fields. The same link given twice leaves one source.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/meta/UserMeta.h"
#include "core/util/TextUtil.h"
#include "download/DLPool.h"
#include "download/Download.h"
#include "download/FileSource.h"
#include "fuzz/fuzz_support.h"
#include "overlay/LocationLink.h"

namespace {

bool hasScheme(const std::string& text) {
  if (text.size() < LocationLink::kSchemeLength) return false;
  std::string scheme = text.substr(0, LocationLink::kSchemeLength);
  for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "bcp://";
}

void checkAgainstReader(const std::string& text, FileSource* source) {
  if (!hasScheme(text) || text.back() == ':' || text.find(':', LocationLink::kSchemeLength) == std::string::npos)
    return;
  LocationLink link;
  const bool reads = LocationLink::parse(text, link);
  fuzz::check(reads == (source != nullptr), "taken exactly when the reader takes the link");
  if (!source) return;
  UserMeta* user = source->getUserMeta();
  fuzz::check(user->id == link.ip && user->port == link.port && user->hash == link.nodeId &&
                  user->buddyIP == link.buddyIp && user->buddyPort == link.buddyPort,
              "the source holds the link's fields");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DLPool* pool = nullptr;
  if (!pool) {
    fuzz::quiet();
    pool = new DLPool;
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));

  auto* download = new Download(pool);
  download->addRef();
  FileSource* source = download->addSourceSpec(text.c_str());
  if (source) {
    fuzz::check(hasScheme(text), "only bcp:// links make sources");
    UserMeta* user = source->getUserMeta();
    if (user->id != 0)
      fuzz::check(!isLowID(user->id) && user->port != 0 && user->buddyIP == 0, "a reachable peer");
    else
      fuzz::check(user->buddyIP != 0 && user->buddyPort != 0 && user->port == 0, "a firewalled peer with a buddy");
  }
  checkAgainstReader(text, source);
  delete source;

  download->addSourceLink(text.c_str());
  download->addSourceLink(text.c_str());
  fuzz::check(download->getSources()->size() == (source ? 1u : 0u), "one source per link");
  download->release();
  return 0;
}
