#include "download/TransferSettings.h"

#include <atomic>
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

i4_str& incomingDirText() {
  static i4_str text("incoming");
  return text;
}

std::atomic<bool> saveCorrupted{true};
std::atomic<uint64_t> reserved{0};
std::atomic<bool> horde{true};

i4_str copyOf(i4_str& text) {
  std::lock_guard<std::mutex> guard(settingsLock());
  return text;
}

void set(i4_str& text, const char* path) {
  std::lock_guard<std::mutex> guard(settingsLock());
  text = path ? path : "";
}

}  // namespace

i4_str TransferSettings::tempDir() { return copyOf(tempDirText()); }

void TransferSettings::setTempDir(const char* path) { set(tempDirText(), path); }

i4_str TransferSettings::incomingDir() { return copyOf(incomingDirText()); }

void TransferSettings::setIncoming(const char* path) { set(incomingDirText(), path); }

bool TransferSettings::saveCor() { return saveCorrupted.load(); }

void TransferSettings::setSaveCor(bool keep) { saveCorrupted = keep; }

uint64_t TransferSettings::resHD() { return reserved.load(); }

void TransferSettings::setResHD(uint64_t bytes) { reserved = bytes; }

bool TransferSettings::hordeEnabled() { return horde.load(); }

void TransferSettings::setHordeEnabled(bool enabled) { horde = enabled; }

namespace {
std::atomic<int32_t> friendView{0};
}  // namespace

int32_t TransferSettings::frAllow() { return friendView.load(); }

void TransferSettings::setFrAllow(int32_t value) { friendView.store(value); }
