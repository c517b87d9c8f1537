// A kill -9 campaign: the client program downloads files of three parts
// (19,456,000 bytes and more, so every download crosses two part
// boundaries) from a scripted uploader (tests/transfer/scripted_uploader.py)
// on loopback and is killed with SIGKILL at random moments: while it
// transfers, saves, checks resumed parts, joins and moves a finished file.
// After each kill it is started again and given its source (and, once a
// file is complete, its link again). Nothing may be lost:
//   wrong     a file in the incoming directory whose bytes differ;
//   copy      a second copy of a finished file ("2_<name>" and so on);
//   vanished  a download neither listed nor finished after a restart;
//   error     "Error loading." or "Corrupted Download" shown;
//   leftover  anything left in the temporary directory once every file is
//             finished.
// Every fourth kill comes within 500 ms after the download finished, so
// that files finish and are given again; "stalled" counts downloads that did
// not finish within 120 s of being given their source.
// Prints one line per kill and the totals.
//
//   ./bench/kill9_bench [-n kills, default 60] [-s seed, default 1] [-m max ms before a kill, default 6000]
//                       [-f files, default 30]
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "i4min/threads/linux/linux_threads.h"
#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using swarm::ScriptedPeer;
using swarm::SwarmClient;
using testsupport::contains;

const std::string kUploader = TESSMAR_SOURCE_DIR "/tests/transfer/scripted_uploader.py";
constexpr uint64_t kPart = 9728000;
constexpr int kPatienceMs = 120000;
constexpr int kPollMs = 100;

struct Totals {
  int kills = 0, finished = 0, wrong = 0, copies = 0, vanished = 0, errors = 0, leftover = 0, alreadyHave = 0;
  int stalled = 0;  // a download not finished 120 s after its source was given
};

struct File {
  std::string name, hash;
  std::vector<uint8_t> bytes;
};

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string link(const File& f, const std::string& port) {
  return "qx3v://|file|" + f.name + "|" + std::to_string(f.bytes.size()) + "|" + f.hash + "|s=bcp://127.0.0.1:" +
         port + "|";
}

// Files of the incoming directory named after f: the file itself and copies.
int copiesOf(const std::string& incoming, const File& f, bool& same) {
  int n = 0;
  same = false;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(incoming, ec)) {
    const std::string name = e.path().filename().string();
    if (name == f.name) {
      same = testsupport::readBytes(e.path().string()) == f.bytes;
      ++n;
    } else if (name.size() > f.name.size() && name.compare(name.size() - f.name.size() - 1, std::string::npos,
                                                            "_" + f.name) == 0) {
      ++n;
    }
  }
  return n;
}

bool listed(SwarmClient& c, const File& f) { return contains(c.settle("vd"), ") " + f.name + ":"); }

// "adds <n> 127.0.0.1 <port>" for the number "vd" lists the download under.
void addSource(SwarmClient& c, const File& f, const std::string& port) {
  const std::string listing = c.settle("vd");
  const size_t at = listing.find(") " + f.name + ":");
  const size_t open = at == std::string::npos ? at : listing.rfind('(', at);
  if (open == std::string::npos) return;
  c.settle("adds " + listing.substr(open + 1, at - open - 1) + " 127.0.0.1 " + port);
}

// Waits until the download is listed or its file is in the incoming directory.
bool backAfterRestart(SwarmClient& c, const File& f) {
  for (int waited = 0; waited < kPatienceMs; waited += kPollMs) {
    if (listed(c, f) || fs::exists(c.file("incoming/" + f.name))) return true;
    i4_sleep_ms(kPollMs);
  }
  return false;
}

// Gives the link of a finished file again; answers what the client said
// about it (the answer may wait until the restarted client has looked
// through its shared directories).
std::string linkAgain(SwarmClient& c, const File& f, const std::string& port) {
  c.mark();
  c.type("dllink " + link(f, port));
  for (int waited = 0; waited < kPatienceMs; waited += kPollMs) {
    const std::string said = c.sinceMark();
    if (contains(said, "You already have") || contains(said, "Downloading:")) return said;
    i4_sleep_ms(kPollMs);
  }
  return c.sinceMark();
}

// Waits until the file is whole in the incoming directory.
bool finishes(SwarmClient& c, const File& f) {
  const std::string path = c.file("incoming/" + f.name);
  for (int waited = 0; waited < kPatienceMs; waited += kPollMs) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && uint64_t(st.st_size) == f.bytes.size() && !listed(c, f)) return true;
    i4_sleep_ms(kPollMs);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int kills = 60, maxMs = 6000, fileCount = 30;
  unsigned seed = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "-n")) kills = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "-s")) seed = unsigned(std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "-m")) maxMs = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "-f")) fileCount = std::max(1, std::atoi(argv[i + 1]));
  }
  std::mt19937 random(seed);
  testsupport::ScratchDir dir;
  std::vector<File> files(fileCount);
  std::vector<std::string> args;
  for (int k = 0; k < fileCount; ++k) {
    files[k].name = "f" + std::to_string(k) + ".bin";
    files[k].bytes = testsupport::patternedBytes(2 * kPart + 1000000 + uint64_t(k) * 48611, uint32_t(k + 3));
    testsupport::writeBytes(dir.file(files[k].name), files[k].bytes);
    args.push_back(dir.file(files[k].name));
  }
  // About 6 MB/s: a download lasts some seconds, so kills fall inside it.
  for (const char* option : {"--frames", "4", "--frame-gap", "10"}) args.push_back(option);
  ScriptedPeer up(dir.path(), "up", kUploader, args);
  // Hashing many files takes the uploader a while: its port is read once it
  // is ready, so that the wait for the port does not end first.
  std::vector<std::string> hashes = words(up.waitForLine("READY "));
  // The line may be read before its end is written.
  for (int waited = 0; hashes.size() < files.size() && waited < kPatienceMs; waited += kPollMs) {
    i4_sleep_ms(kPollMs);
    hashes = words(up.waitForLine("READY "));
  }
  const std::string port = up.waitForLine("PORT ");
  if (hashes.size() != files.size() || port.empty()) {
    std::fprintf(stderr, "uploader not ready: %s\n", up.out().c_str());
    return 1;
  }
  for (int k = 0; k < fileCount; ++k) files[k].hash = hashes[k];

  swarm::ClientSettings settings;
  settings.annexPort = testsupport::freeUdpPort();
  SwarmClient client(dir.file("client"), settings);
  client.start();
  client.waitFor("> ");
  client.settle("horde -");
  Totals t;
  int current = 0;
  client.settle("dllink " + link(files[current], port));
  while (t.kills < kills && current < fileCount) {
    // Every fourth kill comes shortly after the download has finished (while
    // it is completed, moved and shared), the others at any moment of it.
    int wait = int(random() % unsigned(maxMs));
    if (t.kills % 4 == 3) {
      if (!finishes(client, files[current])) ++t.stalled;
      wait = int(random() % 500u);
    }
    i4_sleep_ms(wait);
    client.kill9();
    ++t.kills;
    client.start();
    client.waitFor("> ");
    const File& f = files[current];
    bool back = backAfterRestart(client, f);
    std::string said;
    if (fs::exists(client.file("incoming/" + f.name)) && !listed(client, f)) {
      // Finished before the kill: the link again is answered, not fetched.
      said = linkAgain(client, f, port);
      if (contains(said, "You already have")) ++t.alreadyHave;
      ++t.finished;
      if (++current < fileCount) client.settle("dllink " + link(files[current], port));
    } else if (back) {
      addSource(client, f, port);
    } else {
      ++t.vanished;
    }
    const std::string out = client.out();
    if (contains(out, "Error loading.") || contains(out, "Corrupted Download")) ++t.errors;
    bool same = false;
    const int copies = copiesOf(client.file("incoming"), f, same);
    if (copies >= 1 && !same) ++t.wrong;
    std::printf("kill %d after %d ms: %s %s%s\n", t.kills, wait, f.name.c_str(),
                copies ? "finished" : (back ? "listed" : "VANISHED"),
                said.empty() ? "" : (contains(said, "You already have") ? ", link again: You already have"
                                                                        : ", link again: FETCHED AGAIN"));
    std::fflush(stdout);
  }
  // The last download runs to its end; then nothing of it may stay in temp.
  if (current < fileCount) {
    addSource(client, files[current], port);
    if (finishes(client, files[current]))
      ++t.finished, ++current;
    else
      ++t.stalled;
  }
  client.quit();
  for (int k = 0; k < current; ++k) {
    bool same = false;
    const int copies = copiesOf(client.file("incoming"), files[k], same);
    if (!same) ++t.wrong;
    if (copies > 1) t.copies += copies - 1;
  }
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(client.file("temp"), ec)) {
    std::printf("left in temp: %s\n", e.path().string().c_str());
    ++t.leftover;
  }
  std::printf("kills %d, files finished %d of %d, wrong %d, copies %d, vanished %d, error shown %d, "
              "left in temp %d, link again answered \"You already have\" %d of %d, stalled %d\n",
              t.kills, current, fileCount, t.wrong, t.copies, t.vanished, t.errors, t.leftover, t.alreadyHave,
              t.finished, t.stalled);
  return t.wrong + t.copies + t.vanished + t.errors + t.leftover == 0 ? 0 : 2;
}
