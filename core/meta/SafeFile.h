// A file that is replaced only as a whole.
//
// Writing: the new content goes to the file's name with ".bak" appended, and
// only when every write has succeeded and the bytes are on disk is that file
// renamed over the real name. A crash, a full disk or a serialiser that gave
// up at any point therefore leaves the previous file as it was.
//
// Reading: the file under its own name is opened when it exists, else the
// ".bak" file (content left by a run that ended before it could rename).
// Reading renames nothing.
#pragma once

#include <cstdint>
#include <functional>

#include "i4min/string/string.h"

class i4_file;

class i4_safe_file {
 public:
  // Opens `path` with the flags of i4_open_file; with I4_FILE_WRITE the
  // writing form above (the ".bak" file is always started empty), otherwise
  // the reading form. A null path, or a file that cannot be opened, leaves
  // file() null.
  i4_safe_file(const char* path, uint32_t flags);
  // Finishes as close() does.
  virtual ~i4_safe_file();
  i4_safe_file(const i4_safe_file&) = delete;
  i4_safe_file& operator=(const i4_safe_file&) = delete;

  // The open file to read or write, or null. Owned by the safe file; valid
  // until close().
  i4_file* file();

  // For callers whose serialiser answered false: the new content is thrown
  // away at close() and the previous file stays.
  void abandon();

  // For writers: what write puts into a file in memory goes to the file in
  // one write, as a form of thousands of small fields would otherwise cost a
  // system call per field. False, with nothing written, when the file never
  // opened or write answered false or raised; false too when the write fell
  // short. The caller still decides between abandon() and close().
  bool writeWhole(const std::function<bool(i4_file*)>& write);

  // Ends the use of the file. A writer puts the new content under the name
  // when nothing failed, else removes the ".bak" file, keeps the previous
  // file and reports it through the reporter; a writer whose file never
  // opened is reported the same way. Answers true when a read ended or a
  // write was put in place; false for a failed or abandoned write or a file
  // that never opened. Later calls answer the first call's result.
  bool close();

  // For readers whose file did not load whole: the file a read of path
  // opens (the file, else its ".bak") is renamed to "<path>.bad" ("<path>.bad.2",
  // ".bad.3", ... when taken), so that the next save, which holds less than
  // the file did, replaces nothing; the new name is reported. Answers whether
  // a file was kept aside (false when there is none or it cannot be renamed,
  // which is reported too). Any thread.
  static bool keepAside(const char* path);

 private:
  class Tracker;

  bool commit();
  void discard();
  void reportNotSaved();

  Tracker* file_ = nullptr;
  i4_str target_;
  i4_str temporary_;
  bool writing_ = false;
  bool abandoned_ = false;
  bool closed_ = false;
  bool result_ = false;
};
