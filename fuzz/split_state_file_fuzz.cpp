// Resuming a split download from an arbitrary state file. The first input
// byte picks where the rest lies: even, "d/1.part.met" (a download in its own
// directory); odd, "7.part.met" directly in the temporary directory (an older
// layout's, with "7.1.part" beside it), which is moved into a directory of
// its own named after the record's file name before it is resumed.
//
// Whatever the name in the record, every directory made is a direct child of
// the temporary directory and nothing outside it changes. A download that
// loads has sound gaps; saved and resumed again it loads the same gaps, count
// and priority, and saving that writes the very same state file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "download/CompPartialFile.h"
#include "download/DLPool.h"
#include "download/Download.h"
#include "download/TransferSettings.h"
#include "fuzz/state_file_support.h"

namespace fs = std::filesystem;

namespace {

std::string tempDir;

void emptyTempDir() {
  for (const auto& entry : fs::directory_iterator(tempDir)) fs::remove_all(entry.path());
}

// Everything under the temporary directory lies in it or in a direct child.
void checkLayout() {
  for (const auto& entry : fs::recursive_directory_iterator(tempDir)) {
    fs::path relative = fs::relative(entry.path(), tempDir);
    fuzz::check(std::distance(relative.begin(), relative.end()) <= 2, "at most one directory deep");
    fuzz::check(!entry.is_directory() || relative.parent_path().empty(), "directories only at the top");
  }
  fuzz::check(!fs::exists(fs::path(tempDir).parent_path() / "x"), "nothing made beside the directory");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::quiet();
  fuzz::enterScratchDir(argc, argv);
  char cwd[4096];
  fuzz::check(getcwd(cwd, sizeof cwd) != nullptr, "working directory");
  fs::create_directory(fs::path(cwd) / "temp");
  tempDir = (fs::path(cwd) / "temp").string();
  TransferSettings::setTempDir(tempDir.c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  emptyTempDir();
  bool oldLayout = data[0] & 1;
  std::string state = oldLayout ? tempDir + "/7.part.met" : tempDir + "/d/1.part.met";
  if (!oldLayout) fs::create_directory(tempDir + "/d");
  else fuzz::writeFile((tempDir + "/7.1.part").c_str(), data, 0);
  fuzz::writeFile(state.c_str(), data + 1, size - 1);

  DLPool first;
  Download* download = fuzz::resumeOne(first, tempDir);
  checkLayout();
  if (!download || download->getStatus() == DL_ERROR_LOADING) return 0;
  fuzz::check(dynamic_cast<CompPartialFile*>(download->partialFile()) != nullptr, "a split download");
  fuzz::checkResumesAlike(download, tempDir);
  return 0;
}
