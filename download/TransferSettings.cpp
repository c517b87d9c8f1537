/*
 * Holds the transfer settings in file-local statics: the directory texts, file paths and door hook
 * sit in one struct behind a mutex, the plain values in separate atomics. load fills them from a
 * CoreOptions record and save copies the stored ones back. The text getters go through copyOf and
 * hand out copies taken under the mutex. Changing the door port also writes through to coreOptions
 * and then runs the bound hook.
 */
#include "download/TransferSettings.h"

#include <atomic>
#include <mutex>

#include "core/report/UIGateway.h"
#include "core/settings/CoreOptions.h"
#include "core/settings/XMLStringTable.h"
#include "download/DLPool.h"
#include "i4min/file/file_system.h"
#include "i4min/string/format.h"

namespace {

// The directory texts and the paths change while other threads read them.
struct Texts {
  // Guards every other member, moveDoor included. It is not recursive, so nothing may call copyOf
  // or setText while holding it.
  std::mutex lock;
  i4_str incoming{"incoming"};
  i4_str temp{"temp"};
  i4_str knownMet, friendMet, shareDat, uploadQueue;
  std::function<void()> moveDoor;
};

// Built on first use, so it is ready even when another file's static initialiser asks for it
// early.
Texts& texts() {
  static Texts t;
  return t;
}

std::atomic<uint16_t> door{TransferSettings::kDefaultDoorPort};
std::atomic<bool> keepCorrupted{true};
std::atomic<uint32_t> verifyCancelValue{1};
std::atomic<uint32_t> pmAllowValue{0};
std::atomic<uint32_t> frAllowValue{0};
std::atomic<uint64_t> reserved{0};
std::atomic<bool> horde{true};

i4_str copyOf(const i4_str& text) {
  std::lock_guard<std::mutex> hold(texts().lock);
  return text;
}

void setText(i4_str& text, const char* value) {
  std::lock_guard<std::mutex> hold(texts().lock);
  text = value ? value : "";
}

// Takes 64 bits so that signed and unsigned callers both fit unchanged: a stored -1 stays -1 and
// is refused, where a 16-bit parameter would turn it into 65535.
bool validPort(int64_t port) { return port >= 1 && port <= 0xFFFF; }

// A negative stored number becomes a large unsigned one, which undoes the cast in save: 4294967295
// is written as -1 and read back as 4294967295.
uint32_t intOr(CoreOptions& options, const char* key, uint32_t fallback) {
  int32_t value = 0;
  return options.getInt(key, value) ? static_cast<uint32_t>(value) : fallback;
}

// The key's directory, or base + '/' + fallback when it is missing or empty.
i4_str directoryOr(CoreOptions& options, const char* key, const char* fallback) {
  const char* stored = options.getString(key);
  i4_str path;
  if (stored && *stored)
    path = stored;
  else
    i4_sprintf(path, "%s%c%s", options.baseDir.c_str() ? options.baseDir.c_str() : "", '/', fallback);
  return path;
}

void buildPaths(const char* base) {
  Texts& t = texts();
  // The fields are written directly below, since setText would lock the same mutex again.
  std::lock_guard<std::mutex> hold(t.lock);
  i4_sprintf(t.knownMet, "%s%c%s", base, '/', "known.met");
  i4_sprintf(t.friendMet, "%s%c%s", base, '/', "friend.met");
  i4_sprintf(t.shareDat, "%s%c%s", base, '/', "share.dat");
  i4_sprintf(t.uploadQueue, "%s%cuploadq.dat", base, '/');
}

}  // namespace

TransferSettings transferSettings;

void TransferSettings::load(CoreOptions& options) {
  buildPaths(options.baseDir.c_str() ? options.baseDir.c_str() : "");
  int32_t port = kDefaultDoorPort;
  options.getInt("doorPort", port);
  // A stored 70000 falls back to 4662 instead of being cut to 4464 by the 16-bit cast.
  door = validPort(port) ? static_cast<uint16_t>(port) : kDefaultDoorPort;
  options.setOwnPort(door);
  i4_str incoming = directoryOr(options, "incoming", "incoming");
  i4_str temp = directoryOr(options, "temp", "temp");
  keepCorrupted = intOr(options, "saveCor", 1) != 0;
  verifyCancelValue = intOr(options, "verifyCancel", 1);
  pmAllowValue = intOr(options, "pmAllow", 0);
  frAllowValue = intOr(options, "frAllow", 0);
  // Kilobytes in an unsigned 32-bit tag; bytes need 64 bits.
  reserved = uint64_t{intOr(options, "resHD", kDefaultResHDKB)} * 1024;
  setIncoming(incoming.c_str());
  setText(texts().temp, temp.c_str());
  i4_make_path(temp);
  int32_t hordeValue = 0;
  // A missing key leaves the value as it stands, which is true in a fresh process; the keys above
  // fall back to a fixed number instead.
  if (options.getInt("hordeEnabled", hordeValue)) horde = hordeValue != 0;
}

void TransferSettings::load() { load(coreOptions); }

void TransferSettings::save(CoreOptions& options) {
  options.setInt("doorPort", door.load());
  options.setString("incoming", incomingDir().c_str());
  options.setString("temp", tempDir().c_str());
  options.setInt("saveCor", keepCorrupted ? 1 : 0);
  options.setInt("verifyCancel", static_cast<int32_t>(verifyCancelValue.load()));
  options.setInt("pmAllow", static_cast<int32_t>(pmAllowValue.load()));
  options.setInt("frAllow", static_cast<int32_t>(frAllowValue.load()));
  // Shifting right by 10 turns bytes into whole kilobytes: 104857600 becomes 102400. A remainder
  // is dropped, so 1500 bytes come back from the record as 1024.
  options.setInt("resHD", static_cast<int32_t>(static_cast<uint32_t>(reserved.load() >> 10)));
  options.setInt("hordeEnabled", horde ? 1 : 0);
}

void TransferSettings::save() { save(coreOptions); }

i4_str TransferSettings::incomingDir() { return copyOf(texts().incoming); }

i4_str TransferSettings::tempDir() { return copyOf(texts().temp); }

void TransferSettings::setIncoming(const char* path) {
  setText(texts().incoming, path);
  // Works on a copy with the lock released, so readers don't wait for the file system.
  i4_make_path(incomingDir());
}

bool TransferSettings::setTemp(const char* path, DLPool& pool) {
  // Tested before the pool is asked, so naming the current directory again reports nothing even
  // while downloads are pending.
  if (!path || tempDir() == path) return false;
  if (pool.downloadCount() > 0) {
    i4_str text("Can't change temporary directory with pending downloads.");
    xmlStringTable.lookup("STRINGS_CANT_CHANGE_TEMP", text);
    mainUI->report("%s", text.c_str());
    return false;
  }
  setTempDir(path);
  i4_make_path(tempDir());
  return true;
}

bool TransferSettings::setTemp(const char* path) { return setTemp(path, dlPool); }

void TransferSettings::setTempDir(const char* path) { setText(texts().temp, path); }

uint16_t TransferSettings::doorPort() { return door; }

bool TransferSettings::setDoorPort(uint32_t port) {
  if (!validPort(port)) return false;
  if (port == door) return true;
  // Stored before the hook runs, so a hook that reads doorPort() gets the new port.
  door = static_cast<uint16_t>(port);
  // Every reader of the setting (the overlay's location links among them)
  // sees the new port at once; the file is written at shut-down as always.
  coreOptions.setInt("doorPort", static_cast<int32_t>(port));
  coreOptions.setOwnPort(door);
  // The hook is copied under the lock and called outside it, because it may read a path or bind
  // another hook, and both take the same mutex.
  std::function<void()> moveDoor;
  {
    std::lock_guard<std::mutex> hold(texts().lock);
    moveDoor = texts().moveDoor;
  }
  if (moveDoor) moveDoor();
  return true;
}

void TransferSettings::setDoorHook(std::function<void()> moveDoor) {
  std::lock_guard<std::mutex> hold(texts().lock);
  texts().moveDoor = std::move(moveDoor);
}

i4_str TransferSettings::knownMetPath() { return copyOf(texts().knownMet); }
i4_str TransferSettings::friendMetPath() { return copyOf(texts().friendMet); }
i4_str TransferSettings::shareDatPath() { return copyOf(texts().shareDat); }
i4_str TransferSettings::uploadQueuePath() { return copyOf(texts().uploadQueue); }

bool TransferSettings::saveCor() { return keepCorrupted; }
void TransferSettings::setSaveCor(bool keep) { keepCorrupted = keep; }
uint32_t TransferSettings::verifyCancel() { return verifyCancelValue; }
void TransferSettings::setVerifyCancel(uint32_t value) { verifyCancelValue = value; }
uint32_t TransferSettings::pmAllow() { return pmAllowValue; }
void TransferSettings::setPmAllow(uint32_t value) { pmAllowValue = value; }
uint32_t TransferSettings::frAllow() { return frAllowValue; }
void TransferSettings::setFrAllow(uint32_t value) { frAllowValue = value; }
uint64_t TransferSettings::resHD() { return reserved; }
void TransferSettings::setResHD(uint64_t bytes) { reserved = bytes; }
bool TransferSettings::hordeEnabled() { return horde; }
void TransferSettings::setHordeEnabled(bool enabled) { horde = enabled; }

