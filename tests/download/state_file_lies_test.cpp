// State files that lie, read by the client program itself: a download
// fetched in part from a scripted uploader (scripted_uploader.py) and saved
// by a quit has one field of its state file changed; the client started on
// that temporary directory lists the download as "Error loading.", quits and
// leaves every file of the download byte for byte as it was. Only the user's
// cancel removes them. Both forms: one file per part and one data file.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/settings/CoreOptions.h"
#include "i4min/threads/linux/linux_threads.h"
#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"

namespace {

using swarm::ScriptedPeer;
using swarm::SwarmClient;
using testsupport::ScratchDir;
using testsupport::contains;

using Files = std::map<std::string, std::vector<uint8_t>>;

const std::string kUploader = TESSMAR_SOURCE_DIR "/tests/transfer/scripted_uploader.py";
constexpr uint64_t kSize = 3000000;
constexpr uint32_t kCrumbs = 7;  // of kSize
constexpr int kPatienceMs = 60000;
constexpr int kPollMs = 200;
// The first prompt: the saved downloads are read on the task thread, whose
// reports may follow it, so the output need not end with it.
const std::string kStarted = "> ";

// Every regular file under root, by its path below root.
void collect(const std::string& root, const std::string& below, Files& out) {
  DIR* d = opendir((root + below).c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string rel = below + "/" + name;
    struct stat st {};
    if (lstat((root + rel).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      collect(root, rel, out);
    else
      out[rel] = testsupport::readBytes(root + rel);
  }
  closedir(d);
}

Files filesIn(const std::string& root) {
  Files out;
  collect(root, "", out);
  return out;
}

void writeFiles(const std::string& root, const Files& files) {
  for (const auto& [rel, bytes] : files) {
    const std::string path = root + rel;
    std::string dir = path.substr(0, path.rfind('/'));
    testsupport::runCommand("mkdir -p '" + dir + "'");
    testsupport::writeBytes(path, bytes);
  }
}

std::string names(const Files& files) {
  std::string text;
  for (const auto& [rel, bytes] : files) text += rel + " (" + std::to_string(bytes.size()) + ")\n";
  return text.empty() ? "(none)\n" : text;
}

void putU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
uint32_t getU32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Offsets in the state file: marker, version, date, file hash, tag count,
// then the first tag (the name: type, u16 name length, the name's byte,
// u16 text length, the text).
constexpr size_t kVersion = 1, kTagCount = 22, kFirstTag = 26;

struct Lie {
  const char* what;
  std::function<void(std::vector<uint8_t>&)> change;
};

const std::vector<Lie>& lies() {
  static const std::vector<Lie> table = {
      {"tag count 0xFFFFFFFF", [](auto& b) { putU32(b, kTagCount, 0xFFFFFFFFu); }},
      {"tag count 0x80000000", [](auto& b) { putU32(b, kTagCount, 0x80000000u); }},
      {"tag count one more", [](auto& b) { putU32(b, kTagCount, getU32(b, kTagCount) + 1); }},
      {"tag count one fewer", [](auto& b) { putU32(b, kTagCount, getU32(b, kTagCount) - 1); }},
      {"tag count 0", [](auto& b) { putU32(b, kTagCount, 0); }},
      {"a tag of an unknown type", [](auto& b) { b[kFirstTag] = 0x7F; }},
      {"a tag name length 0xFFFF", [](auto& b) { b[kFirstTag + 1] = 0xFF, b[kFirstTag + 2] = 0xFF; }},
      {"a text length 0xFFFF", [](auto& b) { b[kFirstTag + 4] = 0xFF, b[kFirstTag + 5] = 0xFF; }},
      {"a record version 7", [](auto& b) { b[kVersion] = 7; }},
      {"the crumb-hash flag", [](auto& b) {
         // Either the flag before the held crumb hashes says none, or the
         // flag that ends the file says some.
         const size_t held = b.size() - 1 - 8 * kCrumbs;
         if (b[held] == 1)
           b[held] = 0;
         else
           b.back() = 1;
       }},
      {"cut inside the tags", [](auto& b) { b.resize(kFirstTag + 20); }},
      {"cut before the tag count", [](auto& b) { b.resize(kTagCount + 2); }},
      {"bytes after the end", [](auto& b) { b.insert(b.end(), {1, 2, 3, 4, 5, 6, 7}); }},
  };
  return table;
}

class StateFileLies : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::haveProgram(TESSMAR_PYTHON) || !testsupport::haveProgram("openssl"))
      GTEST_SKIP() << TESSMAR_PYTHON " or openssl missing";
  }

  // A client in dir/name; one data file per download when single.
  std::unique_ptr<SwarmClient> client(const std::string& name, bool single) {
    swarm::ClientSettings settings;
    settings.annexPort = testsupport::freeUdpPort();
    auto made = std::make_unique<SwarmClient>(dir_.file(name), settings);
    if (single) {
      CoreOptions options;
      const std::string pref = made->file("pref.met");
      EXPECT_TRUE(options.loadFile(pref.c_str()));
      options.partStyle = true;
      EXPECT_TRUE(options.saveFile(pref.c_str()));
    }
    return made;
  }

  // The temporary directory of a download fetched in part (the uploader
  // stalls) and saved by a quit.
  Files partlyFetched(bool single) {
    const std::string file = dir_.file("shared.bin");
    testsupport::writeBytes(file, testsupport::patternedBytes(kSize, 5));
    ScriptedPeer up(dir_.path(), single ? "up-single" : "up-split", kUploader, {file, "--stall-after", "5"});
    const std::string port = up.waitForLine("PORT ");
    const std::string hash = up.waitForLine("READY ");
    auto maker = client(single ? "maker-single" : "maker-split", single);
    maker->start();
    EXPECT_TRUE(maker->waitForPrompt());
    maker->settle("dllink qx3v://|file|shared.bin|" + std::to_string(kSize) + "|" + hash +
                  "|s=bcp://127.0.0.1:" + port + "|");
    EXPECT_TRUE(up.waitForLog("STALL")) << up.log();
    EXPECT_GT(maker->waitForTransferred("shared.bin", 5 * 1024), 0);
    EXPECT_EQ(maker->quit(), 0);
    up.stop();
    return filesIn(maker->file("temp"));
  }

  // Waits until "vd" shows the text (or no longer shows it); answers the
  // last listing.
  static std::string waitForListing(SwarmClient& c, const std::string& text, bool shown = true) {
    std::string listing;
    for (testsupport::Deadline patience(kPatienceMs); !patience.passed();) {
      listing = c.settle("vd");
      if (contains(listing, text) == shown) break;
      i4_sleep_ms(kPollMs);
    }
    return listing;
  }

  // Every lie of the table: the download is listed as not loaded, and a
  // quit leaves every file as it was.
  void everyLieKeepsTheFiles(bool single) {
    const Files fetched = partlyFetched(single);
    std::string met;
    for (const auto& [rel, bytes] : fetched)
      if (rel.size() > 9 && rel.compare(rel.size() - 9, 9, ".part.met") == 0) met = rel;
    ASSERT_FALSE(met.empty()) << names(fetched);
    ASSERT_GT(fetched.size(), 1u) << "the state file and the data: " << names(fetched);
    int n = 0;
    for (const Lie& lie : lies()) {
      SCOPED_TRACE(lie.what);
      Files lied = fetched;
      lie.change(lied[met]);
      auto c = client("lie" + std::to_string(++n) + (single ? "-single" : "-split"), single);
      writeFiles(c->file("temp"), lied);
      c->start();
      ASSERT_TRUE(c->waitFor(kStarted)) << c->out();
      const std::string listing = waitForListing(*c, "\t\tError loading.\t");
      EXPECT_TRUE(contains(listing, "\t\tError loading.\t")) << listing;
      EXPECT_EQ(c->quit(), 0);
      EXPECT_FALSE(contains(c->out(), "Corrupted Download")) << c->out();
      EXPECT_EQ(filesIn(c->file("temp")), lied) << "after: " << names(filesIn(c->file("temp")));
      EXPECT_TRUE(filesIn(c->file("incoming")).empty());
    }
    // The user's cancel removes them, and nothing else.
    Files lied = fetched;
    lies().front().change(lied[met]);
    auto c = client(single ? "cancel-single" : "cancel-split", single);
    writeFiles(c->file("temp"), lied);
    testsupport::writeBytes(c->file("temp/other.txt"), {1, 2, 3});
    c->start();
    ASSERT_TRUE(c->waitFor(kStarted)) << c->out();
    EXPECT_TRUE(contains(waitForListing(*c, "\t\tError loading.\t"), "\t\tError loading.\t"));
    c->settle("m 1 c");
    EXPECT_FALSE(contains(waitForListing(*c, "Error loading.", false), "Error loading."));
    EXPECT_EQ(c->quit(), 0);
    EXPECT_EQ(filesIn(c->file("temp")), (Files{{"/other.txt", {1, 2, 3}}}));
  }

  ScratchDir dir_;
};

TEST_F(StateFileLies, OneFilePerPartKeepsEveryFileWhateverFieldLies) { everyLieKeepsTheFiles(false); }

TEST_F(StateFileLies, OneDataFileKeepsEveryFileWhateverFieldLies) { everyLieKeepsTheFiles(true); }

}  // namespace
