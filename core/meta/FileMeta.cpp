/*
 * Holds one file's record, made of tags, a date, a file hash and optional arrays of part and crumb
 * hashes, and converts it to and from a network form and a disk form; an older disk form is still
 * read. The size tag decides how many hashes belong to the file, so the tags must be in place
 * before hash sets are copied, written or read in the current form. A set of fewer than two hashes
 * takes no space there. Arrays are owned by the record and replaced through setPartArray and
 * setCrumbArray.
 */
#include "core/meta/FileMeta.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/report/UIGateway.h"
#include "core/util/Digest.h"
#include "i4min/error/error.h"
#include "i4min/file/file.h"

namespace {

constexpr uint8_t DISK_VERSION = 2;
constexpr uint32_t NETWORK_FIXED_SIZE = 22;  // file hash, u32 0, u16 0
const uint8_t NO_CRUMB[CRUMB_HASH_SIZE] = {};

// Frees a hash array when it goes out of scope unless it was handed on.
template <class T>
using Owned = std::unique_ptr<T[]>;

}  // namespace

FileMeta::FileMeta() = default;

FileMeta::FileMeta(const FileMeta& other) : Meta() { copyFrom(&other); }

FileMeta::~FileMeta() {
  delete[] crumbHashes_;
  delete[] partHashes_;
}

// Takes ownership of hashes, which must come from new[] and must not be the array already held,
// since that one is freed first. A null array sets the count to 0 whatever count was passed.
void FileMeta::setPartArray(UniqueID* hashes, uint32_t count) {
  delete[] partHashes_;
  partHashes_ = hashes;
  partHashCount_ = hashes ? count : 0;
}

void FileMeta::setCrumbArray(uint8_t* hashes, uint32_t count) {
  delete[] crumbHashes_;
  crumbHashes_ = hashes;
  crumbHashCount_ = hashes ? count : 0;
}

// ------------------------------------------------------------------- copying

void FileMeta::copyFrom(const Meta* other) {
  if (!other || other == this) return;
  // The tags come first because the size that decides the counts below is one of them.
  Meta::copyFrom(other);
  auto* from = dynamic_cast<const FileMeta*>(other);
  if (!from) return;  // a plain record brings its tags only
  path = from->path;
  date = from->date;
  fileHash = from->fileHash;
  setPartArray(nullptr, 0);
  setCrumbArray(nullptr, 0);
  if (fileSize() == 0) return;
  uint32_t parts = partCount(), crumbs = crumbCount();
  // An array whose length does not fit the copied size is left behind, and the copy goes without
  // that set.
  if (parts >= 2 && from->partHashes_ && from->partHashCount_ == parts) {
    Owned<UniqueID> copy(new UniqueID[parts]);
    std::copy(from->partHashes_, from->partHashes_ + parts, copy.get());
    setPartArray(copy.release(), parts);
  }
  if (crumbs >= 2 && from->crumbHashes_ && from->crumbHashCount_ == crumbs) {
    Owned<uint8_t> copy(new uint8_t[size_t(crumbs) * CRUMB_HASH_SIZE]);
    memcpy(copy.get(), from->crumbHashes_, size_t(crumbs) * CRUMB_HASH_SIZE);
    setCrumbArray(copy.release(), crumbs);
  }
}

void FileMeta::copyTags(const Meta* other) { Meta::copyFrom(other); }

// ------------------------------------------------------------- network form

bool FileMeta::toNetwork(i4_file* s) {
  try {
    bool fixed = fileHash.write(s) && s->write_32(0) == 4 && s->write_16(0) == 2;
    return Meta::toNetwork(s) && fixed;
  } catch (i4_err&) {
    return false;
  }
}

bool FileMeta::fromNetwork(i4_file* s) {
  try {
    s->readAll(fileHash.data, sizeof fileHash.data);
    // These two reads only move past the 6 bytes that toNetwork writes as zeros.
    s->read_32();
    s->read_16();
    return Meta::fromNetwork(s);
  } catch (i4_err&) {
    return false;
  }
}

uint32_t FileMeta::byteSize() { return Meta::byteSize() + NETWORK_FIXED_SIZE; }

// ---------------------------------------------------------------- disk form

bool FileMeta::toDisk(i4_file* s) {
  try {
    bool fixed = s->write_8(DISK_VERSION) == 1 && s->write_32(date) == 4 && fileHash.write(s);
    bool tags = Meta::toDisk(s);
    bool sets = writeHashSets(s);
    return fixed && tags && sets;
  } catch (i4_err&) {
    return false;
  }
}

// When the first byte, unreadable tags or a thrown i4_err rule out the current form, the same
// bytes are read again as the older form, which has no version byte and starts with the date. The
// stream must therefore support tell and seek.
bool FileMeta::fromDisk(i4_file* s) {
  uint32_t start = s->tell();
  try {
    bool result = false;
    if (s->read_8() == DISK_VERSION && readCurrentForm(s, result)) return result;
  } catch (i4_err&) {
  }
  // Not the current form, or an older record whose date happens to have 2
  // as its low byte.
  s->seek(start);
  return readOlderForm(s);
}

bool FileMeta::readCurrentForm(i4_file* s, bool& result) {
  setPartArray(nullptr, 0);
  setCrumbArray(nullptr, 0);
  date = s->read_32();
  s->readAll(fileHash.data, sizeof fileHash.data);
  if (!Meta::fromDisk(s)) return false;
  // The result is ignored on purpose: a record whose hash sets are absent, rejected or cut short
  // still loads with its tags and file hash.
  readHashSets(s);
  uint32_t crumbs = crumbCount();
  // The hashing constructor zero-fills the crumb array and hashFile stores crumbs in ascending
  // order, so a last entry still equal to NO_CRUMB points to hashing that stopped early. Only the
  // crumbs are dropped; the record still loads.
  if (holdsCrumbs() && crumbs != 0 &&
      memcmp(crumbHashes_ + size_t(crumbs - 1) * CRUMB_HASH_SIZE, NO_CRUMB, CRUMB_HASH_SIZE) == 0) {
    mainUI->report("Possible corrupt crumbs in %s, getting new ones...", name());
    setCrumbArray(nullptr, 0);
  }
  result = true;
  return true;
}

bool FileMeta::readOlderForm(i4_file* s) {
  try {
    setPartArray(nullptr, 0);
    setCrumbArray(nullptr, 0);
    date = s->read_32();
    s->readAll(fileHash.data, sizeof fileHash.data);
    // Here the part hashes precede the tags, so the size is not known yet and the count has to
    // come from the stream. Hashes that do not match fileHash are still consumed, which leaves the
    // stream at the tags.
    readPartHashesAny(s);
    bool tags = Meta::fromDisk(s);
    // The stored count need not agree with the size the tags give; only an
    // array that fits the size may be held, or later lookups by part index
    // would run past it.
    if (!holdsPartHashes() || partCount() < 2) setPartArray(nullptr, 0);
    return tags;
  } catch (i4_err&) {
    return false;
  }
}

// ---------------------------------------------------------------- hash sets

bool FileMeta::writeHashSets(i4_file* s) {
  if (fileSize() == 0) return true;
  bool ok = true;
  if (partCount() >= 2) {
    bool held = holdsPartHashes();
    // The flag tells readHashSets whether the set follows, so both methods must keep the same
    // order and conditions. The write stands before "&& ok" so that an earlier failure does not
    // skip it.
    ok = s->write_8(held ? 1 : 0) == 1 && ok;
    for (uint32_t i = 0; held && i < partHashCount_; ++i) ok = partHashes_[i].write(s) && ok;
  }
  if (crumbCount() >= 2) {
    bool held = holdsCrumbs();
    ok = s->write_8(held ? 1 : 0) == 1 && ok;
    if (held) {
      int bytes = int(crumbHashCount_ * CRUMB_HASH_SIZE);
      ok = s->write(crumbHashes_, bytes) == bytes && ok;
    }
  }
  return ok;
}

// Must agree with what writeHashSets writes. With 3 parts and 42 crumbs, both held, that is 1 + 48
// and 1 + 336, together 386 bytes.
uint32_t FileMeta::hashSetsSize() {
  if (fileSize() == 0) return 0;
  uint32_t size = 0;
  if (partCount() >= 2) size += 1 + (holdsPartHashes() ? partCount() * 16 : 0);
  if (crumbCount() >= 2) size += 1 + (holdsCrumbs() ? crumbCount() * CRUMB_HASH_SIZE : 0);
  return size;
}

// False when the part set is flagged absent or rejected, or when reading throws; a crumb set
// flagged absent does not make it false.
bool FileMeta::readHashSets(i4_file* s) {
  bool result = true;
  bool partsRejected = false;
  try {
    uint32_t parts = partCount();
    if (parts >= 2) {
      if (s->read_8() == 0) {
        result = false;
      } else if (!readPartArray(s, parts)) {
        result = false;
        partsRejected = true;
      }
    }
    uint32_t crumbs = crumbCount();
    if (crumbs >= 2 && s->read_8() != 0) {
      // The crumb set is read even after a rejected part set, so that the
      // stream stays in step with the record's end; it is not kept then,
      // since it belongs to hash sets that proved wrong.
      if (!partsRejected) setCrumbArray(nullptr, 0);
      size_t bytes = size_t(crumbs) * CRUMB_HASH_SIZE;
      Owned<uint8_t> fresh(new uint8_t[bytes]);
      s->readAll(fresh.get(), int(bytes));
      if (!partsRejected) setCrumbArray(fresh.release(), crumbs);
    }
  } catch (i4_err&) {
    if (!partsRejected) setCrumbArray(nullptr, 0);
    return false;
  }
  return result;
}

// Needs fileHash to be set already, since the hashes are kept only when md4OfHashes over them
// equals it. Otherwise the array held before stays.
bool FileMeta::readPartArray(i4_file* s, uint32_t count) {
  // The room grows with the hashes that arrive: the older form's count comes
  // from the file before anything bounds it, and a count the stream does not
  // back must cost nothing.
  std::vector<UniqueID> arrived;
  for (uint32_t i = 0; i < count; ++i) {
    UniqueID hash;
    s->readAll(hash.data, sizeof hash.data);
    arrived.push_back(hash);
  }
  UniqueID combined;
  md4OfHashes(arrived.data(), count, combined);
  if (!(combined == fileHash)) return false;
  Owned<UniqueID> fresh(new UniqueID[count]);
  std::copy(arrived.begin(), arrived.end(), fresh.get());
  setPartArray(fresh.release(), count);
  return true;
}

bool FileMeta::writePartHashes(i4_file* s) {
  if (!holdsPartHashes()) return s->write_16(0) == 2;
  // 16 bits suffice for a count that fits the size: by partCountFor, the largest 32-bit size,
  // 4,294,967,295 bytes, makes 442 parts.
  bool ok = s->write_16(uint16_t(partHashCount_)) == 2;
  for (uint32_t i = 0; i < partHashCount_; ++i) ok = partHashes_[i].write(s) && ok;
  return ok;
}

uint32_t FileMeta::partBlockSize() { return holdsPartHashes() ? 2 + 16 * partHashCount_ : 2; }

bool FileMeta::readPartHashes(i4_file* s) {
  try {
    uint16_t count = s->read_16();
    // A count that does not fit the size is refused before a hash is read, leaving the stream just
    // behind the count.
    if (count != partCount()) return false;
    return count != 0 && readPartArray(s, count);
  } catch (i4_err&) {
    return false;
  }
}

bool FileMeta::readPartHashesAny(i4_file* s) {
  try {
    uint16_t count = s->read_16();
    return count != 0 && readPartArray(s, count);
  } catch (i4_err&) {
    return false;
  }
}

// The size must be set first: a list whose length differs from partCount changes nothing. The
// hashes are copied, so the list keeps its items.
void FileMeta::setPartHashes(LL* list) {
  uint32_t parts = partCount();
  if (!list || list->size() != parts) return;
  if (parts == 0) {
    setPartArray(nullptr, 0);
    return;
  }
  Owned<UniqueID> fresh(new UniqueID[parts]);
  LLNode* cursor = nullptr;
  for (uint32_t i = 0; i < parts; ++i) {
    auto* hash = static_cast<UniqueID*>(list->next(cursor));
    if (!hash) break;
    fresh[i] = *hash;
  }
  setPartArray(fresh.release(), parts);
}

// ---------------------------------------------------------------- accessors

const char* recordName(Meta* record) {
  MetaTag* tag = record->findTagById(TAG_NAME);
  if (!tag) {
    // Asking for the name of a record without a name tag changes the record, because the
    // placeholder is stored as its name.
    record->setById(TAG_NAME, "????");
    tag = record->findTagById(TAG_NAME);
  }
  if (!tag || tag->type() != TAGTYPE_STRING) return "????";
  auto* text = static_cast<const char*>(tag->getValue());
  return text ? text : "";
}

const char* FileMeta::name() { return recordName(this); }

void FileMeta::setName(const char* text) { setById(TAG_NAME, text); }

uint32_t FileMeta::fileSize() { return getIntById(TAG_SIZE); }

void FileMeta::setFileSize(uint32_t size) { setById(TAG_SIZE, &size); }

// A file of one part needs no array, since its part hash is the file hash. Null means that the
// index is out of range or that the array of a larger file is not held.
const UniqueID* FileMeta::partHash(uint32_t index) {
  if (partHashes_) return index < partHashCount_ ? &partHashes_[index] : nullptr;
  return partCount() == 1 && index == 0 ? &fileHash : nullptr;
}

// Never null: a crumb that is not held reads as the 8 bytes of NO_CRUMB, so callers can read the
// result without a check.
const uint8_t* FileMeta::crumbHash(uint32_t index) {
  if (!crumbHashes_ || index >= crumbHashCount_) return NO_CRUMB;
  return crumbHashes_ + size_t(index) * CRUMB_HASH_SIZE;
}

bool FileMeta::hasPartHashes() { return partCount() < 2 || holdsPartHashes(); }

bool FileMeta::hasCrumbs() { return crumbCount() < 2 || holdsCrumbs(); }

bool FileMeta::matches(uint32_t size, uint32_t fileDate, const char* fileName) {
  // The name tag keeps only the first characters of a long name: compared in
  // full, a file with a longer name would never be known and be read whole
  // at every pass.
  return fileDate == date && size == fileSize() && i4strcmp(keptName(fileName).c_str(), name()) == 0;
}

i4_str FileMeta::keptName(const char* fileName) { return i4_str(fileName, MetaTagString::MAX_VALUE); }

void FileMeta::stripTransientTags() {
  removeTagById(TAG_PRIORITY);
  removeTag("# Sent");
  removeTag("Last Seen Complete");
  removeTagById(TAG_PARTTRANS);
  removeTagById(TAG_TEMPFILENAME);
}

void FileMeta::dump(bool verbose) {
  print();
  mainUI->report("Path: %s", path.c_str() ? path.c_str() : "");
  char* hex = fileHash.toHex();
  mainUI->report("Hash: %s", hex);
  free(hex);
  if (!verbose) return;
  for (uint32_t i = 0, parts = partCount(); i < parts; ++i) {
    const UniqueID* hash = partHash(i);
    if (!hash) continue;
    char* text = hash->toHex();
    mainUI->report("PartHash: %d) %s", int(i), text);
    free(text);
  }
  for (uint32_t i = 0, crumbs = crumbCount(); i < crumbs; ++i) {
    const uint8_t* crumb = crumbHash(i);
    char text[2 * CRUMB_HASH_SIZE + 1];
    // Each step writes two digits and a terminator that the next step overwrites; the eighth fills
    // text[14] to text[16], the end of the 17-byte array.
    for (uint32_t k = 0; k < CRUMB_HASH_SIZE; ++k) snprintf(text + 2 * k, 3, "%02x", crumb[k]);
    mainUI->report("Crumb: %d) %s", int(i), text);
  }
}
