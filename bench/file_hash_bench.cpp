// Speed of file hashing: the step-by-step hashing (one crumb per step, as the
// hashing thread drives it, without its pauses) and the whole-file check,
// beside OpenSSL's MD4 of the same file in the same run. The three take turns
// in every round, so a machine that speeds up or slows down meanwhile weighs
// on all of them alike; each ratio is the median of the rounds' ratios of
// openssl's whole-process time to ours (above 1: faster than openssl).
//
//   ./bench/file_hash_bench [size in MB, default 256] [directory, default $TMPDIR or /tmp]
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/meta/FileHash.h"
#include "core/meta/FileMeta.h"
#include "core/util/LL.h"
#include "core/util/UniqueID.h"
#include "i4min/error/error.h"

namespace {

constexpr int ROUNDS = 7;

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

bool writeFile(const std::string& path, uint64_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  std::vector<uint64_t> block(1 << 17);
  uint64_t x = 88172645463325252ull;
  for (uint64_t left = size; left > 0;) {
    for (auto& word : block) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      word = x;
    }
    size_t n = size_t(std::min<uint64_t>(left, block.size() * 8));
    if (fwrite(block.data(), 1, n, f) != n) break;
    left -= n;
  }
  return fclose(f) == 0;
}

std::string hexOf(const UniqueID& id) {
  char* text = id.toHex();
  std::string hex = text;
  free(text);
  return hex;
}

// Times one run of fn, which answers the hash it computed.
template <class Run>
double timed(Run fn, std::string& hash) {
  auto start = std::chrono::steady_clock::now();
  hash = fn();
  return seconds(start);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string stepByStep(const std::string& path) {
  HashJob job;
  FileMeta meta(path.c_str(), job);
  while (meta.hashFile(job)) {
  }
  return hexOf(meta.fileHash);
}

std::string wholeFile(const std::string& path) {
  UniqueID out;
  LL parts;
  HashCheck check = hashFileInParts(out, path.c_str(), PART_SIZE_KIB, parts);
  while (auto* part = static_cast<UniqueID*>(parts.removeAt(0))) delete part;
  return check == HashCheck::Hashed ? hexOf(out) : "failed";
}

std::string openssl(const std::string& path) {
  std::string command = "openssl dgst -md4 -provider legacy -provider default -r " + path;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return "failed";
  char line[256] = {};
  if (!fgets(line, sizeof line, p)) line[0] = 0;
  pclose(p);
  return std::string(line).substr(0, 32);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t megabytes = argc > 1 ? strtoull(argv[1], nullptr, 10) : 256;
  const char* tmp = getenv("TMPDIR");
  std::string dir = argc > 2 ? argv[2] : (tmp && *tmp ? tmp : "/tmp");
  std::string path = dir + "/file_hash_bench." + std::to_string(getpid()) + ".bin";
  uint64_t size = megabytes << 20;
  if (!writeFile(path, size)) {
    fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  double mb = double(size) / (1 << 20);
  enum { SSL, STEP, WHOLE, CONTESTANTS };
  std::array<std::string, CONTESTANTS> hash;
  std::array<double, CONTESTANTS> fastest;
  fastest.fill(1e30);
  std::array<std::vector<double>, CONTESTANTS> ratios;
  bool agree = true;
  try {
    openssl(path);  // the file is in the page cache for every contestant
    for (int round = 0; round < ROUNDS; ++round) {
      std::array<double, CONTESTANTS> time = {
          timed([&] { return openssl(path); }, hash[SSL]),
          timed([&] { return stepByStep(path); }, hash[STEP]),
          timed([&] { return wholeFile(path); }, hash[WHOLE]),
      };
      for (int c = 0; c < CONTESTANTS; ++c) {
        fastest[c] = std::min(fastest[c], time[c]);
        ratios[c].push_back(time[SSL] / time[c]);
      }
      agree = agree && hash[STEP] == hash[WHOLE];
    }
    printf("file: %.0f MB (%llu bytes), %d rounds; MB/s of the fastest run, ratio the median\n", mb,
           (unsigned long long)size, ROUNDS);
    printf("openssl dgst -md4:     %8.1f MB/s  (MD4 of the whole file %s)\n", mb / fastest[SSL],
           hash[SSL].c_str());
    printf("whole-file check:      %8.1f MB/s  %.2f x openssl (target >= 0.95)\n",
           mb / fastest[WHOLE], median(ratios[WHOLE]));
    printf("step-by-step hashing:  %8.1f MB/s  %.2f x openssl (target >= 0.95)\n",
           mb / fastest[STEP], median(ratios[STEP]));
    printf("file hash: %s (both computations %s)\n", hash[STEP].c_str(),
           agree ? "agree" : "DISAGREE");
  } catch (i4_err& e) {
    fprintf(stderr, "hashing failed: %s\n", e.text());
    agree = false;
  }
  unlink(path.c_str());
  return agree ? 0 : 1;
}
