// MD4 and MD5: the RFC test suites, input fed in any pieces, and the file
// conveniences against the system's own tools on real files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/util/Digest.h"
#include "i4min/file/file.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::runCommand;

// The helper writes capitals with blanks between the bytes, while the RFC texts and the command
// line tools use small letters without blanks. The cast is there because tolower needs a value
// that is not negative.
std::string hexOf(const uint8_t digest[16]) {
  std::string out = testsupport::hex(digest, 16);
  std::string compact;
  for (char c : out)
    if (c != ' ') compact += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return compact;
}

// A new MD4Context is ready for use, so there is no MD4Init here. MD5Context has to go through
// MD5Init first, as below.
std::string md4Hex(const std::string& data) {
  MD4Context context;
  MD4Update(&context, data.data(), static_cast<uint32_t>(data.size()));
  uint8_t digest[16];
  MD4Final(&context, digest);
  return hexOf(digest);
}

std::string md5Hex(const std::string& data) {
  MD5Context context;
  MD5Init(&context);
  MD5Update(&context, data.data(), static_cast<int>(data.size()));
  uint8_t digest[16];
  MD5Final(&context, digest);
  return hexOf(digest);
}

const std::string kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
const std::string kDigits80 =
    "12345678901234567890123456789012345678901234567890123456789012345678901234567890";

TEST(Digest, Rfc1320Suite) {
  const std::vector<std::pair<std::string, std::string>> suite = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {kAlnum, "043f8582f241db351ce627e153e7f0e4"},
      {kDigits80, "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const auto& [text, digest] : suite) {
    SCOPED_TRACE(text);
    EXPECT_EQ(md4Hex(text), digest);
    UniqueID id;
    // Takes a C string and so ends at the first zero byte; none of the texts in the suite contains
    // one.
    md4OfString(&id, text.c_str());
    EXPECT_EQ(hexOf(id.data), digest);
  }
  UniqueID ofNull;
  // A null pointer counts as the empty text and gives its digest.
  md4OfString(&ofNull, nullptr);
  EXPECT_EQ(hexOf(ofNull.data), "31d6cfe0d16ae931b73c59d7e0c089c0");
}

TEST(Digest, Rfc1321Suite) {
  const std::vector<std::pair<std::string, std::string>> suite = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {kAlnum, "d174ab98d277d9f5a5611c2c9f419d9f"},
      {kDigits80, "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, digest] : suite) {
    SCOPED_TRACE(text);
    EXPECT_EQ(md5Hex(text), digest);
  }
}

// The same bytes fed in pieces of every size (and unaligned) give the same
// digest as one update; lengths around the 56- and 64-byte edges included.
TEST(Digest, PiecesGiveTheSameDigest) {
  // The fixed seed gives the same bytes in every run, so a failure can be repeated.
  std::mt19937 random(1);
  std::string data(1000, 0);
  for (char& c : data) c = static_cast<char>(random());
  // The padding needs at least 9 bytes, one marker and eight for the length. A rest of 55 still
  // fits, as 55 + 9 = 64, while 56 needs another block; 119 and 120 are the same edge one block
  // later.
  for (size_t length : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
    std::string part = data.substr(0, length);
    std::string md4Whole = md4Hex(part), md5Whole = md5Hex(part);
    for (size_t piece : {1u, 3u, 63u, 64u, 65u, 200u}) {
      SCOPED_TRACE(std::to_string(length) + "/" + std::to_string(piece));
      MD4Context md4;
      MD5Context md5;
      MD5Init(&md5);
      for (size_t at = 0; at < length; at += piece) {
        // The last piece may be shorter: length 65 in pieces of 64 is fed as 64 and 1.
        size_t n = std::min(piece, length - at);
        MD4Update(&md4, part.data() + at, static_cast<uint32_t>(n));
        MD5Update(&md5, part.data() + at, static_cast<int>(n));
        // Empty updates between the pieces must not disturb a partly filled block.
        MD4Update(&md4, part.data(), 0);
        MD5Update(&md5, part.data(), 0);
        MD5Update(&md5, part.data(), -5);  // 0 or less changes nothing
      }
      uint8_t d4[16], d5[16];
      MD4Final(&md4, d4);
      MD5Final(&md5, d5);
      EXPECT_EQ(hexOf(d4), md4Whole);
      EXPECT_EQ(hexOf(d5), md5Whole);
    }
  }
}

// Feeding two contexts at once gives each the digest that its own updates
// would: contexts that hold the same count modulo 64 (the fast path, with and
// without a partial block) and contexts that do not.
TEST(Digest, UpdateBothMatchesTwoUpdates) {
  std::mt19937 random(2);
  std::string data(3000, 0);
  for (char& c : data) c = static_cast<char>(random());
  struct Case {
    size_t firstBefore, secondBefore;  // bytes each context had alone first
    size_t length;                     // then fed to both
  };
  // 5 and 69 both leave 5 bytes waiting, so they share the fast path although their totals differ;
  // 3 and 10 do not. After 5 bytes, 59 more fill the block exactly and 60 go one byte beyond it.
  const std::vector<Case> cases = {
      {0, 0, 0},     {0, 0, 64},    {0, 0, 2000},  {64, 0, 1000}, {5, 5, 3},
      {5, 5, 59},    {5, 5, 60},    {5, 69, 1000}, {63, 127, 1},  {3, 10, 1000},
      {0, 1, 64},    {60, 1, 7},    {130, 0, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.firstBefore) + "+" + std::to_string(c.secondBefore) + "/" +
                 std::to_string(c.length));
    // The longest case takes 2000 bytes from here, up to and including the closing zero of the
    // string at index 3000. A longer case needs more data above.
    const char* shared = data.data() + 1001;  // unaligned on purpose
    MD4Context first, second;
    MD4Update(&first, data.data(), static_cast<uint32_t>(c.firstBefore));
    MD4Update(&second, data.data() + 500, static_cast<uint32_t>(c.secondBefore));
    MD4UpdateBoth(&first, &second, shared, static_cast<uint32_t>(c.length));
    // A second call finds out whether the first one left both partial blocks and both counts in
    // order, which a digest taken at once might not show for every length.
    MD4UpdateBoth(&first, &second, shared, 7);  // and a little more after it
    uint8_t d1[16], d2[16];
    MD4Final(&first, d1);
    MD4Final(&second, d2);
    std::string tail(shared, c.length);
    tail.append(shared, 7);
    // The expected value comes from one plain update over the joined bytes: what the context had
    // alone, the shared part, and the 7 bytes after it.
    EXPECT_EQ(hexOf(d1), md4Hex(data.substr(0, c.firstBefore) + tail));
    EXPECT_EQ(hexOf(d2), md4Hex(data.substr(500, c.secondBefore) + tail));
  }
}

TEST(Digest, Md4FinalClearsTheContext) {
  MD4Context context;
  MD4Update(&context, "abc", 3);
  uint8_t digest[16];
  MD4Final(&context, digest);
  // Looks at the raw bytes of the whole object, so a field added to MD4Context must be cleared by
  // MD4Final too.
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&context);
  for (size_t i = 0; i < sizeof context; ++i) ASSERT_EQ(raw[i], 0) << i;
  MD4Final(&context, digest);  // without MD4Init: not the digest of ""
  EXPECT_NE(hexOf(digest), "31d6cfe0d16ae931b73c59d7e0c089c0");
  // A finished context can be used again, but only after MD4Init has put the starting values back.
  MD4Init(&context);
  MD4Final(&context, digest);
  EXPECT_EQ(hexOf(digest), "31d6cfe0d16ae931b73c59d7e0c089c0");
}

// ------------------------------------------------------------- real files

std::string writeData(const testsupport::ScratchDir& dir, const std::string& name, size_t size,
                      unsigned seed) {
  // The content depends only on size and seed, so each test file is the same in every run.
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  testsupport::writeBytes(dir.file(name), bytes);
  return dir.file(name);
}

// The tools print the digest first and then a file name, separated by a blank and sometimes a
// star.
std::string firstWord(const std::string& text) { return text.substr(0, text.find_first_of(" *\n")); }

std::string toolMd4(const std::string& shellInput) {
  // In OpenSSL 3 MD4 belongs to the legacy provider. Naming a provider switches off the automatic
  // loading of the default one, so both are named.
  return firstWord(runCommand(shellInput + " | openssl dgst -md4 -provider legacy -provider default -r"));
}

// Closes the file when the scope ends, also when an ASSERT leaves the test early. The file is null
// if it could not be opened.
struct OpenFile {
  explicit OpenFile(const std::string& path) : file(i4_open_file(path.c_str(), I4_FILE_READ)) {}
  ~OpenFile() { delete file; }
  i4_file* file;
};

TEST(Digest, Md4OfRangeAgreesWithOpenssl) {
  ASSERT_TRUE(testsupport::haveProgram("openssl"));
  testsupport::ScratchDir dir;
  const uint32_t size = 5000;
  std::string path = writeData(dir, "data.bin", size, 7);
  OpenFile f(path);
  ASSERT_NE(f.file, nullptr);
  struct Range {
    uint32_t start, end;
  };
  // The end is not part of the range, so 4999 to 5000 is one byte and 5000 to 5000 is empty yet
  // valid. The other ranges lie on and beside multiples of 1024, with starts both on and off such
  // an edge.
  for (Range r : std::vector<Range>{{0, size}, {0, 0}, {0, 1024}, {0, 1025}, {1, 1024},
                                    {100, 3172}, {4999, 5000}, {2048, 4096}, {5000, 5000}}) {
    SCOPED_TRACE(std::to_string(r.start) + "-" + std::to_string(r.end));
    uint8_t out[16];
    ASSERT_TRUE(md4OfRange(out, f.file, r.start, r.end));
    // tail counts bytes from 1 and the range from 0, hence the + 1; head then cuts off at the
    // length of the range.
    std::string expected = toolMd4("tail -c +" + std::to_string(r.start + 1) + " '" + path +
                                   "' | head -c " + std::to_string(r.end - r.start));
    EXPECT_EQ(hexOf(out), expected);
  }
}

TEST(Digest, WholeFilesAgreeWithTheTools) {
  ASSERT_TRUE(testsupport::haveProgram("openssl"));
  ASSERT_TRUE(testsupport::haveProgram("md5sum"));
  testsupport::ScratchDir dir;
  for (size_t size : {0u, 1u, 56u, 1023u, 1024u, 1025u, 200000u}) {
    SCOPED_TRACE(size);
    std::string path = writeData(dir, "f" + std::to_string(size), size, static_cast<unsigned>(size));
    char text[40];
    // Zeroed first, so the buffer reads as an empty string if md5OfFile writes nothing.
    std::memset(text, 0, sizeof text);
    md5OfFile(path.c_str(), text);
    EXPECT_EQ(std::string(text), firstWord(runCommand("md5sum '" + path + "'")));
    EXPECT_EQ(text[32], 0);
    char fromOpen[40] = {};
    OpenFile opened(path);
    // An open file and a path are two ways to the same digest, so both results must agree.
    md5OfFile(opened.file, fromOpen);
    EXPECT_STREQ(fromOpen, text);
    UniqueID id;
    ASSERT_TRUE(md4OfFile(&id, path.c_str()));
    std::string tool = toolMd4("cat '" + path + "'");
    EXPECT_EQ(hexOf(id.data), tool);
    OpenFile f(path);
    uint8_t out[16];
    // The range over the whole file must match the digest made from the path, including the file
    // of 0 bytes.
    ASSERT_TRUE(md4OfRange(out, f.file, 0, static_cast<uint32_t>(size)));
    EXPECT_EQ(hexOf(out), tool);
  }
}

// A stream that serves at most `limit` bytes per read and can refuse seeks.
class StingyFile : public i4_file {
 public:
  StingyFile(std::string data, int limit, bool seeks) : data_(std::move(data)), limit_(limit), seeks_(seeks) {}
  int read(void* buffer, int n) override {
    // Takes the smallest of the bytes asked for, the limit and what is left, so at the end of the
    // data a read gives 0.
    int k = std::min({n, limit_, static_cast<int>(data_.size() - at_)});
    std::memcpy(buffer, data_.data() + at_, static_cast<size_t>(k));
    at_ += static_cast<size_t>(k);
    return k;
  }
  int write(const void*, int) override { return -1; }
  uint32_t seek(uint32_t offset) override {
    // A refused seek leaves the position where it was and returns it, so the caller can see that
    // the target was not reached.
    if (seeks_ && offset <= data_.size()) at_ = offset;
    return static_cast<uint32_t>(at_);
  }
  uint32_t size() override { return static_cast<uint32_t>(data_.size()); }
  uint32_t tell() override { return static_cast<uint32_t>(at_); }

 private:
  std::string data_;
  size_t at_ = 0;
  int limit_;
  bool seeks_;
};

// Every failure leaves the output exactly as it was.
TEST(Digest, Md4OfRangeFailuresLeaveTheOutput) {
  testsupport::ScratchDir dir;
  std::string path = writeData(dir, "small.bin", 3000, 3);
  OpenFile real(path);
  // The data is longer than the range asked for below, so the only thing that can fail is the
  // read, which stops at 100 bytes.
  StingyFile stingy(std::string(4000, 'x'), 100, true);
  // Here the limit is larger than the data and reads are complete; only the seek fails. The range
  // has to start above 0, where the stream already stands.
  StingyFile noSeek(std::string(4000, 'x'), 5000, false);
  struct Case {
    const char* name;
    i4_file* file;
    uint32_t start, end;
  };
  const std::vector<Case> cases = {
      {"end past the end of a real file", real.file, 0, 3001},
      {"range wholly past the end", real.file, 4000, 5000},
      {"start past the end of a real file", real.file, 3500, 3600},
      {"short reads", &stingy, 0, 2000},
      {"seek not reaching the start", &noSeek, 10, 20},
      {"end before start", real.file, 20, 10},
      {"no file", nullptr, 0, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t out[16];
    // A pattern unlikely to come from a digest, so even a partly written output would be noticed.
    std::memset(out, 0xAB, sizeof out);
    EXPECT_FALSE(md4OfRange(out, c.file, c.start, c.end));
    for (uint8_t b : out) EXPECT_EQ(b, 0xAB);
  }
}

TEST(Digest, FileFailuresLeaveTheOutput) {
  testsupport::ScratchDir dir;
  struct Case {
    const char* name;
    std::string path;
    // Needed because a std::string cannot hold a null path; when set, the path beside it is
    // ignored.
    bool null;
  };
  const std::vector<Case> cases = {
      {"missing file", dir.file("missing"), false},
      {"a directory cannot be read", dir.path(), false},
      {"null path", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* path = c.null ? nullptr : c.path.c_str();
    // Room for 32 digits and the closing zero. md5OfFile reports no result, so an untouched buffer
    // is the only sign of failure.
    char text[33];
    std::memset(text, 0, sizeof text);
    md5OfFile(path, text);
    for (char ch : text) EXPECT_EQ(ch, 0);
    // The cast picks the overload for open files, since a bare nullptr would fit the one for paths
    // as well.
    md5OfFile(static_cast<i4_file*>(nullptr), text);
    for (char ch : text) EXPECT_EQ(ch, 0);
    UniqueID id;
    // Only the first byte is given a known value, and it stands for the whole id in the check
    // below.
    id.data[0] = 0x5A;
    EXPECT_FALSE(md4OfFile(&id, path));
    EXPECT_EQ(id.data[0], 0x5A);
  }
}

TEST(Digest, Md4PrintString) {
  testing::internal::CaptureStdout();
  md4PrintString("abc");
  md4PrintString("%s%n");  // printed as text, never used as a format
  std::string printed = testing::internal::GetCapturedStdout();
  // The first digest is the value from the RFC suite. The second comes from md4Hex, which that
  // suite has already covered.
  EXPECT_EQ(printed,
            "MD4 (\"abc\") = a448017aaf21d8525fc10ae87aa6729d\n"
            "MD4 (\"%s%n\") = " + md4Hex("%s%n") + "\n");
}

}  // namespace
