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
#include <string>
#include <vector>

#include "download/DLPool.h"
#include "download/Download.h"
#include "download/PartialFile.h"
#include "download/TransferSettings.h"
#include "fuzz/state_file_support.h"

namespace {

std::string tempDir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::quiet();
  fuzz::enterScratchDir(argc, argv);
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
  std::vector<char> input = fuzz::fileBytes("1.part.met");
  DLPool first;
  Download* download = fuzz::resumeOne(first, tempDir);
  if (!download || download->getStatus() == DL_ERROR_LOADING) {
    fuzz::check(fuzz::fileBytes("1.part.met") == input, "a state file that did not load is left alone");
    return 0;
  }
  fuzz::checkResumesAlike(download, tempDir);
  return 0;
}
