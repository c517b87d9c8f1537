// MD4 throughput: over a large buffer in memory and over a file (through
// md4OfRange, as the program hashes file ranges), each beside the system's
// openssl on the same bytes in the same run. Prints MB/s (10^6 bytes/s).
//
//   ./bench/md4_bench [megabytes]      (default 256)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/util/Digest.h"
#include "i4min/file/file.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each snprintf writes two digits and a NUL that the next one overwrites; the last NUL lands at
// index 32, hence 33 bytes.
std::string hexOf(const uint8_t digest[16]) {
  char text[33];
  for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
  return text;
}

// With -r the digest comes first on the output line, ahead of the file name, and opensslOnFile
// relies on that. MD4 is in OpenSSL 3's legacy provider, which has to be named to be loaded.
const char kOpenssl[] = "openssl dgst -md4 -provider legacy -provider default -r";

bool writeAll(const std::string& path, const std::vector<uint8_t>& data) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  // A short write still falls through to fclose, so the handle is released either way; a failure
  // while flushing at close also makes the result false.
  bool ok = std::fwrite(data.data(), 1, data.size(), out) == data.size();
  return std::fclose(out) == 0 && ok;
}

// The time runs from before popen until pclose has seen the process exit, so it includes starting
// the shell and openssl as well as the hashing.
double opensslOnFile(const std::string& path, std::string& digest) {
  std::string command = std::string(kOpenssl) + " '" + path + "'";
  Clock::time_point start = Clock::now();
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  char line[512] = {0};
  if (!std::fgets(line, sizeof line, pipe)) line[0] = 0;
  int status = pclose(pipe);
  double seconds = secondsSince(start);
  // An MD4 digest is 32 hex digits; with no output the digest comes back empty.
  digest = std::string(line).substr(0, 32);
  return status == 0 ? seconds : -1;
}

// The ratio is speed over speed: 256 MB in 0.4 s against 0.5 s gives 640 and 512 MB/s, ratio 1.25,
// so above 1 means the program's MD4 is faster.
void report(const char* what, double mb, double ours, double theirs, const std::string& ourDigest,
            const std::string& theirDigest) {
  std::printf("%-8s %8.0f MB  md4: %8.1f MB/s   openssl: %8.1f MB/s   ratio %.2f   %s\n", what, mb,
              mb / ours, mb / theirs, theirs / ours,
              ourDigest == theirDigest ? "digests agree" : "DIGESTS DIFFER");
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  // Text that is not a number parses as 0 and gets the default. At the upper limit the buffer is
  // 4,000,000,000 bytes, which still fits the uint32_t lengths passed below.
  if (megabytes == 0 || megabytes > 4000) megabytes = 256;
  std::vector<uint8_t> data(megabytes * 1000000);
  // The fixed seed gives the same bytes on every run.
  std::mt19937 random(42);
  // The size is a multiple of 1,000,000 and so of 4: no tail is left unfilled.
  for (size_t i = 0; i + 4 <= data.size(); i += 4) {
    uint32_t word = random();
    std::memcpy(&data[i], &word, 4);
  }
  const double mb = static_cast<double>(data.size()) / 1e6;
  std::printf("openssl command: %s\n", kOpenssl);

  // In memory: best of three.
  double best = 1e9;
  // The file rounds write here again, so the in-memory result is turned into text before they
  // start.
  uint8_t digest[16];
  for (int round = 0; round < 3; ++round) {
    Clock::time_point start = Clock::now();
    MD4Context context;
    MD4Update(&context, data.data(), static_cast<uint32_t>(data.size()));
    MD4Final(&context, digest);
    best = std::min(best, secondsSince(start));
  }
  // openssl reads the same bytes from memory: a file in /dev/shm (tmpfs).
  std::string ours = hexOf(digest), theirs;
  std::string shm = "/dev/shm/md4_bench." + std::to_string(getpid());
  if (writeAll(shm, data)) {
    double shmSeconds = 1e9;
    for (int round = 0; round < 3; ++round) shmSeconds = std::min(shmSeconds, opensslOnFile(shm, theirs));
    std::remove(shm.c_str());
    report("memory", mb, best, shmSeconds, ours, theirs);
  } else {
    std::printf("memory   %8.0f MB  md4: %8.1f MB/s   (no /dev/shm for openssl)\n", mb, mb / best);
  }

  // A file (read once first, so both sides read it from the page cache).
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp ? tmp : "/tmp") + "/md4_bench." + std::to_string(getpid());
  if (!writeAll(path, data)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  std::string warm;
  opensslOnFile(path, warm);
  double fileBest = 1e9, toolBest = 1e9;
  for (int round = 0; round < 3; ++round) {
    Clock::time_point start = Clock::now();
    i4_file* file = i4_open_file(path.c_str(), I4_FILE_READ);
    // A null file short-circuits to false, and the delete after it is then a no-op.
    bool ok = file && md4OfRange(digest, file, 0, static_cast<uint32_t>(data.size()));
    delete file;
    if (!ok) {
      std::fprintf(stderr, "md4OfRange failed\n");
      return 1;
    }
    // Opening and deleting the file object fall inside the measured time, as openssl's own opening
    // of the file does.
    fileBest = std::min(fileBest, secondsSince(start));
    toolBest = std::min(toolBest, opensslOnFile(path, theirs));
  }
  std::remove(path.c_str());
  report("file", mb, fileBest, toolBest, hexOf(digest), theirs);
  return 0;
}
