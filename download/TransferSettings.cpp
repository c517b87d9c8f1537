#include "download/TransferSettings.h"

#include <mutex>

namespace {

std::mutex& settingsLock() {
  static std::mutex lock;
  return lock;
}

i4_str& tempDirText() {
  static i4_str text("temp");
  return text;
}

}  // namespace

i4_str TransferSettings::tempDir() {
  std::lock_guard<std::mutex> guard(settingsLock());
  return tempDirText();
}

void TransferSettings::setTempDir(const char* path) {
  std::lock_guard<std::mutex> guard(settingsLock());
  tempDirText() = path ? path : "";
}
