#include "tests/ui/client_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "i4min/threads/linux/linux_threads.h"
#include "tests/support/test_support.h"

namespace uitest {

namespace {

constexpr int kPollMs = 50;
// Far above what any run needs; only a hung client reaches it.
constexpr int kPatienceMs = 60000;
// For a client whose input has gone to end.
constexpr int kEndingMs = 5000;

std::string readIfThere(const std::string& path) {
  return std::filesystem::exists(path) ? testsupport::readFile(path) : std::string();
}

// Where a started client writes and runs: standard output and error into
// files of the current directory, the working directory (empty: the
// current one).
struct Placement {
  std::string out = "out.txt";
  std::string err = "err.txt";
  std::string workDir;
};

// Starts the client with stdin from fd in, stdout and stderr into files,
// and the stop signals as a shell would leave them for a foreground program
// (whatever the test runner inherited), except those to ignore.
pid_t spawn(const std::vector<std::string>& args, int in, const std::vector<int>& ignored = {}, int stdoutFd = -1,
            const Placement& place = {}) {
  // Built before the fork: the child only calls what is safe there.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kClient.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    testsupport::dieWithParent(parent);
    int out = stdoutFd >= 0 ? stdoutFd : open(place.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(place.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!place.workDir.empty() && chdir(place.workDir.c_str()) != 0) _exit(126);
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) signal(sig, SIG_DFL);
    for (int sig : ignored) signal(sig, SIG_IGN);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(kClient.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

int waitForExit(pid_t pid) {
  for (testsupport::Deadline patience(kPatienceMs); !patience.passed();) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    i4_sleep_ms(kPollMs);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace

RunResult runClient(const std::vector<std::string>& args, const std::string& input) {
  return runClientWithOutput(args, input, -1);
}

RunResult runClientIntoClosedPipe(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  close(fds[0]);
  RunResult r = runClientWithOutput(args, "", fds[1]);
  close(fds[1]);
  return r;
}

RunResult runClientWithOutput(const std::vector<std::string>& args, const std::string& input, int stdoutFd) {
  testsupport::writeFile("in.txt", input);
  int in = open("in.txt", O_RDONLY);
  pid_t pid = spawn(args, in, {}, stdoutFd);
  close(in);
  RunResult r;
  r.exitCode = waitForExit(pid);
  r.out = readIfThere("out.txt");
  r.queueNotLoaded = r.out.rfind(kQueueNotLoaded, 0) == 0;
  if (r.queueNotLoaded) r.out.erase(0, kQueueNotLoaded.size());
  r.err = readIfThere("err.txt");
  r.log = readIfThere("log.txt");
  return r;
}

pid_t startClientIn(const std::string& workDir, const std::string& name, const std::vector<std::string>& args) {
  int in = open("/dev/null", O_RDONLY);
  pid_t pid = spawn(args, in, {}, -1, Placement{name + ".out", name + ".err", workDir});
  close(in);
  return pid;
}

int waitForClient(pid_t pid) { return waitForExit(pid); }

BackgroundClient::BackgroundClient(const std::vector<std::string>& args, const std::vector<int>& ignoredSignals) {
  int fds[2];
  // Close-on-exec, so that the client holds no write end of its own input
  // and sees the end of input once closeInput() ran.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = spawn(args, fds[0], ignoredSignals);
  close(fds[0]);
  input_ = fds[1];
  errPath_ = std::filesystem::absolute("err.txt").string();
}

BackgroundClient::~BackgroundClient() {
  closeInput();
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void BackgroundClient::type(const std::string& text) {
  if (input_ >= 0 && testsupport::writeAllQuietly(input_, text)) return;
  // The client is ending: its end is reported, with its own last words.
  int status = 0;
  for (testsupport::Deadline patience(kEndingMs); pid_ > 0 && !patience.passed();) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("typing to the client failed, it ended: " + testsupport::describeEnd(status, errPath_));
    }
    i4_sleep_ms(kPollMs);
  }
  throw std::runtime_error("typing to the client failed");
}

void BackgroundClient::closeInput() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

void BackgroundClient::signal(int sig) { kill(pid_, sig); }

int BackgroundClient::wait() {
  int code = waitForExit(pid_);
  pid_ = -1;
  return code;
}

std::string BackgroundClient::out() const { return readIfThere("out.txt"); }

bool waitForFileText(const std::string& path, const std::string& text) {
  for (testsupport::Deadline patience(kPatienceMs); !patience.passed();) {
    if (readIfThere(path).find(text) != std::string::npos) return true;
    i4_sleep_ms(kPollMs);
  }
  return false;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

std::vector<std::string> logMessages(const std::string& log) {
  std::vector<std::string> messages;
  for (const std::string& line : linesOf(log)) {
    size_t stamp = line.find(" ]: ");
    messages.push_back(stamp == std::string::npos ? line : line.substr(stamp + 4));
  }
  return messages;
}

}  // namespace uitest
