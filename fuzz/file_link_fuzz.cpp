// File links as the console's "dllink" reads them (the text after the command
// word, up to the input's first NUL): "qx3v://|file|<name>|<size>|<hash>|"
// with optional "s=" sources and "p=" part hashes.
//
// A link read as a file has a size of 1 to 4,294,967,295, a name that is not
// empty and no field it did not get; its part hashes are either none or one
// per part whose MD4 (for one part, the hash itself) is the file hash; its
// sources are the texts of its "s=" fields. The record made from it holds
// exactly those values (the name as far as a text tag
// holds), its part hashes held exactly when the link kept them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/meta/FileHash.h"
#include "core/meta/FileMeta.h"
#include "core/meta/MetaTag.h"
#include "fuzz/fuzz_support.h"
#include "ui/console/FileLink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    fuzz::quiet();
    ready = true;
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));

  FileLink link;
  if (FileLink::parse(text.c_str(), link) != FileLink::Kind::File) {
    fuzz::check(link.name.empty() && link.size == 0 && link.sources.empty() && link.partHashes.empty(),
                "a refused link fills nothing");
    return 0;
  }
  fuzz::check(link.size >= 1 && !link.name.empty(), "a usable size and a name");
  fuzz::check(link.name.size() < text.size(), "the name comes from the text");
  fuzz::check(text.find("qx3v") != std::string::npos && text.find("|file|") != std::string::npos,
              "only a file link of the scheme is read");
  for (const std::string& source : link.sources)
    fuzz::check(!source.empty() && text.find("|s=" + source) != std::string::npos, "sources are s= fields");
  if (!link.partHashes.empty()) {
    fuzz::check(link.partHashes.size() == partCountFor(link.size), "one part hash per part");
    UniqueID combined = link.partHashes[0];
    if (link.partHashes.size() > 1)
      md4OfHashes(link.partHashes.data(), static_cast<uint32_t>(link.partHashes.size()), combined);
    fuzz::check(combined == link.hash, "the part hashes give the file hash");
  }

  FileMeta* record = link.makeRecord();
  // A record keeps at most MAX_VALUE bytes of a text tag.
  const std::string kept = link.name.substr(0, MetaTagString::MAX_VALUE);
  fuzz::check(record->fileSize() == link.size && record->name() == kept && record->fileHash == link.hash,
              "the record holds the link's values");
  if (record->partCount() > 1) {
    fuzz::check(record->hasPartHashes() == !link.partHashes.empty(), "part hashes held exactly when kept");
    for (uint32_t i = 0; i < link.partHashes.size(); ++i)
      fuzz::check(*record->partHash(i) == link.partHashes[i], "the part hashes in order");
  }
  delete record;
  return 0;
}
