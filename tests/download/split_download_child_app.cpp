// A child process for the split-download tests, killed by its parent.
//   save <temp dir> <size> <seed>: writes a new split download "split.bin"
//     block by block in a shuffled order, saving its state file after every
//     block and printing "saved <n>", until it is killed.
//   move <temp dir> <step>: resumes the downloads of the directory, printing
//     "step <k>" before each step of moving an older-layout download; at
//     step <step> it waits to be killed. Prints "done" when nothing stopped it.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "core/meta/FileMeta.h"
#include "download/CompPartialFile.h"
#include "download/DLPool.h"
#include "download/Download.h"
#include "download/TransferSettings.h"
#include "tests/download/partial_file_support.h"

namespace {

int32_t stopAt = -1;

void announce(int32_t step) {
  std::printf("step %d\n", step);
  std::fflush(stdout);
  while (step == stopAt) pause();
}

int save(uint32_t size, uint32_t seed) {
  std::vector<uint8_t> data = dltest::content(size, seed);
  FileMeta meta;
  meta.setName("split.bin");
  meta.setFileSize(size);
  meta.fileHash.data[0] = 9;
  auto* download = new Download;
  download->addRef();
  if (!download->newFile(&meta, true)) return 3;
  PartialFile& file = *download->partialFile();
  const uint32_t block = 50000;
  std::vector<uint32_t> order((size + block - 1) / block);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(seed));
  for (uint32_t n = 1; n <= order.size(); ++n) {
    uint32_t start = order[n - 1] * block;
    dltest::writeBlock(file, data, start, std::min(size, start + block));
    if (!file.save(download)) return 4;
    std::printf("saved %u\n", n);
    std::fflush(stdout);
  }
  while (true) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  TransferSettings::setTempDir(argv[2]);
  if (std::strcmp(argv[1], "save") == 0 && argc == 5)
    return save(uint32_t(std::strtoul(argv[3], nullptr, 10)), uint32_t(std::strtoul(argv[4], nullptr, 10)));
  if (std::strcmp(argv[1], "move") != 0) return 2;
  stopAt = int32_t(std::strtol(argv[3], nullptr, 10));
  CompPartialFile::oldLayoutStep = announce;
  DLPool pool;
  pool.resumeDownloads(argv[2]);
  std::printf("done\n");
  return 0;
}
