/*
 * Runs a download stored as one file per part, from making its directory to moving the joined
 * result away or deleting everything. createNew, load or keepUnread first fix the file number and
 * part directory, from which every path is then built. Completion closes the parts, appends them
 * to part 0's file, hashes the result, and then either moves it out, restores part 0's length to
 * try again, or reopens the parts whose hashes differ. Parts 1 and up are deleted only after the
 * move, which is what makes a failed completion repeatable. An older flat layout is moved into
 * such a directory by a step that can be rerun.
 */
#include "download/CompPartialFile.h"

#include <cstring>
#include <optional>
#include <string>

#include "core/meta/MetaTag.h"
#include "core/report/UIGateway.h"
#include "core/settings/XMLStringTable.h"
#include "core/util/LL.h"
#include "download/Download.h"
#include "download/FileNameRule.h"
#include "download/SharedFiles.h"
#include "download/TransferSettings.h"
#include "i4min/file/file.h"
#include "i4min/file/file_system.h"
#include "i4min/string/format.h"

void (*CompPartialFile::oldLayoutStep)(int32_t step) = nullptr;

namespace {

constexpr uint8_t kSplitMarker = 0xE1;
constexpr int kStringCorruptedDownload = 40;

bool exists(const i4_str& path) {
  i4_file_status status;
  return i4_get_status(path, status) != 0;
}

// Cuts or extends the file at path to length, making it when missing.
bool cutTo(const i4_str& path, uint32_t length) {
  // Opening for writing creates the file, and deleting the returned object closes it again. If
  // creation failed, the truncation below fails too and gives the answer.
  if (!exists(path)) delete i4_open_file(path, I4_FILE_WRITE);
  return i4_truncate(path.c_str(), length) != 0;
}

// The list holds plain pointers, so each hash is deleted here; removeAt is called until it answers
// null, which leaves the list empty for its own destructor.
void freeHashes(LL& hashes) {
  while (auto* hash = static_cast<UniqueID*>(hashes.removeAt(0))) delete hash;
}

// Makes "<tempDir>/<component><suffix(k)>" for k = 0, 1, ... until one is
// made or found fit by `reuse`, trying kMaxDirectoryNames names; answers the
// directory (empty when none). The component leaves room for the suffix.
template <typename Suffix, typename Reuse>
i4_str makeDirectory(const char* tempDir, const char* name, const UniqueID& hash, Suffix suffix, Reuse reuse) {
  // k stops at 99, so the longest suffix is ".99", three bytes, and the four held back are enough.
  i4_str component = safeComponent(name, hash, kMaxComponentBytes - 4);
  for (int32_t k = 0; k < CompPartialFile::kMaxDirectoryNames; ++k) {
    i4_str dir;
    i4_sprintf(dir, "%s%c%s%s", tempDir, '/', component.c_str(), suffix(k).c_str());
    // reuse is asked only when the directory could not be made, which includes the case that it
    // already exists.
    if (i4_mkdir(dir) || reuse(dir)) return dir;
  }
  return i4_str();
}

void step(int32_t n) {
  if (CompPartialFile::oldLayoutStep) CompPartialFile::oldLayoutStep(n);
}

}  // namespace

CompPartialFile::CompPartialFile(Download* owner) : PartialFile(owner) { marker_ = kSplitMarker; }

CompPartialFile::~CompPartialFile() {
  // The parts use the open-file list, which goes before the base's destructor runs.
  close();
  deleteParts();
}

// ---------------------------------------------------------------- names

i4_str CompPartialFile::partPath(uint32_t part) const {
  // Part numbers in names count from 1: with file number 1, part 0 is "1.1.part" and part 4 is
  // "1.5.part".
  i4_str path;
  i4_sprintf(path, "%s%d.%d.part", partDir_.c_str(), fileNumber_, int32_t(part + 1));
  return path;
}

const char* CompPartialFile::getMetPath(i4_str& out) {
  i4_sprintf(out, "%s%d.part.met", partDir_.c_str(), fileNumber_);
  return out.c_str();
}

const char* CompPartialFile::getTempDir(i4_str& out) {
  out = partDir_;
  return out.c_str();
}

bool CompPartialFile::makePartDir(FileMeta* record) {
  i4_str dir = makeDirectory(
      TransferSettings::tempDir().c_str(), record->name(), record->fileHash,
      [](int32_t k) {
        i4_str suffix;
        if (k > 0) i4_sprintf(suffix, ".%d", k);
        return suffix;
      },
      [](const i4_str&) { return false; });
  if (!dir.c_str() || !*dir.c_str()) return false;
  partDir_ = dir;
  partDir_ += "/";
  return true;
}

// ---------------------------------------------------------------- setting up

void CompPartialFile::createParts() {
  deleteParts();
  for (uint32_t p = 0; p < partCount_; ++p) {
    std::string tag = std::to_string(p) + "mod";
    uint32_t modified = 0;
    // The tag leaves the record once its value is taken; CompFilePart::saveTags writes a current
    // one into the meta it is given. Without a tag, modified stays 0.
    if (record_.tryGetInt(tag.c_str(), &modified)) record_.removeTag(tag.c_str());
    Range range = partRange(p);
    parts_.push_back(new CompFilePart(partPath(p).c_str(), range.start, range.end, modified, &openFiles_));
  }
}

bool CompPartialFile::createNew(FileMeta* record) {
  fileNumber_ = 1;
  // The directory comes first because it is the step that can fail, and gaps and record are still
  // untouched then.
  if (!makePartDir(record)) return false;
  clear();
  // The single gap covers [0, fileSize), so every byte counts as still to be fetched.
  addLocked(new Range(0, record->fileSize()));  // an empty file has no gap
  initFromMeta(record);
  stripStateTags(record_);
  return true;
}

bool CompPartialFile::load(FileMeta* stored, int32_t number) {
  if (number <= 0) return false;
  fileNumber_ = number;
  // The part directory is taken from the state file's own path, not from the current temporary
  // directory setting, so a download resumes where its files lie.
  StoredGaps gaps = readGaps(*stored);
  i4_str dir, name, extension;
  i4_split_path(stored->path.c_str(), dir, name, extension);
  partDir_ = dir;
  partDir_ += "/";

  setUpStored(stored, gaps);
  takeStoredCount();
  return true;
}

// Only the number and directory are set, with no parts made. That is enough for getMetPath, and
// for discard to find the files by name.
void CompPartialFile::keepUnread(const char* metPath, int32_t number) {
  fileNumber_ = number;
  i4_str dir, name, extension;
  i4_split_path(metPath, dir, name, extension);
  partDir_ = dir;
  partDir_ += "/";
}

// ---------------------------------------------------------------- closing and discarding

void CompPartialFile::removeUnlistedParts() {
  DirectoryListing listing;
  if (!i4_get_directory(partDir_, listing)) return;
  const std::string prefix = std::to_string(fileNumber_) + ".";
  for (const i4_str& file : listing.files) {
    const std::string name = file.c_str() ? file.c_str() : "";
    // The length test keeps the substr below from a negative count and demands at least one
    // character in the middle. With number 1, "1.12.part" has the middle "12" and is deleted,
    // "1.part" is too short, and "1.part.met" fails the ending test.
    if (name.rfind(prefix, 0) != 0 || name.size() <= prefix.size() + 5) continue;
    const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - 5);
    if (name.compare(name.size() - 5, 5, ".part") != 0 || middle.find_first_not_of("0123456789") != std::string::npos)
      continue;
    i4_str path(partDir_);
    path += file.c_str();
    i4_unlink(path);
  }
}

void CompPartialFile::close() {
  // fileLock_ is taken before checkLock_; code that needs both must keep this order, or two
  // threads can block each other.
  i4_lock hold(fileLock_);
  i4_lock check(checkLock_);
  for (FilePart* part : parts_) part->close();
}

void CompPartialFile::removeStateAndDirectory() {
  // The state file lies in the part directory, so it must go before the directory can be removed.
  deleteStateFile();
  i4_str dir(partDir_);
  i4_rmdir(dir);  // refused while other files are left in it
}

void CompPartialFile::discard() {
  // The state changes before any file is touched, so code that looks at it sees the download as
  // discarded while its files disappear.
  state_ = PF_DISCARDED;
  close();
  for (FilePart* part : parts_) part->remove();
  // A download whose state file did not read has no parts to name its files.
  if (parts_.empty()) removeUnlistedParts();
  removeStateAndDirectory();
  SharedFiles::current().removeSharedFile(recordedHash());
}

// ---------------------------------------------------------------- completion

bool CompPartialFile::complete() {
  // These two checks answer false without changing the state, unlike tryAgain, which sets it back
  // to active.
  if (partCount_ > 0 && parts_.size() != partCount_) {
    mainUI->reportError("ERROR: CompPartialFile::complete NULL\n");
    return false;
  }
  for (FilePart* part : parts_) {
    if (!part) {
      mainUI->reportError("ERROR: CompPartialFile::complete inner part NULL\n");
      return false;
    }
  }
  if (!assemble()) return tryAgain();
  UniqueID digest;
  LL partHashes;
  HashCheck check = joinedHash(digest, partHashes);
  // A file that could not be read says nothing about its data, so no part is reopened here; only a
  // finished hash that differs leads to markBadBlocks.
  if (check != HashCheck::Hashed) {
    freeHashes(partHashes);
    mainUI->reportError("ERROR: %s could not be read to check it; its completion will be tried again\n",
                        partPath(0).c_str());
    return tryAgain();
  }
  if (digest == recordedHash()) {
    freeHashes(partHashes);
    // tryAgain runs only when finish answers false, and itself answers false, so the result is
    // true exactly when the file was moved.
    return finish() || tryAgain();
  }
  if (parts_.empty()) {
    // An empty file that is not the file: there is no part to fetch again,
    // and completing it again would fail the same way for ever.
    discardCorrupted(partPath(0).c_str());
    return false;
  }
  mainUI->report("%s: %s", xmlStringTable.get(kStringCorruptedDownload), displayName_.c_str());
  state_ = PF_DISCARDED;  // reads answer "discarded" while the parts are put back
  // A file of one part: its part hash is the file hash, which the check took
  // out of the list; without it the part would never be found bad, stay
  // without gaps and fail the same check for ever.
  if (parts_.size() == 1 && partHashes.size() == 0) partHashes.add(new UniqueID(digest));
  markBadBlocks(partHashes);
  freeHashes(partHashes);
  state_ = PF_ACTIVE;
  return false;
}

HashCheck CompPartialFile::joinedHash(UniqueID& out, LL& partHashes) {
  i4_str joined = partPath(0);
  if (fileSize_ == 0) {
    // An empty download has no part: its file is made here, empty.
    if (!cutTo(joined, 0)) return HashCheck::NotHashed;
    return hashWholeFile(joined.c_str(), out);
  }
  // One pass over the joined file gives both the file hash and the part hashes that markBadBlocks
  // compares later.
  return hashFileInParts(out, joined.c_str(), PART_SIZE_KIB, partHashes);
}

bool CompPartialFile::assemble() {
  // The work below goes by path, so the parts' own handles are closed first.
  close();
  if (parts_.empty()) return true;
  i4_str joined = partPath(0);
  // Part 0's proper length is kept because its file is about to grow; cutting back to it undoes
  // every append at once.
  uint32_t ownLength = parts_[0]->end() - parts_[0]->start();
  if (!cutTo(joined, ownLength)) {
    mainUI->reportError("Error assembling complete file\n");
    return false;
  }
  for (uint32_t p = 1; p < parts_.size(); ++p) {
    i4_str path = partPath(p);
    // Each part gets its exact length before it is appended, since a short or long one would shift
    // all that follow. With parts of 9,728,000 bytes, part 2 must begin at byte 19,456,000 of the
    // joined file.
    bool appended = cutTo(path, parts_[p]->end() - parts_[p]->start()) && i4_append_file(joined.c_str(), path.c_str());
    if (!appended) {
      mainUI->reportError("Error assembling complete file\n");
      i4_truncate(joined.c_str(), ownLength);
      assemblyProgress_ = 0;
      return false;
    }
    // A percentage: after part 2 of 5 parts it is 2 * 100 / 5 = 40. It goes back to 0 when joining
    // ends, whether or not it worked.
    assemblyProgress_ = uint32_t(uint64_t(p) * 100 / parts_.size());
  }
  assemblyProgress_ = 0;
  return true;
}

bool CompPartialFile::finish() {
  i4_str finalPath;
  if (moveToDirectory(partPath(0).c_str(), displayName(), TransferSettings::incomingDir().c_str(), finalPath) !=
      MoveOutcome::Moved)
    return false;
  finishMoved(finalPath);
  // Starts at 1 because part 0's file has become the finished file and is no longer at its old
  // path. The directory goes last, once the parts are out of it.
  for (uint32_t p = 1; p < parts_.size(); ++p) parts_[p]->remove();
  removeStateAndDirectory();
  return true;
}

bool CompPartialFile::tryAgain() {
  // The joined file is still part 0's file, so the appended bytes are cut off. After a failed
  // assemble it may already have this length, and the cut then changes nothing.
  if (!parts_.empty()) i4_truncate(partPath(0).c_str(), parts_[0]->end() - parts_[0]->start());
  completeLater();
  return false;
}

void CompPartialFile::completeLater() { state_ = PF_ACTIVE; }

void CompPartialFile::markBadBlocks(LL& partHashes) {
  // Without this cut, part 0's file would still carry the other parts' bytes behind its own.
  if (!parts_.empty()) i4_truncate(partPath(0).c_str(), parts_[0]->end() - parts_[0]->start());
  bool differing = false;
  for (uint32_t p = 0; p < parts_.size(); ++p) {
    // The hash is copied out inside withRecord, so the comparison does not depend on a pointer
    // into the record afterwards.
    std::optional<UniqueID> expected = withRecord([p](FileMeta& record) -> std::optional<UniqueID> {
      const UniqueID* hash = record.partHash(p);
      return hash ? std::optional<UniqueID>(*hash) : std::nullopt;
    });
    auto* found = static_cast<UniqueID*>(partHashes.get(p));
    // A hash missing on either side decides nothing: the part is skipped and not counted as
    // differing.
    if (!expected || !found || *expected == *found) continue;
    differing = true;
    clearPart(p);
    Range range = partRange(p);
    reportCorruption(range.start, range.end);
    CrumbSpan crumbs = crumbsOf(p);
    // Every crumb of the part is reported to the owner as failed, matching the range just
    // reopened. A null owner ends the loop at once.
    for (uint32_t c = crumbs.first; c < crumbs.end && owner_; ++c) owner_->crumbChecked(c, false);
  }
  // Past this point the file hash is wrong but no part could be blamed, so the part hashes
  // themselves are given up and a new set is requested.
  if (differing) return;
  dropHashSets();
  if (owner_) owner_->askForHashSet();
}

// Rebuilds the record from its tags, path, date and file hash alone. checkLock_ is held throughout
// and recordLock_ is taken inside it, then released before the parts are cleared.
void CompPartialFile::dropHashSets() {
  i4_lock check(checkLock_);
  {
    std::lock_guard<std::mutex> guard(recordLock_);
    FileMeta plain;
    plain.copyTags(&record_);
    plain.path = record_.path;
    plain.date = record_.date;
    plain.fileHash = record_.fileHash;
    record_.copyFrom(&plain);  // a plain record brings no hash sets
  }
  hashSetKnown_ = false;
  for (uint32_t p = 0; p < parts_.size(); ++p) clearPart(p);
}

// ---------------------------------------------------------------- the older layout

bool CompPartialFile::moveOldLayout(const char* tempDir, const char* base, FileMeta& record) {
  int32_t n = leadingNumber(base);
  if (n <= 0) return false;
  uint32_t parts = record.partCount();
  // A directory an interrupted move left: no state file yet, and nothing in
  // it but parts of this number.
  auto leftByMove = [n, parts](const i4_str& dir) {
    DirectoryListing listing;
    if (!i4_get_directory(dir, listing)) return false;
    for (const i4_str& file : listing.files) {
      bool ours = false;
      // For number 7 and 3 parts only "7.1.part" to "7.3.part" are accepted. Any other file, a
      // state file included, rules the directory out, while an empty one is accepted.
      for (uint32_t j = 1; j <= parts && !ours; ++j) {
        i4_str part;
        i4_sprintf(part, "%d.%d.part", n, int32_t(j));
        ours = file == part.c_str();
      }
      if (!ours) return false;
    }
    return true;
  };
  step(0);
  i4_str dir = makeDirectory(
      tempDir, record.name(), record.fileHash,
      [](int32_t k) {
        i4_str suffix;
        // There is no dot here, unlike in makePartDir: the second name tried for "film" is
        // "film1", not "film.1".
        if (k > 0) i4_sprintf(suffix, "%d", k);
        return suffix;
      },
      leftByMove);
  if (!dir.c_str() || !*dir.c_str()) return false;
  for (uint32_t j = 1; j <= parts; ++j) {
    step(int32_t(j));
    i4_str from, to;
    i4_sprintf(from, "%s%c%d.%d.part", tempDir, '/', n, int32_t(j));
    i4_sprintf(to, "%s%c%d.%d.part", dir.c_str(), '/', n, int32_t(j));
    // A part missing from the temporary directory is skipped, as it was either never written or
    // moved by an earlier run. After a stop following part 2 of 5, the rerun passes over 1 and 2
    // and moves the rest.
    if (exists(from) && i4_move_file(from.c_str(), to.c_str()) != 0) return false;
  }
  step(int32_t(parts) + 1);
  i4_str from, to;
  i4_sprintf(from, "%s%c%s.met", tempDir, '/', base);
  i4_sprintf(to, "%s%c%s.met", dir.c_str(), '/', base);
  return i4_move_file(from.c_str(), to.c_str()) == 0;
}
