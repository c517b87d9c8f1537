// The packets the client sends to a logged-in GUI. Each is one TCP frame:
//   Frame   := u8 0xE3, u32 n, Payload (n bytes)
//   Payload := u8 opcode, fields          -- integers little-endian
//   str     := u16 count, count bytes (no terminator); hash := 16 bytes
//   File    := hash, u32 0, u16 0, u32 t, Tag[t]     -- a file record
//   User    := hash, u32 id, u16 port, u32 t, Tag[t] -- a user record
//
//   0xC7 Options        := u16 512, f32 down limit, f32 up limit,
//                          u16 door port, u16 max connections (low 16 bits),
//                          str own name, str temp dir, str incoming dir,
//                          u8[3] 0, u8 pmAllow, u8 saveCor, u8 verifyCancel,
//                          u16 admin port, u32 max connections,
//                          u32 build date, f32 line down, u32 process id
//   0xBC Download       := File, u8 priority (0-3), str path, u32 handle
//   0xC9 Upload         := u32 handle, str file name, User, hash
//   0xC5 DownloadStatus := u16 n, n x (u32 handle, u8 status (0-14),
//                          f32 speed, u32 transferred, u8 availability
//                          (0-100), u8 sources)
//   0xC8 UploadStatus   := u16 n, n x (u32 handle, f32 rate)
//   0xAE DownloadParts  := u32 handle, u16 r, r x (u32 start, u32 end,
//                          u16 weight)  -- runs tiling [0, file size)
//   0xAF DiskStatus     := f32 temp MiB, f32 incoming MiB, u32 0, u32 own id,
//                          u16 connections, u16 queued requests
//   0xAC SharedDirs     := u16 n, n x str
//   0xAD SharedFiles    := u32 n, n x File
//   0xAB FriendsChanged := (nothing)
//   0xB4 Report, 0xB5 Error, 0xC3 Hashing := str
//   0xBA SearchResult   := hash service, hash desc, u32 t, Tag[t]
//   0xBD DownloadRemoved := hash
//   0xC1 UploadRemoved  := u32 handle
// A u16 count never exceeds 65,535 and never differs from the entries that
// follow it: a longer list is cut to what the count can say. A text longer
// than a string can hold (65,534 bytes) is cut to that.
//
// Every builder answers a new TCPPacket that the caller queues on its
// connection (which then owns it); builders raise nothing. Any thread,
// unless a builder says otherwise.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <vector>

#include "i4min/string/string.h"

class Download;
class FileList;
class GuiHandles;
class LLsafe;
class Service;
class TCPPacket;
class UniqueID;
class UploadSlot;
class UploadSlotInterface;

// Opcodes of the packets above.
enum : uint8_t {
  IGUI_FRIENDS_CHANGED = 0xAB,
  IGUI_SHARED_DIRS = 0xAC,
  IGUI_SHARED_FILES = 0xAD,
  IGUI_DOWNLOAD_PARTS = 0xAE,
  IGUI_DISK_STATUS = 0xAF,
  IGUI_REPORT = 0xB4,
  IGUI_ERROR = 0xB5,
  IGUI_SEARCH_RESULT = 0xBA,
  IGUI_DOWNLOAD = 0xBC,
  IGUI_DOWNLOAD_REMOVED = 0xBD,
  IGUI_UPLOAD_REMOVED = 0xC1,
  IGUI_HASHING = 0xC3,
  IGUI_DOWNLOAD_STATUS = 0xC5,
  IGUI_OPTIONS = 0xC7,
  IGUI_UPLOAD_STATUS = 0xC8,
  IGUI_UPLOAD = 0xC9,
};

// What IGUI_OPTIONS tells.
struct GuiOptions {
  float downLimit = 0;  // KB/s
  float upLimit = 0;    // KB/s
  uint16_t doorPort = 0;
  int32_t maxConnections = 0;
  i4_str ownName;
  i4_str tempDir;
  i4_str incomingDir;
  uint8_t pmAllow = 0;       // 0, 1 or 2
  uint8_t saveCorrupted = 0; // 0 or 1
  uint8_t verifyCancel = 0;  // 0 or 1
  uint32_t adminPort = 0;
  uint32_t buildDate = 0;    // see buildDateField
  float lineDown = 0;        // KB/s
  uint32_t processId = 0;

  // The program's settings now ("vo" shows the same), the build date and
  // the process id. Task thread.
  static GuiOptions current();
};

// What IGUI_DISK_STATUS tells.
struct GuiDiskStatus {
  float tempMiB = 0;
  float incomingMiB = 0;
  uint32_t ownId = 0;
  uint16_t connections = 0;
  uint16_t queuedRequests = 0;

  // Free space under the temporary and incoming directories, the own ID,
  // the core's connections and the upload queue's requests. Task thread.
  static GuiDiskStatus current();
};

// One download's line of IGUI_DOWNLOAD_STATUS.
struct GuiDownloadRow {
  uint32_t handle = 0;
  uint8_t status = 0;
  float speed = 0;  // bytes per ms
  uint32_t transferred = 0;
  uint8_t availability = 0;  // percent
  uint8_t sources = 0;
};

// One upload slot's line of IGUI_UPLOAD_STATUS.
struct GuiUploadRow {
  uint32_t handle = 0;
  float rate = 0;  // bytes per ms
};

// One run of IGUI_DOWNLOAD_PARTS: crumbs of one weight, [start, end).
struct GuiCrumbRun {
  uint32_t start = 0;
  uint32_t end = 0;
  uint16_t weight = 0;  // 0xFFFF: complete
  bool operator==(const GuiCrumbRun&) const = default;
};

class GuiPackets {
 public:
  // The longest text a string carries, and the buffers report lines (and
  // errors and debug lines) and print lines are formatted into.
  static constexpr uint32_t kMaxString = 65534;
  static constexpr uint32_t kReportBuffer = 1024;
  static constexpr uint32_t kPrintBuffer = 256;
  // Entries a u16 count can announce.
  static constexpr uint32_t kMaxCount = 65535;
  static constexpr uint32_t kCrumbSize = 486400;

  static TCPPacket* options(const GuiOptions& options);
  // The download's partial-file record, priority, data-file path and
  // handle (made in handles when new). Takes the download's lock unless the
  // calling thread holds it. Task thread.
  static TCPPacket* download(Download* download, GuiHandles& handles);
  // The slot's file name, user, file hash and handle (empty name, empty
  // user record, zero hash when it has none).
  static TCPPacket* upload(UploadSlotInterface* slot, GuiHandles& handles);
  static TCPPacket* downloadStatus(const std::vector<GuiDownloadRow>& rows);
  static TCPPacket* uploadStatus(const std::vector<GuiUploadRow>& rows);
  // A handle and runs as given (at most 65,535 runs are written).
  static TCPPacket* downloadParts(uint32_t handle, const std::vector<GuiCrumbRun>& runs);
  // The download's runs; takes its lock unless the calling thread holds it.
  // Task thread.
  static TCPPacket* downloadParts(Download* download, GuiHandles& handles);
  static TCPPacket* diskStatus(const GuiDiskStatus& status);
  static TCPPacket* sharedDirs(const std::vector<i4_str>& paths);
  // The list in network form, under its lock.
  static TCPPacket* sharedFiles(FileList& files);
  static TCPPacket* friendsChanged();
  // Texts are cut to kReportBuffer - 1 bytes, as their buffer holds.
  static TCPPacket* report(const char* text);
  static TCPPacket* error(const char* text);
  static TCPPacket* hashing(const char* text);
  static TCPPacket* searchResult(Service& result);
  static TCPPacket* downloadRemoved(const UniqueID& fileHash);
  static TCPPacket* uploadRemoved(uint32_t handle);

  // Status rows. The download list is walked under its lock, in its order;
  // a download busy for 1 ms shows status 0. Any thread that does not hold
  // a download's lock. The slots in their order; task thread.
  static std::vector<GuiDownloadRow> downloadRows(LLsafe* list, GuiHandles& handles);
  static std::vector<GuiUploadRow> uploadRows(const std::vector<UploadSlot*>& slots, GuiHandles& handles);
  static GuiDownloadRow downloadRow(Download* download, GuiHandles& handles);

  // Runs of equal weight over the crumbs (weights[i] of crumb i, -1 when
  // complete, which is sent as 0xFFFF) tiling [0, fileSize) on crumb
  // bounds, the last ending at fileSize. No crumbs: no runs.
  static std::vector<GuiCrumbRun> crumbRuns(const std::vector<int32_t>& weights, uint32_t fileSize);
  // 100 x availability cut to a whole number, within 0-100.
  static uint8_t availabilityPercent(double availability);
  // Free bytes as MiB, cut toward zero.
  static float freeMiB(uint64_t bytes);
  // "Mmm d yyyy" (the compiler's build date, "Jan  1 2000") as
  // (year - 2000) x 65536 + month x 256 + day; 0 when fewer than three
  // fields read, the month is unknown, the year is before 2000 or the day is
  // 0 or above 31.
  static uint32_t buildDateField(const char* text);
  // The program's own build date in that form.
  static uint32_t programBuildDate();

  // Formats (as printf) into buffer of size bytes, cutting what does not
  // fit; the text always ends inside the buffer. Answers buffer.
  static const char* formatCut(char* buffer, uint32_t size, const char* format, va_list args);
};
