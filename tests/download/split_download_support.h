// What the split-download tests share: a new split download, a child process
// to kill, and a listing of every path under a directory.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "core/meta/FileMeta.h"
#include "download/CompPartialFile.h"
#include "download/Download.h"

namespace dltest {

// A new download of the record kept one file per part.
struct SplitDownload {
  explicit SplitDownload(FileMeta& meta);
  ~SplitDownload();
  SplitDownload(const SplitDownload&) = delete;
  SplitDownload& operator=(const SplitDownload&) = delete;
  CompPartialFile& file() { return *static_cast<CompPartialFile*>(download->partialFile()); }
  Download* download;
  bool made;
};

// The split download test child (see split_download_child_app.cpp) with the
// arguments; its standard output is read from out.
struct Child {
  explicit Child(const std::vector<std::string>& args);
  ~Child();
  // Reads lines until one equals line; false at the end of the output.
  bool waitFor(const std::string& line);
  // kill -9 and wait: true when the signal ended it.
  bool kill9();
  pid_t pid = -1;
  FILE* out = nullptr;
};

// Every path under root (as "find root" lists it), directories with a '/'.
std::set<std::string> tree(const std::string& root);

// The byte range [start, end) of the file (zeros past its end, all zeros
// when it is missing).
std::vector<uint8_t> bytesOf(const std::string& path, uint32_t start, uint32_t end);

}  // namespace dltest
