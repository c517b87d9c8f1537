// Resuming a download from an arbitrary state file: the input is "1.part.met"
// beside an empty data file "1.part" in a private temporary directory (inputs
// with the split form's marker 0xE1 belong to split_state_file_fuzz).
//
// A download that loads has sound gaps: each inside the file, not empty, no
// two overlapping or touching. Saved and resumed again it loads the same
// gaps, count of bytes transferred and priority, and saving that writes the
// very same state file. One that does not load stays in its loading-error
// state, and the state file is left as it was.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "download/DLPool.h"
#include "download/Download.h"
#include "download/PartialFile.h"
#include "download/TransferSettings.h"
#include "fuzz/fuzz_support.h"

namespace {

std::string tempDir;

std::vector<char> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void checkSound(PartialFile& file) {
  std::vector<Range> gaps = file.snapshot();
  for (size_t i = 0; i < gaps.size(); ++i) {
    fuzz::check(gaps[i].start < gaps[i].end && gaps[i].end <= file.fileSize(), "gap inside the file");
    for (size_t j = i + 1; j < gaps.size(); ++j)
      fuzz::check(gaps[i].end < gaps[j].start || gaps[j].end < gaps[i].start, "gaps apart");
  }
}

// The one resumed download of the directory, or null.
Download* resumeOne(DLPool& pool) {
  pool.resumeDownloads(tempDir.c_str());
  fuzz::check(pool.downloadList.size() <= 1, "at most one download");
  return static_cast<Download*>(pool.downloadList.get(0));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  fuzz::enterScratchDir();
  char cwd[4096];
  fuzz::check(getcwd(cwd, sizeof cwd) != nullptr, "working directory");
  tempDir = cwd;
  TransferSettings::setTempDir(tempDir.c_str());
  fuzz::writeFile("1.part", nullptr, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A split download's state file is moved out of the directory and
  // resumed from a directory of its own: split_state_file_fuzz reads those.
  if (size > 0 && data[0] == 0xE1) return 0;
  unlink("1.part.met.bak");
  fuzz::writeFile("1.part.met", data, size);
  std::vector<char> input = fileBytes("1.part.met");
  DLPool first;
  Download* download = resumeOne(first);
  if (!download || download->state == Download::State::ErrorLoading) {
    fuzz::check(fileBytes("1.part.met") == input, "a state file that did not load is left alone");
    return 0;
  }
  PartialFile& file = *download->partialFile();
  checkSound(file);
  fuzz::check(file.save(download), "a loaded download saves");
  std::vector<char> saved = fileBytes("1.part.met");

  DLPool second;
  Download* again = resumeOne(second);
  fuzz::check(again && again->state != Download::State::ErrorLoading, "a saved download loads");
  PartialFile& reloaded = *again->partialFile();
  fuzz::check(reloaded.snapshot() == file.snapshot(), "the same gaps");
  fuzz::check(reloaded.bytesTransferred() == uint32_t(file.bytesTransferred()), "the same count");
  fuzz::check(again->priority == download->priority, "the same priority");
  fuzz::check(reloaded.save(again), "saved again");
  fuzz::check(fileBytes("1.part.met") == saved, "a load after a save changes nothing");
  return 0;
}
