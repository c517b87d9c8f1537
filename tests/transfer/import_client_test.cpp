// The client program shares media files made by Debian's encoders among
// hostile ones: the pass ends, every file is shared, "vf <n>" shows each
// file's tags as an import gives them, "known.met" (read from its layout)
// holds them with their names and types, and a restart keeps them. Files
// whose long names agree in what a name tag keeps are shared apart, each
// fetched whole by another client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/client_swarm.h"
#include "tests/transfer/media_bytes.h"

using namespace mediatest;

namespace {

// The tags "vf <n>" shows: "<display name>:\t\t<value>" lines after
// "Meta Information:"; the name apart, the size and what the shared-file
// list adds ("# Sent", "Priority") left out.
std::pair<std::string, std::vector<std::string>> shownTags(const std::string& listing) {
  std::istringstream lines(listing);
  std::string line, name;
  std::vector<std::string> tags;
  bool inside = false;
  while (std::getline(lines, line)) {
    if (line.find("Meta Information:") != std::string::npos) {
      inside = true;
      continue;
    }
    size_t tab = line.find(":\t\t");
    if (!inside || tab == std::string::npos) continue;
    std::string display = line.substr(0, tab), value = line.substr(tab + 3);
    if (display == "Name") name = value;
    else if (display != "Size" && display != "# Sent" && display != "Priority") tags.push_back(display + "=" + value);
  }
  return {name, tags};
}

std::vector<std::string> asLines(const std::vector<TagView>& tags) {
  std::vector<std::string> out;
  for (const TagView& t : tags)
    if (t.name != "Size") out.push_back(t.name + "=" + t.text);
  return out;
}

// known.met's modification time in nanoseconds, 0 while it is missing.
int64_t modified(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return 0;
  return int64_t(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
}

// Waits until "known.met", written after `after`, lists count records and
// stays the same size for a moment (a pass saves it last); false after a
// generous deadline.
bool waitForKnown(const std::string& path, uint32_t count, int64_t after) {
  uint64_t lastSize = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < until) {
    if (modified(path) <= after) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    std::vector<uint8_t> b;
    try {
      b = testsupport::readBytes(path);
    } catch (const std::exception&) {
    }
    if (b.size() >= 5 && b[0] == 0x0E &&
        (uint32_t(b[1]) | uint32_t(b[2]) << 8 | uint32_t(b[3]) << 16 | uint32_t(b[4]) << 24) == count) {
      if (b.size() == lastSize) return true;
      lastSize = b.size();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// An MP3 with an ID3v1 record, a FLAC with comments and an AVI, each
// named prefix + "song.mp3", "intro.flac", "clip.avi".
void makeMedia(const SampleDir& share, const std::string& prefix) {
  requireTools({"sox", "lame", "flac", "ffmpeg"});
  run(share, "sox -R -n -r 44100 -c 2 -b 16 tone.wav synth 5 sine 440");
  run(share, "lame --quiet -b 128 --cbr --id3v1-only --tt 'Client Title' --ta 'Client Artist' --tl 'Client Album' "
             "tone.wav '" + prefix + "song.mp3'");
  run(share, "flac -s --tag=TITLE=Intro --tag=tracknumber=3 --tag=ARTIST=Somebody -o '" + prefix +
                 "intro.flac' tone.wav");
  run(share, "rm tone.wav");
  run(share, "ffmpeg -v error -f lavfi -i testsrc=duration=2:size=32x24:rate=25 -c:v mpeg4 '" + prefix + "clip.avi'");
}

// The bytes a process has read so far ("rchar" of /proc/<pid>/io: every
// read and positioned read, from the disk or not); -1 when unreadable.
int64_t bytesRead(pid_t pid) {
  std::istringstream io(testsupport::readFile("/proc/" + std::to_string(pid) + "/io"));
  for (std::string key; io >> key;) {
    int64_t value = 0;
    io >> value;
    if (key == "rchar:") return value;
  }
  return -1;
}

// The known records by name, each with its other tags as "<name>=<value>"
// (the well-known size, type and format by their display names).
std::map<std::string, std::vector<std::string>> knownByName(const std::string& path) {
  const std::map<std::string, std::string> display = {{"\x02", "Size"}, {"\x03", "Type"}, {"\x04", "Format"}};
  std::map<std::string, std::vector<std::string>> out;
  for (std::vector<TagView>& tags : readKnownFile(path)) {
    std::vector<std::string> lines;
    for (const TagView& t : tags)
      if (t.name != "\x01") lines.push_back((display.count(t.name) ? display.at(t.name) : t.name) + "=" + t.text);
    out[tags.at(0).text] = lines;
  }
  return out;
}

const bool kSanitized = testsupport::underSanitizer();

}  // namespace

// Names are paths as they stand: "AC\\DC song.mp3" is that file and
// "..\\leak.mp3" never the one beside the shared directory. A 200-character
// name (kept as its first 128) and the largest file a size can hold are
// known after a restart like any other: nothing is read again.
TEST(ImportClient, OddNamesLongNamesAndTheLargestFileAreSharedOnceAndKnownAfterARestart) {
  testsupport::ScratchDir root;
  const std::string share = root.file("share");
  ASSERT_EQ(mkdir(share.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((share + "/AC").c_str(), 0755), 0);
  // Every shared file is larger than what a restart may read, so that
  // hashing any of them again shows.
  const size_t kLarge = 2000000;
  auto tagged = [&](const std::string& title) {
    Bytes b = mp3Bytes(kLarge);
    std::copy_n("TAG", 3, b.end() - 128);
    std::copy(title.begin(), title.end(), b.end() - 125);
    return b;
  };
  testsupport::writeBytes(root.file("leak.mp3"), tagged("Outside"));
  testsupport::writeBytes(share + "/AC/DC song.mp3", tagged("Other"));
  testsupport::writeBytes(share + "/AC\\DC song.mp3", tagged("Own Title"));
  testsupport::writeBytes(share + "/..\\leak.mp3", Bytes(kLarge, 0));
  const std::string longName = "long " + std::string(191, 'n') + ".bin";
  ASSERT_EQ(longName.size(), 200u);
  swarm::writeSparseFile(share + "/" + longName, 20000000, 5);
  std::map<std::string, std::vector<std::string>> expected = {
      {"AC\\DC song.mp3",
       {"Size=2000000", "Type=Audio", "Format=mp3", "Title=Own Title", "length=02:05", "bitrate=128"}},
      {"..\\leak.mp3", {"Size=2000000", "Format=mp3"}},
      {longName.substr(0, 128), {"Size=20000000"}},
  };
  if (!kSanitized) {  // hashing 4 GiB there takes minutes
    swarm::writeSparseFile(share + "/largest.iso", 4294967295u, 6);
    expected["largest.iso"] = {"Size=4294967295", "Type=Pro", "Format=iso"};
  }

  swarm::ClientDir home;
  swarm::SwarmClient client(home.path(), {});
  const std::string known = client.file("known.met");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first start" : "after a restart");
    int64_t before = modified(known);
    client.start();
    ASSERT_TRUE(client.waitForPrompt()) << client.out();
    if (run == 0) client.settle("a " + share);
    ASSERT_TRUE(waitForKnown(known, uint32_t(expected.size()), before)) << client.out() << client.err();
    EXPECT_EQ(knownByName(known), expected);
    if (run == 1) {
      int64_t read = bytesRead(client.pid());
      EXPECT_GE(read, 0);
      EXPECT_LT(read, 1000000) << "bytes read by a start that knows every file";
    }
    // The listing shows a value's first 127 characters.
    std::string files = client.settle("vf");
    for (const auto& [name, tags] : expected)
      EXPECT_NE(files.find(name.substr(0, 100)), std::string::npos) << name << "\n" << files;
    EXPECT_EQ(client.out().find("Import failed"), std::string::npos) << client.out();
    ASSERT_EQ(client.quit(), 0);
  }
}

// Four files of 200-character names in one directory, in two pairs whose
// names agree in their first 128 characters (what a name tag keeps), all of
// one size and date, the second pair differing only in its last byte: the
// client shares four files, "known.met" holds a record of each one's own
// bytes' hash, and another client fetches each by a link naming the sharer,
// equal to the original. The same after a restart of the sharer.
TEST(ImportClient, LookalikeLongNamesAreFourFilesBeforeAndAfterARestart) {
  ASSERT_TRUE(testsupport::haveProgram("openssl") && testsupport::haveProgram("cmp"));
  testsupport::ScratchDir root;
  const std::string share = root.file("share");
  ASSERT_EQ(mkdir(share.c_str(), 0755), 0);
  struct File {
    std::string name;
    uint64_t size;
    std::string hash;
  };
  const std::string kept[2] = {"lookalike " + std::string(118, 'p'), "lookalike " + std::string(118, 'q')};
  const uint64_t kSize = 12000000;  // two parts, so the fetch asks for the hash set
  std::vector<File> files;
  for (const std::string& k : kept)
    for (const std::string& tail : {std::string("one.bin"), std::string("two.bin")})
      files.push_back({k + std::string(72 - tail.size(), '_') + tail, kSize, ""});
  swarm::writeSparseFile(share + "/" + files[0].name, kSize, 1);
  swarm::writeSparseFile(share + "/" + files[1].name, kSize, 2);
  swarm::writeSparseFile(share + "/" + files[2].name, kSize, 3);
  Bytes copy = testsupport::readBytes(share + "/" + files[2].name);
  copy.back() ^= 0xFF;
  testsupport::writeBytes(share + "/" + files[3].name, copy);
  std::multiset<std::string> hashes;
  for (File& f : files) {
    ASSERT_EQ(f.name.size(), 200u);
    const std::string path = share + "/" + f.name;
    struct timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    f.hash = swarm::fileHash(path);
    hashes.insert(f.hash);
  }
  ASSERT_EQ(std::set<std::string>(hashes.begin(), hashes.end()).size(), 4u);

  // The sharer, and one downloader for each start of it.
  swarm::ClientSwarm clients(root.file("clients"), 3);
  swarm::SwarmClient& sharer = clients[0];
  const std::string known = sharer.file("known.met");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first start" : "after a restart");
    int64_t before = modified(known);
    sharer.start();
    ASSERT_TRUE(sharer.waitForPrompt()) << sharer.out();
    if (run == 0) sharer.settle("a " + share);
    ASSERT_TRUE(waitForKnown(known, 4, before)) << sharer.out() << sharer.err();
    std::multiset<std::string> stored;
    for (const KnownRecord& record : readKnownRecords(known)) {
      stored.insert(record.hash);
      const std::string name = record.tags.at(0).text;
      EXPECT_TRUE(name == kept[0] || name == kept[1]) << name;
    }
    EXPECT_EQ(stored, hashes);
    // The listing shows a value's first 127 characters: two rows for each.
    const std::string listing = sharer.settle("vf");
    for (const std::string& k : kept) {
      int rows = 0;
      for (size_t at = listing.find(k.substr(0, 100)); at != std::string::npos; at = listing.find(k.substr(0, 100), at + 1))
        ++rows;
      EXPECT_EQ(rows, 2) << listing;
    }

    swarm::SwarmClient& fetcher = clients[1 + run];
    fetcher.start();
    ASSERT_TRUE(fetcher.waitForPrompt());
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string got = "fetched " + std::to_string(i) + ".bin";
      fetcher.settle("dllink qx3v://|file|" + got + "|" + std::to_string(kSize) + "|" + files[i].hash +
                     "|s=bcp://127.0.0.1:" + std::to_string(sharer.doorPort()) + "|");
      ASSERT_TRUE(fetcher.waitForDownloadEnd(got)) << files[i].name << "\n" << fetcher.settle("vd") << fetcher.log();
      EXPECT_TRUE(swarm::sameBytes(fetcher.file("incoming/" + got), share + "/" + files[i].name)) << files[i].name;
    }
    EXPECT_EQ(fetcher.quit(), 0);
    ASSERT_EQ(sharer.quit(), 0);
  }
}

TEST(ImportClient, MediaAndHostileFilesAreSharedWithTheirTagsAcrossARestart) {
  SampleDir share;
  makeMedia(share, "");
  testsupport::writeFile(share.file("notes.txt"), "notes");
  for (const HostileFile& f : hostileFiles()) testsupport::writeBytes(share.file(f.name), f.bytes);

  // What each file gets when imported here, by name.
  std::map<std::string, std::vector<std::string>> expected;
  ImportMaster master;
  master.registerImporters();
  std::istringstream names(testsupport::runCommand("ls -1 '" + share.path() + "'"));
  for (std::string name; std::getline(names, name);) expected[name] = asLines(importTags(master, share.file(name)));
  ASSERT_EQ(expected["song.mp3"][2], "Artist=Client Artist");

  swarm::ClientDir home;
  swarm::SwarmClient client(home.path(), {});
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first start" : "after a restart");
    std::string known = client.file("known.met");
    int64_t before = modified(known);
    client.start();
    ASSERT_TRUE(client.waitForPrompt()) << client.out();
    if (run == 0) client.settle("a " + share.path());
    ASSERT_TRUE(waitForKnown(known, uint32_t(expected.size()), before)) << client.out() << client.err();

    // "known.met" from its layout: every record with the tags imported here.
    std::map<std::string, std::vector<std::string>> stored;
    for (std::vector<TagView>& tags : readKnownFile(known)) {
      std::string name = tags.at(0).text;
      std::vector<std::string> lines;
      for (TagView& t : tags) {
        if (t.name == "\x01" || t.name == "\x02") continue;
        if (t.name == "\x03") t.name = "Type";
        if (t.name == "\x04") t.name = "Format";
        lines.push_back(t.name + "=" + t.text);
      }
      stored[name] = lines;
    }
    EXPECT_EQ(stored, expected);

    // "vf <n>" for every shared file.
    std::map<std::string, std::vector<std::string>> shown;
    for (size_t n = 1; n <= expected.size(); ++n) {
      auto [name, tags] = shownTags(client.settle("vf " + std::to_string(n)));
      shown[name] = tags;
    }
    EXPECT_EQ(shown, expected);
    ASSERT_EQ(client.quit(), 0);
  }
}

TEST(ImportClient, ASearchForAudioFindsTheMp3AndTheFlacWithTheirTags) {
  SampleDir share;
  makeMedia(share, "quokka-audio ");
  // A word with its "-" also asks for its text in the name, so every name
  // holds it: only the type keeps the video out.
  testsupport::ScratchDir root;
  swarm::ClientSwarm clients(root.path(), 4);
  for (size_t i = 0; i < clients.size(); ++i) clients.seedWithOthers(i);
  clients.startAll();
  swarm::SwarmClient& sharer = clients[0];
  swarm::SwarmClient& searcher = clients[2];
  ASSERT_TRUE(sharer.waitForPrompt());
  sharer.settle("a " + share.path());

  // The locations go out once the firewall test has settled and the index
  // takes a moment to hold them, so the search is repeated.
  std::string listing;
  auto bothFound = [&] {
    return listing.find("quokka-audio song.mp3") != std::string::npos &&
           listing.find("quokka-audio intro.flac") != std::string::npos;
  };
  for (testsupport::Deadline patience(90000); !patience.passed() && !bothFound();) {
    searcher.searchOnce("s quokka -Audio");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    listing = searcher.settle("vr");
  }
  ASSERT_TRUE(bothFound()) << listing << sharer.out();
  EXPECT_EQ(listing.find("quokka-audio clip.avi"), std::string::npos) << listing;
  for (int n = 1; n <= 2; ++n) {
    std::string shown = searcher.settle("vr " + std::to_string(n));
    if (shown.find("quokka-audio song.mp3") != std::string::npos) {
      EXPECT_NE(shown.find("Artist:\t\tClient Artist"), std::string::npos) << shown;
      EXPECT_NE(shown.find("bitrate:\t\t128"), std::string::npos) << shown;
    } else {
      EXPECT_NE(shown.find("quokka-audio intro.flac"), std::string::npos) << shown;
      EXPECT_NE(shown.find("Title:\t\tIntro"), std::string::npos) << shown;
    }
  }
  EXPECT_TRUE(clients.quitAll());
}
