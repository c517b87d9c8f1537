/*
 * Lets a test stop a program at a known point and look at what it left on disk. The child's
 * standard output comes through a pipe, so a test waits for a printed line, kills the child, then
 * compares paths and bytes.
 */
#include "tests/download/split_download_support.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/support/test_support.h"

extern char** environ;

namespace dltest {

SplitDownload::SplitDownload(FileMeta& meta) : download(new Download) {
  download->addRef();
  // The result is kept in made, to be checked before file() is used.
  made = download->newFile(&meta, true);
}

SplitDownload::~SplitDownload() { download->release(); }

Child::Child(const std::vector<std::string>& args) {
  int fds[2];
  // Without a pipe, pid stays -1 and out null, so waitFor and kill9 both answer false.
  if (pipe(fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const std::string program = testsupport::testProgram("download_split_download_child");
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held this write end, fgets would never see the end of output after the
  // child's death.
  close(fds[1]);
  out = fdopen(fds[0], "r");
}

Child::~Child() {
  if (pid > 0) kill9();
  if (out) fclose(out);
}

bool Child::waitFor(const std::string& line) {
  char text[256];
  while (out && fgets(text, sizeof text, out)) {
    std::string got(text);
    if (!got.empty() && got.back() == '\n') got.pop_back();
    if (got == line) return true;
  }
  return false;
}

bool Child::kill9() {
  if (pid <= 0) return false;
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // Once reaped, the number may pass to another process, which the destructor must not kill.
  pid = -1;
  // False also when the child had already exited by itself.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::set<std::string> tree(const std::string& root) {
  std::string listing = testsupport::runCommand("find '" + root + "' -type d -printf '%p/\\n' -o -printf '%p\\n'");
  std::set<std::string> paths;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) paths.insert(line);
  return paths;
}

std::vector<uint8_t> bytesOf(const std::string& path, uint32_t start, uint32_t end) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // For a 10-byte file, the range 8 to 12 gives its last two bytes, then two zeros.
  if (all.size() < end) all.resize(end);
  return std::vector<uint8_t>(all.begin() + start, all.begin() + end);
}

}  // namespace dltest
