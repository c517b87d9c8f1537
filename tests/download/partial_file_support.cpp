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
  partialFileNameLock.counter = 0;
}

std::vector<uint8_t> content(uint32_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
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

// MD4 digests, one hex line each, of the byte ranges of a file named by
// "offset length" lines; "parts" as the last line adds the MD4 of all the
// digests so far, binary and in order.
const char* const kDigestScript = R"sh(
f="$1"
md4() { openssl dgst -md4 -provider legacy -provider default "$@"; }
while read -r offset length; do
  if [ "$offset" = parts ]; then
    cat "$f.bin" | md4 -r | cut -d' ' -f1
  else
    tail -c +$((offset + 1)) "$f" | head -c "$length" > "$f.piece"
    md4 -r < "$f.piece" | cut -d' ' -f1
    md4 -binary < "$f.piece" >> "$f.bin"
  fi
done
)sh";

std::vector<std::string> digests(const std::string& workDir, const std::vector<uint8_t>& bytes,
                                 const std::vector<std::pair<uint32_t, uint32_t>>& ranges, bool combine) {
  std::string data = workDir + "/oracle.data", script = workDir + "/oracle.sh", input = workDir + "/oracle.in";
  testsupport::writeBytes(data, bytes);
  testsupport::writeFile(script, kDigestScript);
  std::ostringstream lines;
  for (auto& r : ranges) lines << r.first << " " << r.second << "\n";
  if (combine) lines << "parts 0\n";
  testsupport::writeFile(input, lines.str());
  int status = -1;
  std::string out = testsupport::runCommand("rm -f " + data + ".bin; bash " + script + " " + data + " < " + input +
                                                "; rm -f " + data + " " + data + ".bin " + data + ".piece",
                                            &status);
  EXPECT_EQ(status, 0);
  std::istringstream split(out);
  std::vector<std::string> result;
  for (std::string line; split >> line;) result.push_back(line);
  return result;
}

}  // namespace

Hashes opensslHashes(const std::vector<uint8_t>& bytes, const std::string& workDir) {
  uint32_t size = uint32_t(bytes.size());
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  uint32_t crumbs = crumbCountFor(size), parts = partCountFor(size);
  for (uint32_t c = 0; c < crumbs; ++c)
    ranges.emplace_back(c * CRUMB_SIZE, std::min<uint32_t>(CRUMB_SIZE, size - c * CRUMB_SIZE));
  std::vector<std::string> crumbDigests = digests(workDir, bytes, ranges, false);
  ranges.clear();
  for (uint32_t p = 0; p < parts; ++p)
    ranges.emplace_back(p * PART_SIZE, std::min<uint32_t>(PART_SIZE, size - p * PART_SIZE));
  if (parts == 0) ranges.emplace_back(0, 0);
  std::vector<std::string> partDigests = digests(workDir, bytes, ranges, parts >= 2);
  Hashes hashes;
  for (uint32_t c = 0; c < crumbs && c < crumbDigests.size(); ++c)
    hashes.crumbs.push_back(unhexDigest(crumbDigests[c], CRUMB_HASH_SIZE));
  for (uint32_t p = 0; p < parts && p < partDigests.size(); ++p) hashes.parts.push_back(unhexDigest(partDigests[p], 16));
  if (!partDigests.empty()) hashes.file = unhexDigest(partDigests.back(), 16);
  return hashes;
}

std::vector<uint8_t> partHashBlock(const Hashes& hashes) {
  std::vector<uint8_t> block = {uint8_t(hashes.parts.size()), uint8_t(hashes.parts.size() >> 8)};
  for (auto& p : hashes.parts) block.insert(block.end(), p.begin(), p.end());
  return block;
}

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
    if (!partHashes) given.parts.assign(given.parts.size(), std::vector<uint8_t>(16, 0));
    std::vector<uint8_t> block = hashSetBlock(given, size, crumbHashes);
    i4_ram_file_class packet(block.data(), uint32_t(block.size()), 0);
    meta->readHashSets(&packet);
  }
  EXPECT_EQ(meta->hasPartHashes(), partHashes || partCountFor(size) < 2);
  return meta;
}

bool writeBlock(PartialFile& file, const std::vector<uint8_t>& data, uint32_t start, uint32_t end) {
  std::vector<uint8_t> copy(data.begin() + start, data.begin() + end);
  i4_ram_file_class source(copy.data(), uint32_t(copy.size()), 0);
  return file.write(&source, start, end);
}

void writeRange(PartialFile& file, const std::vector<uint8_t>& data, uint32_t start, uint32_t end) {
  for (uint32_t at = start; at < end;) {
    uint32_t next = std::min(end, at + 184320);
    writeBlock(file, data, at, next);
    at = next;
  }
}

std::string gapsText(const GapList& gaps) {
  std::string text;
  for (const Range& g : gaps.snapshot()) text += "[" + std::to_string(g.start) + "," + std::to_string(g.end) + ") ";
  return text.empty() ? "none" : text.substr(0, text.size() - 1);
}

NewDownload::NewDownload(FileMeta& meta) : download(new Download) {
  download->addRef();
  EXPECT_TRUE(download->newFile(&meta));
}

NewDownload::~NewDownload() { download->release(); }

}  // namespace dltest
