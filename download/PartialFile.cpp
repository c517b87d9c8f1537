#include "download/PartialFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

#include "core/meta/MetaTag.h"
#include "core/meta/SafeFile.h"
#include "core/report/UIGateway.h"
#include "core/settings/XMLStringTable.h"
#include "core/util/LL.h"
#include "download/CrumbDoneHandler.h"
#include "download/Download.h"
#include "download/FileNameRule.h"
#include "download/FilePart.h"
#include "download/SharedFiles.h"
#include "download/TransferSettings.h"
#include "i4min/error/error.h"
#include "i4min/file/file.h"
#include "i4min/file/file_copy.h"
#include "i4min/file/file_system.h"
#include "i4min/string/format.h"

PartialFileNameLock partialFileNameLock;

namespace {

constexpr uint32_t kCrumbsPerPart = PART_SIZE / CRUMB_SIZE;
constexpr int kStringCorruptionFound = 38;
constexpr int kStringAt = 39;

bool exists(const i4_str& path) {
  i4_file_status status;
  return i4_get_status(path, status) != 0;
}

// Unit `index` of `unit` bytes, clipped to the size; computed in 64 bits so
// that the units near 4 GiB do not wrap.
Range unitRange(uint32_t index, uint32_t unit, uint32_t size) {
  uint64_t start = uint64_t(index) * unit;
  uint64_t end = start + unit;
  return Range(uint32_t(std::min<uint64_t>(start, size)), uint32_t(std::min<uint64_t>(end, size)));
}

// Passes reads on and remembers whether any came back short: a record that
// read "successfully" past the end of its file did not read whole.
class ShortReadWatch : public i4_file {
 public:
  explicit ShortReadWatch(i4_file* inner) : inner_(inner) {}
  int read(void* buffer, int n) override {
    int got = inner_->read(buffer, n);
    if (got != n) short_ = true;
    return got;
  }
  int write(const void*, int) override { return 0; }
  uint32_t seek(uint32_t offset) override { return inner_->seek(offset); }
  uint32_t size() override { return inner_->size(); }
  uint32_t tell() override { return inner_->tell(); }
  bool readShort() const { return short_; }

 private:
  i4_file* inner_;
  bool short_ = false;
};

constexpr uint32_t kStateReadWindow = 65536;

// The name of gap tag k: the id's byte followed by k in decimal.
std::string gapTagName(int32_t id, uint32_t k) { return std::string(1, char(id)) + std::to_string(k); }

bool isGapTagName(const char* name) { return name && (name[0] == char(TAG_GAPSTART) || name[0] == char(TAG_GAPEND)); }

// The k of a gap tag named exactly as gapTagName names it; false for others.
bool gapTagIndex(const char* name, uint32_t& k) {
  if (!isGapTagName(name)) return false;
  const char* digits = name + 1;
  size_t n = std::strlen(digits);
  if (n == 0 || n > 10 || (n > 1 && digits[0] == '0')) return false;
  uint64_t value = 0;
  for (size_t i = 0; i < n; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return false;
    value = value * 10 + uint64_t(digits[i] - '0');
  }
  if (value > UINT32_MAX) return false;
  k = uint32_t(value);
  return true;
}

uint64_t gapKey(int32_t id, uint32_t k) { return uint64_t(uint8_t(id)) << 32 | k; }

// The first tag named as gap tag k of id, when it holds an integer.
MetaTag* intTag(const std::unordered_map<uint64_t, MetaTag*>& first, int32_t id, uint32_t k) {
  auto found = first.find(gapKey(id, k));
  return found != first.end() && found->second->type() == TAGTYPE_INT ? found->second : nullptr;
}

// A temporary file name must name a file inside the temporary directory.
bool isPlainName(const char* name) {
  if (!name || !*name || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return std::strpbrk(name, "/\\") == nullptr;
}

// The text of the record's string tag of the id, or null.
const char* textTag(Meta& record, int32_t id) {
  MetaTag* tag = record.findTagById(id);
  if (!tag || tag->type() != TAGTYPE_STRING) return nullptr;
  return static_cast<const char*>(tag->getValue());
}

// "<path> <text>", the text from the keyed table with its built-in default.
void reportPath(const i4_str& path, const char* key, const char* text) {
  i4_str message(text);
  xmlStringTable.lookup(key, message);
  mainUI->report("%s %s", path.c_str(), message.c_str());
}

// True when both fields have one count and some bit set in `has` is clear in `lacks`.
bool someBitMissing(const BoolArray& has, const BoolArray& lacks) {
  if (has.size() != lacks.size()) return false;
  for (uint32_t i = 0; i < has.size(); ++i)
    if (has.get(i) && !lacks.get(i)) return true;
  return false;
}

void appendGapTag(FileMeta& record, int32_t id, uint32_t k, uint32_t value) {
  record.addTag(MetaTag::makeTag(TAGTYPE_INT, gapTagName(id, k).c_str(), &value));
}

}  // namespace

PartialFile::PartialFile(Download* owner) : owner_(owner) {}

PartialFile::~PartialFile() {
  close();
  delete sharedRecord_;
  deleteParts();
}

// ---------------------------------------------------------------- names

int32_t PartialFile::leadingNumber(const char* text) {
  int64_t n = 0;
  for (const char* p = text; p && *p >= '0' && *p <= '9' && n < 100000000; ++p) n = n * 10 + (*p - '0');
  return int32_t(n);
}

void PartialFile::stripStateTags(FileMeta& record) {
  for (int32_t id : {TAG_PARTTRANS, TAG_TEMPFILENAME, TAG_DLPRIORITY, TAG_STATE})
    while (record.findTagById(id)) record.removeTagById(id);
  readGaps(record);
}

void PartialFile::makeTempName(i4_str& out, const char* suffix) {
  i4_lock hold(partialFileNameLock.mutex);
  if (!suffix) suffix = ".part";
  i4_str dir = TransferSettings::tempDir();
  for (;;) {
    uint32_t n = ++partialFileNameLock.counter;
    i4_str data;
    i4_sprintf(data, "%s%c%u%s", dir.c_str(), '/', n, suffix);
    i4_str met(data);
    met += ".met";
    i4_str bak(met);
    bak += ".bak";
    if (exists(data) || exists(met) || exists(bak)) continue;
    i4_sprintf(out, "%u%s", n, suffix);
    return;
  }
}

const char* PartialFile::getMetPath(i4_str& out) {
  i4_str dir = TransferSettings::tempDir();
  i4_sprintf(out, "%s%c%s.met", dir.c_str(), '/', tempFileName_.c_str());
  return out.c_str();
}

const char* PartialFile::getTempDir(i4_str& out) {
  i4_str dir = TransferSettings::tempDir();
  i4_sprintf(out, "%s%c", dir.c_str(), '/');
  return out.c_str();
}

Range PartialFile::crumbRange(uint32_t crumb) const { return unitRange(crumb, CRUMB_SIZE, fileSize_); }

Range PartialFile::partRange(uint32_t part) const { return unitRange(part, PART_SIZE, fileSize_); }

// ---------------------------------------------------------------- the state file

StateFileRead PartialFile::readStateFile(const char* path, uint8_t marker, FileMeta& record) {
  i4_file* opened = i4_open_file(path, I4_FILE_READ);
  if (!opened) return StateFileRead::Unusable;
  // Read through a window: the record is thousands of small fields.
  i4_file* file = new i4_buffered_file_class(opened, kStateReadWindow, 0);
  StateFileRead result = StateFileRead::Unusable;
  try {
    if (file->read_8() == marker) {
      record.setPath(path);
      ShortReadWatch watch(file);
      bool read = record.fromDisk(&watch);
      // A state file is written whole and nothing after it: bytes left over
      // mean some count or length read differently from what was written.
      bool ended = watch.tell() == watch.size();
      result = read && !watch.readShort() && ended ? StateFileRead::Whole : StateFileRead::Incomplete;
    }
  } catch (i4_err&) {
  }
  delete file;
  return result;
}

// Two walks over the tags, however many there are and in whatever order:
// the pairs are taken as looking up each name in turn would take them (the
// first tag of a name counts, and only an integer one).
StoredGaps PartialFile::readGaps(FileMeta& record) {
  std::unordered_map<uint64_t, MetaTag*> first;
  first.reserve(record.tagList()->size());
  LLIterator walk(record.tagList());
  while (auto* tag = static_cast<MetaTag*>(walk.next())) {
    uint32_t k = 0;
    if (gapTagIndex(tag->name(), k)) first.emplace(gapKey(tag->name()[0], k), tag);
  }
  StoredGaps stored;
  for (uint32_t k = 0;; ++k) {
    MetaTag* start = intTag(first, TAG_GAPSTART, k);
    MetaTag* end = intTag(first, TAG_GAPEND, k);
    if (!start || !end) break;
    stored.gaps.emplace_back(*static_cast<uint32_t*>(start->getValue()), *static_cast<uint32_t*>(end->getValue()));
  }
  // Whatever gap tag is left belongs to a pair that did not read: the gaps
  // it stood for are unknown.
  const uint32_t pairs = uint32_t(stored.gaps.size());
  LLIterator sweep(record.tagList());
  while (auto* tag = static_cast<MetaTag*>(sweep.next())) {
    if (!isGapTagName(tag->name())) continue;
    uint32_t k = 0;
    const bool taken = gapTagIndex(tag->name(), k) && k < pairs && first.at(gapKey(tag->name()[0], k)) == tag;
    if (!taken) stored.suspect = true;
    sweep.removeCurrent();
    delete tag;
  }
  return stored;
}

bool PartialFile::save(Download* owner) {
  if (state_ != PF_ACTIVE) return false;
  FileMeta copy;
  {
    i4_lock check(checkLock_);
    std::lock_guard<std::mutex> guard(recordLock_);
    i4_file_status status;
    record_.date = i4_get_status(record_.path, status) ? status.last_modified : 0;
    copy.copyFrom(&record_);
  }
  uint32_t transferred = uint32_t(transferred_.load());
  uint32_t priority = uint32_t(owner ? owner->priority.load() : 1);
  uint32_t paused = owner && owner->isPaused() ? 1 : 0;
  copy.setById(TAG_PARTTRANS, &transferred);
  copy.setById(TAG_TEMPFILENAME, tempFileName_.c_str());
  copy.setById(TAG_DLPRIORITY, &priority);
  copy.setById(TAG_STATE, &paused);
  for (size_t p = 0; p < parts_.size(); ++p) parts_[p]->saveTags(copy, int32_t(p));
  std::vector<Range> gaps = snapshot();
  for (uint32_t k = 0; k < gaps.size(); ++k) {
    appendGapTag(copy, TAG_GAPSTART, k, gaps[k].start);
    appendGapTag(copy, TAG_GAPEND, k, gaps[k].end);
  }

  i4_str metPath;
  getMetPath(metPath);
  i4_safe_file out(metPath.c_str(), I4_FILE_WRITE | I4_FILE_TRUNCATE);
  if (!out.file()) {
    mainUI->reportError("ERROR: partial info not saved: %s", metPath.c_str());
    return false;
  }
  if (!out.writeWhole([&](i4_file* f) { return f->write_8(marker_) == 1 && copy.toDisk(f); })) out.abandon();
  return out.close();
}

// ---------------------------------------------------------------- setting up

void PartialFile::initFromMeta(FileMeta* record) {
  record_.copyFrom(record);
  i4_str path;
  i4_sprintf(path, "%s%c%s", TransferSettings::tempDir().c_str(), '/', tempFileName_.c_str());
  record_.setPath(path.c_str());
  displayName_ = record_.name();
  fileSize_ = record_.fileSize();
  partCount_ = record_.partCount();
  verifiedParts_.resize(partCount_);
  verifiedCrumbs_.resize(crumbCount());
  hashSetKnown_ = record_.hasPartHashes();
  createParts();
  if (owner_) owner_->progress.init(this);
  recheckParts();
}

void PartialFile::createParts() {
  deleteParts();
  i4_str dir = TransferSettings::tempDir();
  for (uint32_t p = 0; p < partCount_; ++p) {
    i4_str name;
    i4_sprintf(name, "%s%c%d.%d.part", dir.c_str(), '/', fileNumber_, int32_t(p + 1));
    Range range = partRange(p);
    parts_.push_back(new FilePart(name.c_str(), range.start, range.end, record_.date));
  }
}

void PartialFile::deleteParts() {
  for (FilePart* part : parts_) delete part;
  parts_.clear();
}

void PartialFile::attachParts(i4_file* file) {
  for (FilePart* part : parts_) part->setFile(file);
}

bool PartialFile::createNew(FileMeta* record) {
  makeTempName(tempFileName_, ".part");
  fileNumber_ = leadingNumber(tempFileName_.c_str());
  clear();
  addLocked(new Range(0, record->fileSize()));  // an empty file has no gap
  initFromMeta(record);
  stripStateTags(record_);
  dataFile_ = i4_open_file(record_.path, I4_FILE_READ | I4_FILE_WRITE | I4_FILE_TRUNCATE);
  if (!dataFile_) return false;
  i4_lock hold(fileLock_);
  attachParts(dataFile_);
  return true;
}

void PartialFile::setUpStored(FileMeta* stored, StoredGaps& gaps) {
  uint32_t size = stored->fileSize();
  recovering_ = gaps.suspect && size > 0;
  if (recovering_) {
    // Nothing is assumed present: data comes back only through its hashes.
    gaps.gaps.assign(1, Range(0, size));
    mainUI->debug("Gaps of %s could not be read, checking its data\n", stored->name());
  }
  replaceWith(gaps.gaps, size);
  initFromMeta(stored);
}

void PartialFile::takeStoredCount() {
  // Stored as 32 bits: taken as unsigned, so a large count does not turn
  // negative; no more than the file can have come from a state file.
  uint32_t transferred = std::min(record_.getIntById(TAG_PARTTRANS), fileSize_);
  stripStateTags(record_);
  transferred_ = recovering_ ? 0 : transferred;
}

void PartialFile::keepUnread(const char* metPath, int32_t) {
  i4_str dir, name, extension;
  i4_split_path(metPath, dir, name, extension);
  // "<N>.part.met": the data file is "<N>.part" beside it.
  tempFileName_ = name;
  fileNumber_ = leadingNumber(name.c_str());
  i4_str data;
  i4_sprintf(data, "%s%c%s", dir.c_str(), '/', name.c_str());
  record_.setPath(data.c_str());
}

bool PartialFile::load(FileMeta* stored, int32_t) {
  StoredGaps gaps = readGaps(*stored);
  const char* name = textTag(*stored, TAG_TEMPFILENAME);
  i4_str tempName(name && *name ? name : stored->name());
  stored->removeTagById(TAG_TEMPFILENAME);
  if (!isPlainName(tempName.c_str())) {
    reportPath(tempName, "couldntOpen", "Couldn't be opened.");
    return false;
  }
  tempFileName_ = tempName;
  fileNumber_ = leadingNumber(tempName.c_str());
  setUpStored(stored, gaps);

  if (!exists(record_.path)) {
    reportPath(record_.path, "notFound", "not found.");
    return false;
  }
  dataFile_ = i4_open_file(record_.path, I4_FILE_READ | I4_FILE_WRITE);
  if (!dataFile_) {
    reportPath(record_.path, "couldntOpen", "Couldn't be opened.");
    return false;
  }
  takeStoredCount();
  i4_lock hold(fileLock_);
  attachParts(dataFile_);
  return true;
}

// ---------------------------------------------------------------- reading and writing

FilePart* PartialFile::partAt(uint32_t offset) const {
  uint32_t index = offset / PART_SIZE;
  return index < parts_.size() ? parts_[index] : nullptr;
}

int32_t PartialFile::read(void* buffer, uint32_t start, uint32_t end) {
  if (end <= start) return PF_READ_MISSING;
  i4_lock hold(fileLock_);
  int32_t state = state_;
  if (state != PF_ACTIVE) return state;
  if (end > fileSize_ || overlaps(start, end)) return PF_READ_MISSING;
  auto* out = static_cast<uint8_t*>(buffer);
  for (uint32_t at = start; at < end;) {
    FilePart* part = partAt(at);
    if (!part) return PF_READ_MISSING;
    uint32_t pieceEnd = std::min(end, part->end());
    if (!part->read(out + (at - start), at, pieceEnd - at)) return PF_READ_MISSING;
    at = pieceEnd;
  }
  return PF_READ_DATA;
}

bool PartialFile::write(i4_ram_file_class* source, uint32_t start, uint32_t end) {
  if (state_ != PF_ACTIVE || end <= start || start > fileSize_ || end > fileSize_) return true;
  uint32_t from = source->tell();
  uint32_t held = source->size() > from ? source->size() - from : 0;
  if (end - start > CRUMB_SIZE || held < end - start) {
    mainUI->debug("Block refused: %u-%u with %u bytes\n", start, end, held);
    return true;
  }
  i4_lock hold(fileLock_);
  lastWriteFailed_ = false;
  for (const Range& missing : gapsIn(start, end)) {
    source->seek(from + (missing.start - start));
    writeRange(source, missing.start, missing.end);
  }
  source->seek(from + (end - start));
  {
    i4_lock check(checkLock_);
    checkPartsLocked(false);
  }
  return !isEmpty();
}

bool PartialFile::writeRange(i4_ram_file_class* source, uint32_t start, uint32_t end) {
  for (uint32_t at = start; at < end;) {
    FilePart* part = partAt(at);
    if (!part) {
      mainUI->debug("NULL parts: %d\n", int32_t(at / PART_SIZE));
      return false;
    }
    uint32_t pieceEnd = std::min(end, part->end());
    const uint32_t from = source->tell();
    if (!part->write(source, at, pieceEnd - at)) {
      writeFailed(source->tell() - from, pieceEnd - at);
      return false;
    }
    failSpell_ = false;
    fill(at, pieceEnd);
    transferred_ += pieceEnd - at;
    at = pieceEnd;
  }
  return true;
}

void PartialFile::writeFailed(uint32_t written, uint32_t length) {
  // A full disk fails every write until room returns: one line per spell.
  if (!failSpell_) mainUI->reportError("Not all written(%u,%u)\n", written, length);
  failSpell_ = true;
  lastWriteFailed_ = true;
}

void PartialFile::close() {
  i4_lock hold(fileLock_);
  i4_lock check(checkLock_);
  attachParts(nullptr);
  delete dataFile_;
  dataFile_ = nullptr;
}

void PartialFile::discard() {
  state_ = PF_DISCARDED;
  close();
  i4_unlink(withRecord([](FileMeta& record) { return record.path; }));
  deleteStateFile();
  SharedFiles::current().removeSharedFile(recordedHash());
}

// ---------------------------------------------------------------- sharing

void PartialFile::addToShared() {
  std::lock_guard<std::mutex> guard(sharedLock_);
  if (sharedRecord_) return;
  sharedRecord_ = withRecord([](FileMeta& record) { return new FileMeta(record); });
  sharedRecord_->setPath("");
  SharedFiles::current().addSharedFile(new FileMeta(*sharedRecord_));
}

void PartialFile::reshare() {
  std::lock_guard<std::mutex> guard(sharedLock_);
  if (sharedRecord_) SharedFiles::current().addSharedFile(new FileMeta(*sharedRecord_));
}

// ---------------------------------------------------------------- verification bits

bool PartialFile::crumbVerified(uint32_t crumb) const {
  std::lock_guard<std::mutex> guard(bitsLock_);
  return crumb < verifiedCrumbs_.size() && verifiedCrumbs_.get(crumb);
}

bool PartialFile::partVerified(uint32_t part) const {
  std::lock_guard<std::mutex> guard(bitsLock_);
  return part < verifiedParts_.size() && verifiedParts_.get(part);
}

void PartialFile::setCrumbBit(uint32_t crumb, bool value) {
  std::lock_guard<std::mutex> guard(bitsLock_);
  verifiedCrumbs_.set(crumb, value);
}

void PartialFile::setPartBit(uint32_t part, bool value) {
  std::lock_guard<std::mutex> guard(bitsLock_);
  verifiedParts_.set(part, value);
}

bool PartialFile::needsFrom(const BoolArray& peerCrumbs) {
  std::lock_guard<std::mutex> guard(bitsLock_);
  return someBitMissing(peerCrumbs, verifiedCrumbs_);
}

bool PartialFile::offersTo(const BoolArray& peerCrumbs) {
  std::lock_guard<std::mutex> guard(bitsLock_);
  return someBitMissing(verifiedCrumbs_, peerCrumbs);
}

// ---------------------------------------------------------------- verification

PartialFile::CrumbSpan PartialFile::crumbsOf(uint32_t part) const {
  uint32_t first = part * kCrumbsPerPart;
  return {first, std::min(first + kCrumbsPerPart, crumbCount())};
}

bool PartialFile::checkParts() {
  i4_lock check(checkLock_);
  checkPartsLocked(true);
  return true;
}

void PartialFile::checkPartsLocked(bool recover) {
  if (!hashSetKnown_) return;
  bool verified = recover && recovering_ && recoverVerifiedData();
  for (uint32_t p = 0; p < parts_.size(); ++p) {
    if (!partVerified(p)) verified = checkPart(p) || verified;
  }
  if (verified) addToShared();
}

// Crumbs are checked as they complete; a whole part against its part hash.
// With crumb hashes held, a whole part's crumbs are checked first, so a bad
// crumb that came last (or a set that came after the part was whole) reopens
// only itself, not the crumbs that proved right.
bool PartialFile::checkPart(uint32_t part) {
  Range range = partRange(part);
  bool passed = false;
  if (overlaps(range.start, range.end) || crumbCount() > 1) passed = verifyCrumbs(part);
  if (overlaps(range.start, range.end)) return passed;
  return verifyPart(part) || passed;
}

bool PartialFile::verifyCrumbs(uint32_t part) {
  if (!record_.hasCrumbs()) return false;
  bool verified = false;
  CrumbSpan crumbs = crumbsOf(part);
  for (uint32_t c = crumbs.first; c < crumbs.end; ++c) {
    Range range = crumbRange(c);
    if (crumbVerified(c) || overlaps(range.start, range.end)) continue;
    uint8_t hash[CRUMB_HASH_SIZE];
    if (!parts_[part]->hash(range.start, range.end, hash)) {
      mainUI->reportError("Error validating crumb: %s (%d-%d)\n", displayName_.c_str(), int32_t(range.start),
                          int32_t(range.end));
      continue;
    }
    if (std::memcmp(hash, record_.crumbHash(c), CRUMB_HASH_SIZE) == 0) {
      crumbDone(c);
      verified = true;
    } else {
      reportCorruption(range.start, range.end);
      if (owner_) owner_->crumbChecked(c, false);
      if (failedTwice(c, hash)) return verified;
    }
  }
  return verified;
}

bool PartialFile::failedTwice(uint32_t crumb, const uint8_t* hash) {
  std::array<uint8_t, CRUMB_HASH_SIZE> computed;
  std::memcpy(computed.data(), hash, CRUMB_HASH_SIZE);
  auto [earlier, first] = failedCrumbs_.emplace(crumb, computed);
  if (first || earlier->second != computed) {
    earlier->second = computed;
    return false;
  }
  // The same bytes failed twice: the crumb set (which nothing could check
  // on arrival) is taken to be false. Parts are checked whole until a new
  // set comes.
  mainUI->debug("Crumb %u failed twice with the same data: crumb hashes dropped: %s\n", crumb,
                displayName_.c_str());
  {
    std::lock_guard<std::mutex> guard(recordLock_);
    record_.dropCrumbHashes();
  }
  failedCrumbs_.clear();
  if (owner_) owner_->askForHashSet();
  return true;
}

bool PartialFile::verifyPart(uint32_t part) {
  const UniqueID* expected = record_.partHash(part);
  if (!expected) return false;
  UniqueID digest;  // stays zero when hashing fails, so it cannot match
  parts_[part]->hashPart(digest.data);
  if (digest == *expected) {
    markPartVerified(part);
    return true;
  }
  clearPart(part);
  Range range = partRange(part);
  reportCorruption(range.start, range.end);
  CrumbSpan crumbs = crumbsOf(part);
  for (uint32_t c = crumbs.first; c < crumbs.end && owner_; ++c) owner_->crumbChecked(c, false);
  return false;
}

void PartialFile::crumbDone(uint32_t crumb) {
  crumbDoneHandler.post(record_.fileHash, crumb);
  if (owner_) owner_->crumbChecked(crumb, true);
  setCrumbBit(crumb, true);
}

void PartialFile::markPartVerified(uint32_t part) {
  setPartBit(part, true);
  CrumbSpan crumbs = crumbsOf(part);
  for (uint32_t c = crumbs.first; c < crumbs.end; ++c)
    if (!crumbVerified(c)) crumbDone(c);
}

void PartialFile::clearPart(uint32_t part) {
  setPartBit(part, false);
  CrumbSpan crumbs = crumbsOf(part);
  for (uint32_t c = crumbs.first; c < crumbs.end; ++c) {
    if (!crumbVerified(c)) continue;
    if (owner_) owner_->crumbChecked(c, false);
    setCrumbBit(c, false);
  }
}

void PartialFile::reportCorruption(uint32_t start, uint32_t end) {
  uint64_t length = end > start ? end - start : 0;
  uint64_t now = transferred_.load();
  while (!transferred_.compare_exchange_weak(now, now > length ? now - length : 0)) {
  }
  mainUI->debug("%s %s %s %u-%u", xmlStringTable.get(kStringCorruptionFound), displayName_.c_str(),
                xmlStringTable.get(kStringAt), start, end);
  addGap(start, end);
}

void PartialFile::recheckParts() {
  i4_lock check(checkLock_);
  if (!hashSetKnown_) return;
  bool trusted = false;
  for (uint32_t p = 0; p < parts_.size(); ++p) {
    if (parts_[p]->stale()) continue;
    Range range = partRange(p);
    trusted = true;
    if (!overlaps(range.start, range.end)) {
      markPartVerified(p);
      continue;
    }
    CrumbSpan crumbs = crumbsOf(p);
    for (uint32_t c = crumbs.first; c < crumbs.end; ++c) {
      Range crumb = crumbRange(c);
      if (!overlaps(crumb.start, crumb.end)) setCrumbBit(c, true);
    }
  }
  if (trusted) addToShared();
}

// ---------------------------------------------------------------- recovering data

bool PartialFile::recoverVerifiedData() {
  bool crumbHashes = crumbCount() >= 2 && record_.hasCrumbs();
  bool recovered = false;
  for (uint32_t p = 0; p < parts_.size(); ++p) {
    if (partVerified(p)) continue;
    if (recoverPart(p)) {
      recovered = true;
      continue;
    }
    CrumbSpan crumbs = crumbsOf(p);
    for (uint32_t c = crumbs.first; c < crumbs.end && crumbHashes; ++c) {
      bool done = !crumbVerified(c) && recoverCrumb(c);
      recovered = done || recovered;
    }
  }
  // Without crumb hashes a crumb set from a peer may still recover crumbs
  // of the parts that did not pass as a whole.
  if (crumbHashes) recovering_ = false;
  return recovered;
}

void PartialFile::takeBack(uint32_t start, uint32_t end) {
  transferred_ += missingBytes(start, end);
  fill(start, end);
}

bool PartialFile::recoverPart(uint32_t part) {
  const UniqueID* expected = record_.partHash(part);
  UniqueID digest;
  if (!expected || !parts_[part]->hashPart(digest.data) || !(digest == *expected)) return false;
  Range range = partRange(part);
  takeBack(range.start, range.end);
  markPartVerified(part);
  return true;
}

bool PartialFile::recoverCrumb(uint32_t crumb) {
  Range range = crumbRange(crumb);
  FilePart* part = partAt(range.start);
  uint8_t hash[CRUMB_HASH_SIZE];
  if (!part || !part->hash(range.start, range.end, hash)) return false;
  if (std::memcmp(hash, record_.crumbHash(crumb), CRUMB_HASH_SIZE) != 0) return false;
  takeBack(range.start, range.end);
  crumbDone(crumb);
  return true;
}

// ---------------------------------------------------------------- hash sets from peers

template <typename ReadSet>
void PartialFile::takeHashSet(ReadSet readSet) {
  i4_lock check(checkLock_);
  // The record's own sets change only when the peer's set read whole and
  // proved right: a failed read may have replaced part of a record.
  FileMeta scratch(record_);
  if (!readSet(scratch)) return;
  {
    std::lock_guard<std::mutex> guard(recordLock_);
    record_.copyFrom(&scratch);
  }
  hashSetKnown_ = true;
  checkPartsLocked(true);
}

void PartialFile::gotCrumbSet(i4_file* packet) {
  takeHashSet([packet](FileMeta& scratch) { return scratch.readHashSets(packet); });
}

void PartialFile::gotHashSet(i4_file* packet) {
  if (hashSetKnown_) return;
  takeHashSet([packet](FileMeta& scratch) { return scratch.readPartHashes(packet); });
}

// ---------------------------------------------------------------- completion

namespace {

constexpr int kStringCorruptedDownload = 40;
constexpr int kStringCouldntBeMoved = 41;

// The name a corrupted download is kept under in the temporary directory.
// Its data came from peers and may be anything, so it must not be taken for
// a state file when the downloads are resumed: a name ending in ".met" gets
// a '_' appended.
i4_str asideName(const char* name, const UniqueID& fileHash) {
  i4_str component = safeComponent(name, fileHash, kMaxComponentBytes - 3);
  size_t length = std::strlen(component.c_str());
  if (length < 4 || std::strcmp(component.c_str() + length - 4, ".met") != 0) return component;
  component = safeComponent(name, fileHash, kMaxComponentBytes - 4);
  component += "_";
  return component;
}

// True when path names a readable, empty plain file.
bool readableEmptyFile(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status;
  bool empty = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size == 0;
  ::close(fd);
  return empty;
}

}  // namespace

bool PartialFile::complete() {
  const i4_str path = withRecord([](FileMeta& record) { return record.path; });
  i4_file_status status;
  uint32_t presentSize = i4_get_status(path, status) ? status.size : 0;
  mainUI->debug("File: %s\n", path.c_str());
  mainUI->debug("Target Size: %u\n", fileSize_);
  mainUI->debug("File Size: %u\n", presentSize);
  close();

  UniqueID digest;
  HashCheck check = hashWholeFile(path.c_str(), digest);
  if (check != HashCheck::Hashed) {
    mainUI->reportError("ERROR: %s could not be read to check it; its completion will be tried again\n",
                        path.c_str());
    completeLater();
    return false;
  }
  if (!(digest == recordedHash())) {
    discardCorrupted(path.c_str());
    return false;
  }
  i4_str finalPath;
  if (moveToDirectory(path.c_str(), displayName(), TransferSettings::incomingDir().c_str(), finalPath) !=
      MoveOutcome::Moved) {
    completeLater();
    return false;
  }
  finishMoved(finalPath);
  return true;
}

MoveOutcome PartialFile::moveToDirectory(const char* source, const char* name, const char* directory,
                                         i4_str& out) {
  // Room is left for the "99_" prefix of a taken name.
  i4_str component = safeComponent(name, record_.fileHash, kMaxComponentBytes - 3);
  MoveOutcome outcome = moveWithoutReplacing(source, component.c_str(), directory, out);
  if (outcome == MoveOutcome::Moved) {
    moveFailing_ = false;
    return outcome;
  }
  // A directory that stays closed fails every try: one line per spell.
  if (moveFailing_.exchange(true)) return outcome;
  i4_str target;
  i4_sprintf(target, "%s%c%s", directory, '/', component.c_str());
  mainUI->report("%s %s %s", source, xmlStringTable.get(kStringCouldntBeMoved), target.c_str());
  if (outcome == MoveOutcome::NoFreeName)
    mainUI->report("%s: every name from %s to %u_%s is taken", directory, component.c_str(), kLastNamePrefix,
                   component.c_str());
  return outcome;
}

HashCheck PartialFile::hashWholeFile(const char* path, UniqueID& digest) {
  LL partHashes;
  HashCheck check = hashFileInParts(digest, path, PART_SIZE_KIB, partHashes);
  while (auto* part = static_cast<UniqueID*>(partHashes.removeAt(0))) delete part;
  if (check != HashCheck::NotHashed) return check;
  if (!readableEmptyFile(path)) return HashCheck::NotHashed;
  md4OfHashes(nullptr, 0, digest);
  return HashCheck::Hashed;
}

void PartialFile::finishMoved(const i4_str& finalPath) {
  deleteStateFile();
  i4_file_status status;
  uint32_t date = i4_get_status(finalPath, status) ? status.last_modified : 0;
  shareFinished(finalPath, date);
  state_ = PF_COMPLETED;
}

void PartialFile::shareFinished(const i4_str& finalPath, uint32_t date) {
  std::lock_guard<std::mutex> guard(sharedLock_);
  if (!sharedRecord_) sharedRecord_ = withRecord([](FileMeta& record) { return new FileMeta(record); });
  // A later reshare must hand over the finished file, not an unfinished one.
  sharedRecord_->setPath(finalPath.c_str());
  sharedRecord_->date = date;
  if (SharedFiles::current().setSharedPath(sharedRecord_->fileHash, finalPath.c_str(), date)) return;
  // Off the task thread a share is only queued: the file never shared, or
  // shared by a check whose record the task thread has not taken yet. The
  // record with its path goes the same way, after that one, so the entry
  // ends up naming the finished file either way.
  SharedFiles::current().addSharedFile(new FileMeta(*sharedRecord_));
}

void PartialFile::discardCorrupted(const char* path) {
  mainUI->report("%s: %s", xmlStringTable.get(kStringCorruptedDownload), displayName_.c_str());
  const UniqueID fileHash = recordedHash();
  SharedFiles::current().removeSharedFile(fileHash);
  if (TransferSettings::saveCor()) {
    i4_str aside;
    moveToDirectory(path, asideName(displayName(), fileHash).c_str(),
                    TransferSettings::tempDir().c_str(), aside);
  } else {
    i4_unlink(path);
  }
  deleteStateFile();
  state_ = PF_DISCARDED;
}

void PartialFile::completeLater() {
  const i4_str path = withRecord([](FileMeta& record) { return record.path; });
  {
    i4_lock hold(fileLock_);
    // Never created here: a data file that is missing must stay missing, or
    // the next check would find an empty file and call the download corrupted.
    char mapped[4096];
    if (!dataFile_) dataFile_ = i4_open_descriptor(i4_os_path(path.c_str(), mapped, sizeof mapped), O_RDWR | O_CLOEXEC);
    attachParts(dataFile_);
  }
  state_ = PF_ACTIVE;
}

void PartialFile::deleteStateFile() {
  i4_str met;
  getMetPath(met);
  i4_unlink(met);
  met += ".bak";
  i4_unlink(met);
}
