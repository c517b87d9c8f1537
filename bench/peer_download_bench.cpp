// How fast the client program downloads a 100,000,000-byte file (11 parts,
// 206 crumbs) over loopback from one and from three scripted uploaders
// (tests/transfer/scripted_uploader.py) that answer each range with one data
// frame at once, the line speed set far above loopback rates, for peers
// whose stamp holds and peers whose stamp fails. For each run:
//   data:  from the first data frame any peer sent to the last (the peers'
//          frame logs), as MB/s (10^6 bytes);
//   total: from "dllink" to the whole file in the incoming directory;
//   ceiling: the pacing of the transfer: two frames per connection per pass
//          and a busy pass of at least 5 ms make 400 frames/s per source;
//          a verified peer is asked for half crumbs (243,200 bytes), an
//          unverified one for blocks of 184,320 and 58,880 bytes in turn
//          (121,600 on average): 97.28 and 48.64 MB/s per source;
//   plain: the same uploader sending the file's bytes in data frames of
//          184,320 bytes into a socket that only reads, in the same run.
//
//   ./bench/peer_download_bench [-r runs per case, default 1]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "i4min/threads/linux/linux_threads.h"
#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using swarm::ScriptedPeer;
using swarm::SwarmClient;

const std::string kUploader = TESSMAR_SOURCE_DIR "/tests/transfer/scripted_uploader.py";
constexpr uint64_t kSize = 100000000;
constexpr int kPatienceMs = 600000;
constexpr double kVerifiedCeiling = 97.28;
constexpr double kUnverifiedCeiling = 48.64;

struct Result {
  double dataMBs = 0;
  double totalS = 0;
  bool complete = false;
};

// The first and last data frame of a peer's log, in ms of the system clock.
void dataSpan(const ScriptedPeer& peer, double& first, double& last) {
  for (const swarm::PeerLogLine& l : peer.logLines()) {
    if (l.word != "OUT" || l.op != 70) continue;
    first = first < 0 ? l.ms : std::min(first, l.ms);
    last = std::max(last, l.ms);
  }
}

Result runOnce(const std::string& root, const std::string& file, size_t peers, bool stampGood, int run) {
  const std::string dir = root + "/run" + std::to_string(run) + "-" + std::to_string(peers) + (stampGood ? "g" : "b");
  mkdir(dir.c_str(), 0755);
  std::vector<std::unique_ptr<ScriptedPeer>> uploaders;
  std::string link = "qx3v://|file|big.bin|" + std::to_string(kSize) + "|";
  std::string sources;
  for (size_t i = 0; i < peers; ++i) {
    uploaders.push_back(std::make_unique<ScriptedPeer>(
        dir, "up" + std::to_string(i), kUploader,
        std::vector<std::string>{file, "--stamp", stampGood ? "good" : "bad"}));
    sources += "s=bcp://127.0.0.1:" + uploaders.back()->waitForLine("PORT ") + "|";
    const std::string hash = uploaders.back()->waitForLine("READY ");
    if (i == 0) link += hash + "|";
  }
  swarm::ClientSettings settings;
  settings.annexPort = testsupport::freeUdpPort();
  settings.doorPort = testsupport::freeTcpPort();
  SwarmClient client(dir + "/client", settings);
  client.start();
  client.waitForPrompt();
  client.settle("line 10000000");
  const std::string incoming = client.file("incoming/big.bin");
  const auto began = Clock::now();
  client.type("dllink " + link + sources);
  Result result;
  for (int waited = 0; waited < kPatienceMs; waited += 10) {
    struct stat st {};
    if (stat(incoming.c_str(), &st) == 0 && uint64_t(st.st_size) == kSize) {
      result.complete = true;
      break;
    }
    i4_sleep_ms(10);
  }
  result.totalS = std::chrono::duration<double>(Clock::now() - began).count();
  double first = -1, last = -1;
  for (const auto& up : uploaders) dataSpan(*up, first, last);
  if (last > first) result.dataMBs = double(kSize) / 1e6 / ((last - first) / 1000.0);
  client.quit();
  std::filesystem::remove_all(dir + "/client");
  return result;
}

double plainRate(const std::string& root, const std::string& file) {
  ScriptedPeer plain(root, "plain", kUploader, {file, "--plain-rate"});
  return std::atof(plain.waitForLine("PLAIN ").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 1;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "-r") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  testsupport::ScratchDir root;
  const std::string file = root.file("big.bin");
  {
    std::vector<uint8_t> bytes(kSize);
    uint32_t seed = 1;
    for (uint8_t& b : bytes) {
      seed = seed * 1103515245 + 12345;
      b = static_cast<uint8_t>(seed >> 16);
    }
    testsupport::writeBytes(file, bytes);
  }
  std::printf("%-6s %-11s %10s %10s %10s %8s %10s\n", "peers", "stamp", "data MB/s", "total s", "ceiling", "ratio",
              "plain MB/s");
  for (size_t peers : {size_t{1}, size_t{3}}) {
    for (bool stampGood : {true, false}) {
      for (int run = 0; run < runs; ++run) {
        const double plain = plainRate(root.path(), file);
        const Result r = runOnce(root.path(), file, peers, stampGood, run);
        const double ceiling = double(peers) * (stampGood ? kVerifiedCeiling : kUnverifiedCeiling);
        std::printf("%-6zu %-11s %10.2f %10.2f %10.2f %8.3f %10.2f%s\n", peers, stampGood ? "holds" : "fails",
                    r.dataMBs, r.totalS, ceiling, r.dataMBs / ceiling, plain, r.complete ? "" : "  (not complete)");
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
