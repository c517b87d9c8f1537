// Shared helpers of the test programs: a private working directory per test,
// free loopback ports, and running outside programs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// Creates a fresh directory under $TMPDIR (or /tmp) and makes it the working
// directory for the object's lifetime; removes it (recursively) afterwards.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  // Absolute path of a name inside the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string previous_;
};

// A directory (relative to the working directory) in which nothing can be
// created, renamed or removed: a small file system remounted read-only for
// root, who ignores permissions, a directory without write permission for
// anyone else. It holds what `fill` wrote before it turned read-only. When
// neither can be made here, usable() is false. Made writable again (or
// unmounted) at the end.
class ReadOnlyDirectory {
 public:
  ReadOnlyDirectory(const std::string& path, const std::function<void()>& fill);
  ~ReadOnlyDirectory();
  ReadOnlyDirectory(const ReadOnlyDirectory&) = delete;
  ReadOnlyDirectory& operator=(const ReadOnlyDirectory&) = delete;
  bool usable() const { return usable_; }

 private:
  std::string path_;
  bool mounted_ = false;
  bool usable_ = false;
};

// A port on 127.0.0.1 free for TCP and UDP alike, outside the ephemeral
// range and claimed against every other test program until this one ends.
// Throws when none is left.
uint16_t freeTcpPort();
uint16_t freeUdpPort();

// For a child the test program just forked (parent: the program's process
// id, taken before the fork): the child is killed when the program ends,
// however it ends. A port's claim ends with its program, so a client left
// running would dial its old peers' ports while later tests' servers hold
// them. Only calls what is safe between fork and exec.
void dieWithParent(pid_t parent);

// The build's programs. The AddressSanitizer build links the plain build's
// compiled test code, so nothing that differs between builds is compiled in:
// a program lies beside the running test program (<build>/tests/), the client
// in the build directory above it.
std::string testProgram(const std::string& name);
std::string clientBuilt();
// Whether this test program runs under a sanitizer, asked of the linked
// runtime for the same reason: the instrumented client and libraries are
// several times slower, and their allocator keeps freed memory aside.
bool underAddressSanitizer();
bool underThreadSanitizer();
inline bool underSanitizer() { return underAddressSanitizer() || underThreadSanitizer(); }

// How long a test waits for what something real drives (a socket, another
// thread, a process): enough for a loaded two-core machine under a sanitizer.
inline constexpr int64_t kEventLimitMs = 30000;

// Runs pass(elapsedMs) until done() holds (true) or limitMs of real time
// have gone (false). The time bounds the wait, never a count of passes,
// which a faster machine spends sooner. elapsedMs is the steady clock's time
// since the previous pass (0 at the first; fractions carried over), so a
// pool or timer handed it reaches an idle limit only on time that passed.
// Without a pass, each pass sleeps a millisecond.
bool waitUntil(const std::function<bool()>& done, int64_t limitMs = kEventLimitMs,
               const std::function<void(int32_t elapsedMs)>& pass = {});
// How long a patience of limitMs lasts in this build: several times longer
// under a sanitizer, whose client answers each poll several times slower (a
// patience is where a hung client is told from a slow one, never a figure).
inline int64_t patienceMs(int64_t limitMs) { return underSanitizer() ? 4 * limitMs : limitMs; }
// patienceMs(limitMs) of real time from its making: bounds a loop that polls
// another thread or process by the clock, however long each poll takes,
// never by a count of polls.
class Deadline {
 public:
  explicit Deadline(int64_t limitMs)
      : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMs(limitMs))) {}
  bool passed() const { return std::chrono::steady_clock::now() >= end_; }

 private:
  std::chrono::steady_clock::time_point end_;
};

// waitUntil that sleeps pollMs between checks, for a check that costs (a
// listing asked of a client, a file read): true once done() holds, false
// when patienceMs(limitMs) of real time have gone.
bool pollUntil(const std::function<bool()>& done, int64_t limitMs, int32_t pollMs);

// True when a TCP connect to the port on 127.0.0.1 is accepted.
bool acceptsOnLoopback(uint16_t port);
// Polls until the port accepts (wanted) or refuses connections; false after
// a generous while.
bool waitUntilAccepting(uint16_t port, bool wanted = true);

// size bytes of a fixed pattern drawn from seed: every crumb of them differs.
std::vector<uint8_t> patternedBytes(uint64_t size, uint32_t seed);
// Resident memory of a process in KiB ("VmRSS" of its status); -1 when unknown.
long residentKiB(pid_t pid);
// CPU seconds (user and system) a process has used so far; 0 when unknown.
double cpuSeconds(pid_t pid);
// The descriptors a process holds open; 0 when it is gone.
long openDescriptors(pid_t pid);

// Writes all of bytes to fd (a client's input, say) with SIGPIPE held back
// for the calling thread, so that a reader that has gone makes the write
// fail (false, errno EPIPE) instead of ending the test program.
bool writeAllQuietly(int fd, const std::string& bytes);
// A child's end as a wait status tells it ("exit status 1", "killed by signal
// 6 (Aborted)"), then the last lines of its error output at errPath (a
// sanitizer's report, a crash message), for a test failure.
std::string describeEnd(int waitStatus, const std::string& errPath);

// Runs a shell command; answers its standard output. exitCode receives the
// status as the shell reports it (-1 when the command could not be started).
std::string runCommand(const std::string& cmd, int* exitCode = nullptr);

// Whole-file helpers that throw std::runtime_error on failure.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);
std::vector<uint8_t> readBytes(const std::string& path);
void writeBytes(const std::string& path, const std::vector<uint8_t>& data);

// Hex text of bytes as "03 01 00" (upper case, single blanks).
std::string hex(const std::vector<uint8_t>& bytes);
std::string hex(const void* data, size_t n);
// Parses "03 01 00" or "030100" back into bytes.
std::vector<uint8_t> unhex(const std::string& text);

// True when the named program is on PATH.
bool haveProgram(const std::string& name);

// Whether part occurs in text.
bool contains(const std::string& text, const std::string& part);
// The lines of text without their line ends; a last line without one counts.
std::vector<std::string> lines(const std::string& text);

}  // namespace testsupport
