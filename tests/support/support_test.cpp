#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <functional>
#include <thread>
#include <utility>

#include "tests/support/test_support.h"

using namespace testsupport;

TEST(TestSupport, HexRoundTrip) {
  std::vector<uint8_t> b = {0x03, 0x01, 0x00, 0xE8};
  EXPECT_EQ(hex(b), "03 01 00 E8");
  EXPECT_EQ(unhex("03 01 00 e8"), b);
}

// Real time bounds the wait, whatever a pass costs, and the passes are
// handed the time that went, sub-millisecond passes included.
TEST(TestSupport, AWaitEndsByTheClockAndHandsOnTheRealTime) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* what;
    std::function<void()> passCost;
  };
  const Case cases[] = {
      {"passes far shorter than a millisecond", [] {}},
      {"passes of several milliseconds", [] { std::this_thread::sleep_for(std::chrono::milliseconds(7)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Clock::time_point start = Clock::now();
    auto sinceStart = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
    // Handed after the first pass, against the moments passes began and
    // ended: the helper reads its clock between the two, so preemption
    // anywhere only widens the bounds.
    int passes = 0;
    int64_t handed = 0;
    double firstStart = 0, lastStart = 0, end = 0, previousEnd = 0;
    EXPECT_FALSE(waitUntil([] { return false; }, 200, [&](int32_t ms) {
      if (passes++ > 0) handed += ms;
      lastStart = sinceStart();
      if (passes == 1) firstStart = lastStart;
      c.passCost();
      previousEnd = std::exchange(end, sinceStart());
    }));
    EXPECT_GE(sinceStart(), 200.0);
    ASSERT_GE(passes, 3);
    EXPECT_GE(double(handed), previousEnd - firstStart - 1) << "the fractions of passes add up";
    EXPECT_LE(double(handed), lastStart + 1);
  }
}

TEST(TestSupport, AWaitEndsWhenAnotherThreadIsDone) {
  std::atomic<bool> flag{false};
  int passes = 0;
  EXPECT_TRUE(waitUntil([] { return true; }, 1000, [&](int32_t) { passes++; }));
  EXPECT_EQ(passes, 0) << "nothing to wait for";
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    flag = true;
  });
  EXPECT_TRUE(waitUntil([&] { return flag.load(); }));
  other.join();
}

TEST(TestSupport, ScratchDirIsWorkingDirectory) {
  std::string where;
  {
    ScratchDir dir;
    writeFile("x.txt", "hello");
    EXPECT_EQ(readFile(dir.file("x.txt")), "hello");
    where = dir.path();
  }
  EXPECT_FALSE(std::filesystem::exists(where));
}

// A program whose input the test writes to ends on its own: the write fails
// with EPIPE instead of ending the test program, and its end is told with
// its exit status or signal and the last words of its error output.
TEST(TestSupport, AWriteToAProgramThatEndedFailsAndItsEndIsDescribed) {
  struct Case {
    const char* script;
    const char* end;
  };
  const Case cases[] = {
      {"echo 'WARNING: ThreadSanitizer: data race' >&2; exit 66", "exit status 66"},
      {"echo 'about to abort' >&2; kill -ABRT $$", "killed by signal 6"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const std::string errPath = dir.file("err.txt");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(fds[0], 0);
      close(fds[1]);
      int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
      signal(SIGPIPE, SIG_DFL);
      execl("/bin/sh", "sh", "-c", c.script, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_FALSE(writeAllQuietly(fds[1], "q\n"));
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
    const std::string told = describeEnd(status, errPath);
    EXPECT_NE(told.find(c.end), std::string::npos) << told;
    EXPECT_NE(told.find(readFile(errPath)), std::string::npos) << told;
  }
}

// The sanitizer build links the plain build's test code, so which runtime
// and which programs a test sees is found at run time: the answers must be
// this program's own, not those of the build that compiled the code.
TEST(TestSupport, TheSanitizerAndTheProgramsAreThoseOfTheRunningBuild) {
  std::ifstream maps("/proc/self/maps");
  std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  EXPECT_EQ(underAddressSanitizer(), mapped.find("libasan") != std::string::npos);
  EXPECT_EQ(underThreadSanitizer(), mapped.find("libtsan") != std::string::npos);
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(testProgram("x"), (self.parent_path() / "x").string());
  EXPECT_EQ(clientBuilt(), (self.parent_path().parent_path() / "tessmar").string());
}

// A child started with dieWithParent ends with the program that started it,
// even when that program ends without stopping it (here a middle process
// that forks the child and leaves at once).
TEST(TestSupport, AChildStartedToDieWithItsProgramEndsWhenTheProgramEnds) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t middle = fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    close(fds[0]);
    const pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0) {
      testsupport::dieWithParent(parent);
      execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Leaves only once the child runs sleep: it has asked to die with it.
    auto execd = [child] {
      std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
      std::string name;
      return comm >> name && name == "sleep";
    };
    testsupport::waitUntil(execd, 5000);
    (void)!write(fds[1], &child, sizeof child);
    _exit(0);
  }
  close(fds[1]);
  pid_t child = -1;
  ASSERT_EQ(read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  close(fds[0]);
  ASSERT_EQ(waitpid(middle, nullptr, 0), middle);
  // Gone, or a zombie left for whoever adopted it to reap.
  auto ended = [child] {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid, name, state;
    return !(stat >> pid >> name >> state) || state == "Z";
  };
  EXPECT_TRUE(testsupport::waitUntil(ended, 5000)) << "the child outlived the program that started it";
}
