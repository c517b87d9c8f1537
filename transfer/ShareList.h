// The shared directories: the list the user chose, kept in "share.dat", with
// the shared records filed under the directory each came from, and the
// virtual directory "!Incomplete Files" for the shared records of downloads
// in progress.
//
// share.dat := entry* (up to the end of the file; no header, no count)
// entry     := u16 n (0xFFFF refused), n path bytes (no terminator)
// One entry per directory in list order; "!Incomplete Files" is never
// written; an empty file holds no directory.
//
// Threads: one lock guards the whole list, saves included, so any thread may
// call any operation. The directories are changed by the task thread only
// (messages, console, start-up); the hashing thread only saves. A FileList
// answered by findDirectory stays valid until the task thread next changes
// the directories; its records are read under the FileList's own lock.
#pragma once

#include <functional>

#include "core/meta/FileList.h"
#include "core/util/LL.h"
#include "i4min/string/string.h"
#include "i4min/threads/linux/linux_threads.h"

class FileMeta;

// One shared directory and the records filed under it. The records belong to
// the gateway's shared-file list: emptying or deleting a directory never
// deletes one.
class ShareDirectory {
 public:
  // The path exactly as given; no record yet.
  explicit ShareDirectory(const char* path);
  virtual ~ShareDirectory();
  ShareDirectory(const ShareDirectory&) = delete;
  ShareDirectory& operator=(const ShareDirectory&) = delete;

  void addFile(FileMeta* record) { files.MetaList::add(record); }
  // Unlinks the record if it is filed here.
  void removeFile(FileMeta* record) { files.list()->remove(record); }

  i4_str path;
  FileList files;
};

class ShareList {
 public:
  static constexpr const char* kIncomplete = "!Incomplete Files";

  // "!Incomplete Files" with no record; no directory.
  ShareList();
  // Deletes every directory (never a record).
  virtual ~ShareList();
  ShareList(const ShareList&) = delete;
  ShareList& operator=(const ShareList&) = delete;

  // Path equality of every look-up: ASCII letters compared without case,
  // '/' and '\\' alike, one trailing separator on either side ignored; null
  // counts as empty. Needs no object.
  static bool samePath(const char* a, const char* b);

  // Appends the entries of "share.dat" at path (its ".bak" when the file
  // itself is missing). An entry already listed is refused with "directory
  // already added.\n"; an empty one is skipped; a directory that cannot be
  // listed now is kept (a disk that is not mounted keeps its share). A cut or
  // refused entry ends the reading, keeping what came before ("Error loading
  // shared directory list.\n", debug). Then the incoming directory is
  // appended unless an entry named it.
  void load(const char* path);
  // Writes every directory in list order through the safe writer; on any
  // error ("**I4 error in ShareList::save()\n", debug) the previous file
  // stays. False when nothing was put in place.
  bool save(const char* path);

  // Appends a directory. With check set, a path that cannot be listed is
  // refused silently and one already listed with "directory already
  // added.\n" (reportError). Without check nothing is tested.
  void addDirectory(const char* path, bool check);
  // Removes and deletes the first directory of the same path; nothing when
  // none matches.
  void removeDirectory(const char* path);
  // Replaces every directory by the paths of list (i4_str pointers, kept and
  // freed by the caller), in order: duplicates refused as addDirectory does,
  // directories that cannot be listed now kept; the incoming directory is
  // appended when the list lacks it.
  void setDirectories(LL* list);
  // Deletes every directory and empties "!Incomplete Files".
  void clear();

  // Files a record (not owned) under the directory of that name:
  // "!Incomplete Files" when the name is exactly that, else the first
  // directory of the same path; a directory not listed is appended first
  // ("adding sharedirector from add():" and the name reported). A null
  // record is refused ("attempting to add null meta to shared directory").
  void addFile(const char* directory, FileMeta* record);
  // Takes the record out of every directory that holds it, "!Incomplete
  // Files" included, whatever the name (a record whose path changed after it
  // was filed is still found). The record itself is not deleted.
  void removeFile(const char* directory, FileMeta* record);
  // Empties every directory's list and "!Incomplete Files"; records kept.
  void clearFiles();
  // The records of "!Incomplete Files" (name compared byte for byte) or of
  // the first directory of the same path; null when none.
  FileList* findDirectory(const char* name);
  // Adds a new i4_str copy of every directory path, in order, to list
  // (owned by the caller); "!Incomplete Files" is not among them.
  void forEachDirectory(LL* list);
  // The number of directories, "!Incomplete Files" not counted.
  uint32_t directoryCount();

  // The incoming directory, which is always shared (none: nothing is added).
  // Bound by the owner to the transfer settings.
  std::function<i4_str()> incomingDir;

 private:
  // The first directory of the same path, or null. Under the lock.
  ShareDirectory* find(const char* path);
  // addDirectory under the lock; listCheck: refuse a path that cannot be
  // listed, dupCheck: refuse a path already listed.
  void addLocked(const char* path, bool listCheck, bool dupCheck);
  // The incoming directory's path, empty without the hook.
  i4_str incomingText();
  // Appends the incoming directory unless seen. Under the lock.
  void addIncomingUnless(bool seen);
  void clearLocked();

  i4_mutex_class lock_;
  ShareDirectory incomplete_;
  LL directories_;  // owned ShareDirectory pointers, in the order added
};
