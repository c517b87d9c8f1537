// The client program shares directories as a user drives it from the
// console: each file hashed once and right (checked against openssl's MD4),
// remembered in "known.met" across restarts and rescans, hostile directory
// contents reported and passed over, the peer door moved at once, the
// transfer settings kept, and a shared file found by another client.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/meta/FileMeta.h"
#include "core/settings/CoreOptions.h"
#include "download/DLPool.h"
#include "download/PartialFile.h"
#include "download/TransferSettings.h"
#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using swarm::ClientSettings;
using swarm::SwarmClient;

constexpr uint64_t kCrumb = 486400;
constexpr uint64_t kPart = 9728000;

// ------------------------------------------------------------ file contents

// Deterministic bytes for a seed.
void writeFile(const std::string& path, uint64_t size, uint32_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> block(1 << 16);
  uint32_t x = seed * 2654435761u + 1;
  for (uint64_t done = 0; done < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - done));
    for (size_t i = 0; i < n; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      block[i] = static_cast<char>(x);
    }
    out.write(block.data(), static_cast<std::streamsize>(n));
    done += n;
  }
}

std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string run(const std::string& command) { return testsupport::runCommand(command); }

// openssl's MD4 (hex) of length bytes of the file from offset.
std::string md4(const std::string& path, uint64_t offset, uint64_t length) {
  std::string out = run("tail -c +" + std::to_string(offset + 1) + " " + shellQuote(path) + " | head -c " +
                        std::to_string(length) + " | openssl dgst -md4 -provider legacy -provider default -r");
  if (out.size() < 32) throw std::runtime_error("openssl gave no MD4: " + out);
  return out.substr(0, 32);
}

std::string md4OfText(const std::string& bytes) {
  testsupport::ScratchDir scratch;
  std::string path = scratch.file("bytes");
  std::ofstream(path, std::ios::binary) << bytes;
  return md4(path, 0, bytes.size());
}

std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The hashes a file of this content has: per crumb the first 8 bytes of its
// MD4, per part its MD4, and the file hash (the MD4 of the part hashes for
// two parts or more, else of the file).
struct Expected {
  std::string fileHash;
  std::vector<std::string> parts;   // only for two parts or more
  std::vector<std::string> crumbs;  // only for two crumbs or more
};

Expected expectedHashes(const std::string& path) {
  uint64_t size = fs::file_size(path);
  Expected e;
  uint64_t crumbs = (size + kCrumb - 1) / kCrumb, parts = (size + kPart - 1) / kPart;
  if (crumbs > 1)
    for (uint64_t i = 0; i < crumbs; ++i) e.crumbs.push_back(md4(path, i * kCrumb, std::min(kCrumb, size - i * kCrumb)).substr(0, 16));
  if (parts > 1) {
    std::string joined;
    for (uint64_t i = 0; i < parts; ++i) {
      e.parts.push_back(md4(path, i * kPart, std::min(kPart, size - i * kPart)));
      joined += unhex(e.parts.back());
    }
    e.fileHash = md4OfText(joined);
  } else {
    e.fileHash = md4(path, 0, size);
  }
  return e;
}

// -------------------------------------------------------- known.met reader

// One record of "known.met" as its layout gives it:
//   known.met := u8 0x0E, u32 n, record[n]
//   record    := u8 2, u32 date, hash (16 bytes), taglist,
//                [u8 flag, flag ? part hash (16 bytes) per part]   size > 0, parts > 1
//                [u8 flag, flag ? crumb hash (8 bytes) per crumb]  crumbs > 1
//   taglist   := u32 count, tag[count]
//   tag       := u8 type, u16 n, name (n bytes), value by type:
//                1: 16 bytes, 2: u16 n + n bytes, 3 and 4: 4 bytes, 5: 1 byte,
//                6: u16 bits + (bits ? bits / 8 + 1 : 0) bytes, 7: u32 n + n bytes, 8: 8 bytes
// The name is the string tag named by the byte 1, the size the integer tag
// named by the byte 2.
struct KnownRecord {
  uint32_t date = 0;
  std::string hash;
  std::string name;
  uint32_t size = 0;
  std::vector<std::string> parts;
  std::vector<std::string> crumbs;
};

class Reader {
 public:
  explicit Reader(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string take(size_t n) {
    if (n > bytes_.size() - at_) throw std::runtime_error("known.met ends early");
    std::string out = bytes_.substr(at_, n);
    at_ += n;
    return out;
  }
  uint64_t number(size_t width) {
    std::string b = take(width);
    uint64_t v = 0;
    for (size_t i = width; i-- > 0;) v = v << 8 | static_cast<uint8_t>(b[i]);
    return v;
  }
  std::string hex(size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (char c : take(n)) {
      out += digits[static_cast<uint8_t>(c) >> 4];
      out += digits[c & 15];
    }
    return out;
  }
  bool atEnd() const { return at_ == bytes_.size(); }

 private:
  std::string bytes_;
  size_t at_ = 0;
};

void readTag(Reader& in, KnownRecord& record) {
  uint8_t type = static_cast<uint8_t>(in.number(1));
  std::string name = in.take(in.number(2));
  switch (type) {
    case 1: in.take(16); break;
    case 2: {
      std::string text = in.take(in.number(2));
      if (name == "\x01") record.name = text;
      break;
    }
    case 3: {
      uint32_t value = static_cast<uint32_t>(in.number(4));
      if (name == "\x02") record.size = value;
      break;
    }
    case 4: in.take(4); break;
    case 5: in.take(1); break;
    case 6: {
      uint64_t bits = in.number(2);
      if (bits) in.take(bits / 8 + 1);
      break;
    }
    case 7: in.take(in.number(4)); break;
    case 8: in.take(8); break;
    default: throw std::runtime_error("unknown tag type in known.met");
  }
}

std::vector<KnownRecord> readKnownMet(const std::string& path) {
  Reader in(testsupport::readFile(path));
  if (in.number(1) != 0x0E) throw std::runtime_error("known.met marker");
  uint64_t n = in.number(4);
  std::vector<KnownRecord> out;
  for (uint64_t i = 0; i < n; ++i) {
    KnownRecord r;
    if (in.number(1) != 2) throw std::runtime_error("known.met record version");
    r.date = static_cast<uint32_t>(in.number(4));
    r.hash = in.hex(16);
    for (uint64_t tags = in.number(4); tags > 0; --tags) readTag(in, r);
    uint64_t parts = (r.size + kPart - 1) / kPart, crumbs = (r.size + kCrumb - 1) / kCrumb;
    if (r.size > 0 && parts > 1 && in.number(1))
      for (uint64_t p = 0; p < parts; ++p) r.parts.push_back(in.hex(16));
    if (crumbs > 1 && in.number(1))
      for (uint64_t c = 0; c < crumbs; ++c) r.crumbs.push_back(in.hex(8));
    out.push_back(r);
  }
  if (!in.atEnd()) throw std::runtime_error("bytes after the last known.met record");
  return out;
}

std::vector<const KnownRecord*> named(const std::vector<KnownRecord>& records, const std::string& name) {
  std::vector<const KnownRecord*> out;
  for (const KnownRecord& r : records)
    if (r.name == name) out.push_back(&r);
  return out;
}

size_t withHash(const std::vector<KnownRecord>& records, const std::string& hash) {
  return static_cast<size_t>(std::count_if(records.begin(), records.end(), [&](const KnownRecord& r) { return r.hash == hash; }));
}

// known.met's modification time, 0 while it is missing.
int64_t modified(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return 0;
  return static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
}

// Waits until "known.met" has been written after `after` (a time from
// modified) and reads whole with every wanted name; answers its records.
// A pass ends by saving it, so this waits for the end of the pass that
// shares them. Empty after a generous deadline.
std::vector<KnownRecord> waitForKnown(SwarmClient& client, int64_t after, const std::vector<std::string>& wanted) {
  const std::string path = client.file("known.met");
  for (testsupport::Deadline patience(90000); !patience.passed();) {
    if (modified(path) > after) {
      try {
        std::vector<KnownRecord> records = readKnownMet(path);
        if (std::all_of(wanted.begin(), wanted.end(), [&](const std::string& n) { return !named(records, n).empty(); }))
          return records;
      } catch (const std::exception&) {
        // Caught while it was written: read it again.
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

void expectHashes(const std::vector<KnownRecord>& records, const std::string& dir, const std::string& name) {
  SCOPED_TRACE(name);
  std::vector<const KnownRecord*> found = named(records, name);
  ASSERT_EQ(found.size(), 1u);
  Expected e = expectedHashes(dir + "/" + name);
  EXPECT_EQ(found[0]->size, fs::file_size(dir + "/" + name));
  EXPECT_EQ(found[0]->hash, e.fileHash);
  EXPECT_EQ(found[0]->parts, e.parts);
  EXPECT_EQ(found[0]->crumbs, e.crumbs);
}

// Starts the client and waits for its prompt.
void startAndWait(SwarmClient& client) {
  client.start();
  ASSERT_TRUE(client.waitForPrompt()) << client.out();
}

// What a command line printed: its output up to the prompt of the echo
// typed behind it.
std::string listing(SwarmClient& client, const std::string& line) {
  std::string out = client.settle(line);
  size_t end = out.rfind("> settled\n");
  return end == std::string::npos ? out : out.substr(0, end);
}

std::string mtimeText(const std::string& path) {
  struct stat status;
  stat(path.c_str(), &status);
  return std::to_string(status.st_mtime);
}

// --------------------------------------------------------------- the tests

// A name as the console shows it: control bytes other than line breaks and
// tabs appear as '?', so that no name can drive the terminal.
std::string onConsole(std::string name) {
  for (char& c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7F) c = '?';
  }
  return name;
}

TEST(SharingClient, SharedFilesAreHashedRightAndRememberedAcrossRestartsAndRescans) {
  testsupport::ScratchDir root;
  swarm::ClientDir home;
  SwarmClient client(home.path(), {});
  const std::string shared = root.file("my share");
  fs::create_directory(shared);
  writeFile(shared + "/empty.bin", 0, 1);
  writeFile(shared + "/one crumb more.bin", kCrumb + 1, 2);
  writeFile(shared + "/two parts.bin", kPart + 1, 3);
  writeFile(shared + "/large.bin", 20000000, 4);
  writeFile(shared + "/changed.txt", 3000, 5);
  writeFile(shared + "/removed.txt", 3000, 6);
  writeFile(shared + "/renamed.txt", 3000, 7);
  const std::vector<std::string> first = {"empty.bin", "one crumb more.bin", "two parts.bin", "large.bin",
                                          "changed.txt", "removed.txt", "renamed.txt"};
  startAndWait(client);

  int64_t before = modified(client.file("known.met"));
  listing(client, "a " + shared);
  std::vector<KnownRecord> known = waitForKnown(client, before, first);
  ASSERT_FALSE(known.empty()) << client.out() << client.err();
  for (const char* name : {"empty.bin", "one crumb more.bin", "two parts.bin", "large.bin"})
    expectHashes(known, shared, name);
  std::string files = listing(client, "vf");
  for (const std::string& name : first) EXPECT_NE(files.find(name), std::string::npos) << name << "\n" << files;
  std::string dirs = listing(client, "vs");
  EXPECT_NE(dirs.find(") " + shared + "\n"), std::string::npos) << dirs;
  EXPECT_NE(dirs.find("incoming\n"), std::string::npos) << dirs;

  // Restart: other bytes of the same size with the old modification time
  // count as the file already known.
  const std::string oneCrumb = shared + "/one crumb more.bin";
  const std::string firstHash = named(known, "one crumb more.bin")[0]->hash;
  const std::string oldTime = mtimeText(oneCrumb);
  ASSERT_EQ(client.quit(), 0);
  writeFile(oneCrumb, kCrumb + 1, 99);
  ASSERT_EQ(run("touch -d @" + oldTime + " " + shellQuote(oneCrumb) + " && echo ok"), "ok\n");
  before = modified(client.file("known.met"));
  startAndWait(client);
  known = waitForKnown(client, before, first);
  ASSERT_FALSE(known.empty()) << client.out();
  ASSERT_EQ(named(known, "one crumb more.bin").size(), 1u);
  EXPECT_EQ(named(known, "one crumb more.bin")[0]->hash, firstHash);
  EXPECT_EQ(known.size(), first.size());

  // A rescan: added shared, changed hashed anew, removed gone, renamed
  // hashed once with its known record renamed.
  const std::string renamedHash = named(known, "renamed.txt")[0]->hash;
  const std::string changedHash = named(known, "changed.txt")[0]->hash;
  writeFile(shared + "/added.txt", 2000, 8);
  writeFile(shared + "/changed.txt", 3000, 9);
  ASSERT_EQ(run("touch -d @" + std::to_string(std::stoll(mtimeText(shared + "/changed.txt")) + 100) + " " +
                shellQuote(shared + "/changed.txt") + " && echo ok"),
            "ok\n");
  fs::remove(shared + "/removed.txt");
  fs::rename(shared + "/renamed.txt", shared + "/renamed again.txt");
  before = modified(client.file("known.met"));
  client.mark();
  client.type("refresh");
  known = waitForKnown(client, before, {"added.txt", "renamed again.txt"});
  ASSERT_FALSE(known.empty()) << client.out();
  expectHashes(known, shared, "added.txt");
  std::vector<const KnownRecord*> changed = named(known, "changed.txt");
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(expectedHashes(shared + "/changed.txt").fileHash, changed.back()->hash);
  EXPECT_NE(changed.back()->hash, changedHash);
  EXPECT_EQ(withHash(known, renamedHash), 1u);
  EXPECT_TRUE(named(known, "renamed.txt").empty());
  files = listing(client, "vf");
  EXPECT_NE(files.find("added.txt"), std::string::npos) << files;
  EXPECT_NE(files.find("renamed again.txt"), std::string::npos) << files;
  EXPECT_EQ(files.find("removed.txt"), std::string::npos) << files;
  EXPECT_EQ(files.find("renamed.txt"), std::string::npos) << files;

  // "a+": depth first, hidden names and directories reached twice skipped.
  const std::string tree = root.file("tree");
  for (const char* d : {"tree/b", "tree/b/deep", "tree/c", "tree/.hidden", "tree/b/.hidden2"})
    fs::create_directories(root.file(d));
  writeFile(tree + "/b/deep/leaf.txt", 100, 10);
  writeFile(tree + "/.hidden/secret.txt", 100, 11);
  fs::create_directory_symlink(tree, tree + "/b/up");
  fs::create_directory_symlink(tree, tree + "/c/up");
  listing(client, "a+ " + tree);
  dirs = listing(client, "vs");
  std::vector<std::string> underTree;
  std::istringstream lines(dirs);
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find(") " + tree);
    if (at != std::string::npos) underTree.push_back(line.substr(at + 2));
  }
  EXPECT_EQ(underTree.size(), 4u) << dirs;
  EXPECT_EQ(dirs.find(".hidden"), std::string::npos) << dirs;
  auto position = [&](const std::string& p) { return std::find(underTree.begin(), underTree.end(), p) - underTree.begin(); };
  EXPECT_EQ(position(tree + "/b/deep"), position(tree + "/b") + 1) << dirs;

  // "u": gone from the listing, from its files and after a restart; the
  // directory walked at that moment does not come back.
  std::vector<std::string> many;
  const std::string busy = root.file("busy");
  fs::create_directory(busy);
  for (int i = 0; i < 40; ++i) writeFile(busy + "/f" + std::to_string(i), 1000, 100 + i);
  listing(client, "a " + busy);
  dirs = listing(client, "vs");
  size_t at = dirs.find(") " + busy + "\n");
  ASSERT_NE(at, std::string::npos) << dirs;
  std::string number = dirs.substr(dirs.rfind('(', at) + 1, at - dirs.rfind('(', at) - 1);
  before = modified(client.file("known.met"));
  listing(client, "u " + number);
  known = waitForKnown(client, before, {});
  ASSERT_EQ(client.quit(), 0);
  startAndWait(client);
  dirs = listing(client, "vs");
  EXPECT_EQ(dirs.find(busy), std::string::npos) << dirs;
  files = listing(client, "vf");
  EXPECT_EQ(files.find("f39"), std::string::npos);
  EXPECT_NE(dirs.find(shared), std::string::npos) << dirs;
  ASSERT_EQ(client.quit(), 0);
}

// A socket file at path (the socket itself is closed again).
void makeSocketFile(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
}

void giveToUnprivileged(const std::string& path) {
  std::error_code ignored;
  lchown(path.c_str(), swarm::kUnprivilegedUser, swarm::kUnprivilegedUser);
  if (!fs::is_directory(fs::symlink_status(path))) return;
  for (const auto& entry : fs::recursive_directory_iterator(path, fs::directory_options::none, ignored))
    lchown(entry.path().c_str(), swarm::kUnprivilegedUser, swarm::kUnprivilegedUser);
}

TEST(SharingClient, HostileContentsAreReportedAndPassedOverInOnePass) {
  testsupport::ScratchDir root;
  const std::string home = root.file("home");
  ClientSettings settings;
  settings.annexPort = testsupport::freeUdpPort();
  settings.unprivileged = true;
  SwarmClient client(home, settings);
  const std::string hostile = root.file("hostile");
  const std::string later = root.file("later");
  fs::create_directory(hostile);
  fs::create_directory(later);
  writeFile(hostile + "/plain.txt", 100, 1);
  writeFile(hostile + "/two crumbs.bin", kCrumb + 10, 2);
  writeFile(hostile + "/unreadable.txt", 100, 3);
  fs::permissions(hostile + "/unreadable.txt", fs::perms::none);
  {
    std::ofstream sparse(hostile + "/sparse.bin");
  }
  fs::resize_file(hostile + "/sparse.bin", uint64_t{1} << 32);
  ASSERT_EQ(mkfifo((hostile + "/fifo").c_str(), 0644), 0);
  makeSocketFile(hostile + "/socket");
  fs::create_symlink(hostile + "/loop b", hostile + "/loop a");
  fs::create_symlink(hostile + "/loop a", hostile + "/loop b");
  const std::string odd = "new\nline\ttab\x1b" "esc.txt";
  writeFile(hostile + "/" + odd, 200, 4);
  writeFile(hostile + "/..\\secret.txt", 300, 5);
  writeFile(root.file("secret.txt"), 300, 6);
  writeFile(later + "/after.txt", 400, 7);
  giveToUnprivileged(root.path());
  startAndWait(client);

  int64_t before = modified(client.file("known.met"));
  client.type("a " + hostile);
  client.type("a " + later);
  const std::vector<std::string> shared = {"plain.txt", "two crumbs.bin", odd, "..\\secret.txt", "after.txt"};
  std::vector<KnownRecord> known = waitForKnown(client, before, shared);
  ASSERT_FALSE(known.empty()) << client.out() << client.err();
  std::string said = client.out() + client.err();
  for (const char* name : {"unreadable.txt", "sparse.bin", "fifo", "socket"})
    EXPECT_NE(said.find(std::string("ERROR: Couldn't hash ") + name + "\n"), std::string::npos) << name << "\n" << said;
  for (const char* name : {"loop a", "loop b"})
    EXPECT_NE(said.find(std::string("Couldn't get status of ") + name + "\n"), std::string::npos) << name << "\n" << said;
  EXPECT_EQ(known.size(), shared.size());
  expectHashes(known, hostile, "two crumbs.bin");
  expectHashes(known, hostile, "..\\secret.txt");
  EXPECT_EQ(withHash(known, expectedHashes(root.file("secret.txt")).fileHash), 0u);
  expectHashes(known, hostile, odd);
  std::string files = listing(client, "vf");
  for (const std::string& name : shared) EXPECT_NE(files.find(onConsole(name)), std::string::npos) << files;

  // The odd name comes back byte for byte, as the known file it is.
  const std::string oddHash = named(known, odd)[0]->hash;
  ASSERT_EQ(client.quit(), 0);
  before = modified(client.file("known.met"));
  startAndWait(client);
  known = waitForKnown(client, before, shared);
  ASSERT_FALSE(known.empty()) << client.out();
  ASSERT_EQ(named(known, odd).size(), 1u);
  EXPECT_EQ(named(known, odd)[0]->hash, oddHash);
  files = listing(client, "vf");
  EXPECT_NE(files.find(onConsole(odd)), std::string::npos) << files;
  ASSERT_EQ(client.quit(), 0);
}

// The value of an integer or byte setting in a "pref.met", found by its
// tag (u8 type 3 or 5, u16 name length, name, value); -1 when absent.
int64_t storedSetting(const std::string& path, const std::string& key) {
  const std::string bytes = testsupport::readFile(path);
  std::string name;
  name += static_cast<char>(key.size());
  name += '\0';
  name += key;
  for (size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
    if (at == 0) continue;
    uint8_t type = static_cast<uint8_t>(bytes[at - 1]);
    size_t value = at + name.size();
    if (type == 5 && value < bytes.size()) return static_cast<uint8_t>(bytes[value]);
    if (type == 3 && value + 4 <= bytes.size()) {
      uint32_t v = 0;
      for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[value + i]);
      return v;
    }
  }
  return -1;
}

TEST(SharingClient, ThePortMovesTheDoorAtOnceAndTheSettingsSurviveARestart) {
  testsupport::ScratchDir root;
  ClientSettings first;
  first.annexPort = testsupport::freeUdpPort();
  first.doorPort = testsupport::freeTcpPort();
  SwarmClient a(root.file("a"), first);
  ClientSettings second;
  second.annexPort = testsupport::freeUdpPort();
  second.doorPort = first.doorPort;
  SwarmClient b(root.file("b"), second);
  startAndWait(a);
  ASSERT_TRUE(testsupport::waitUntilAccepting(first.doorPort, true));

  // A door port that is taken: both lines, and the client runs on.
  startAndWait(b);
  EXPECT_NE(b.out().find("ERROR: can't listen on port " + std::to_string(first.doorPort) +
                         ".\nPort is probably in use.\nChange port by typing: 'port ####' at the prompt.\n"),
            std::string::npos)
      << b.out();
  EXPECT_NE(b.settle("echo still here").find("still here"), std::string::npos);
  ASSERT_EQ(b.quit(), 0);

  const uint16_t moved = testsupport::freeTcpPort();
  EXPECT_NE(a.settle("port " + std::to_string(moved)).find("TCP port changed to " + std::to_string(moved) + "\n"),
            std::string::npos);
  EXPECT_TRUE(testsupport::waitUntilAccepting(moved, true));
  EXPECT_TRUE(testsupport::waitUntilAccepting(first.doorPort, false));
  EXPECT_EQ(listing(a, "port 70000"), std::to_string(moved) + "\n");
  EXPECT_EQ(listing(a, "port"), std::to_string(moved) + "\n");

  const std::string temp = root.file("other temp"), incoming = root.file("other incoming");
  EXPECT_NE(a.settle("temp " + temp).find("Temp directory is now: " + temp), std::string::npos);
  EXPECT_NE(a.settle("in " + incoming).find("Incoming directory is now: " + incoming), std::string::npos);
  EXPECT_TRUE(fs::is_directory(temp));
  EXPECT_TRUE(fs::is_directory(incoming));
  EXPECT_NE(a.settle("pral 1").find("Private Message Status changed to 1"), std::string::npos);
  EXPECT_NE(a.settle("fral 2").find("Friend File View Status changed to 2"), std::string::npos);
  EXPECT_NE(a.settle("save -").find("do not save corrupted"), std::string::npos);
  EXPECT_NE(a.settle("horde -").find("Horde disabled"), std::string::npos);
  ASSERT_EQ(a.quit(), 0);

  EXPECT_EQ(storedSetting(a.file("pref.met"), "saveCor"), 0);
  EXPECT_EQ(storedSetting(a.file("pref.met"), "hordeEnabled"), 0);
  startAndWait(a);
  EXPECT_TRUE(testsupport::waitUntilAccepting(moved, true));
  EXPECT_EQ(listing(a, "temp"), temp + "\n");
  EXPECT_EQ(listing(a, "in"), incoming + "\n");
  EXPECT_EQ(listing(a, "port"), std::to_string(moved) + "\n");
  EXPECT_EQ(listing(a, "pral"), "current : 1\nusage   : status must be 0, 1, or 2\n");
  EXPECT_EQ(listing(a, "fral"), "current : 2\nusage   : status must be 0, 1, or 2\n");
  ASSERT_EQ(a.quit(), 0);
  EXPECT_EQ(storedSetting(a.file("pref.met"), "saveCor"), 0);
  EXPECT_EQ(storedSetting(a.file("pref.met"), "hordeEnabled"), 0);
}

// Saved single-file downloads in dir, made as the client makes them (the
// download pool with "partstyle" set), one per name.
void makeSingleFileDownloads(const std::string& dir, const std::vector<std::string>& names) {
  fs::create_directories(dir);
  const bool style = coreOptions.partStyle;
  const i4_str temp = TransferSettings::tempDir();
  coreOptions.partStyle = true;
  TransferSettings::setTempDir(dir.c_str());
  // Numbered from 1 in each directory, as each client numbers its own.
  partialFileNameLock.counter = 0;
  DLPool pool;
  for (const std::string& name : names) {
    FileMeta record;
    record.setName(name.c_str());
    record.setFileSize(600000);
    record.fileHash.randomize();
    pool.startDownload(&record);
  }
  pool.stopAll();
  TransferSettings::setTempDir(temp.c_str());
  coreOptions.partStyle = style;
}

// The names of the files directly in dir.
std::set<std::string> filesIn(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.is_regular_file()) out.insert(entry.path().filename().string());
  return out;
}

TEST(SharingClient, TempStaysWhileDownloadsExistAndImportMovesAnotherTemporaryDirectoryInUnderNewNumbers) {
  testsupport::ScratchDir root;
  swarm::ClientDir home;
  SwarmClient client(home.path(), {});
  makeSingleFileDownloads(home.file("temp"), {"own.bin"});
  const std::string other = root.file("old temp");
  makeSingleFileDownloads(other, {"first.bin", "second.bin"});
  ASSERT_EQ(filesIn(home.file("temp")), (std::set<std::string>{"1.part", "1.part.met"}));
  ASSERT_EQ(filesIn(other), (std::set<std::string>{"1.part", "1.part.met", "2.part", "2.part.met"}));
  const auto moved = fs::last_write_time(other + "/1.part.met");
  startAndWait(client);

  // A download exists: the temporary directory stays.
  EXPECT_EQ(listing(client, "temp " + root.file("elsewhere")), "Can't change temporary directory with pending downloads.\n");
  EXPECT_FALSE(fs::exists(root.file("elsewhere")));
  // The resume that follows may tell of the downloads listed already.
  const std::string said = listing(client, "import " + other);
  EXPECT_EQ(said.rfind("current : " + fs::canonical(home.file("temp")).string() + "\nusage   : enter a directory path\n", 0), 0u)
      << said;
  // Under the next free numbers of the client's directory: its own 1 stays.
  const std::set<std::string> all = {"1.part", "1.part.met", "2.part", "2.part.met", "3.part", "3.part.met"};
  for (testsupport::Deadline patience(30000); !patience.passed() && filesIn(home.file("temp")) != all;)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(filesIn(home.file("temp")), all);
  EXPECT_TRUE(filesIn(other).empty());
  const std::string temp = home.file("temp") + "/";
  EXPECT_NE(testsupport::readFile(temp + "1.part.met").find("own.bin"), std::string::npos);
  const std::string two = testsupport::readFile(temp + "2.part.met"), three = testsupport::readFile(temp + "3.part.met");
  EXPECT_TRUE((two.find("first.bin") != std::string::npos && three.find("second.bin") != std::string::npos) ||
              (two.find("second.bin") != std::string::npos && three.find("first.bin") != std::string::npos));
  ASSERT_EQ(client.quit(), 0);
  // Resumed: shut down with the others, their state saved anew.
  for (const char* state : {"2.part.met", "3.part.met"}) EXPECT_GT(fs::last_write_time(home.file("temp") + "/" + state), moved) << state;
}

// The rows of a "vr" listing.
std::vector<std::string> resultRows(const std::string& listing) {
  std::vector<std::string> out;
  std::istringstream lines(listing);
  for (std::string l; std::getline(lines, l);)
    if (l.size() > 3 && l[0] == '(' && std::isdigit(static_cast<unsigned char>(l[1]))) out.push_back(l);
  return out;
}

TEST(SharingClient, AFileSharedByOneClientIsFoundByAWordOfItsName) {
  testsupport::ScratchDir root;
  swarm::ClientSwarm clients(root.path(), 4);
  for (size_t i = 0; i < clients.size(); ++i) clients.seedWithOthers(i);
  const std::string shared = root.file("to share");
  fs::create_directory(shared);
  writeFile(shared + "/zebrafish handbook.txt", 5000, 1);
  clients.startAll();
  SwarmClient& sharer = clients[0];
  SwarmClient& searcher = clients[2];
  ASSERT_TRUE(sharer.waitForPrompt());
  sharer.settle("a " + shared);

  // The location goes out once the firewall test has settled and the index
  // takes a moment to hold it, so the search is repeated. A search that
  // finds no node to ask reports nothing: each try waits a few seconds only
  // (waiting for its "Got results." held one try for four minutes).
  const std::string listing = searcher.searchUntilListed("zebrafish", "zebrafish handbook.txt");
  ASSERT_EQ(resultRows(listing).size(), 1u) << listing << sharer.out();
  EXPECT_NE(listing.find("zebrafish handbook.txt"), std::string::npos) << listing;
  EXPECT_TRUE(clients.quitAll());
}

}  // namespace
