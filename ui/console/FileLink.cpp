/*
 * Reads a link text in two steps: parse cuts it at each '|' into views on the caller's text, then
 * the second field decides whether a file or a server link is built. File fields are checked in
 * the order name, size, hash, and the first failure names the Kind. The caller's FileLink is
 * written only when File or Server is returned, so a refused text leaves it as it was. makeRecord
 * later turns the filled struct into a FileMeta for the caller.
 */
#include "ui/console/FileLink.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/meta/FileHash.h"
#include "core/meta/FileMeta.h"
#include "core/meta/MetaTag.h"
#include "core/util/TextUtil.h"

namespace {

constexpr std::string_view kScheme = "qx3v";
constexpr uint32_t kHashDigits = 32;
// 2^32 - 1, which a double holds exactly, so a value that passes the range check fits the cast to
// uint32_t.
constexpr double kLargestSize = 4294967295.0;

bool hasFileScheme(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = text.substr(0, colon);
  // The length test has to come first: for a scheme of 2 characters, 2 - 4 would wrap to a huge
  // position and substr would throw.
  return scheme.size() >= kScheme.size() && scheme.substr(scheme.size() - kScheme.size()) == kScheme;
}

// The size field as a byte count; 0 for anything but a plain number whose
// whole part is 1 to 4,294,967,295 (no infinity, no NaN, no hexadecimal).
uint32_t sizeOf(std::string_view field) {
  // strtod alone would also take leading blanks, "inf", "nan" and "0x10"; this character set shuts
  // them out beforehand.
  if (field.empty() || field.find_first_not_of("0123456789.eE+-") != std::string_view::npos) return 0;
  std::string text(field);
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // An unread rest such as the "-3" of "12-3" refuses the field, and "1e999" overflows to infinity
  // and is refused too.
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return 0;
  // Cut before the range test, so "0.9" becomes 0 and is refused, while "1.5e3" gives 1500.
  value = std::trunc(value);
  if (value < 1.0 || value > kLargestSize) return 0;
  return static_cast<uint32_t>(value);
}

// The hashes of a "p=" field, read while each is 32 hexadecimal digits.
std::vector<UniqueID> partHashesOf(std::string_view list) {
  std::vector<UniqueID> hashes;
  for (std::string_view rest = list;;) {
    size_t colon = rest.find(':');
    std::string one(rest.substr(0, colon));
    UniqueID hash;
    // Ends the reading but keeps the hashes before it; a trailing ':' leaves an empty piece, which
    // stops here as well.
    if (one.size() != kHashDigits || !hash.fromHex(one.c_str())) break;
    hashes.push_back(hash);
    if (colon == std::string_view::npos) break;
    rest = rest.substr(colon + 1);
  }
  return hashes;
}

// Whether hashes are the part hashes of a file of size bytes and hash.
bool givesFileHash(const std::vector<UniqueID>& hashes, uint32_t size, const UniqueID& hash) {
  if (hashes.empty() || hashes.size() != partCountFor(size)) return false;
  if (hashes.size() == 1) return hashes[0] == hash;
  UniqueID combined;
  md4OfHashes(hashes.data(), static_cast<uint32_t>(hashes.size()), combined);
  return combined == hash;
}

bool startsWith(std::string_view field, std::string_view head) { return field.substr(0, head.size()) == head; }

FileLink::Kind parseFile(const std::vector<std::string_view>& fields, FileLink& out) {
  // fields: prefix, "file", name, size, hash, options...
  if (fields.size() < 5 || fields[2].empty() || fields[3].empty() || fields[4].empty())
    return FileLink::Kind::Invalid;
  std::string name(fields[2]);
  urlDecode(name.data());
  // Decoding in place shortens the text but not the string: "a%20b" has 5 characters and "a b"
  // needs 3, so the length is taken anew from the terminator.
  name.resize(std::strlen(name.c_str()));
  if (name.empty()) return FileLink::Kind::Invalid;
  uint32_t size = sizeOf(fields[3]);
  if (size == 0) return FileLink::Kind::ZeroSize;
  UniqueID hash;
  if (!hash.fromHex(std::string(fields[4]).c_str())) return FileLink::Kind::BadHash;

  FileLink link;
  link.name = name;
  link.size = size;
  link.hash = hash;
  for (size_t i = 5; i < fields.size(); ++i) {
    if (startsWith(fields[i], "s=") && fields[i].size() > 2) link.sources.emplace_back(fields[i].substr(2));
    if (startsWith(fields[i], "p=")) link.partHashes = partHashesOf(fields[i].substr(2));
  }
  // Checked after the loop because a later "p=" replaces an earlier one. A mismatch drops just the
  // part hashes; the link itself stays valid.
  if (!givesFileHash(link.partHashes, size, hash)) link.partHashes.clear();
  out = std::move(link);
  return FileLink::Kind::File;
}

}  // namespace

// The views point into text, which must outlive them. "a||b" gives "a", "" and "b", and an empty
// text gives one empty field.
std::vector<std::string_view> FileLink::fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (size_t bar = text.find('|'); bar != std::string_view::npos; bar = text.find('|', from)) {
    out.push_back(text.substr(from, bar - from));
    from = bar + 1;
  }
  out.push_back(text.substr(from));
  return out;
}

FileLink::Kind FileLink::parse(const char* text, FileLink& out) {
  if (text == nullptr) return Kind::None;
  std::vector<std::string_view> fields = FileLink::fields(text);
  // A text without '|' or with nothing before the first is no link; neither
  // is one of another scheme. Neither is told.
  if (fields.size() < 2 || fields[0].empty() || !hasFileScheme(text)) return Kind::None;
  if (fields[1] == "file") return parseFile(fields, out);
  if (fields[1] == "server") {
    out = FileLink();
    if (fields.size() > 2) out.serverAddress = fields[2];
    if (fields.size() > 3) out.serverPort = fields[3];
    return Kind::Server;
  }
  return Kind::Invalid;
}

FileMeta* FileLink::makeRecord() const {
  auto* record = new FileMeta();
  record->addTag(MetaTag::makeTagById(TAG_NAME, name.c_str()));
  record->setFileSize(size);
  record->fileHash = hash;
  if (!partHashes.empty()) {
    LL list;
    for (const UniqueID& h : partHashes) list.add(new UniqueID(h));
    record->setPartHashes(&list);
    // The list holds heap copies made above, so they are freed here; each is taken out before its
    // delete, and the loop ends when firstItem gives null.
    while (auto* h = static_cast<UniqueID*>(list.firstItem())) {
      list.remove(h);
      delete h;
    }
  }
  return record;
}
