// Loading the settings with an arbitrary "pref.met" in the working directory
// (a private directory on tmpfs, so the synced saves stay cheap).
//
// Whatever was loaded (or made up when the file was unusable) is saved; the
// saved file must load as usable, and saving what it loads must write the
// very same file: a load after a save changes nothing.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/settings/CoreOptions.h"
#include "fuzz/fuzz_support.h"

namespace {

std::vector<char> fileBytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::quiet();
  fuzz::enterScratchDir(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::fixedRandom();
  fuzz::clearScratchDir();
  fuzz::writeFile("pref.met", data, size);
  std::vector<char> first;
  {
    CoreOptions options;
    options.load();
    options.getText("pSName");
    fuzz::check(options.save(), "settings save");
    first = fileBytes("pref.met");
  }
  CoreOptions again;
  fuzz::check(again.loadFile("pref.met"), "saved settings load as usable");
  again.load();
  fuzz::check(again.save(), "settings save again");
  fuzz::check(fileBytes("pref.met") == first, "a load after a save changes nothing");
  return 0;
}
