// The console commands that start downloads (from a search result or a file
// link), list them, change them and show their details.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "core/meta/FileMeta.h"
#include "core/meta/UserMeta.h"
#include "core/net/MessageQ.h"
#include "core/net/NetworkGateway.h"
#include "core/report/UIGateway.h"
#include "core/settings/CoreOptions.h"
#include "core/settings/XMLStringTable.h"
#include "core/util/LL.h"
#include "core/util/TextUtil.h"
#include "i4min/net/http_connection.h"
#include "download/DLPool.h"
#include "download/Download.h"
#include "download/DownloadState.h"
#include "download/PartialFile.h"
#include "overlay/LocationLink.h"
#include "overlay/Service.h"
#include "transfer/TransferHandler.h"
#include "ui/UIText.h"
#include "ui/console/CommandWords.h"
#include "ui/console/FileLink.h"
#include "ui/console/FlockCLC.h"

namespace {

// Status text shown while a download receives data, whatever its state.
constexpr int kTransferringText = 14;
// Most crumbs "vso" shows.
constexpr uint32_t kMaxCrumbDigits = 70;
// How long a command waits for a download's lock before it shows the status
// instead: longer than any state change holds it, too short to stall the
// thread that runs commands.
constexpr uint32_t kLockWaitMs = 10;
// The port "adds" uses when none is given.
constexpr const char* kDefaultPeerPort = "4662";

const char* priorityName(int32_t priority) {
  if (priorityNames == nullptr || priority < 0 || priority > 3) return "";
  return priorityNames[priority].c_str();
}

const char* nameOf(Download* download) {
  const char* name = download->getName();
  return name ? name : "";
}

// Holds a download's lock for reading its sources, progress or record,
// unless it stays busy or the download is hashing: its parts are then being
// checked on the hashing thread, and a command must neither wait behind
// that nor read what it changes. When not held, "<name>: <status>" is shown
// in place of what the command would read.
class ReadHold {
 public:
  explicit ReadHold(Download* download) : download_(download) {
    held_ = download->tryLock(kLockWaitMs);
    if (held_ && download->state()->code == DL_HASHING) {
      download->unlock();
      held_ = false;
    }
    if (!held_) mainUI->report("%s: %s", nameOf(download), messageText(download->getStatus()));
  }
  ~ReadHold() {
    if (held_) download_->unlock();
  }
  ReadHold(const ReadHold&) = delete;
  ReadHold& operator=(const ReadHold&) = delete;
  bool held() const { return held_; }

 private:
  Download* download_;
  bool held_;
};

// The words of a line after the command word.
struct Arguments {
  explicit Arguments(const char* line) : words(line) { words.next(); }
  const char* next() { return words.next(); }
  CommandWords words;
};

// The line after its command word (and the separators that follow it).
const char* afterCommandWord(const char* line) {
  const char* p = line + std::strspn(line, CommandWords::kSeparators);
  p += std::strcspn(p, CommandWords::kSeparators);
  return p;
}

// Posts a message carrying download with the reference the caller took; the
// reference passes with the message. When the queue refuses it, it is
// released here.
void postReferenced(uint32_t id, Download* download) {
  if (!messageQ.post(id, download)) download->release();
}

void reportText(const char* key, const char* builtIn) { mainUI->report("%s", uiText(key, builtIn).c_str()); }

void postLinkSources(const FileLink& link) {
  for (const std::string& text : link.sources) {
    auto* source = new LinkSource{i4_str(text.c_str()), link.hash};
    if (!messageQ.post(IMSG_ADDLINKSOURCE, source)) delete source;
  }
}

// One row of "vd". Status and speed are read as Download::getStatus and
// getSpeed read them, the availability under the download's lock, tried for
// 1 ms as every listing does: a download whose lock stays busy shows an
// empty status and nothing.
void listDownload(int number, Download* download) {
  mainUI->report("(%d) %s:", number, nameOf(download));
  const int32_t code = download->getStatus();
  const double speed = download->getSpeed();
  uint32_t available = 0;
  if (download->tryLock(1)) {
    available = download->progress.availabilityPercent();
    download->unlock();
  }
  PartialFile* file = download->partialFile();
  const uint64_t transferredK = file ? file->bytesTransferred() / 1024 : 0;
  mainUI->report("\t\t%s\t%uk\t%uk\t%.2f\t%d%%\t%s", messageText(speed != 0.0 ? kTransferringText : code),
                 download->getFileSize() / 1024, static_cast<uint32_t>(std::min<uint64_t>(transferredK, UINT32_MAX)),
                 speed, static_cast<int>(available), priorityName(download->priority));
}

// "'1' per verified crumb, '0' per other", at most kMaxCrumbDigits.
std::string verifiedCrumbs(PartialFile* file) {
  std::string digits;
  uint32_t count = std::min(file->crumbCount(), kMaxCrumbDigits);
  for (uint32_t i = 0; i < count; ++i) digits += file->crumbVerified(i) ? '1' : '0';
  return digits;
}

// Calls use with the download that number (a word, or null) selects,
// referenced for the call; nothing when it selects none.
void withDownload(FlockCLC& table, const char* number, const std::function<void(Download*)>& use) {
  Download* download = number ? table.downloadAt(i4atoi(number)) : nullptr;
  if (download == nullptr) return;
  use(download);
  download->release();
}

}  // namespace

Download* FlockCLC::downloadAt(int32_t number) {
  if (number < 1) return nullptr;
  LLsafe& list = pool().downloadList;
  std::lock_guard<LLsafe> hold(list);
  LLIterator walk(&list);
  walk.skip(static_cast<uint32_t>(number - 1));
  auto* download = static_cast<Download*>(walk.next());
  if (download) download->addRef();
  return download;
}

void FlockCLC::cmdDownload(char* line) {
  Arguments args(line);
  const char* word = args.next();
  const int32_t n = word ? i4atoi(word) : 0;
  FileMeta* record = nullptr;
  if (n > 0) {
    // Held while the result is copied, so a new search cannot delete it.
    std::lock_guard<MetaList> hold(results());
    LLIterator walk(results().list());
    walk.skip(static_cast<uint32_t>(n - 1));
    if (auto* result = static_cast<Service*>(walk.next())) {
      record = new FileMeta();
      record->copyTags(result);
      record->fileHash = result->descId;
    }
  }
  if (record == nullptr) {
    mainUI->report("Invalid Result number\n");
    return;
  }
  if (!messageQ.post(IMSG_STARTDOWNLOAD, record)) delete record;
}

namespace {

// A server link: handed to the overlay, which keeps none today (its answer
// is false and nothing is said).
void addServerLink(const FileLink& link) {
  uint32_t ip = parseIP(link.serverAddress.c_str());
  long port = link.serverPort.empty() ? 4661 : std::strtol(link.serverPort.c_str(), nullptr, 10);
  bool fourNumbers = std::count(link.serverAddress.begin(), link.serverAddress.end(), '.') == 3;
  if (link.serverAddress.empty() || !fourNumbers || ip == 0 || port <= 0 || port > 65535) {
    mainUI->report("%s", messageText(MSG_INVALID_ARGUMENTS));
    return;
  }
  if (networkGateway && networkGateway->addServer(ip, uint16_t(port)))
    mainUI->report("%s %s\n", link.serverAddress.c_str(), messageText(27));
}

// The text of a link file named by "|f=", as the line to run instead; the
// line itself when it names none. The web fetch of such a file gives
// nothing, so the line then holds no link.
std::string withLinkFile(const char* line) {
  const char* f = std::strstr(line, "|f=");
  if (!f || !f[3]) return line;
  std::string url(f + 3, std::min<size_t>(std::strcspn(f + 3, "|"), 2046));
  i4_str fetched;
  i4_HttpConnection connection;
  if (connection.get(url.c_str(), fetched) != 0) return line;
  return std::string("dllink ") + fetched.c_str();
}

}  // namespace

void FlockCLC::cmdDownloadLink(char* line) {
  FileLink link;
  std::string text = withLinkFile(line);
  switch (FileLink::parse(afterCommandWord(text.data()), link)) {
    case FileLink::Kind::None:
      return;
    case FileLink::Kind::Server:
      return addServerLink(link);
    case FileLink::Kind::Invalid:
      return reportText("invalidQx3V", "This is not a valid qx3v-link.");
    case FileLink::Kind::ZeroSize:
      return reportText("invalidQx3VSize", "Invalid qx3v-link with 0 size.");
    case FileLink::Kind::BadHash:
      return reportText("invalidQx3VHash", "Invalid hash in qx3v-link.");
    case FileLink::Kind::File:
      break;
  }
  FileMeta* record = link.makeRecord();
  if (!messageQ.post(IMSG_STARTDOWNLOAD, record)) {
    delete record;
    return;
  }
  postLinkSources(link);
}

void FlockCLC::cmdViewDownloads(char*) {
  pager().reset();
  reportText("viewDownHeader", "File Name\tStatus\tSize\tTransferred\tSpeed\tAvailable\tPriority");
  {
    LLsafe& list = pool().downloadList;
    std::lock_guard<LLsafe> hold(list);
    LLIterator walk(&list);
    int number = 1;
    while (auto* download = static_cast<Download*>(walk.next())) listDownload(number++, download);
  }
  mainUI->report("%s: %.2f (%.2f)", uiText("total", "Total").c_str(), coreOptions.currentDownSpeed,
                 coreOptions.maxDownSpeed);
}

void FlockCLC::cmdModifyDownload(char* line) {
  Arguments args(line);
  const char* number = args.next();
  const char* option = args.next();
  if (number == nullptr || option == nullptr) return;
  const int32_t n = i4atoi(number);
  if (n == 0) return reportText("invalidDownNum", "Invalid Download number");
  Download* download = downloadAt(n);
  if (download == nullptr) return;
  // Pause, resume and cancel run on the task thread. Their messages carry the
  // reference taken above, under the pool lock while the download was still
  // listed, and the transfer handler releases it after its call: a download
  // whose end (message 11) was queued before stays alive until then.
  switch (option[0]) {
    case 'c':
      return postReferenced(IMSG_CANCELDOWNLOAD, download);
    case 'p':
      return postReferenced(IMSG_PAUSEDOWNLOAD, download);
    case 'r':
      return postReferenced(IMSG_RESUMEDOWNLOAD, download);
    case 'l':
      pool().setPriority(download, 0);
      break;
    case 'n':
      pool().setPriority(download, 1);
      break;
    case 'h':
      pool().setPriority(download, 2);
      break;
    case 'H':
      pool().setPriority(download, 3);
      break;
    case 'v':
      pager().reset();
      showDownloadDetails(download);
      break;
    default:
      break;
  }
  download->release();
}

void FlockCLC::showDownloadDetails(Download* download) {
  // The view takes the download's lock and waits for it: never while the
  // download is hashing (or its lock stays busy), when its status is shown.
  const int32_t code = download->getStatus();
  if (code == 0 || code == DL_HASHING) {
    mainUI->report("%s: %s", nameOf(download), messageText(code));
    return;
  }
  download->showUserFileStatus();
}

void FlockCLC::cmdAddSource(char* line) {
  Arguments args(line);
  const char* number = args.next();
  const char* address = args.next();
  const char* port = args.next();
  if (number == nullptr || address == nullptr) return;
  if (port == nullptr) port = kDefaultPeerPort;
  // The address and port must name a reachable peer, as a location link
  // does: a full dotted address that is no low ID, a port of 1 to 65535.
  // Added as the link it reads as, so that it is the user's own source:
  // never taken away to make room, and reported when none is left.
  const std::string link = std::string("bcp://") + address + ":" + port;
  LocationLink where;
  if (!LocationLink::parse(link, where)) {
    mainUI->report("%s", messageText(MSG_INVALID_ARGUMENTS));
    return;
  }
  withDownload(*this, number, [&](Download* download) {
    mainUI->report("%s: %s:%d to %s", uiText("adding", "Adding").c_str(), address, static_cast<int>(where.port),
                   nameOf(download));
    download->addSourceLink(link.c_str());
  });
}

void FlockCLC::cmdDumpDownload(char* line) {
  Arguments args(line);
  withDownload(*this, args.next(), [](Download* download) {
    ReadHold hold(download);
    if (!hold.held() || !download->partialFile()) return;
    download->partialFile()->withRecord([](FileMeta& record) { record.dump(true); });
  });
}

void FlockCLC::cmdViewSource(char* line) {
  Arguments args(line);
  const char* first = args.next();
  const char* second = args.next();
  if (first == nullptr || second == nullptr) return;
  const int32_t sourceNumber = i4atoi(second);
  if (sourceNumber < 1) return;
  withDownload(*this, first, [sourceNumber](Download* download) {
    ReadHold hold(download);
    if (hold.held() && download->partialFile() &&
        download->getSources()->get(static_cast<uint32_t>(sourceNumber - 1)) != nullptr)
      mainUI->report("%s : you", verifiedCrumbs(download->partialFile()).c_str());
  });
}

void FlockCLC::cmdDownloadProgress(char* line) {
  // scheme (not looked at), "file", name, size, hash
  std::vector<std::string_view> fields = FileLink::fields(afterCommandWord(line));
  if (fields.size() < 5 || fields[1] != "file" || fields[2].empty() || fields[3].empty()) return;
  UniqueID hash;
  if (!hash.fromHex(std::string(fields[4]).c_str())) return;
  Download* download = pool().findByHash(hash);
  if (download == nullptr) return;
  PartialFile* file = download->partialFile();
  mainUI->report("\n%s:", uiText("partialFile", "Partial File").c_str());
  if (file) file->print();
  mainUI->report("%s", uiText("downloadProg", "Download Progress:").c_str());
  bool readable;
  {
    ReadHold hold(download);
    readable = hold.held();
    if (readable) download->progress.print();
  }
  // It takes the lock itself.
  if (readable) download->printSources();
  download->release();
}

void FlockCLC::cmdResetSources(char* line) {
  Arguments args(line);
  withDownload(*this, args.next(), [](Download* download) {
    mainUI->report("%s: %s", uiText("resetting", "Resetting").c_str(), nameOf(download));
    ReadHold hold(download);
    if (hold.held() && download->sourceFinder()) download->sourceFinder()->askNow();
  });
}
