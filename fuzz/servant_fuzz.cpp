// The console's command interpreter on arbitrary command lines, as a person
// or a remote GUI would send them. The input is a script of lines: each runs
// through Servant::execute with every command the console registers; a line
// that asks a question ("q") takes the next line as the answer. With the
// first input byte odd the script runs on a second thread, as lines from a
// remote GUI do, where no question is ever asked. Lines of the master-mode
// "exit", which ends the process at once, are skipped, and so are those of
// the commands that act on the machine's file system by design ("a" and
// "a+" walk the directory named, "temp" and "in" create it).
//
// No line escapes the interpreter, each leaves the done flag set, only a
// confirmed "q" on the console thread stops the console, and the settings
// the commands change keep their rules (the download cap of a slow upload,
// a page of at least one line, ports a door can listen on). Every search
// posted for the overlay is keyed by a keyword of at least 3 characters;
// every download a file link starts has a size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/meta/FileMeta.h"
#include "core/meta/Meta.h"
#include "core/net/MessageQ.h"
#include "core/settings/CoreOptions.h"
#include "core/util/Digest.h"
#include "fuzz/fuzz_support.h"
#include "download/TransferSettings.h"
#include "overlay/Service.h"
#include "transfer/HashThread.h"
#include "transfer/TransferHandler.h"
#include "ui/AdminOptions.h"
#include "ui/console/CommandWords.h"
#include "ui/console/ConsoleInput.h"
#include "ui/console/FlockCLC.h"

namespace {

// Lines of the script, one after the other, for commands and answers alike.
class Script : public ConsoleInput {
 public:
  explicit Script(const std::string& text) {
    size_t at = 0;
    while (at <= text.size() && lines_.size() < 64) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      lines_.push_back(text.substr(at, end - at));
      at = end + 1;
    }
  }
  bool readLine(char* buffer, int size) override {
    std::string line;
    if (!next(line)) return false;
    line = line.substr(0, static_cast<size_t>(size - 1));
    std::memcpy(buffer, line.c_str(), line.size() + 1);
    return true;
  }
  int readKey() override { return -1; }
  bool isTerminal() override { return false; }
  bool next(std::string& line) {
    if (taken_ == lines_.size()) return false;
    line = lines_[taken_++];
    return true;
  }

 private:
  std::vector<std::string> lines_;
  size_t taken_ = 0;
};

void resetSettings() {
  coreOptions.maxConnections = 45;
  coreOptions.lineDown = 0;
  coreOptions.setUploadLimit(0);
  coreOptions.setDownloadLimit(0);
  coreOptions.setUserName("fuzz");
  adminOptions.port = AdminOptions::kDefaultPort;
  adminOptions.name = "";
  adminOptions.pass = "";
  mainUI->setVerbose(false);
  TransferSettings::setPmAllow(0);
  TransferSettings::setFrAllow(0);
}

void checkSettings(FlockCLC& console) {
  // The commands take any number, negative ones too; the cap holds whatever they gave.
  double up = coreOptions.uploadLimit(), down = coreOptions.downloadLimit();
  if (up > 0 && up < 5) fuzz::check(down != 0 && down <= 3 * up, "download capped at three times a slow upload");
  if (up >= 5 && up < 10) fuzz::check(down != 0 && down <= 4 * up, "download capped at four times the upload");
  fuzz::check(up <= CoreOptions::kMaxUploadLimit, "an upload limit above 999999 is none");
  fuzz::check(console.pager().pageLength() != 0, "a page of at least one line");
  fuzz::check(adminOptions.port >= 1 && adminOptions.port <= 65535, "a port a door can listen on");
  fuzz::check(TransferSettings::doorPort() >= 1, "a peer door port a door can listen on");
  fuzz::check(TransferSettings::pmAllow() <= 2 && TransferSettings::frAllow() <= 2, "who may message or view: 0 to 2");
  fuzz::check(coreOptions.ownName() != nullptr && std::strlen(coreOptions.ownName()) <= CoreOptions::kMaxNameLength,
              "an own name of at most 64 characters");
}

bool skipped(const char* word) {
  for (const char* name : {"exit", "a", "a+", "temp", "in"})
    if (std::strcmp(word, name) == 0) return true;
  return false;
}

void runScript(FlockCLC& console, Script& script, bool consoleThread) {
  std::string line;
  while (script.next(line)) {
    CommandWords words(line.c_str());
    const char* word = words.next();
    // The master-mode "exit" ends the process at once, by design; the
    // directory commands act on the machine's file system.
    if (word != nullptr && skipped(word)) continue;
    bool wasRunning = console.running();
    console.execute(line.c_str());
    fuzz::check(console.done(), "every line leaves the done flag set");
    if (!consoleThread || word == nullptr || std::strcmp(word, "q") != 0) {
      fuzz::check(console.running() == wasRunning, "only a confirmed quit stops the console");
    }
    console.askPendingQuit();
  }
}

// Takes the boot requests the "boot" command posts for the task thread, which
// a fuzz run does not have: each holds the address and port it was given.
class BootRequests : public MessageHandler {
 public:
  void handleMessage(MessageQ::Message* message) override {
    auto* request = static_cast<Meta*>(message->pointer());
    fuzz::check(request != nullptr && request->getValue("ipStr", TAGTYPE_STRING) != nullptr, "a boot request names an address");
    delete request;
  }
};

// Takes the searches "s" posts: each is keyed by the MD4 of its lower-cased
// keyword, which names a search (at least 3 characters).
class SearchRequests : public MessageHandler {
 public:
  void handleMessage(MessageQ::Message* message) override {
    auto* search = static_cast<ServiceSearch*>(message->pointer());
    fuzz::check(search != nullptr, "a search is posted with its request");
    if (search == nullptr) return;
    UniqueID key;
    md4OfString(&key, search->getText().c_str());
    fuzz::check(search->hash == key, "a search is keyed by its keyword");
    fuzz::check(std::strlen(search->getText().c_str()) >= 3, "a search names a keyword of 3 characters or more");
    search->release();
  }
};

// Takes the directories "import" posts for the transfer handler, the
// rescans that "u" and "refresh" ask for, and the downloads and link sources
// that "dllink" starts.
class TransferRequests : public MessageHandler {
 public:
  void handleMessage(MessageQ::Message* message) override {
    if (message->id == IMSG_IMPORTTEMP) {
      auto* path = static_cast<i4_str*>(message->pointer());
      fuzz::check(path != nullptr, "an import names a directory");
      delete path;
    }
    if (message->id == IMSG_STARTDOWNLOAD) {
      auto* record = static_cast<FileMeta*>(message->pointer());
      fuzz::check(record != nullptr && record->fileSize() > 0, "a linked download has a size");
      delete record;
    }
    if (message->id == IMSG_ADDLINKSOURCE) {
      auto* source = static_cast<LinkSource*>(message->pointer());
      fuzz::check(source != nullptr && source->link.c_str() && source->link.c_str()[0], "a link source has a text");
      delete source;
    }
  }
};

void drainMessages() {
  static BootRequests boots;
  static SearchRequests searches;
  static TransferRequests transfers;
  messageQ.setHandler(&boots, IMSG_BOOTFROM);
  messageQ.setHandler(&searches, IMSG_SEARCH);
  messageQ.setHandler(&transfers, IMSG_IMPORTTEMP);
  messageQ.setHandler(&transfers, IMSG_RESCANSHARED);
  messageQ.setHandler(&transfers, IMSG_STARTDOWNLOAD);
  messageQ.setHandler(&transfers, IMSG_ADDLINKSOURCE);
  while (messageQ.size() > 0) messageQ.doTask(0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  // "u" starts a hashing pass: the thread is never started here.
  hashThread.host.wake = [] {};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  resetSettings();
  Script script(fuzz::text(data + 1, size - 1));
  {
    FlockCLC console(&script);
    if (data[0] & 1) {
      std::thread remote([&] { runScript(console, script, false); });
      remote.join();
    } else {
      runScript(console, script, true);
    }
    checkSettings(console);
  }
  drainMessages();
  resetSettings();
  return 0;
}
