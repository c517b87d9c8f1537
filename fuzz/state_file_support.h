// What the state-file targets share: resuming the one download of a
// temporary directory, the soundness of its gaps, and a save that resumes
// alike.
#pragma once

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "download/DLPool.h"
#include "download/Download.h"
#include "download/DownloadState.h"
#include "download/PartialFile.h"
#include "fuzz/fuzz_support.h"

namespace fuzz {

inline std::vector<char> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each gap inside the file, not empty, no two overlapping or touching (in
// order of their starts, each ends before the next starts).
inline void checkSound(PartialFile& file) {
  std::vector<Range> gaps = file.snapshot();
  std::sort(gaps.begin(), gaps.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
  for (size_t i = 0; i < gaps.size(); ++i) {
    check(gaps[i].start < gaps[i].end && gaps[i].end <= file.fileSize(), "gap inside the file");
    check(i == 0 || gaps[i - 1].end < gaps[i].start, "gaps apart");
  }
}

// The one resumed download of the directory, or null.
inline Download* resumeOne(DLPool& pool, const std::string& tempDir) {
  pool.resumeDownloads(tempDir.c_str());
  check(pool.downloadList.size() <= 1, "at most one download");
  return static_cast<Download*>(pool.downloadList.get(0));
}

// The loaded download saves; resumed again it has the same gaps, count and
// priority, and saving that writes the very same state file.
inline void checkResumesAlike(Download* download, const std::string& tempDir) {
  PartialFile& file = *download->partialFile();
  checkSound(file);
  check(file.save(download), "a loaded download saves");
  i4_str met;
  file.getMetPath(met);
  std::vector<char> saved = fileBytes(met.c_str());

  DLPool second;
  Download* again = resumeOne(second, tempDir);
  check(again && again->getStatus() != DL_ERROR_LOADING, "a saved download loads");
  PartialFile& reloaded = *again->partialFile();
  check(reloaded.snapshot() == file.snapshot(), "the same gaps");
  check(reloaded.bytesTransferred() == uint32_t(file.bytesTransferred()), "the same count");
  check(again->priority == download->priority, "the same priority");
  check(reloaded.save(again), "saved again");
  check(fileBytes(met.c_str()) == saved, "a load after a save changes nothing");
}

}  // namespace fuzz
