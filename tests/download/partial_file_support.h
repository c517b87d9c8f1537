// What the partial-file tests share: a temporary directory of downloads,
// file content, hashes computed by OpenSSL (not by the code under test), file
// records carrying them, and blocks handed to a partial file as a peer's
// data would be.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/meta/FileMeta.h"
#include "download/Download.h"
#include "download/PartialFile.h"
#include "tests/support/test_support.h"

namespace dltest {

// A scratch directory that is also the downloads' temporary directory; the
// temporary file numbers start again from 1.
class TempDir {
 public:
  TempDir();
  const std::string& path() const { return scratch_.path(); }
  std::string file(const std::string& name) const { return scratch_.file(name); }

 private:
  testsupport::ScratchDir scratch_;
};

// size bytes of a fixed pseudo-random sequence; no two crumbs alike.
std::vector<uint8_t> content(uint32_t size, uint32_t seed);

// The hashes of some content as OpenSSL's MD4 gives them: the first 8 bytes
// of each crumb's digest, each part's digest, and the file hash (the MD4 of
// the part digests for 2 parts or more, else of the bytes).
struct Hashes {
  std::vector<std::vector<uint8_t>> crumbs;
  std::vector<std::vector<uint8_t>> parts;
  std::vector<uint8_t> file;
};
Hashes opensslHashes(const std::vector<uint8_t>& bytes, const std::string& workDir);

// A record of the content: name, size, file hash, and, when asked, the part
// and crumb hashes (files of one part or crumb need none).
std::unique_ptr<FileMeta> record(const char* name, const Hashes& hashes, uint32_t size, bool partHashes,
                                 bool crumbHashes);

// The hash-set block a peer answers with: the part set (files of 2 parts or
// more) and the crumb set (2 crumbs or more), as the given hashes.
std::vector<uint8_t> hashSetBlock(const Hashes& hashes, uint32_t size, bool crumbSet);
// The part-hash answer: u16 count and the part hashes.
std::vector<uint8_t> partHashBlock(const Hashes& hashes);

// Hands bytes [start, end) of data to the file as one received block;
// answers what write answered.
bool writeBlock(PartialFile& file, const std::vector<uint8_t>& data, uint32_t start, uint32_t end);
// Writes [start, end) in blocks of at most one crumb.
void writeRange(PartialFile& file, const std::vector<uint8_t>& data, uint32_t start, uint32_t end);

// Counts the bytes outside the gaps, failing the test at the first of them
// whose byte on disk differs from the data sent.
uint32_t presentBytes(const GapList& gaps, const std::vector<uint8_t>& disk, const std::vector<uint8_t>& data);

// The gaps as "[s,e) [s,e)" in list order, "none" for none.
std::string gapsText(const GapList& gaps);

// A download of one data file in the temporary directory, made new.
struct NewDownload {
  explicit NewDownload(FileMeta& meta);
  ~NewDownload();
  Download* download;
  PartialFile& file() { return *download->partialFile(); }
};

// The crumb's weight in the download's bookkeeping, read under its lock (so
// checks reached without the lock have reached it).
int32_t weightOf(Download* download, uint32_t crumb);

}  // namespace dltest
