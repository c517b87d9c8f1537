/*
 * Helpers shared by the tests: sanitizer and program lookup, scratch and read-only directories,
 * port allocation, files and hex text, waiting, and process figures read from /proc. Ports are
 * handed out by freePort, which combines a trial bind with a claim file so that programs running
 * side by side do not draw the same one. The waits build on each other: waitUntilAccepting calls
 * pollUntil, which calls waitUntil, where the deadline is kept on a steady clock. ScratchDir
 * changes the working directory of the whole process, so objects alive together must be nested.
 */
#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <ctime>

// The sanitizers' runtimes define these; a plain program leaves them null.
extern "C" void __asan_init() __attribute__((weak));
extern "C" void __tsan_init() __attribute__((weak));

namespace testsupport {

// An undefined weak symbol has a null address, so the answer depends on what is present in the
// running program and not on how this file was compiled.
bool underAddressSanitizer() { return __asan_init != nullptr; }
bool underThreadSanitizer() { return __tsan_init != nullptr; }

namespace {
// The link names the running executable whatever the working directory is, so the result still
// holds inside a ScratchDir.
std::string ownDirectory() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw std::runtime_error("cannot read /proc/self/exe: " + error.message());
  return self.parent_path().string();
}
}  // namespace

std::string testProgram(const std::string& name) { return ownDirectory() + "/" + name; }
// One level above the program's own directory: a test at /b/tests/t gives /b/tessmar.
std::string clientBuilt() { return std::filesystem::path(ownDirectory()).parent_path().string() + "/tessmar"; }

// Permission bits do not stop root from writing, so root gets a small tmpfs that is remounted
// read-only, while other users get a directory without write permission. In both cases fill must
// run before the directory is closed to writing. usable_ stays false when a mount fails.
ReadOnlyDirectory::ReadOnlyDirectory(const std::string& path, const std::function<void()>& fill) : path_(path) {
  namespace fs = std::filesystem;
  fs::create_directory(path);
  if (geteuid() != 0) {
    fill();
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_exec);
    usable_ = true;
    return;
  }
  if (mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k") != 0) return;
  mounted_ = true;
  fill();
  usable_ = mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

// Write permission has to return before the directory's entries can be deleted by an ordinary
// user. MNT_DETACH takes the mount out of the tree even while something still uses it.
ReadOnlyDirectory::~ReadOnlyDirectory() {
  if (mounted_) {
    umount2(path_.c_str(), MNT_DETACH);
  } else {
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }
}

ScratchDir::ScratchDir() {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/tessmar-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
  previous_ = std::filesystem::current_path().string();
  std::filesystem::current_path(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // Leaves the directory before deleting it. The error codes keep filesystem failures from
  // throwing out of the destructor.
  std::filesystem::current_path(previous_, ec);
  std::filesystem::remove_all(path_, ec);
}

namespace {

// Ports are drawn below the kernel's ephemeral range (from 32,768), so no
// outgoing connection takes one between the draw and the client's bind, and
// above the ports scripted peers claim for users that nothing serves
// (below 21,000), where a client under test may connect.
constexpr uint16_t kFirstPort = 21000;
// The ports drawn are 21000 to 31999.
constexpr uint16_t kPortSpan = 11000;

bool bindable(uint16_t port, int type) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return false;
  int on = 1;
  // Lets a TCP port whose old connections are still in TIME_WAIT count as free.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Test programs run side by side: each port drawn is claimed by a file
// holding the program's process id, so no two draw the same one while both
// run. A claim whose program has ended is stale and taken over. No
// descriptor stays open, so tests that count descriptors see none of it.
bool claim(uint16_t port) {
  static const std::string dir = [] {
    const char* base = getenv("TMPDIR");
    std::string path = std::string(base && *base ? base : "/tmp") + "/tessmar-ports";
    mkdir(path.c_str(), 01777);
    // The mode given to mkdir is cut by the umask, so it is set again. The sticky bit lets
    // different users create claims here without deleting each other's.
    chmod(path.c_str(), 01777);
    return path;
  }();
  std::string file = dir + "/" + std::to_string(port);
  for (int attempt = 0; attempt < 2; attempt++) {
    // O_EXCL makes creation atomic: of several programs after the same port, one gets the file and
    // the others go on to look at its holder.
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      std::string pid = std::to_string(getpid());
      bool written = write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
      close(fd);
      return written;
    }
    long holder = 0;
    std::ifstream(file) >> holder;
    // An empty file leaves holder at 0, as when another program has created its claim but not yet
    // written the pid. Finding the own pid means this process drew the port earlier, so it is not
    // handed out twice. EPERM means the holder is alive under another user.
    if (holder <= 0 || holder == getpid() || kill(static_cast<pid_t>(holder), 0) == 0 || errno == EPERM) return false;
    unlink(file.c_str());
  }
  return false;
}

uint16_t freePort() {
  static std::mutex lock;
  static std::mt19937 draw(static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(time(nullptr)));
  std::lock_guard<std::mutex> hold(lock);
  uint16_t start = static_cast<uint16_t>(draw() % kPortSpan);
  for (uint16_t i = 0; i < kPortSpan; i++) {
    // Walks the range in a circle from the random start, trying each port once: a start of 10999
    // gives 31999, then 21000. The claim comes last, so a port in use gets no file.
    auto port = static_cast<uint16_t>(kFirstPort + (start + i) % kPortSpan);
    if (bindable(port, SOCK_STREAM) && bindable(port, SOCK_DGRAM) && claim(port)) return port;
  }
  throw std::runtime_error("no free port");
}

}  // namespace

uint16_t freeTcpPort() { return freePort(); }
uint16_t freeUdpPort() { return freePort(); }

// Call in the child between fork and exec, with the parent's pid taken before the fork. The kernel
// sends the signal when the parent ends later; a parent that ended before the request shows as a
// different getppid(), and the child leaves at once.
void dieWithParent(pid_t parent) {
  // The program may have ended between the fork and the request.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(124);
}

std::string runCommand(const std::string& cmd, int* exitCode) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    if (exitCode) *exitCode = -1;
    return {};
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  // A shell ended by a signal has no exit status and is reported as -1, like a failed popen.
  if (exitCode) *exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::vector<uint8_t> readBytes(const std::string& path) {
  std::string s = readFile(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& data) {
  writeFile(path, std::string(data.begin(), data.end()));
}

std::string hex(const void* data, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  const auto* b = static_cast<const uint8_t*>(data);
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  return out;
}

std::string hex(const std::vector<uint8_t>& bytes) { return hex(bytes.data(), bytes.size()); }

// Characters that are not hex digits are skipped, even between the two digits of a byte, and an
// unpaired last digit is dropped: "0 3 e" gives the single byte 0x03.
std::vector<uint8_t> unhex(const std::string& text) {
  std::vector<uint8_t> out;
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

bool haveProgram(const std::string& name) {
  int code = 0;
  runCommand("command -v '" + name + "' >/dev/null 2>&1", &code);
  return code == 0;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A final newline does not add an empty line, but empty lines in between are kept: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

bool acceptsOnLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// The condition is tested before the deadline, so one that already holds returns true without a
// pass, even with a limit of 0.
bool waitUntil(const std::function<bool()>& done, int64_t limitMs,
               const std::function<void(int32_t elapsedMs)>& pass) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  Clock::time_point handed = Clock::now();
  while (!done()) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - handed);
    // Advances by the whole milliseconds handed out, not to now, so fractions carry over. Passes
    // ending at 0.4, 0.8 and 1.2 ms hand on 0, 0 and 1, and the remaining 0.2 counts towards the
    // next.
    handed += ms;
    if (pass) pass(static_cast<int32_t>(std::min<int64_t>(ms.count(), INT32_MAX)));
    else std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The condition is tested once more after the last pause, so the call can overrun its limit by
// about one pause.
bool pollUntil(const std::function<bool()>& done, int64_t limitMs, int32_t pollMs) {
  return waitUntil(done, patienceMs(limitMs), [pollMs](int32_t) { std::this_thread::sleep_for(std::chrono::milliseconds(pollMs)); });
}

bool waitUntilAccepting(uint16_t port, bool wanted) {
  return pollUntil([&] { return acceptsOnLoopback(port) == wanted; }, kEventLimitMs, 10);
}

// The same seed gives the same bytes on each run; the unsigned arithmetic wraps by definition.
// Bits 16 to 23 are used because the low bits of such a generator repeat after short periods. Seed
// 1 gives 198 as its first byte.
std::vector<uint8_t> patternedBytes(uint64_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  for (uint8_t& b : bytes) {
    seed = seed * 1103515245 + 12345;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return bytes;
}

bool writeAllQuietly(int fd, const std::string& bytes) {
  sigset_t pipeSignal, before;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  // A failed write raises SIGPIPE for the writing thread, so blocking it in this thread is enough
  // and the process-wide handler stays untouched.
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // Saved because the signal calls below may change errno, and callers read the write's error from
  // it.
  const int error = errno;
  // A failed write left its signal pending while it was held back: it is
  // taken here (a caller that held it back itself keeps what is pending).
  sigset_t pending;
  sigpending(&pending);
  if (!sigismember(&before, SIGPIPE) && sigismember(&pending, SIGPIPE)) {
    // A zero timeout takes the pending signal without waiting. It must be gone before the old mask
    // returns, or unblocking would deliver it.
    const timespec now{0, 0};
    sigtimedwait(&pipeSignal, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = error;
  return done == bytes.size();
}

std::string describeEnd(int waitStatus, const std::string& errPath) {
  std::string text;
  if (WIFEXITED(waitStatus)) {
    text = "exit status " + std::to_string(WEXITSTATUS(waitStatus));
  } else if (WIFSIGNALED(waitStatus)) {
    text = "killed by signal " + std::to_string(WTERMSIG(waitStatus)) + " (" + strsignal(WTERMSIG(waitStatus)) + ")";
  } else {
    text = "wait status " + std::to_string(waitStatus);
  }
  std::string err;
  try {
    err = readFile(errPath);
  } catch (const std::exception&) {
    return text + "; no " + errPath;
  }
  constexpr size_t kTailLines = 60;
  size_t from = err.size();
  // Each step moves back to the previous newline. In text that ends in one, the first step only
  // finds that final newline, which is why the loop runs one time more than kTailLines.
  for (size_t n = 0; n <= kTailLines && from > 0; n++) {
    const size_t lineEnd = err.rfind('\n', from - 1);
    from = lineEnd == std::string::npos ? 0 : lineEnd;
  }
  return text + "; the end of " + errPath + ":\n" + err.substr(from);
}

long residentKiB(pid_t pid) {
  std::string status;
  try {
    status = readFile("/proc/" + std::to_string(pid) + "/status");
  } catch (const std::exception&) {
    return -1;
  }
  size_t at = status.find("VmRSS:");
  // Skips the six characters of the label; stol then passes over the blanks and stops before the
  // unit. A zombie has no such line and gives -1.
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

double cpuSeconds(pid_t pid) {
  std::string stat;
  try {
    stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    return 0;
  }
  // The command name stands in parentheses and may itself hold spaces or a closing one, so the
  // fields are counted from the last. Two characters further on is the state.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  // After the command: state is field 3, utime 14 and stime 15.
  for (int i = 3; i <= 15 && fields >> field; i++)
    if (i == 14 || i == 15) ticks += std::stoull(field);
  // Converts clock ticks to seconds: 250 ticks at 100 per second give 2.5.
  return double(ticks) / double(sysconf(_SC_CLK_TCK));
}

// Counts the entries of the process's fd directory. One that cannot be opened gives 0, and a
// process counting its own includes the descriptor the iterator holds.
long openDescriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    n++;
  return n;
}

}  // namespace testsupport
