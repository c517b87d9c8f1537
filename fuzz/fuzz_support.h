// What the fuzz targets share: a quiet reporter, a private scratch directory,
// reading from the input bytes and writing into memory, and the check that
// stops a run when a property does not hold.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/personality.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/meta/MetaTag.h"
#include "core/report/UIGateway.h"
#include "i4min/error/error.h"
#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"
#include "i4min/threads/linux/linux_threads.h"

namespace fuzz {

// Ends the run as a finding (libFuzzer keeps the input) when cond is false.
inline void check(bool cond, const char* what) {
  if (cond) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// Reports go to /dev/null (a reader that refuses input reports it, and a
// million reports would drown the log); the well-known tag table is filled
// as the application main does at start.
inline void quiet() {
  static UIGateway sink(std::fopen("/dev/null", "w"));
  mainUI = &sink;
  WellKnownTagTable::fill();
}

// The process-wide generator (block choice, identifiers, names, ports)
// started afresh from one fixed seed, and kept on it when the code under test
// seeds it (from the process id and the clock otherwise), so that an input
// draws the same numbers at every run and alone as after others. Called at
// the start of each input by every target whose code draws from it.
inline void fixedRandom() { i4_fix_random_seed(20261214); }

// Runs the process again, once, without address-space randomization, so that
// what the code under test orders or hashes by address goes the same way at
// every run. Called first in LLVMFuzzerInitialize; when the system refuses,
// the run goes on as it is.
inline void fixedAddresses(char** argv) {
  int current = personality(0xffffffff);
  if (current == -1 || (current & ADDR_NO_RANDOMIZE) != 0) return;
  if (personality(static_cast<unsigned long>(current) | ADDR_NO_RANDOMIZE) == -1) return;
  execv("/proc/self/exe", argv);
}

// The paths among libFuzzer's arguments (inputs, corpus directories, the
// artifact prefix and paths, the dictionary) made absolute, so that they
// still name the same files once the process has changed its directory.
// The new argument vector lives as long as the process.
inline void absoluteArguments(int* argc, char*** argv) {
  static std::vector<std::string> texts;
  static std::vector<char*> pointers;
  char cwd[4096];
  check(getcwd(cwd, sizeof cwd) != nullptr, "working directory");
  const char* pathFlags[] = {"-artifact_prefix=", "-exact_artifact_path=", "-dict=", "-features_dir="};
  texts.assign(*argv, *argv + *argc);
  for (size_t i = 1; i < texts.size(); i++) {
    std::string& arg = texts[i];
    size_t at = std::string::npos;
    if (arg.empty()) continue;
    if (arg[0] != '-') at = 0;
    for (const char* flag : pathFlags)
      if (arg.rfind(flag, 0) == 0) at = std::strlen(flag);
    if (at != std::string::npos && at < arg.size() && arg[at] != '/') arg.insert(at, std::string(cwd) + "/");
  }
  pointers.clear();
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  *argv = pointers.data();
}

// Moves the process into a fresh directory of its own, on tmpfs when the
// machine has one: targets that save through the safe file sync every
// write, which costs a disk flush per run elsewhere. The directory is left
// behind only when the process dies. Called from LLVMFuzzerInitialize with
// its arguments, whose paths are resolved first.
inline void enterScratchDir(int* argc, char*** argv) {
  absoluteArguments(argc, argv);
  static std::string dir;
  char templ[] = "/dev/shm/tessmar-fuzz-XXXXXX";
  char fallback[] = "tessmar-fuzz-XXXXXX";
  char* made = mkdtemp(templ);
  if (made == nullptr) made = mkdtemp(fallback);
  check(made != nullptr && chdir(made) == 0, "scratch directory");
  dir = made;
  if (dir[0] != '/') {
    char cwd[4096];
    check(getcwd(cwd, sizeof cwd) != nullptr, "scratch directory path");
    dir = cwd;
  }
  std::atexit([] {
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  });
}

// Empties the working directory (the scratch directory that enterScratchDir
// made), so that an input starts from a clean folder whatever the one before
// it left there: saves, copies of damaged files kept aside, directories.
inline void clearScratchDir() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(".", error))
    std::filesystem::remove_all(entry.path(), error);
}

// Moves the process into a network namespace of its own holding only the
// loopback device, so that sockets bound to every local address stay on this
// machine. False when the system refuses (not root): sockets then stay on
// 127.0.0.1 by the targets' own choice of addresses.
inline bool enterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (fd >= 0) close(fd);
  return up;
}

// The input bytes as a file to read from (never grows, never writes).
class Input : public i4_ram_file_class {
 public:
  Input(const uint8_t* data, size_t size)
      : i4_ram_file_class(const_cast<uint8_t*>(data), static_cast<uint32_t>(size), 0) {}
  Input(const std::vector<uint8_t>& bytes) : Input(bytes.data(), bytes.size()) {}
  bool atEnd() { return tell() == size(); }
};

// A growing file in memory whose bytes are taken out when the writing is done.
// It grows by a fixed step, each time copying what it holds: a large step
// keeps the copies few for the forms of a whole input (64 KiB: 4 copies).
class Output : public i4_ram_file_class {
 public:
  Output() : i4_ram_file_class(nullptr, 0, 16384) {}
  ~Output() override { i4_free(buffer()); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  std::vector<uint8_t> bytes() const {
    const uint8_t* b = buffer();
    return b == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(b, b + used());
  }

 private:
  uint32_t used() const { return const_cast<Output*>(this)->size(); }
};

// What a writer produced; the writer must succeed (a record that was read
// can always be written).
template <typename Writer>
std::vector<uint8_t> written(Writer&& write, const char* what) {
  Output out;
  bool ok = false;
  try {
    ok = write(&out);
  } catch (const i4_err& e) {
    std::fprintf(stderr, "raised: %s\n", e.text());
  }
  check(ok, what);
  return out.bytes();
}

// Runs a reader over bytes; false when it answers false or raises.
template <typename Reader>
bool readsFrom(const std::vector<uint8_t>& bytes, Reader&& read) {
  Input in(bytes);
  try {
    return read(&in);
  } catch (const i4_err&) {
    return false;
  }
}

using Bytes = std::vector<uint8_t>;

// The network or disk form of a value; the write must succeed.
template <typename T>
Bytes form(T& value, bool network) {
  return written([&](i4_file* f) { return network ? value.toNetwork(f) : value.toDisk(f); }, "write");
}

// Reads the network or disk form into value; false when refused.
template <typename T>
bool readForm(T& value, const Bytes& bytes, bool network) {
  return readsFrom(bytes, [&](i4_file* f) { return network ? value.fromNetwork(f) : value.fromDisk(f); });
}

// A list owns nothing: its records go with the list that read them.
inline void dispose(Serializable&) {}
inline void dispose(MetaList& list) { list.deleteAll(); }

// Read, write, read, write: what reads from the input writes a form that
// reads back to a value writing the very same bytes (the input itself need
// not come back: older forms are never written and long texts are cut).
// Answers whether the input read; value then holds it.
template <typename T>
bool roundTrip(T& value, const Bytes& input, bool network) {
  if (!readForm(value, input, network)) return false;
  Bytes first = form(value, network);
  T again;
  check(readForm(again, first, network), "written form reads back");
  check(form(again, network) == first, "written form reads back equal");
  dispose(again);
  return true;
}

// Runs the reader that the first input byte picks (modulo their count) on
// the rest of the input, given as bytes or as text (Arg).
template <typename Arg, size_t N>
int runMode(void (*const (&modes)[N])(const Arg&), const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  modes[data[0] % N](Arg(data + 1, data + size));
  return 0;
}

// Writes the bytes to a file of that name in the working directory.
inline void writeFile(const char* name, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(name, "wb");
  check(f != nullptr, "create input file");
  check(std::fwrite(data, 1, size, f) == size || size == 0, "write input file");
  std::fclose(f);
}

// The bytes of a file of that name in the working directory (empty when
// it cannot be read).
inline std::string readFile(const char* name) {
  std::string out;
  if (FILE* f = std::fopen(name, "rb")) {
    char block[4096];
    for (size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) out.append(block, n);
    std::fclose(f);
  }
  return out;
}

// The bytes of a NUL-terminated copy of the input (texts for text readers).
inline std::string text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace fuzz
