/*
 * Makes reproducible file content, computes its MD4 digests through the openssl command line, and
 * packs those digests into the byte blocks and FileMeta records that downloads take in. The
 * digests thus come from a source independent of the download code being tested. Other helpers
 * write ranges of the content into a PartialFile and compare its gap list with the bytes on disk.
 * TempDir changes process-wide settings, so construct it before any download that should use its
 * directory.
 */
#include "tests/download/partial_file_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "core/meta/FileHash.h"
#include "core/meta/MetaTag.h"
#include "download/TransferSettings.h"
#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"

namespace dltest {

TempDir::TempDir() {
  TransferSettings::setTempDir(scratch_.path().c_str());
  // Restarting the shared counter keeps file numbers independent of the tests that ran earlier in
  // the process.
  partialFileNameLock.counter = 0;
}

std::vector<uint8_t> content(uint32_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  // Adding 1 keeps seed 0 from giving a zero state, which the xorshift steps below could never
  // leave.
  uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (uint32_t i = 0; i < size; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    bytes[i] = uint8_t(x >> 24);
  }
  return bytes;
}

namespace {

std::vector<uint8_t> unhexDigest(const std::string& text, size_t bytes) {
  std::vector<uint8_t> out = testsupport::unhex(text.substr(0, bytes * 2));
  EXPECT_EQ(out.size(), bytes) << text;
  return out;
}

// Cuts the file into crumbs and parts and prints "C <hex>" per crumb and "P
// <hex>" per part (OpenSSL's MD4 of each piece), then "F <hex>": the MD4 of
// the binary part digests in order.
const char* const kDigestScript = R"sh(
f="$1"; cd "$2" || exit 1
md4() { openssl dgst -md4 -provider legacy -provider default "$@"; }
split -b 486400 -d -a 5 "$f" crumb. && split -b 9728000 -d -a 5 "$f" part. || exit 1
md4 -r crumb.* | sed 's/ .*//; s/^/C /'
md4 -r part.* | sed 's/ .*//; s/^/P /'
for p in part.*; do md4 -binary "$p"; done | md4 -r | sed 's/ .*//; s/^/F /'
)sh";

}  // namespace

// The pieces carry five-digit numeric suffixes, so the shell's sorted glob lists them in file
// order and the digests are appended in that order. workDir must be writable and free of shell
// metacharacters, since it goes unquoted into the command.
Hashes opensslHashes(const std::vector<uint8_t>& bytes, const std::string& workDir) {
  std::string pieces = workDir + "/oracle", data = workDir + "/oracle.data", script = workDir + "/oracle.sh";
  testsupport::writeBytes(data, bytes);
  testsupport::writeFile(script, kDigestScript);
  int status = -1;
  std::string out = testsupport::runCommand("rm -rf " + pieces + " && mkdir " + pieces + " && bash " + script + " " +
                                                data + " " + pieces + "; rm -rf " + pieces + " " + data,
                                            &status);
  EXPECT_EQ(status, 0);
  Hashes hashes;
  std::istringstream lines(out);
  for (std::string kind, hex; lines >> kind >> hex;) {
    if (kind == "C") hashes.crumbs.push_back(unhexDigest(hex, CRUMB_HASH_SIZE));
    if (kind == "P") hashes.parts.push_back(unhexDigest(hex, 16));
    if (kind == "F") hashes.file = unhexDigest(hex, 16);
  }
  // A file of one part is known by the MD4 of its bytes.
  if (hashes.parts.size() == 1) hashes.file = hashes.parts[0];
  return hashes;
}

std::vector<uint8_t> partHashBlock(const Hashes& hashes) {
  // The count goes low byte first: 300 parts give 44, 1.
  std::vector<uint8_t> block = {uint8_t(hashes.parts.size()), uint8_t(hashes.parts.size() >> 8)};
  for (auto& p : hashes.parts) block.insert(block.end(), p.begin(), p.end());
  return block;
}

// A section is left out entirely when the file has fewer than two pieces of that kind, so one part
// with several crumbs yields only the crumb flag and digests. Without a crumb set, the flag 0
// still stands in its place.
std::vector<uint8_t> hashSetBlock(const Hashes& hashes, uint32_t size, bool crumbSet) {
  std::vector<uint8_t> block;
  if (partCountFor(size) >= 2) {
    block.push_back(1);
    for (auto& p : hashes.parts) block.insert(block.end(), p.begin(), p.end());
  }
  if (crumbCountFor(size) >= 2) {
    block.push_back(crumbSet ? 1 : 0);
    for (auto& c : hashes.crumbs)
      if (crumbSet) block.insert(block.end(), c.begin(), c.end());
  }
  return block;
}

std::unique_ptr<FileMeta> record(const char* name, const Hashes& hashes, uint32_t size, bool partHashes,
                                 bool crumbHashes) {
  auto meta = std::make_unique<FileMeta>();
  meta->setName(name);
  meta->setFileSize(size);
  std::memcpy(meta->fileHash.data, hashes.file.data(), 16);
  if (partHashes || crumbHashes) {
    Hashes given = hashes;
    // The part section has no "absent" flag, so missing part hashes are sent as zero digests of
    // the same count, keeping the crumb section at its right offset.
    if (!partHashes) given.parts.assign(given.parts.size(), std::vector<uint8_t>(16, 0));
    std::vector<uint8_t> block = hashSetBlock(given, size, crumbHashes);
    i4_ram_file_class packet(block.data(), uint32_t(block.size()), 0);
    meta->readHashSets(&packet);
  }
  // A file of fewer than two parts is expected to report part hashes even when none were given.
  EXPECT_EQ(meta->hasPartHashes(), partHashes || partCountFor(size) < 2);
  return meta;
}

bool writeBlock(PartialFile& file, const std::vector<uint8_t>& data, uint32_t start, uint32_t end) {
  // The range is half-open, and end must not exceed data.size().
  std::vector<uint8_t> copy(data.begin() + start, data.begin() + end);
  i4_ram_file_class source(copy.data(), uint32_t(copy.size()), 0);
  return file.write(&source, start, end);
}

void writeRange(PartialFile& file, const std::vector<uint8_t>& data, uint32_t start, uint32_t end) {
  for (uint32_t at = start; at < end;) {
    // For 0 to 400000 the blocks end at 184320, 368640 and 400000.
    uint32_t next = std::min(end, at + 184320);
    writeBlock(file, data, at, next);
    at = next;
  }
}

// Counts the bytes outside the gaps, stopping at the first that is missing or different on disk,
// so after a failure the count is partial.
uint32_t presentBytes(const GapList& gaps, const std::vector<uint8_t>& disk, const std::vector<uint8_t>& data) {
  uint32_t present = 0;
  for (uint32_t at = 0; at < data.size(); ++at) {
    if (gaps.overlaps(at, at + 1)) continue;
    ++present;
    if (at >= disk.size() || disk[at] != data[at]) {
      ADD_FAILURE() << "byte " << at << " is outside the gaps but not written";
      break;
    }
  }
  return present;
}

std::string gapsText(const GapList& gaps) {
  std::string text;
  for (const Range& g : gaps.snapshot()) text += "[" + std::to_string(g.start) + "," + std::to_string(g.end) + ") ";
  // Drops the trailing space, giving for example "[0,100) [200,300)".
  return text.empty() ? "none" : text.substr(0, text.size() - 1);
}

NewDownload::NewDownload(FileMeta& meta) : download(new Download) {
  // This reference is the one the destructor releases.
  download->addRef();
  EXPECT_TRUE(download->newFile(&meta, false));
}

NewDownload::~NewDownload() { download->release(); }

int32_t weightOf(Download* download, uint32_t crumb) {
  // The hold lasts until the weight has been read.
  Download::Hold hold(download);
  return download->progress.getWeight(crumb);
}

}  // namespace dltest
