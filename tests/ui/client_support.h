// Running the client program in a test's own directory.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace uitest {

// The client built beside the tests.
inline const std::string kClient = testsupport::clientBuilt();

// What one run left behind.
struct RunResult {
  int exitCode = -1;
  std::string out;  // standard output, without the first start's queue notice
  bool queueNotLoaded = false;  // the run began with kQueueNotLoaded
  std::string err;  // standard error (the debug output without a terminal)
  std::string log;  // log.txt
};

// A start without "uploadq.dat" (a first one, say) opens its output with this.
inline const std::string kQueueNotLoaded = "Upload Queue not loaded\n";

// Runs the client in the working directory with the arguments and the given
// standard input (a file, so it is not a terminal), until it ends.
RunResult runClient(const std::vector<std::string>& args, const std::string& input = "");
// The same with standard output into stdoutFd (-1: the file out.txt).
RunResult runClientWithOutput(const std::vector<std::string>& args, const std::string& input, int stdoutFd);
// The same with standard output into a pipe whose reader has gone (as when
// the program after it in a shell pipeline ended first).
RunResult runClientIntoClosedPipe(const std::vector<std::string>& args);

// Starts the client in the directory workDir with the arguments and an
// empty standard input; its standard output and error go to "<name>.out" and
// "<name>.err" in the current directory, so that several clients can share
// one working directory. Answers its process id, for waitForClient.
pid_t startClientIn(const std::string& workDir, const std::string& name, const std::vector<std::string>& args);
// Waits for the end of a started client (at most a generous while); the exit
// code, or -1 when it did not end or was killed by a signal.
int waitForClient(pid_t pid);

// A client started in the background with a standard input that stays open
// until closeInput() (or the end of the object, which kills a client still
// running), and the given signals ignored as its parent left them.
class BackgroundClient {
 public:
  explicit BackgroundClient(const std::vector<std::string>& args, const std::vector<int>& ignoredSignals = {});
  ~BackgroundClient();
  BackgroundClient(const BackgroundClient&) = delete;
  BackgroundClient& operator=(const BackgroundClient&) = delete;

  // Writes text to its input (SIGPIPE held back). Throws
  // std::runtime_error when the client has ended, naming its exit status
  // and the end of its err.txt.
  void type(const std::string& text);
  void closeInput();
  void signal(int sig);
  // Waits for the end (at most a generous while); the exit code, or -1 when
  // it did not end or was killed by a signal.
  int wait();
  std::string out() const;

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::string errPath_;
};

// Polls until the file holds the text (at most a generous while).
bool waitForFileText(const std::string& path, const std::string& text);

// The lines of a text without their line ends.
std::vector<std::string> linesOf(const std::string& text);

// The log's messages without their time stamps.
std::vector<std::string> logMessages(const std::string& log);

}  // namespace uitest
