// Loading and saving the settings with an arbitrary "pref.met" in the working
// directory.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/settings/CoreOptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen("pref.met", "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  CoreOptions options;
  options.load();
  options.save();
  return 0;
}
