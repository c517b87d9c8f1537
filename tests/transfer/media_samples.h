// What the importer tests share: real media files made by Debian's encoders
// in a directory of the test program's own, running the independent readers,
// and the tags an import gave a record.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/meta/FileMeta.h"
#include "core/meta/MetaTag.h"
#include "tests/support/test_support.h"
#include "transfer/ImportMaster.h"

namespace mediatest {

// A directory made once for a whole test program (SetUpTestSuite) and
// removed at its end; the working directory is not changed.
class SampleDir {
 public:
  SampleDir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/tessmar-media-XXXXXX";
    std::vector<char> buffer(templ.begin(), templ.end());
    buffer.push_back(0);
    path_ = mkdtemp(buffer.data()) ? buffer.data() : "";
  }
  ~SampleDir() {
    if (!path_.empty()) testsupport::runCommand("rm -rf '" + path_ + "'");
  }
  SampleDir(const SampleDir&) = delete;
  SampleDir& operator=(const SampleDir&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs a shell command inside dir; a failure ends the test with the command.
inline std::string run(const SampleDir& dir, const std::string& command) {
  int code = 0;
  std::string out = testsupport::runCommand("cd '" + dir.path() + "' && " + command + " 2>&1", &code);
  EXPECT_EQ(code, 0) << command << "\n" << out;
  return out;
}

// The encoders and readers the tests need; their absence fails the test.
inline void requireTools(const std::vector<std::string>& tools) {
  for (const std::string& tool : tools) ASSERT_TRUE(testsupport::haveProgram(tool)) << tool << " is missing";
}

inline std::string trim(const std::string& text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = text.find_last_not_of(" \t\r\n");
  return text.substr(b, e - b + 1);
}

// One tag as the record holds it.
struct TagView {
  std::string name;
  uint8_t type;
  std::string text;
  bool operator==(const TagView& o) const { return name == o.name && type == o.type && text == o.text; }
};

inline std::ostream& operator<<(std::ostream& out, const TagView& t) {
  return out << "{" << t.name << ", " << int(t.type) << ", \"" << t.text << "\"}";
}

// The record's tags in order, without its name tag.
inline std::vector<TagView> tagsOf(FileMeta& record) {
  std::vector<TagView> out;
  for (uint32_t i = 0; i < record.tagList()->size(); ++i) {
    auto* tag = static_cast<MetaTag*>(record.tagList()->get(i));
    if (tag->id() == TAG_NAME) continue;
    char text[300] = {};
    tag->toString(text, sizeof text);
    const char* name = tag->getName();
    out.push_back({name ? name : "", tag->type(), text});
  }
  return out;
}

// The text of the first tag of that display name, "<none>" when absent.
inline std::string tagText(const std::vector<TagView>& tags, const std::string& name) {
  for (const TagView& t : tags)
    if (t.name == name) return t.text;
  return "<none>";
}

// A record for the file at path, named after its last component (or name).
inline void prepare(FileMeta& record, const std::string& path, const std::string& name = "") {
  record.setPath(path.c_str());
  record.setName(name.empty() ? path.substr(path.rfind('/') + 1).c_str() : name.c_str());
}

// The tags an import gives the file at path; false from import fails the test.
inline std::vector<TagView> importTags(ImportMaster& master, const std::string& path, const std::string& name = "") {
  FileMeta record;
  prepare(record, path, name);
  EXPECT_TRUE(master.import(&record)) << path;
  return tagsOf(record);
}

inline TagView str(const std::string& name, const std::string& text) { return {name, TAGTYPE_STRING, text}; }
inline TagView u32(const std::string& name, uint32_t value) { return {name, TAGTYPE_INT, std::to_string(value)}; }

// Bytes helpers for hand-made files.
inline void put32be(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void put32le(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void append(std::vector<uint8_t>& b, const std::string& text) { b.insert(b.end(), text.begin(), text.end()); }
inline void append32le(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Writes bytes to path and, when size is larger, extends the file to size
// without writing (a sparse file: its length costs nothing).
inline void writeSparse(const std::string& path, const std::vector<uint8_t>& bytes, uint64_t size) {
  testsupport::writeBytes(path, bytes);
  if (size > bytes.size()) {
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
  }
}

inline uint64_t fileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// "mm:ss", or "hh:mm:ss" from one hour on.
inline std::string clockText(uint64_t seconds) {
  char text[64];
  if (seconds >= 3600)
    std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu", (unsigned long long)(seconds / 3600),
                  (unsigned long long)(seconds / 60 % 60), (unsigned long long)(seconds % 60));
  else
    std::snprintf(text, sizeof text, "%02llu:%02llu", (unsigned long long)(seconds / 60),
                  (unsigned long long)(seconds % 60));
  return text;
}

// One record of a known-file list: its file hash (32 lower-case hexadecimal
// digits) and its tags.
struct KnownRecord {
  std::string hash;
  std::vector<TagView> tags;
};

// A known-file list read from its byte layout: u8 0x0E, u32 count, then
// per record u8 2, u32 date, 16-byte hash, u32 tag count and the tags
// (u8 type, u16 name length, the name, the value: u16 length and bytes for
// a string, u32 for an integer, 4 bytes for a float), then the hash sets a size of several parts
// or crumbs brings (u8 held, and when held the part or crumb hashes), which
// are passed over.
inline std::vector<KnownRecord> readKnownRecords(const std::string& path) {
  std::vector<uint8_t> b = testsupport::readBytes(path);
  size_t at = 0;
  auto u8 = [&] { return b.at(at++); };
  auto u16 = [&] { return uint16_t(u8() | (u8() << 8)); };
  auto u32 = [&] { return uint32_t(u16() | (uint32_t(u16()) << 16)); };
  auto bytes = [&](size_t n) {
    std::string s(b.begin() + at, b.begin() + at + n);
    at += n;
    return s;
  };
  std::vector<KnownRecord> records;
  EXPECT_EQ(u8(), 0x0E);
  uint32_t count = u32();
  for (uint32_t r = 0; r < count; ++r) {
    EXPECT_EQ(u8(), 2);
    u32();
    std::string hash;
    for (unsigned char c : bytes(16)) {
      hash += "0123456789abcdef"[c >> 4];
      hash += "0123456789abcdef"[c & 15];
    }
    std::vector<TagView> tags;
    uint32_t tagCount = u32();
    for (uint32_t t = 0; t < tagCount; ++t) {
      uint8_t type = u8();
      std::string name = bytes(u16());
      if (type == TAGTYPE_STRING) {
        tags.push_back({name, type, bytes(u16())});
      } else if (type == TAGTYPE_FLOAT) {  // "# Sent" once the file was uploaded
        uint32_t word = u32();
        float value;
        std::memcpy(&value, &word, sizeof value);
        tags.push_back({name, type, std::to_string(value)});
      } else {
        EXPECT_EQ(type, TAGTYPE_INT) << name;
        tags.push_back({name, type, std::to_string(u32())});
      }
    }
    uint64_t size = 0;
    for (const TagView& t : tags)
      if (t.name == "\x02") size = std::stoull(t.text);
    const uint64_t kPart = 9728000, kCrumb = 486400;
    if ((size + kPart - 1) / kPart > 1 && u8()) bytes(16 * ((size + kPart - 1) / kPart));
    if ((size + kCrumb - 1) / kCrumb > 1 && u8()) bytes(8 * ((size + kCrumb - 1) / kCrumb));
    records.push_back({hash, tags});
  }
  EXPECT_EQ(at, b.size());
  return records;
}

// The tags of each record of a known-file list, as readKnownRecords reads it.
inline std::vector<std::vector<TagView>> readKnownFile(const std::string& path) {
  std::vector<std::vector<TagView>> tags;
  for (KnownRecord& record : readKnownRecords(path)) tags.push_back(std::move(record.tags));
  return tags;
}


}  // namespace mediatest
