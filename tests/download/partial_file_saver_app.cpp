// Writes a download block by block in a shuffled order and saves its state
// file after every block, telling its parent "saved <n>" after each save,
// until it is killed (or, unkilled, after a bounded number of saves).
// Arguments: temporary directory, file size, content seed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <vector>

#include "core/meta/FileMeta.h"
#include "download/Download.h"
#include "download/PartialFile.h"
#include "download/TransferSettings.h"
#include "tests/download/partial_file_support.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  TransferSettings::setTempDir(argv[1]);
  uint32_t size = uint32_t(std::strtoul(argv[2], nullptr, 10));
  std::vector<uint8_t> data = dltest::content(size, uint32_t(std::strtoul(argv[3], nullptr, 10)));
  FileMeta meta;
  meta.setName("saved.bin");
  meta.setFileSize(size);
  meta.fileHash.data[0] = 7;
  auto* download = new Download;
  download->addRef();
  if (!download->newFile(&meta, false)) return 3;
  PartialFile& file = *download->partialFile();

  const uint32_t block = 10000;
  std::vector<uint32_t> order((size + block - 1) / block);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(42));
  for (uint32_t n = 1; n < 100000; ++n) {
    if (n <= order.size()) {
      uint32_t start = order[n - 1] * block;
      dltest::writeBlock(file, data, start, std::min(size, start + block));
    }
    if (!file.save(download)) return 4;
    std::printf("saved %u\n", n);
    std::fflush(stdout);
  }
  download->release();
  return 0;
}
