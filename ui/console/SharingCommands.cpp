// The console commands of the shared directories and files, the temporary
// and incoming directories, and the transfer settings that the console sets
// directly (door port, who may send messages or view files, keeping corrupt
// downloads, horde cooperation).
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/meta/FileList.h"
#include "core/net/MessageQ.h"
#include "core/util/LL.h"
#include "core/report/UIGateway.h"
#include "download/TransferSettings.h"
#include "i4min/file/file_system.h"
#include "i4min/string/string.h"
#include "transfer/HashThread.h"
#include "transfer/TransferGateway.h"
#include "ui/UIText.h"
#include "ui/console/CommandWords.h"
#include "ui/console/FlockCLC.h"

namespace {

constexpr uint32_t kHighestPort = 65535;
constexpr double kBytesPerMB = 1048576.0;

// The text after the first separator that follows the command word, blanks
// included; null when the line has none or nothing follows it.
const char* restOfLine(const char* line) {
  // Room for the whole line and one more: a token that fills the buffer
  // would end there even at the end of the line.
  std::string word(std::strlen(line) + 2, '\0');
  int end = i4_strtok(line, CommandWords::kSeparators, 0, word.data(), static_cast<int>(word.size()));
  if (end <= 0) return nullptr;
  const char* rest = line + end + 1;
  return *rest ? rest : nullptr;
}

// The word after the command word, or null.
const char* firstWord(CommandWords& words) {
  words.next();
  return words.next();
}

// The absolute form of a directory a user typed, when it can be listed;
// otherwise "directory not valid: %s\n" has been reported and the answer is
// false.
bool listableDirectory(const char* typed, i4_str& absolute) {
  i4_full_path(typed, absolute);
  i4_directory_struct listing;
  if (i4_get_directory(absolute, listing)) return true;
  mainUI->reportError("directory not valid: %s\n", absolute.c_str());
  return false;
}

// The directory named after "a" or "a+", made absolute and listable; false
// when an error has been reported.
bool directoryArgument(const char* line, i4_str& absolute) {
  const char* typed = restOfLine(line);
  if (typed == nullptr) {
    mainUI->reportError("%s.\n", messageText(MSG_INVALID_ARGUMENTS));
    return false;
  }
  return listableDirectory(typed, absolute);
}

// The identity of a directory as the system resolves it, links followed.
using DirectoryId = std::pair<dev_t, ino_t>;

bool identify(const i4_str& path, DirectoryId& id) {
  struct stat status;
  if (i4_stat(path, &status) != 0) return false;
  id = {status.st_dev, status.st_ino};
  return true;
}

// Appends every subdirectory of path, depth first in listing order, skipping
// names that begin with '.'. A directory reached a second time (through a
// link, or a link to an ancestor) is not walked again, so links can neither
// multiply the tree nor loop. A directory that cannot be listed, a path grown
// too long among them, ends its branch.
void addSubdirectories(const i4_str& path, std::set<DirectoryId>& visited, std::vector<i4_str>& out) {
  i4_directory_struct listing;
  if (!i4_get_directory(path, listing)) return;
  for (const i4_str& name : listing.dirs) {
    if (name.c_str() == nullptr || name.c_str()[0] == '.' || name.c_str()[0] == 0) continue;
    i4_str child(path);
    child += "/";
    child += name.c_str();
    DirectoryId id;
    if (!identify(child, id) || !visited.insert(id).second) continue;
    out.push_back(child);
    addSubdirectories(child, visited, out);
  }
}

// A new list of new copies of the paths, for the hashing thread.
LL* copiesOf(const std::vector<i4_str>& paths) {
  auto* list = new LL;
  for (const i4_str& path : paths) list->add(new i4_str(path));
  return list;
}

std::vector<i4_str> sharedDirectories() {
  std::vector<i4_str> paths;
  transferGateway.forEachDirectory(paths);
  return paths;
}

// A value of "pral" or "fral": 0 to 2.
constexpr uint32_t kHighestAllow = 2;

// The body of "pral" and "fral": a value of 0 to 2 is set and confirmed,
// anything else shows the current value and the usage.
void allowCommand(char* line, uint32_t current, void (*set)(uint32_t), const i4_str& changed) {
  CommandWords words(line);
  const char* word = firstWord(words);
  int32_t value = word ? i4atoi(word) : -1;
  if (value < 0 || static_cast<uint32_t>(value) > kHighestAllow) {
    mainUI->report("%s : %d", uiText("current", "current").c_str(), static_cast<int>(current));
    mainUI->report("%s", uiText("priMsgStatHelp", "usage   : status must be 0, 1, or 2").c_str());
    return;
  }
  set(static_cast<uint32_t>(value));
  mainUI->report("%s %u", changed.c_str(), static_cast<unsigned>(value));
}

// True when the first argument begins with '-'.
bool minusArgument(char* line) {
  CommandWords words(line);
  const char* word = firstWord(words);
  return word && word[0] == '-';
}

}  // namespace

void FlockCLC::applySharedDirectories(const std::vector<i4_str>& paths) {
  transferGateway.setSharedDirectories(paths);
}

void FlockCLC::cmdAddShared(char* line) {
  i4_str directory;
  if (!directoryArgument(line, directory)) return;
  std::vector<i4_str> paths = sharedDirectories();
  paths.push_back(directory);
  applySharedDirectories(paths);
}

void FlockCLC::cmdAddSharedTree(char* line) {
  i4_str root;
  if (!directoryArgument(line, root)) return;
  std::vector<i4_str> paths = sharedDirectories();
  paths.push_back(root);
  std::set<DirectoryId> visited;
  DirectoryId id;
  if (identify(root, id)) visited.insert(id);
  addSubdirectories(root, visited, paths);
  applySharedDirectories(paths);
}

void FlockCLC::cmdUnshare(char* line) {
  CommandWords words(line);
  const char* word = firstWord(words);
  int32_t number = word ? i4atoi(word) : 0;
  if (number == 0) {
    mainUI->report("%s", uiText("invalidDirNum", "Invalid Directory number.").c_str());
    return;
  }
  std::vector<i4_str> paths = sharedDirectories();
  // A number past the end removes nothing: the same directories are set again.
  if (number > 0 && static_cast<size_t>(number) <= paths.size()) paths.erase(paths.begin() + (number - 1));
  applySharedDirectories(paths);
  // Files of the removed directory that the hashing thread found before may
  // still wait in the queue, and sharing one would list its directory
  // again. A new pass over what is shared now, begun before they are
  // handled, makes the thread refuse them.
  hashThread.setDirectories(copiesOf(sharedDirectories()));
}

void FlockCLC::cmdRefresh(char*) { transferGateway.requestRescan(); }

void FlockCLC::cmdViewShared(char*) {
  pager().reset();
  int number = 1;
  for (const i4_str& path : sharedDirectories()) mainUI->report("(%d) %s", number++, path.c_str());
}

void FlockCLC::cmdViewFiles(char* line) {
  CommandWords words(line);
  const char* word = firstWord(words);
  FileList& shared = transferGateway.sharedFiles();
  if (word == nullptr) {
    pager().reset();
    printList(&shared);
    return;
  }
  int32_t number = i4atoi(word);
  // The record stays listed while it is shown: the list's own lock is held,
  // so the look-up inside it must not take it again.
  shared.lock();
  Meta* record = number > 0 ? static_cast<Meta*>(shared.list()->LL::get(static_cast<uint32_t>(number - 1))) : nullptr;
  printMetaInfo(record);
  shared.unlock();
}

void FlockCLC::cmdTemp(char* line) {
  const char* directory = restOfLine(line);
  if (directory == nullptr) {
    mainUI->report("%s", TransferSettings::tempDir().c_str());
    return;
  }
  if (!TransferSettings::setTemp(directory)) return;
  mainUI->report("%s %s", uiText("tempDirNow", "Temp directory is now:").c_str(), TransferSettings::tempDir().c_str());
  messageQ.post(IMSG_IMPORTTEMP, new i4_str(directory));
}

void FlockCLC::cmdIncoming(char* line) {
  const char* directory = restOfLine(line);
  if (directory == nullptr) {
    mainUI->report("%s", TransferSettings::incomingDir().c_str());
    return;
  }
  TransferSettings::setIncoming(directory);
  mainUI->report("%s %s", uiText("incomingDirNow", "Incoming directory is now:").c_str(), directory);
}

void FlockCLC::cmdImport(char* line) {
  if (const char* blank = std::strchr(line, ' ')) messageQ.post(IMSG_IMPORTTEMP, new i4_str(blank + 1));
  mainUI->report("%s : %s", uiText("current", "current").c_str(), TransferSettings::tempDir().c_str());
  mainUI->report("%s", uiText("usageTempDir", "usage   : enter a directory path").c_str());
}

void FlockCLC::cmdSpace(char*) {
  double temp = static_cast<double>(i4_disk_free_space(TransferSettings::tempDir().c_str())) / kBytesPerMB;
  double incoming = static_cast<double>(i4_disk_free_space(TransferSettings::incomingDir().c_str())) / kBytesPerMB;
  mainUI->report("%s:     %.2fMB", uiText("freeTempPartition", "Space free on temp partion").c_str(), temp);
  mainUI->report("%s: %.2fMB", uiText("freeIncomingPartition", "Space free on incoming partion").c_str(), incoming);
}

void FlockCLC::cmdDoorPort(char* line) {
  CommandWords words(line);
  const char* word = firstWord(words);
  int32_t port = word ? i4atoi(word) : 0;
  // Only a port a door can listen on is taken; anything else shows the port.
  if (port <= 0 || static_cast<uint32_t>(port) > kHighestPort) {
    mainUI->report("%d", static_cast<int>(TransferSettings::doorPort()));
    return;
  }
  TransferSettings::setDoorPort(static_cast<uint32_t>(port));
  mainUI->report("%s %u", uiText("tcpPortChanged", "TCP port changed to").c_str(), static_cast<unsigned>(port));
}

void FlockCLC::cmdPrivateMessages(char* line) {
  allowCommand(line, TransferSettings::pmAllow(), &TransferSettings::setPmAllow,
               uiText("privMsgStatusChange", "Private Message Status changed to"));
}

void FlockCLC::cmdFileView(char* line) {
  allowCommand(line, TransferSettings::frAllow(), &TransferSettings::setFrAllow,
               i4_str("Friend File View Status changed to"));
}

void FlockCLC::cmdSaveCorrupted(char* line) {
  bool keep = !minusArgument(line);
  TransferSettings::setSaveCor(keep);
  mainUI->report("%s", keep ? uiText("saveCorrupted", "save corrupted").c_str()
                            : uiText("doNotSaveCorrupted", "do not save corrupted").c_str());
}

void FlockCLC::cmdHorde(char* line) {
  bool on = !minusArgument(line);
  mainUI->report("%s", on ? uiText("hordeEnabled", "Horde enabled").c_str()
                          : uiText("hordeDisabled", "Horde disabled").c_str());
  TransferSettings::setHordeEnabled(on);
}

void FlockCLC::cmdSupernode(char*) { mainUI->report("Not implemented."); }
