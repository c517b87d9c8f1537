/*
 * Wraps POSIX file calls so that failures come back as result values. One converter clamps stat
 * data to 32 bits for both the single query and the directory listing, and the sort permutes the
 * listing's parallel vectors of names and records together. The path splitting, creating and
 * relating code treats '/' and '\\' alike as separators. A move tries rename first and copies when
 * the two names lie on different file systems.
 */
#include "i4min/file/file_system.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>

#include "i4min/file/file.h"
#include "i4min/file/file_copy.h"

// Clamps rather than wraps: a time before 1970 becomes 0, and a 5 GiB size (5368709120) becomes
// 0xFFFFFFFF instead of 1073741824.
static uint32_t saturate32(long long v) {
  if (v < 0) return 0;
  return v > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

static i4_file_status status_of(const struct stat& st) {
  i4_file_status s;
  s.last_modified = saturate32(st.st_mtime);
  s.last_accessed = saturate32(st.st_atime);
  s.last_changed = saturate32(st.st_ctime);
  s.directory = S_ISDIR(st.st_mode) ? 1 : 0;
  s.size = saturate32(st.st_size);
  return s;
}

int i4_stat(const i4_str& name, struct stat* out) {
  if (!name.c_str() || !out) return -1;
  return stat(name.c_str(), out);
}

int i4_get_status(const i4_str& name, i4_file_status& out) {
  struct stat st;
  if (i4_stat(name, &st) != 0) return 0;
  out = status_of(st);
  return 1;
}

// ---------------------------------------------------------------- listing

static bool opens_as_directory(int dir_fd, const char* name) {
  // The open follows symbolic links, so a link to a directory counts as one, while a directory
  // without read permission does not.
  int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

int i4_get_directory(const i4_str& path, i4_directory_struct& out, bool want_status) {
  const char* p = path.c_str();
  // Entries are resolved through the directory's own descriptor, so listing
  // never moves the process's working directory under other threads.
  if (!p || access(p, X_OK) != 0) return 0;
  DIR* dir = opendir(p);
  if (!dir) return 0;
  int dir_fd = dirfd(dir);
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (opens_as_directory(dir_fd, name)) {
      out.dirs.emplace_back(name);
      continue;
    }
    out.files.emplace_back(name);
    if (want_status) {
      struct stat st;
      i4_file_status s;
      // When the query fails, as for a dangling link, the zeroed record is still appended, which
      // keeps file_status in step with files.
      if (fstatat(dir_fd, name, &st, 0) == 0) s = status_of(st);
      // A directory that could not be opened also lands here; status_of marks it 1, but it is
      // listed as a plain entry.
      s.directory = 0;
      out.file_status.push_back(s);
    }
  }
  closedir(dir);
  return 1;
}

// From 0x80000000 up a value turns negative: a size of 3 GiB reads as -1073741824 and sorts ahead
// of an empty file.
static int32_t sort_field(const i4_file_status& s, int key) {
  switch (key) {
    case 0: return static_cast<int32_t>(s.last_modified);
    case 1: return static_cast<int32_t>(s.last_accessed);
    case 2: return static_cast<int32_t>(s.last_changed);
    default: return static_cast<int32_t>(s.size);
  }
}

void i4_sort_directory(i4_directory_struct& listing, int key) {
  size_t n = listing.file_status.size();
  if (n < 2 || listing.files.size() != n || key < 0 || key > 3) return;
  // Sorting indices lets names and records follow one permutation, and equal keys keep their
  // listing order. Sizes 30, 10, 20 give the order 1, 2, 0.
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return sort_field(listing.file_status[a], key) < sort_field(listing.file_status[b], key);
  });
  std::vector<i4_str> files;
  std::vector<i4_file_status> status;
  files.reserve(n);
  status.reserve(n);
  for (size_t i : order) {
    files.push_back(std::move(listing.files[i]));
    status.push_back(listing.file_status[i]);
  }
  listing.files = std::move(files);
  listing.file_status = std::move(status);
}

// ---------------------------------------------------------------- paths

static bool is_separator(char c) { return c == '/' || c == '\\'; }

int i4_make_path(const i4_str& path) {
  const char* p = path.c_str();
  if (!p || !*p) return 0;
  std::string text(p);
  // Starts at 1 so that a leading separator never yields an empty prefix, and runs to size() so
  // that the last component is handled too. "a/b" checks "a", then "a/b", because mkdir needs the
  // parent to exist.
  for (size_t i = 1; i <= text.size(); i++) {
    if (i < text.size() && !is_separator(text[i])) continue;
    // A separator after a drive letter's ':' belongs to the prefix.
    size_t end = (i < text.size() && text[i - 1] == ':') ? i + 1 : i;
    i4_str prefix(text.substr(0, end).c_str());
    i4_file_status st;
    if (!i4_get_status(prefix, st)) {
      if (!i4_mkdir(prefix)) return 0;
    } else if (!st.directory) {
      return 0;
    }
  }
  return 1;
}

int i4_split_path(const char* path, i4_str& dir, i4_str& name, i4_str& extension) {
  if (!path) path = "";
  const char* sep = nullptr;
  for (const char* c = path; *c; c++)
    if (is_separator(*c)) sep = c;
  const char* start = sep ? sep + 1 : path;
  // Searched after the last separator, so a dot in a directory name is not taken: "a.d/b.tar.gz"
  // gives dir "a.d", name "b.tar" and extension "gz".
  const char* dot = strrchr(start, '.');
  const char* end = dot ? dot : start + strlen(start);
  if (dot) extension = dot + 1;
  if (sep) dir = i4_str(path, static_cast<size_t>(sep - path));
  name = i4_str(start, static_cast<size_t>(end - start));
  return 1;
}

int i4_full_path(const char* name, i4_str& out) {
  char buffer[4096];
  if (name && realpath(name, buffer))
    out = buffer;
  else
    out = name;
  return 1;
}

int i4_get_current_dir(i4_str& out) {
  char buffer[4096];
  out = getcwd(buffer, sizeof buffer) ? buffer : "";
  return 1;
}

static bool has_drive(const char* p) { return p[0] && p[1] == ':'; }

static size_t count_separators(const char* p) {
  size_t n = 0;
  for (; *p; p++) n += is_separator(*p);
  return n;
}

void i4_relative_path(const char* name, i4_str& out) {
  i4_str full, here;
  i4_full_path(name, full);
  i4_full_path(".", here);
  const char* f = full.c_str() ? full.c_str() : "";
  const char* c = here.c_str() ? here.c_str() : "";
  if (has_drive(f) != has_drive(c) || (has_drive(f) && f[0] != c[0])) {
    out = f;
    return;
  }
  size_t i = 0;
  while (f[i] && c[i] && (f[i] == c[i] || (is_separator(f[i]) && is_separator(c[i])))) i++;
  // The working directory is a whole-component prefix of the name: from "/a/b", "/a/b/c" gives "c"
  // and "/a/b" itself gives an empty string.
  if (!c[i] && (is_separator(f[i]) || !f[i])) {
    out = f[i] ? f + i + 1 : "";
    return;
  }
  // Step back to the last common separator so a shared partial component
  // ("bc" against "bd") is climbed out of, not split.
  while (i > 0 && !is_separator(c[i - 1])) i--;
  std::string text;
  // One step for the component at i, then one for each separator after it. From "/a/bc", "/a/bd/x"
  // matches up to "/a/b", backs up to i = 3 and gives "../bd/x".
  if (c[i]) text += "../";
  for (size_t k = count_separators(c + i); k > 0; k--) text += "../";
  text += f + i;
  out = text.c_str();
}

int i4_chdir(const i4_str& path) { return path.c_str() && chdir(path.c_str()) == 0; }

int i4_mkdir(const i4_str& path) { return path.c_str() && mkdir(path.c_str(), 0777) == 0; }

int i4_rmdir(const i4_str& path) { return path.c_str() && rmdir(path.c_str()) == 0; }

int i4_unlink(const i4_str& name) {
  if (!name.c_str()) return 0;
  char mapped[4096];
  return unlink(i4_os_path(name.c_str(), mapped, sizeof mapped)) == 0;
}

int i4_truncate(const char* name, uint32_t length) {
  return name && truncate(name, static_cast<off_t>(length)) == 0;
}

// ---------------------------------------------------------------- moving

// Copies from into to (truncated first); the source goes only when the copy
// is whole, otherwise the partial copy goes and the source stays.
static int copy_then_delete(const char* from, const char* to) {
  std::unique_ptr<i4_unix_file_class> source(i4_open_descriptor(from, O_RDONLY));
  if (!source) return 1;
  struct stat st;
  if (fstat(source->descriptor(), &st) != 0) return 1;
  // Not truncated on opening: the destination may be the source itself under
  // another mount of the same file system, which rename also refuses to
  // cross. That file is already where it should go, as rename leaves two
  // names of one file.
  std::unique_ptr<i4_unix_file_class> target(i4_open_descriptor(to, O_WRONLY | O_CREAT));
  if (!target) return 1;
  if (i4_same_file(*source, *target)) return 0;
  bool complete = false;
  uint64_t copied = 0;
  if (ftruncate(target->descriptor(), 0) == 0) copied = i4_copy_data(*source, *target, UINT64_MAX, complete);
  target.reset();
  source.reset();
  // st_size was read before the copy, so a source that grew or shrank meanwhile fails this test
  // and is kept. If the source cannot be unlinked, the move fails as well and the new copy is
  // removed below.
  if (complete && copied == static_cast<uint64_t>(st.st_size) && unlink(from) == 0) return 0;
  unlink(to);
  return 1;
}

int i4_move_file(const char* from, const char* to) {
  if (!from || !to) return 1;
  if (rename(from, to) == 0) return 0;
  // Copying is tried for EXDEV alone, rename's answer for names on different file systems; a
  // missing source or denied permission fails at once.
  if (errno != EXDEV) return 1;
  return copy_then_delete(from, to);
}

uint8_t i4_rename(const char* from, const char* to) {
  return static_cast<uint8_t>(i4_move_file(from, to));
}

uint64_t i4_disk_free_space(const char* path) {
  struct statfs fs;
  if (!path || statfs(path, &fs) != 0) return i4_unknown_free_space;
  return static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize);
}

// Each replacement is as long as the name it overwrites, so the caller's buffer needs no spare
// room.
void i4_fix_dot_name(char* name) {
  if (!name) return;
  if (strcmp(name, ".") == 0)
    strcpy(name, "_");
  else if (strcmp(name, "..") == 0)
    strcpy(name, "__");
}

char i4_slash(char c) { return c == '\\' ? '/' : c; }
