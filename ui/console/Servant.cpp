#include "ui/console/Servant.h"

#include <cstring>
#include <string>

#include "core/meta/Meta.h"
#include "core/report/UIGateway.h"
#include "i4min/error/error.h"
#include "ui/UIText.h"
#include "ui/console/CommandWords.h"
#include "ui/console/ConsoleInput.h"

Servant* servant = nullptr;

Command::Command(const char* commandName, Handler commandHandler, const char* helpText)
    : name(commandName), handler(std::move(commandHandler)), help(helpText ? helpText : "") {}

Servant::Servant(ConsoleInput* input)
    : prompt_("> "),
      input_(input ? input : &ConsoleInput::standard()),
      consoleThread_(i4_current_thread_id()) {}

Servant::~Servant() = default;

void Servant::registerHandlers(MessageQ& queue) { queue.setHandler(this, IMSG_COMMANDLINE); }

void Servant::handleMessage(MessageQ::Message* message) {
  if (message->id != IMSG_COMMANDLINE) return;
  i4_str* line = static_cast<i4_str*>(message->pointer());
  if (line == nullptr) {
    execute("");
    return;
  }
  if (takeRemoteLine(line)) {
    // No capture starts: the console would never show it.
    pager_.suspendCapture(true);
    run(line->c_str());
    pager_.suspendCapture(false);
  } else {
    execute(line->c_str());
  }
  delete line;
}

bool Servant::postRemoteLine(const char* line, MessageQ& queue) {
  auto* copy = new i4_str(line ? line : "");
  {
    i4_lock hold(remoteLock_);
    remoteLines_.push_back(copy);
  }
  if (queue.post(IMSG_COMMANDLINE, copy)) return true;
  takeRemoteLine(copy);
  delete copy;
  return false;
}

bool Servant::takeRemoteLine(const i4_str* line) {
  i4_lock hold(remoteLock_);
  for (auto it = remoteLines_.begin(); it != remoteLines_.end(); ++it) {
    if (*it == line) {
      remoteLines_.erase(it);
      return true;
    }
  }
  return false;
}

void Servant::dropMessage(MessageQ::Message* message) {
  if (message->id != IMSG_COMMANDLINE) return;
  auto* line = static_cast<i4_str*>(message->pointer());
  takeRemoteLine(line);
  delete line;
}

void Servant::addCommand(const char* name, Command::Handler handler, const char* help, bool masterOnly) {
  (masterOnly ? masterTable_ : normal_).emplace_back(name, std::move(handler), help);
}

const Command* Servant::find(const char* word) const {
  auto lookIn = [word](const std::vector<Command>& table) -> const Command* {
    for (const Command& c : table)
      if (std::strcmp(c.name.c_str(), word) == 0) return &c;
    return nullptr;
  };
  if (master_) {
    if (const Command* c = lookIn(masterTable_)) return c;
  }
  return lookIn(normal_);
}

void Servant::execute(const char* line) {
  // Set on every way out, so that a waiting console never hangs.
  struct DoneOnExit {
    Servant& servant;
    ~DoneOnExit() { servant.markDone(); }
  } doneOnExit{*this};
  run(line);
}

void Servant::run(const char* line) {
  std::string work(line ? line : "");
  CommandWords words(work.c_str());
  const char* word = words.next();
  const Command* command = word ? find(word) : nullptr;
  if (command == nullptr) {
    unknownCommand(work.c_str());
    return;
  }
  try {
    command->handler(work.data());
  } catch (const i4_err& e) {
    mainUI->reportError("%s\n", e.text());
  }
}

void Servant::unknownCommand(const char*) { mainUI->report("%s\n", messageText(MSG_UNKNOWN_COMMAND)); }

bool Servant::onConsoleThread() const { return i4_current_thread_id() == consoleThread_; }

void Servant::consoleStep() {
  mainUI->print("%s", prompt_.c_str());
  char line[kLineSize];
  if (!input_->readLine(line, sizeof line) || !running_) {
    // End of input (or a stop signal): nothing more will be typed.
    mainUI->print("\n");
    stopRunning();
    return;
  }
  done_ = false;
  if (std::strcmp(line, "q") == 0) {
    cmdQuit(line);
    return;
  }
  runOnTaskThread(line);
  askPendingQuit();
  pager_.show(*input_);
}

void Servant::runOnTaskThread(const char* line) {
  i4_str* copy = new i4_str(line);
  if (!messageQ.post(IMSG_COMMANDLINE, copy)) {
    delete copy;
    return;
  }
  // A wake-up left from an earlier line (one that ended before anybody
  // waited) only makes the flag be read once more.
  while (!done_) doneEvent_.wait();
}

void Servant::markDone() {
  // The flag first: the console reads it after every wake-up.
  done_ = true;
  doneEvent_.signal_once();
}

bool Servant::ask(const char* question) {
  if (!onConsoleThread()) return false;
  mainUI->report("%s?(y or n): ", question);
  char answer[kAnswerSize];
  if (!input_->readLine(answer, sizeof answer)) return false;
  return answer[0] == 'y' || answer[0] == 'Y';
}

void Servant::cmdQuit(char*) {
  // Only the console thread reads the console: a "q" that arrives elsewhere
  // (the task thread) leaves its question to the console.
  if (!onConsoleThread()) {
    quitPending_ = true;
    return;
  }
  if (ask(uiText("areYouSureExit", "Are you sure you want to exit").c_str())) stopRunning();
}

void Servant::askPendingQuit() {
  if (quitPending_.exchange(false)) cmdQuit(nullptr);
}

void Servant::cmdMaster(char* line) {
  CommandWords words(line);
  words.next();
  const char* word = words.next();
  master_ = !(word && word[0] == '-');
  mainUI->report("%s", master_ ? "Master mode on." : "Master mode off.");
}

void Servant::help() {
  mainUI->report("%s", uiText("helpCommand", "Commands: (optional arguments)").c_str());
  for (const Command& c : normal_)
    if (!isEmptyString(c.help)) mainUI->report("%s", c.help.c_str());
}

void Servant::printList(MetaList* list) {
  if (list == nullptr) return;
  list->lock();
  LLIterator it(list->list());
  Meta* first = static_cast<Meta*>(it.next());
  if (first == nullptr) {
    list->unlock();
    mainUI->report("%s", messageText(MSG_NONE));
    return;
  }
  const char* names[kMaxColumns + 1];
  printHeader(first, names);
  int index = 0;
  for (Meta* record = first; record; record = static_cast<Meta*>(it.next())) printRow(record, names, index++);
  list->unlock();
}

void Servant::printHeader(Meta* record, const char** names) {
  std::string header;
  int columns = 0;
  LLIterator it(record->tagList());
  while (columns < kMaxColumns) {
    MetaTag* tag = static_cast<MetaTag*>(it.next());
    if (tag == nullptr) break;
    const char* display = tag->getName();
    // A column needs both a display name and a name to look the value up by.
    if (isEmptyString(display) || tag->name() == nullptr) continue;
    names[columns++] = tag->name();
    header += display;
    header += '\t';
  }
  names[columns] = nullptr;
  mainUI->report("%s", header.c_str());
}

void Servant::printRow(Meta* record, const char** names, int index) {
  std::string row = "(" + std::to_string(index + 1) + ") ";
  char value[kValueSize];
  for (int i = 0; names[i]; ++i) {
    MetaTag* tag = record->findTag(names[i]);
    if (!tag || !tag->toDisplayString(value, sizeof value)) value[0] = 0;
    row += value;
    row += '\t';
  }
  mainUI->report("%s", row.c_str());
}

void Servant::printMetaInfo(Meta* record) {
  if (record == nullptr) {
    mainUI->report("%s", messageText(MSG_NONE));
    return;
  }
  mainUI->report("%s", uiText("metaInfo", "Meta Information:").c_str());
  char value[kValueSize];
  LLIterator it(record->tagList());
  while (MetaTag* tag = static_cast<MetaTag*>(it.next())) {
    if (tag->toDisplayString(value, sizeof value) == nullptr) value[0] = 0;
    const char* display = tag->getName();
    mainUI->report("%s:\t\t%s", display ? display : "", value);
  }
}
