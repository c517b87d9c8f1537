// Five client programs around one file: a seed that shares it with its
// upload limited ("dumax"), and four downloaders that get it by "dllink",
// whose "s=" fields name the seed and the other three. The file hash comes
// from the protocol module of the scripted peers (MD4 through the openssl
// program), never from the client's code. Used by the horde's end-to-end
// test and its benchmark.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"

namespace hordetest {

inline std::string hordeFileHash(const std::string& path) {
  const std::string script = "import sys; sys.path.insert(0, '" TESSMAR_SOURCE_DIR
                             "/tests/transfer'); import peer_protocol as p; print(p.hash_file(sys.argv[1])[0].hex())";
  std::string out = testsupport::runCommand(TESSMAR_PYTHON " -c \"" + script + "\" '" + path + "'");
  return out.substr(0, 32);
}

class HordeSwarm {
 public:
  static constexpr size_t kDownloaders = 4;

  // A file of size bytes (all crumbs differ) under dir/share.
  HordeSwarm(const std::string& dir, uint64_t size, uint32_t seed = 5) : dir_(dir), size_(size) {
    mkdir((dir + "/share").c_str(), 0755);
    path_ = dir + "/share/" + kName;
    testsupport::writeBytes(path_, testsupport::patternedBytes(size, seed));
    hash_ = hordeFileHash(path_);
  }

  // Starts the five clients (master mode, named "seed", "d1" ... "d4"); the
  // seed shares the file and uploads at most upKBps. With horde off every
  // downloader has "horde -" typed before its download starts; verbose ones
  // print their debugging lines (the slot tuner's among them). False when a
  // client does not come up or the seed does not list the file.
  bool start(int upKBps, bool horde, bool verbose = false) {
    for (size_t i = 0; i <= kDownloaders; ++i) {
      swarm::ClientSettings settings;
      settings.annexPort = testsupport::freeUdpPort();
      settings.doorPort = testsupport::freeTcpPort();
      const std::string name = i == 0 ? "seed" : "d" + std::to_string(i);
      clients_.push_back(std::make_unique<swarm::SwarmClient>(dir_ + "/" + name, settings));
      swarm::SwarmClient& c = *clients_.back();
      c.start();
      if (!c.waitForPrompt() || !c.command("name " + name, "ok.") || !c.command("master", "")) return false;
      // Loopback is far faster than any line: the pool's gate would hold
      // back sources beyond the second.
      c.settle("line 10000000");
      if (verbose) c.settle("verbose");
      if (i > 0 && !horde) c.settle("horde -");
    }
    seed().settle("dumax 0 " + std::to_string(upKBps));
    seed().settle("a " + dir_ + "/share");
    return testsupport::pollUntil([&] { return seed().settle("vf").find(kName) != std::string::npos; }, 30000, 50);
  }

  // Every downloader gets the file by a link naming the seed and the others.
  void download() {
    for (size_t i = 1; i <= kDownloaders; ++i) {
      std::string link = "dllink qx3v://|file|" + std::string(kName) + "|" + std::to_string(size_) + "|" + hash_ + "|";
      for (size_t j = 0; j <= kDownloaders; ++j)
        if (j != i) link += "s=bcp://127.0.0.1:" + std::to_string(clients_[j]->doorPort()) + "|";
      clients_[i]->settle(link);
    }
  }

  // Whether downloader i holds the whole file in its incoming directory.
  bool complete(size_t i) const {
    struct stat st {};
    return stat(clients_[i]->file(std::string("incoming/") + kName).c_str(), &st) == 0 &&
           uint64_t(st.st_size) == size_;
  }
  bool allComplete() const {
    for (size_t i = 1; i <= kDownloaders; ++i)
      if (!complete(i)) return false;
    return true;
  }
  // Waits up to timeoutMs for every downloader's file.
  bool waitAll(int timeoutMs) const {
    return testsupport::pollUntil([&] { return allComplete(); }, timeoutMs, 50);
  }

  swarm::SwarmClient& seed() { return *clients_[0]; }
  swarm::SwarmClient& downloader(size_t i) { return *clients_[i]; }
  const std::string& hash() const { return hash_; }
  const std::string& path() const { return path_; }
  std::string downloaded(size_t i) const { return clients_[i]->file(std::string("incoming/") + kName); }

  static constexpr const char* kName = "horde.bin";

 private:
  std::string dir_;
  uint64_t size_;
  std::string path_;
  std::string hash_;
  std::vector<std::unique_ptr<swarm::SwarmClient>> clients_;
};

}  // namespace hordetest
