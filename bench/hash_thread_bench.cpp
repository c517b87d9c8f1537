// The hashing thread over a realistic share: 500 files of 64 KiB in one
// directory and one 512 MiB file in another, through the real thread with
// its real 40 ms pause per step, from setDirectories to the end of the pass;
// then the same again, when every file is known. Beside it, OpenSSL's MD4 of
// the same files in the same run.
//
// A pass cannot be quicker than its floor: one pause per name, per
// directory and at the end, (n + d + 1) x 40 ms, plus the hashing of what is
// new. The first pass is compared with the floor plus OpenSSL's time for the
// same bytes, the second with the bare floor; the large file's MB/s inside
// the thread (from the moment it is announced to the moment its record is
// ready) with OpenSSL's.
//
//   ./bench/hash_thread_bench [directory, default $TMPDIR or /tmp]
// The files live in a fresh directory there and are deleted at the end.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/meta/FileList.h"
#include "core/meta/FileMeta.h"
#include "core/net/MessageQ.h"
#include "core/util/LL.h"
#include "transfer/HashThread.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSmallFiles = 500;
constexpr uint64_t kSmallSize = 64 << 10;
constexpr uint64_t kLargeSize = uint64_t(512) << 20;
constexpr int kDirectories = 2;

double secondsSince(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// One pseudo-random MiB, written from a different offset for each seed, so
// that no two files share their content.
bool writeFile(const std::string& path, uint64_t size, uint64_t seed) {
  static const std::vector<uint8_t> noise = [] {
    std::vector<uint8_t> bytes(1 << 20);
    std::mt19937_64 generator(7);
    for (auto& b : bytes) b = uint8_t(generator());
    return bytes;
  }();
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  size_t offset = size_t(seed * 4099) % noise.size();
  for (uint64_t left = size; left > 0;) {
    size_t n = size_t(std::min<uint64_t>(left, noise.size() - offset));
    if (fwrite(noise.data() + offset, 1, n, f) != n) break;
    left -= n;
    offset = (offset + n + 8191) % noise.size();
  }
  return fclose(f) == 0;
}

double opensslSeconds(const std::string& files) {
  std::string command = "openssl dgst -md4 -provider legacy -provider default -r " + files + " > /dev/null";
  auto start = Clock::now();
  if (system(command.c_str()) != 0) return -1;
  return secondsSince(start);
}

// Takes the shared records as the task thread would.
class Taker : public MessageHandler {
 public:
  explicit Taker(HashThread& thread) : thread_(thread) {}
  void handleMessage(MessageQ::Message* message) override {
    if (message->id != IMSG_ADDSHAREDFILE) return;
    delete thread_.takeRecord(static_cast<HashedRecord*>(message->pointer()));
    ++records;
  }
  int records = 0;

 private:
  HashThread& thread_;
};

struct Pass {
  double seconds;
  double largeSeconds;  // 0 when the large file was known
  int records;
};

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = getenv("TMPDIR");
  std::string base = argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/tmp");
  std::string templ = base + "/hash_thread_bench.XXXXXX";
  if (!mkdtemp(templ.data())) {
    fprintf(stderr, "cannot make a directory in %s\n", base.c_str());
    return 1;
  }
  const std::string root = templ, small = root + "/small", large = root + "/large";
  bool ok = mkdir(small.c_str(), 0755) == 0 && mkdir(large.c_str(), 0755) == 0;
  for (int i = 0; ok && i < kSmallFiles; ++i) ok = writeFile(small + "/f" + std::to_string(i), kSmallSize, i + 1);
  ok = ok && writeFile(large + "/big.bin", kLargeSize, 0);
  if (!ok) {
    fprintf(stderr, "cannot write the files in %s\n", root.c_str());
    system(("rm -rf '" + root + "'").c_str());
    return 1;
  }

  FileList known;
  MessageQ queue;
  HashThread thread;
  Taker taker(thread);
  queue.setHandler(&taker, IMSG_ADDSHAREDFILE);
  std::atomic<bool> passOver{false};
  Clock::time_point largeStart{}, largeEnd{};
  thread.host.knownFiles = &known;
  thread.host.queue = &queue;
  thread.host.hashingDone = [&] { passOver = true; };
  thread.host.hashingFile = [&](const char* name) {
    if (std::string(name) == "big.bin") largeStart = Clock::now();
  };
  thread.host.import = [&](FileMeta* record) {
    if (std::string(record->name()) == "big.bin") largeEnd = Clock::now();
    return true;
  };

  auto runPass = [&]() {
    largeStart = largeEnd = Clock::time_point{};
    taker.records = 0;
    passOver = false;
    auto* list = new LL;
    list->add(new i4_str(small.c_str()));
    list->add(new i4_str(large.c_str()));
    auto start = Clock::now();
    thread.setDirectories(list);
    while (!passOver) {
      if (!queue.doTask(0)) usleep(1000);
    }
    Pass pass{secondsSince(start), 0, 0};
    while (queue.doTask(0)) {
    }
    pass.records = taker.records;
    if (largeEnd > largeStart) pass.largeSeconds = std::chrono::duration<double>(largeEnd - largeStart).count();
    return pass;
  };

  opensslSeconds(large + "/big.bin");  // both read the files from the page cache
  Pass first = runPass();
  Pass second = runPass();
  double sslLarge = opensslSeconds(large + "/big.bin");
  double sslSmall = opensslSeconds(small + "/*");
  thread.stopAndWait();

  const int names = kSmallFiles + 1;
  const double floor = (names + kDirectories + 1) * HashThread::kStepPauseMs / 1000.0;
  const double largeMB = double(kLargeSize) / (1 << 20);
  printf("share: %d files of %llu KiB in one directory, one of %.0f MiB in another; floor (n + d + 1) x 40 ms = "
         "(%d + %d + 1) x 40 ms = %.2f s\n",
         kSmallFiles, (unsigned long long)(kSmallSize >> 10), largeMB, names, kDirectories, floor);
  printf("openssl dgst -md4: large file %.2f s (%.0f MB/s), the %d small files %.2f s\n", sslLarge,
         largeMB / sslLarge, kSmallFiles, sslSmall);
  printf("pass 1 (all new):   %.2f s, %d records; floor + openssl's hashing %.2f s; %.3f x that\n", first.seconds,
         first.records, floor + sslLarge + sslSmall, first.seconds / (floor + sslLarge + sslSmall));
  printf("pass 2 (all known): %.2f s, %d records; floor %.2f s; %.3f x the floor\n", second.seconds, second.records,
         floor, second.seconds / floor);
  if (first.largeSeconds > 0) {
    printf("large file in the thread: %.2f s, %.0f MB/s; %.2f x openssl's MB/s\n", first.largeSeconds,
           largeMB / first.largeSeconds, sslLarge / first.largeSeconds);
  }
  known.deleteAll();
  system(("rm -rf '" + root + "'").c_str());
  return first.records == names && second.records == names ? 0 : 1;
}
