/*
 * Turns client state into GUI frames in two stages. Collecting functions read settings, disk
 * space, downloads and slots into plain structs and rows; builders then write those values, or
 * read a live object directly, behind an opcode. Every builder goes through one frame helper,
 * whose length must be fixed last, once all fields are in. Where a list has a 16-bit count, the
 * cut count also drives the loop that writes the entries, so the two agree. Nothing is kept here
 * between calls: handles live in the table the caller passes.
 */
#include "ui/remote/GuiPackets.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/meta/FileHash.h"
#include "core/meta/FileList.h"
#include "core/meta/FileMeta.h"
#include "core/meta/UserMeta.h"
#include "core/net/Packet.h"
#include "core/settings/CoreOptions.h"
#include "core/util/LL.h"
#include "core/util/UniqueID.h"
#include "download/Download.h"
#include "download/PartialFile.h"
#include "download/TransferSettings.h"
#include "i4min/file/file_system.h"
#include "overlay/Service.h"
#include "transfer/UploadPool.h"
#include "transfer/UploadSlot.h"
#include "ui/AdminOptions.h"
#include "ui/Core.h"
#include "ui/remote/GuiHandles.h"

namespace {

// A frame whose length is fixed once its payload is written.
class Frame {
 public:
  explicit Frame(uint8_t opcode) : packet_(new TCPPacket(0)), f_(packet_->file()) { f_->write_8(opcode); }
  i4_file* operator->() { return f_; }
  i4_file* file() { return f_; }
  // Call it once, after the last field, since the length is set from what has been written. Frame
  // frees nothing, so the packet passes to whoever gets this pointer.
  TCPPacket* done() {
    packet_->finalizeLength();
    return packet_;
  }

 private:
  TCPPacket* packet_;
  i4_file* f_;
};

// A string of at most max bytes (and never more than a string holds).
void writeString(i4_file* f, const char* text, size_t max = GuiPackets::kMaxString) {
  // Null counts as empty and writes just a zero count. The 65,534 cap keeps 0xFFFF from ever going
  // out as a length.
  size_t length = std::min({text ? strlen(text) : size_t{0}, max, size_t{GuiPackets::kMaxString}});
  f->write_16(static_cast<uint16_t>(length));
  if (length) f->write(text, static_cast<int>(length));
}

// Clamps before narrowing: 70,000 entries give 65,535, where a bare cast would give 4,464.
uint16_t count16(size_t n) { return static_cast<uint16_t>(std::min<size_t>(n, GuiPackets::kMaxCount)); }

// Wraps instead of clamping: 300 becomes 44.
uint8_t low8(int64_t value) { return static_cast<uint8_t>(value & 0xFF); }

TCPPacket* textPacket(uint8_t opcode, const char* text) {
  Frame frame(opcode);
  writeString(frame.file(), text, GuiPackets::kReportBuffer - 1);
  return frame.done();
}

// The download's lock for a scope, unless the calling thread holds it.
class LockUnlessHeld {
 public:
  // A null download_ records that the thread already had the lock, so the destructor releases only
  // what this object took.
  explicit LockUnlessHeld(Download* download) : download_(download->holdsLock() ? nullptr : download) {
    if (download_) download_->lock();
  }
  ~LockUnlessHeld() {
    if (download_) download_->unlock();
  }
  // A copy would unlock the same download a second time.
  LockUnlessHeld(const LockUnlessHeld&) = delete;
  LockUnlessHeld& operator=(const LockUnlessHeld&) = delete;

 private:
  Download* download_;
};

// A download's priority as the GUI knows them (anything else shows normal).
uint8_t priorityOf(const Download* download) {
  // The range is tested before the cast, as -1 would otherwise go out as 255.
  return download->priority >= 0 && download->priority <= 3 ? static_cast<uint8_t>(download->priority) : 1;
}

// A status code the GUI knows (1 to 14), else 0 as for a busy download.
uint8_t statusOf(int32_t code) { return code >= 1 && code <= 14 ? static_cast<uint8_t>(code) : 0; }

// A crumb weight on the wire: complete is 0xFFFF, so no count reaches it.
uint16_t weightOf(int32_t weight) {
  // Must come before the test for negatives, which would turn a complete crumb into weight 0.
  if (weight == -1) return 0xFFFF;
  if (weight < 0) return 0;
  return static_cast<uint16_t>(std::min<int32_t>(weight, 0xFFFE));
}

}  // namespace

GuiOptions GuiOptions::current() {
  GuiOptions o;
  o.downLimit = static_cast<float>(coreOptions.downloadLimit());
  o.upLimit = static_cast<float>(coreOptions.uploadLimit());
  o.doorPort = TransferSettings::doorPort();
  o.maxConnections = coreOptions.maxConnections;
  o.ownName = coreOptions.ownName();
  o.tempDir = TransferSettings::tempDir();
  o.incomingDir = TransferSettings::incomingDir();
  o.pmAllow = low8(TransferSettings::pmAllow());
  o.saveCorrupted = TransferSettings::saveCor() ? 1 : 0;
  o.verifyCancel = TransferSettings::verifyCancel() ? 1 : 0;
  o.adminPort = adminOptions.port;
  o.buildDate = GuiPackets::programBuildDate();
  o.lineDown = static_cast<float>(coreOptions.lineDown);
  o.processId = static_cast<uint32_t>(getpid());
  return o;
}

GuiDiskStatus GuiDiskStatus::current() {
  GuiDiskStatus s;
  s.tempMiB = GuiPackets::freeMiB(i4_disk_free_space(TransferSettings::tempDir().c_str()));
  s.incomingMiB = GuiPackets::freeMiB(i4_disk_free_space(TransferSettings::incomingDir().c_str()));
  s.ownId = coreOptions.ownId();
  // A negative count is raised to 0 first; converted to size_t it would be huge and come out of
  // count16 as 65,535.
  s.connections = count16(std::max<int32_t>(core.connectionCount(), 0));
  s.queuedRequests = count16(uploadPool.queue().requestCount());
  return s;
}

TCPPacket* GuiPackets::options(const GuiOptions& o) {
  Frame f(IGUI_OPTIONS);
  f->write_16(512);
  f->write_float(o.downLimit);
  f->write_float(o.upLimit);
  f->write_16(o.doorPort);
  // Sent twice: here only the low 16 bits, further down the full value. 70,000 goes out as 4,464
  // and then as 70,000.
  f->write_16(static_cast<uint16_t>(o.maxConnections));
  writeString(f.file(), o.ownName.c_str());
  writeString(f.file(), o.tempDir.c_str());
  writeString(f.file(), o.incomingDir.c_str());
  f->write_fill(0, 3);
  f->write_8(o.pmAllow);
  f->write_8(o.saveCorrupted);
  f->write_8(o.verifyCancel);
  f->write_16(static_cast<uint16_t>(o.adminPort));
  f->write_32(static_cast<uint32_t>(o.maxConnections));
  f->write_32(o.buildDate);
  f->write_float(o.lineDown);
  f->write_32(o.processId);
  return f.done();
}

TCPPacket* GuiPackets::download(Download* download, GuiHandles& handles) {
  Frame f(IGUI_DOWNLOAD);
  LockUnlessHeld hold(download);
  // Writes the record into the frame at the moment it is called, so it has to run before the
  // priority byte; the path it answers is kept and written after that byte.
  auto writeRecord = [&f](FileMeta& record) {
    record.toNetwork(f.file());
    return record.path;
  };
  i4_str path;
  if (PartialFile* partial = download->partialFile()) {
    path = partial->withRecord(writeRecord);
  } else {
    // Without a partial file the GUI still gets a record of the same shape, with only the hash
    // filled in, and whatever path a new FileMeta has.
    FileMeta empty;
    empty.fileHash = download->fileHash;
    path = writeRecord(empty);
  }
  f->write_8(priorityOf(download));
  writeString(f.file(), path.c_str());
  f->write_32(handles.of(download));
  return f.done();
}

TCPPacket* GuiPackets::upload(UploadSlotInterface* slot, GuiHandles& handles) {
  Frame f(IGUI_UPLOAD);
  f->write_32(handles.of(slot));
  i4_str name;
  writeString(f.file(), slot->getFileName(name));
  // The getter's answer decides which one is written, so a failed call sends the untouched default
  // even if it had partly filled the other.
  UserMeta user, none;
  (slot->getUserMeta(user) ? user : none).toNetwork(f.file());
  UniqueID hash, zero;
  (slot->getFileHash(hash) ? hash : zero).write(f.file());
  return f.done();
}

TCPPacket* GuiPackets::downloadStatus(const std::vector<GuiDownloadRow>& rows) {
  Frame f(IGUI_DOWNLOAD_STATUS);
  uint16_t n = count16(rows.size());
  f->write_16(n);
  // The 16-bit index cannot run on forever: n is at most 65,535, a value i can reach and stop at.
  for (uint16_t i = 0; i < n; ++i) {
    const GuiDownloadRow& row = rows[i];
    f->write_32(row.handle);
    f->write_8(row.status);
    f->write_float(row.speed);
    f->write_32(row.transferred);
    f->write_8(row.availability);
    f->write_8(row.sources);
  }
  return f.done();
}

TCPPacket* GuiPackets::uploadStatus(const std::vector<GuiUploadRow>& rows) {
  Frame f(IGUI_UPLOAD_STATUS);
  uint16_t n = count16(rows.size());
  f->write_16(n);
  for (uint16_t i = 0; i < n; ++i) {
    f->write_32(rows[i].handle);
    f->write_float(rows[i].rate);
  }
  return f.done();
}

TCPPacket* GuiPackets::downloadParts(uint32_t handle, const std::vector<GuiCrumbRun>& runs) {
  Frame f(IGUI_DOWNLOAD_PARTS);
  f->write_32(handle);
  uint16_t n = count16(runs.size());
  f->write_16(n);
  for (uint16_t i = 0; i < n; ++i) {
    f->write_32(runs[i].start);
    f->write_32(runs[i].end);
    f->write_16(runs[i].weight);
  }
  return f.done();
}

TCPPacket* GuiPackets::downloadParts(Download* download, GuiHandles& handles) {
  // The lock is held only while the weights are read and merged into runs; the handle and the
  // frame are made after it is released.
  std::vector<GuiCrumbRun> runs;
  {
    LockUnlessHeld hold(download);
    uint32_t size = download->getFileSize();
    std::vector<int32_t> weights(crumbCountFor(size));
    for (uint32_t i = 0; i < weights.size(); ++i) weights[i] = download->progress.getWeight(i);
    runs = crumbRuns(weights, size);
  }
  return downloadParts(handles.of(download), runs);
}

TCPPacket* GuiPackets::diskStatus(const GuiDiskStatus& s) {
  Frame f(IGUI_DISK_STATUS);
  f->write_float(s.tempMiB);
  f->write_float(s.incomingMiB);
  f->write_32(0);
  f->write_32(s.ownId);
  f->write_16(s.connections);
  f->write_16(s.queuedRequests);
  return f.done();
}

TCPPacket* GuiPackets::sharedDirs(const std::vector<i4_str>& paths) {
  Frame f(IGUI_SHARED_DIRS);
  uint16_t n = count16(paths.size());
  f->write_16(n);
  for (uint16_t i = 0; i < n; ++i) writeString(f.file(), paths[i].c_str());
  return f.done();
}

TCPPacket* GuiPackets::sharedFiles(FileList& files) {
  Frame f(IGUI_SHARED_FILES);
  // The list writes its own count and records, so count16 plays no part here.
  files.toNetwork(f.file());
  return f.done();
}

TCPPacket* GuiPackets::friendsChanged() { return Frame(IGUI_FRIENDS_CHANGED).done(); }

TCPPacket* GuiPackets::report(const char* text) { return textPacket(IGUI_REPORT, text); }

TCPPacket* GuiPackets::error(const char* text) { return textPacket(IGUI_ERROR, text); }

TCPPacket* GuiPackets::hashing(const char* text) { return textPacket(IGUI_HASHING, text); }

TCPPacket* GuiPackets::searchResult(Service& result) {
  Frame f(IGUI_SEARCH_RESULT);
  result.toNetwork(f.file());
  return f.done();
}

TCPPacket* GuiPackets::downloadRemoved(const UniqueID& fileHash) {
  Frame f(IGUI_DOWNLOAD_REMOVED);
  fileHash.write(f.file());
  return f.done();
}

TCPPacket* GuiPackets::uploadRemoved(uint32_t handle) {
  Frame f(IGUI_UPLOAD_REMOVED);
  f->write_32(handle);
  return f.done();
}

GuiDownloadRow GuiPackets::downloadRow(Download* download, GuiHandles& handles) {
  GuiDownloadRow row;
  // Naming the download comes before the lock attempt, so even a busy one gets a row with a valid
  // handle.
  row.handle = handles.of(download);
  PartialFile* partial = download->partialFile();
  row.transferred = partial ? static_cast<uint32_t>(partial->bytesTransferred()) : 0;
  // One try of the lock for every field read under it; a download busy
  // for 1 ms shows status 0 and the availability last read.
  bool held = download->holdsLock();
  if (held || download->tryLock(1)) {
    row.status = statusOf(download->getStatus());
    row.speed = static_cast<float>(download->getSpeed());
    row.sources = low8(download->getSources()->count());
    row.availability = availabilityPercent(download->getAvailability());
    // A lock the caller already held stays held.
    if (!held) download->unlock();
  } else {
    // Speed and sources, like status, keep the zeros the row starts with.
    row.availability = availabilityPercent(download->getAvailability());
  }
  return row;
}

std::vector<GuiDownloadRow> GuiPackets::downloadRows(LLsafe* list, GuiHandles& handles) {
  std::vector<GuiDownloadRow> rows;
  if (!list) return rows;
  // Held for the whole walk, including up to 1 ms of waiting for each busy download. The order is
  // list lock first, then a download's lock; a thread that takes them the other way round could
  // deadlock with this one.
  std::lock_guard<LLsafe> hold(*list);
  LLNode* cursor = nullptr;
  while (void* item = list->next(cursor)) rows.push_back(downloadRow(static_cast<Download*>(item), handles));
  return rows;
}

std::vector<GuiUploadRow> GuiPackets::uploadRows(const std::vector<UploadSlot*>& slots, GuiHandles& handles) {
  std::vector<GuiUploadRow> rows;
  // The slot converts to its interface, which overload resolution prefers to const void*, so the
  // key matches the one upload() uses.
  for (UploadSlot* slot : slots) rows.push_back({handles.of(slot), static_cast<float>(slot->getRate())});
  return rows;
}

// Extends one open run until the weight changes, then closes it at that crumb's start. Three
// crumbs of weights -1, -1, 2 in a file of 1,000,000 bytes give [0, 972800) at 0xFFFF and [972800,
// 1000000) at 2.
std::vector<GuiCrumbRun> GuiPackets::crumbRuns(const std::vector<int32_t>& weights, uint32_t fileSize) {
  std::vector<GuiCrumbRun> runs;
  uint32_t crumbs = crumbCountFor(fileSize);
  // Crumbs beyond the end of weights count as 0. Comparing wire values also merges neighbours that
  // differ only above the cap: 65,534 and 70,000 are both 0xFFFE.
  auto weight = [&](uint32_t i) { return weightOf(i < weights.size() ? weights[i] : 0); };
  if (crumbs == 0) return runs;
  GuiCrumbRun run{0, 0, weight(0)};
  for (uint32_t i = 1; i < crumbs; ++i) {
    if (weight(i) == run.weight) continue;
    // Fits 32 bits: the highest crumb start within a 32-bit size is 8830 x 486400 = 4,294,912,000.
    run.end = i * kCrumbSize;
    runs.push_back(run);
    run = {run.end, 0, weight(i)};
  }
  run.end = fileSize;
  runs.push_back(run);
  return runs;
}

uint8_t GuiPackets::availabilityPercent(double availability) {
  double percent = availability * 100.0;
  // Written as a negation so that NaN, which fails every comparison, also gives 0 and never
  // reaches the cast.
  if (!(percent > 0.0)) return 0;
  if (percent >= 100.0) return 100;
  return static_cast<uint8_t>(percent);
}

// The division is on integers, before the conversion: 1,572,864 bytes give 1.0, not 1.5.
float GuiPackets::freeMiB(uint64_t bytes) { return static_cast<float>(bytes / 1048576); }

uint32_t GuiPackets::buildDateField(const char* text) {
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  char month[16] = {};
  unsigned day = 0, year = 0;
  // The width 15 leaves room for the terminator in month, and %u skips the double space before a
  // one-digit day.
  if (!text || sscanf(text, "%15s %u %u", month, &day, &year) < 3) return 0;
  uint32_t number = 0;
  for (uint32_t m = 0; m < 12 && !number; ++m) {
    // Only the first three letters count, and case matters: "January" matches, "jan" does not.
    if (strncmp(month, kMonths + 3 * m, 3) == 0) number = m + 1;
  }
  // The year must also fit the field's upper 16 bits.
  if (!number || year < 2000 || year - 2000 > 0xFFFF || day == 0 || day > 31) return 0;
  // Day and month each fit a byte, so the parts never overlap and later dates compare greater.
  // "Mar  5 2024" gives 24 x 65536 + 3 x 256 + 5 = 1573637.
  return (year - 2000) * 65536 + number * 256 + day;
}

// __DATE__ is fixed when this source file is compiled, so a build that reuses its object file
// keeps the earlier date.
uint32_t GuiPackets::programBuildDate() { return buildDateField(__DATE__); }

const char* GuiPackets::formatCut(char* buffer, uint32_t size, const char* format, va_list args) {
  if (!buffer || size == 0) return buffer;
  // Ends the text up front, so a null format leaves an empty string and not the buffer's old
  // contents.
  buffer[0] = 0;
  if (format) vsnprintf(buffer, size, format, args);
  return buffer;
}
