/*
 * Keeps the shared directories, each with its files, and loads and saves their paths. The files of
 * incomplete downloads sit apart in incomplete_, which is no entry of directories_ and so is
 * neither saved nor counted. Methods that touch the list take lock_ and then use find, addLocked
 * and clearLocked, which take no lock themselves and rely on the caller holding it. load adds to
 * what is there, setDirectories replaces it, and both end by adding the incoming directory if
 * their input did not name it.
 */
#include "transfer/ShareList.h"

#include <cstring>
#include <string>
#include <unordered_set>

#include "core/meta/SafeFile.h"
#include "core/report/UIGateway.h"
#include "core/settings/XMLStringTable.h"
#include "core/util/TextUtil.h"
#include "i4min/error/error.h"
#include "i4min/file/file.h"
#include "i4min/file/file_system.h"

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The listing itself is thrown away; only whether the directory could be read matters.
bool canList(const char* path) {
  DirectoryListing listing;
  return i4_get_directory(i4_str(path), listing) != 0;
}

void reportAlreadyAdded() { mainUI->reportError("directory already added.\n"); }

// A path as samePath compares it: separators as '/', letters lowered.
std::string pathKey(const char* path) {
  std::string key(path ? path : "");
  for (char& c : key) c = isSeparator(c) ? '/' : lowerChar(c);
  return key;
}

// The paths held while a file of thousands of entries loads, so that each
// entry is checked against those before it at a constant cost: samePath
// holds exactly for a key that is equal, or longer or shorter by one
// trailing separator.
class PathKeys {
 public:
  void add(const char* path) { keys_.insert(pathKey(path)); }
  bool holds(const char* path) const {
    const std::string key = pathKey(path);
    if (keys_.count(key) != 0 || keys_.count(key + '/') != 0) return true;
    // Holding "c:/share", a query for "C:\Share\" has the key "c:/share/" and is found here with
    // its last character cut. The empty test must come first, as back() needs a character.
    return !key.empty() && key.back() == '/' && keys_.count(key.substr(0, key.size() - 1)) != 0;
  }

 private:
  std::unordered_set<std::string> keys_;
};

}  // namespace

ShareDirectory::ShareDirectory(const char* path) : path(path ? path : "") {}

ShareDirectory::~ShareDirectory() { files.clear(); }

ShareList::ShareList() : incomplete_(kIncomplete) {}

ShareList::~ShareList() { clearLocked(); }

// "C:\Share\" and "c:/share" match: lengths 9 and 8, the extra character is a separator, and the
// first 8 agree. Only one extra separator is forgiven, so "a//" differs from "a". Null counts as
// an empty path.
bool ShareList::samePath(const char* a, const char* b) {
  if (!a) a = "";
  if (!b) b = "";
  size_t la = strlen(a), lb = strlen(b);
  if (la > lb + 1 || lb > la + 1) return false;
  if (la > lb && !isSeparator(a[la - 1])) return false;
  if (lb > la && !isSeparator(b[lb - 1])) return false;
  for (size_t i = 0, n = la < lb ? la : lb; i < n; ++i) {
    if (isSeparator(a[i])) {
      if (!isSeparator(b[i])) return false;
    } else if (lowerChar(a[i]) != lowerChar(b[i])) {
      return false;
    }
  }
  return true;
}

ShareDirectory* ShareList::find(const char* path) {
  LLNode* cursor = nullptr;
  while (auto* dir = static_cast<ShareDirectory*>(directories_.next(cursor))) {
    if (samePath(dir->path.c_str(), path)) return dir;
  }
  return nullptr;
}

// A path that cannot be listed is dropped without a report, before the duplicate test. The new
// entry belongs to the list until removeDirectory or clearLocked deletes it.
void ShareList::addLocked(const char* path, bool listCheck, bool dupCheck) {
  if (listCheck && !canList(path)) return;
  if (dupCheck && find(path)) {
    reportAlreadyAdded();
    return;
  }
  directories_.add(new ShareDirectory(path));
}

i4_str ShareList::incomingText() {
  i4_str text;
  if (incomingDir) text = incomingDir();
  return text;
}

void ShareList::addIncomingUnless(bool seen) {
  if (seen || !incomingDir) return;
  // Neither check is made, so the incoming directory is added even when it cannot be listed at the
  // moment.
  addLocked(incomingText().c_str(), false, false);
}

void ShareList::load(const char* path) {
  i4_lock hold(lock_);
  // The incomingDir callback runs while lock_ is held, here and in setDirectories.
  const i4_str incoming = incomingText();
  bool seen = false, damaged = false;
  PathKeys held;
  LLNode* cursor = nullptr;
  while (auto* dir = static_cast<ShareDirectory*>(directories_.next(cursor))) held.add(dir->path.c_str());
  i4_safe_file file(path, I4_FILE_READ);
  if (i4_file* f = file.file()) {
    try {
      while (f->tell() != f->size()) {
        i4_str entry(f);
        // Tested before the skips below, so an incoming directory that is dropped as a duplicate
        // still counts as named.
        if (incomingDir && samePath(entry.c_str(), incoming.c_str())) seen = true;
        if (isEmptyString(entry)) continue;
        if (held.holds(entry.c_str())) {
          reportAlreadyAdded();
          continue;
        }
        // The duplicate check stays off because held has answered it: with find, 5000 entries
        // would cost about 12.5 million path comparisons.
        addLocked(entry.c_str(), false, false);
        // Needed for a path that appears twice in the same file.
        held.add(entry.c_str());
      }
    } catch (i4_err&) {
      mainUI->debug("Error loading shared directory list.\n");
      damaged = true;
    }
  }
  // The file is closed before keepAside works on the same path.
  file.close();
  // The directories read stay; the next save would hold only those.
  if (damaged) i4_safe_file::keepAside(path);
  addIncomingUnless(seen);
}

bool ShareList::save(const char* path) {
  i4_lock hold(lock_);
  i4_safe_file file(path, I4_FILE_WRITE | I4_FILE_TRUNCATE);
  try {
    if (!file.file()) i4_error("cannot open %s", path ? path : "");
    LLNode* cursor = nullptr;
    while (auto* dir = static_cast<ShareDirectory*>(directories_.next(cursor))) {
      i4strwrite(dir->path.c_str(), file.file());
    }
  } catch (i4_err&) {
    mainUI->debug("**I4 error in ShareList::save()\n");
    // Must come before close, whose result is what the caller gets.
    file.abandon();
  }
  return file.close();
}

void ShareList::addDirectory(const char* path, bool check) {
  i4_lock hold(lock_);
  // One flag drives both checks: without it, even a path already in the list is added again.
  addLocked(path, check, check);
}

void ShareList::removeDirectory(const char* path) {
  i4_lock hold(lock_);
  ShareDirectory* dir = find(path);
  if (!dir) return;
  // Unlinked before it is deleted, so the list never points at a freed entry. Its file list goes
  // with it, and a pointer findDirectory gave out for it is no longer valid.
  directories_.remove(dir);
  delete dir;
}

void ShareList::setDirectories(LL* list) {
  i4_lock hold(lock_);
  // This empties the incomplete files too, not only the directories. A null list then leaves just
  // the incoming directory, if there is one.
  clearLocked();
  const i4_str incoming = incomingText();
  bool seen = false;
  LLNode* cursor = nullptr;
  while (list) {
    auto* path = static_cast<i4_str*>(list->next(cursor));
    if (!path) break;
    if (incomingDir && samePath(path->c_str(), incoming.c_str())) seen = true;
    addLocked(path->c_str(), false, true);
  }
  addIncomingUnless(seen);
}

void ShareList::clearLocked() {
  LLNode* cursor = nullptr;
  while (auto* dir = static_cast<ShareDirectory*>(directories_.next(cursor))) delete dir;
  // Drops the links to the entries just deleted. incomplete_ is a member and lives on, so only its
  // files are cleared.
  directories_.clear();
  incomplete_.files.clear();
}

void ShareList::clear() {
  i4_lock hold(lock_);
  clearLocked();
}

void ShareList::addFile(const char* directory, FileMeta* record) {
  if (!record) {
    mainUI->reportError("attempting to add null meta to shared directory");
    return;
  }
  i4_lock hold(lock_);
  // This name is compared exactly, case included, unlike the paths that go through find.
  if (directory && strcmp(directory, kIncomplete) == 0) {
    incomplete_.addFile(record);
    return;
  }
  ShareDirectory* dir = find(directory);
  // A record is not refused for an unknown directory: the directory is added, without a check that
  // it can be listed.
  if (!dir) {
    i4_str text("adding sharedirector from add():");
    xmlStringTable.lookup("addingDirsFromAdd", text);
    mainUI->report("%s %s", text.c_str(), directory ? directory : "");
    dir = new ShareDirectory(directory);
    directories_.add(dir);
  }
  dir->addFile(record);
}

void ShareList::removeFile(const char* directory, FileMeta* record) {
  (void)directory;
  i4_lock hold(lock_);
  // The record is taken out everywhere, whatever directory the caller named, so one filed under a
  // different path goes as well.
  incomplete_.removeFile(record);
  LLNode* cursor = nullptr;
  while (auto* dir = static_cast<ShareDirectory*>(directories_.next(cursor))) dir->removeFile(record);
}

// Unlike clear, this keeps the directories, ready to be filled again through addFile.
void ShareList::clearFiles() {
  i4_lock hold(lock_);
  incomplete_.files.clear();
  LLNode* cursor = nullptr;
  while (auto* dir = static_cast<ShareDirectory*>(directories_.next(cursor))) dir->files.clear();
}

FileList* ShareList::findDirectory(const char* name) {
  i4_lock hold(lock_);
  if (name && strcmp(name, kIncomplete) == 0) return &incomplete_.files;
  ShareDirectory* dir = find(name);
  // The lock ends with the call, but the pointer leads into the list's own entry. It must not be
  // used after removeDirectory, setDirectories or clear has deleted that directory.
  return dir ? &dir->files : nullptr;
}

// Appends a new i4_str for each path to the caller's list, so the copies stay usable after the
// directories change.
void ShareList::forEachDirectory(LL* list) {
  if (!list) return;
  i4_lock hold(lock_);
  LLNode* cursor = nullptr;
  while (auto* dir = static_cast<ShareDirectory*>(directories_.next(cursor))) list->add(new i4_str(dir->path));
}

uint32_t ShareList::directoryCount() {
  i4_lock hold(lock_);
  return directories_.count();
}
