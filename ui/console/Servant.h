// The console's command interpreter. It holds two tables of named commands
// (the normal one and the master-mode one), the prompt, the page viewer and
// three flags: command done, master mode, running. On the main thread it runs
// the console one step at a time (prompt, read, hand the line to the task
// thread, wait, show the pages); on whichever thread a line arrives it looks
// up the line's first word and calls that command's handler with the whole
// line. It also supplies what every command family shares: the yes/no
// question, "master" and "q", the help listing and record listings.
#pragma once

#include <atomic>
#include <functional>
#include <vector>

#include "core/net/MessageQ.h"
#include "i4min/string/string.h"
#include "i4min/threads/linux/linux_threads.h"
#include "ui/console/PageViewer.h"

class ConsoleInput;
class Meta;
class MetaList;

// One table entry: the word that names it (matched exactly, case-sensitive),
// its handler, and its help text (empty: never listed).
struct Command {
  // The handler receives the whole line as typed, command word included, as
  // a private copy it may change.
  using Handler = std::function<void(char* line)>;

  // A null help leaves the help empty.
  Command(const char* name, Handler handler, const char* help);

  i4_str name;
  Handler handler;
  i4_str help;
};

class Servant : public MessageHandler {
 public:
  // Longest console line read at once (and its terminator).
  static constexpr int kLineSize = 255;
  // Longest answer to a yes/no question (and its terminator).
  static constexpr int kAnswerSize = 82;
  // Most columns of a record listing.
  static constexpr int kMaxColumns = 254;
  // Longest tag text in a record listing.
  static constexpr uint32_t kValueSize = 128;

  // Empty tables, prompt "> ", master mode off, running. input (not owned;
  // null: standard input) is read by the console steps, the questions and
  // the pager. The thread that builds the interpreter is the console thread:
  // the only one that reads the console.
  explicit Servant(ConsoleInput* input = nullptr);
  ~Servant() override;
  Servant(const Servant&) = delete;
  Servant& operator=(const Servant&) = delete;

  // Id 27 carries a heap i4_str holding one command line: executes it and
  // deletes it. Other ids: nothing. Task thread.
  void handleMessage(MessageQ::Message* message) override;
  // Frees a command line that will not run. Main thread, at shut-down.
  void dropMessage(MessageQ::Message* message) override;
  // Posts a line that a remote GUI sent (any length) to queue: it runs on
  // the task thread like a typed line, but starts no page capture (nobody
  // would show it) and leaves the done flag alone (the console never waits
  // for it). False, the line dropped, when the queue refused it. Any thread.
  bool postRemoteLine(const char* line, MessageQ& queue);
  // Reports that a line names no command.
  virtual void unknownCommand(const char* line);
  // Registers this interpreter for IMSG_COMMANDLINE.
  virtual void registerHandlers(MessageQ& queue);

  // One step of the console (console thread): prompt, read one line, run it
  // (the exact line "q" at once, any other on the task thread, waiting for
  // it), then show what it captured. The end of input clears the running
  // flag, as a confirmed quit does.
  void consoleStep();
  // Runs one command line at once on the calling thread; sets the done flag
  // at the end, whatever happened. An i4_err raised by a handler is reported
  // and does not escape.
  void execute(const char* line);
  // Asks a yes/no question on the console; true when the answer begins with
  // "y" or "Y". The end of input answers no, and so does a call off the
  // console thread, which never reads the console.
  bool ask(const char* question);
  // Reports the help text of every normal command that has one.
  void help();

  // "master [-]": switches master mode on, or off with a word starting "-".
  void cmdMaster(char* line);
  // "q": asks whether to exit; yes clears the running flag. Off the console
  // thread the question is left for the console thread (askPendingQuit).
  void cmdQuit(char* line);
  // Asks a question that a "q" from another thread left; console thread.
  void askPendingQuit();

  // Record listings: a table with a header of display names, or "None.".
  void printList(MetaList* list);
  // Fills names (room for kMaxColumns + 1) with the tag names of record's
  // tags that have a display name, null-terminated, and reports the header.
  void printHeader(Meta* record, const char** names);
  void printRow(Meta* record, const char** names, int index);
  void printMetaInfo(Meta* record);

  bool running() const { return running_; }
  // Clears the running flag: the console loop ends after its current step.
  // Any thread, and signal handlers (a lock-free store).
  void stopRunning() { running_ = false; }
  bool masterMode() const { return master_; }
  bool done() const { return done_; }
  PageViewer& pager() { return pager_; }
  ConsoleInput& input() { return *input_; }
  // The tables in registration order.
  const std::vector<Command>& commands() const { return normal_; }
  const std::vector<Command>& masterCommands() const { return masterTable_; }

 protected:
  // Appends a command to the normal or the master table.
  void addCommand(const char* name, Command::Handler handler, const char* help, bool masterOnly);

 private:
  // The first command named word: master table first in master mode.
  const Command* find(const char* word) const;
  bool onConsoleThread() const;
  // Posts the line to the task thread and waits until it has run.
  void runOnTaskThread(const char* line);
  // Runs the line's command; execute without the done flag.
  void run(const char* line);
  // Whether line was posted by postRemoteLine (then it is forgotten).
  bool takeRemoteLine(const i4_str* line);
  // Sets the done flag and wakes the console waiting for it.
  void markDone();

  std::atomic<bool> done_{false};
  i4_event_class doneEvent_;  // signalled whenever the done flag is set
  std::vector<Command> normal_;
  std::vector<Command> masterTable_;
  std::atomic<bool> master_{false};
  i4_str prompt_;
  std::atomic<bool> running_{true};
  PageViewer pager_;
  ConsoleInput* input_;
  i4_thread_id consoleThread_;
  std::atomic<bool> quitPending_{false};
  i4_mutex_class remoteLock_;
  std::vector<const i4_str*> remoteLines_;  // posted and not yet run; guarded by remoteLock_
};

// The console interpreter (the command table seen as interpreter); null
// while there is none.
extern Servant* servant;
