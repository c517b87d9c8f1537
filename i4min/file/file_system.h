// Thin file-system calls: status, directory listing, directories, rename with
// a copying fallback, truncation, free space and path splitting. None of them
// raises an error: they answer through their results. Only i4_open_file and
// i4_unlink map names through i4_os_path; the others pass them unchanged.
// Every call may run on any thread (none changes the working directory).
// The console line and key readers live with the process entry and are
// reachable from here too.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <vector>

#include "i4min/main/console.h"
#include "i4min/string/string.h"

// What i4_get_status and the listing report of one entry. Times are seconds
// since 1970; sizes of 4 GiB and more read 0xFFFFFFFF.
struct i4_file_status {
  uint32_t last_modified = 0;
  uint32_t last_accessed = 0;
  uint32_t last_changed = 0;
  uint32_t directory = 0;  // 1 for a directory, else 0
  uint32_t size = 0;
};

// The result of a listing: plain entries, directory entries, and (when asked
// for) one status per plain entry in the same order. Listings append to it.
struct i4_directory_struct {
  i4_directory_struct() {
    files.reserve(256);
    dirs.reserve(256);
    file_status.reserve(256);
  }
  std::vector<i4_str> files;
  std::vector<i4_str> dirs;
  std::vector<i4_file_status> file_status;
};
using DirectoryListing = i4_directory_struct;

// stat() of the name into out; 1 on success, 0 when it does not exist.
int i4_get_status(const i4_str& name, i4_file_status& out);
// The system's stat(): its result (0 on success).
int i4_stat(const i4_str& name, struct stat* out);

// Lists the directory at path, appending every entry name in the order the
// system returns them ("." and ".." included): whatever can be opened as a
// directory goes to dirs, everything else to files (with its status when
// want_status). Answers 0 when the path cannot be opened as a directory or
// searched, else 1. The working directory is never changed.
int i4_get_directory(const i4_str& path, i4_directory_struct& out, bool want_status = false);

// Reorders the plain names with their status records, ascending by one status
// field read as a signed 32-bit value: key 0 modification, 1 access, 2 change
// time, 3 size. Nothing happens with fewer than two records, with names and
// records out of step, or with another key.
void i4_sort_directory(i4_directory_struct& listing, int key);

// Creates every missing directory along the path ('/' or '\\' separated).
// 1 when every component exists as a directory or was made; 0 for an empty
// path, a component that is a plain file or one that cannot be made.
int i4_make_path(const i4_str& path);

// Splits at the last '/' or '\\' and the last '.' after it: dir gets the text
// before the separator, extension the text after the '.', name the rest. dir
// and extension are left unchanged when there is no separator or no '.'.
// Answers 1.
int i4_split_path(const char* path, i4_str& dir, i4_str& name, i4_str& extension);

// The absolute real path of name (the name unchanged when it cannot be
// resolved); answers 1.
int i4_full_path(const char* name, i4_str& out);
// name relative to the working directory ("../" steps as needed).
void i4_relative_path(const char* name, i4_str& out);
// The working directory (at most 4095 characters; empty when it cannot be
// read); answers 1.
int i4_get_current_dir(i4_str& out);

// Each answers 1 on success, 0 on failure.
int i4_chdir(const i4_str& path);
// Mode 0777 before the umask; an existing entry is a failure.
int i4_mkdir(const i4_str& path);
int i4_rmdir(const i4_str& path);
// Deletes the file after the i4_os_path mapping (4096-byte buffer).
int i4_unlink(const i4_str& name);
int i4_truncate(const char* name, uint32_t length);

// Renames; across file systems copies in 40960-byte blocks into the truncated
// destination and deletes the source only after a whole copy (a partial copy
// is deleted and the source kept). Note the inverted result: 0 on success,
// 1 on failure.
int i4_move_file(const char* from, const char* to);
uint8_t i4_rename(const char* from, const char* to);

// The value i4_disk_free_space answers when the file system cannot be asked:
// large, so that a failed query counts as enough space.
constexpr uint64_t i4_unknown_free_space = (uint64_t{255} << 32) | 4278124545u;
// Bytes available to unprivileged users on the file system holding path.
uint64_t i4_disk_free_space(const char* path);

// In place: "." becomes "_", ".." becomes "__"; null and other names stay.
void i4_fix_dot_name(char* name);
// A backslash becomes '/'; every other character is answered unchanged.
char i4_slash(char c);
