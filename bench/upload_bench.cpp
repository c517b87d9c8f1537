// How fast one client program uploads to another, and what a queue of
// waiting users costs the uploader.
//
//   transfer: A shares a 104,857,600-byte file, B (another client) downloads
//     it over loopback: the time from B's first data frame (the first byte
//     in a part file of B's temp directory) to the whole file in B's
//     incoming directory, and as a fraction of the pacing model's 14.4 s
//     (model / measured; 0.9 or more: not slower than 14.4 / 0.9 s);
//   plain: the same bytes copied through a loopback TCP connection in the
//     same run (MB/s, 10^6 bytes);
//   queue: A's CPU time over a watch of 60 s and its resident memory
//     (VmRSS), with an empty upload queue and then with 1,000 queued users
//     (tests/transfer/leecher_flood.py --queue: they answer A's hello when
//     A calls them for a slot, then never ask for a byte).
//
// With -o, every transfer run is made a second time by another client
// program (an older build) as A and B, as the reference in the same run.
//
//   ./bench/upload_bench [-r transfer runs, default 1] [-w watch seconds, default 60]
//                        [-o reference client program]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "i4min/threads/linux/linux_threads.h"
#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using swarm::ScriptedPeer;
using swarm::SwarmClient;

const std::string kFlooder = TESSMAR_SOURCE_DIR "/tests/transfer/leecher_flood.py";
const std::string kTransferDir = TESSMAR_SOURCE_DIR "/tests/transfer";
constexpr uint64_t kSize = 104857600;
constexpr double kModelSeconds = 14.4;
constexpr int kPatienceMs = 600000;
constexpr int kQueuedUsers = 1000;

// program empty: the client built here.
swarm::ClientSettings freshSettings(const std::string& program = "") {
  swarm::ClientSettings settings;
  settings.annexPort = testsupport::freeUdpPort();
  settings.doorPort = testsupport::freeTcpPort();
  settings.program = program;
  return settings;
}

void startClient(SwarmClient& client) {
  client.start();
  client.waitForPrompt();
  client.settle("line 10000000");
}

// A's share of dir, once it lists name.
void share(SwarmClient& a, const std::string& dir, const std::string& name) {
  a.settle("a " + dir);
  for (int i = 0; i < 1200 && a.settle("vf").find(name) == std::string::npos; i++) i4_sleep_ms(50);
}

// The file hash (16 bytes as 32 hex digits) from the tests' own layouts.
std::string fileHash(const std::string& path) {
  std::string out = testsupport::runCommand(TESSMAR_PYTHON " -c 'import sys; sys.path.insert(0, \"" + kTransferDir +
                                            "\"); from peer_protocol import hash_file; "
                                            "print(hash_file(sys.argv[1])[0].hex())' '" +
                                            path + "'");
  return out.substr(0, 32);
}

// Whether a part file under dir holds a byte.
bool partStarted(const std::string& dir) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0 && it->is_regular_file(ec) &&
        it->file_size(ec) > 0)
      return true;
  }
  return false;
}

bool complete(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && uint64_t(st.st_size) == kSize;
}

// Seconds from B's first data frame to the whole file; negative when it
// never completed.
// sessions: the uploads A started for B (each ends once it sent the ranges
// asked before B's next request).
double transferOnce(const std::string& root, const std::string& shareDir, const std::string& hash, int run,
                    const std::string& program, int& sessions) {
  const std::string dir = root + "/run" + std::to_string(run) + (program.empty() ? "" : "-reference");
  mkdir(dir.c_str(), 0755);
  SwarmClient a(dir + "/a", freshSettings(program)), b(dir + "/b", freshSettings(program));
  startClient(a);
  startClient(b);
  share(a, shareDir, "big.bin");
  b.type("dllink qx3v://|file|big.bin|" + std::to_string(kSize) + "|" + hash + "|s=bcp://127.0.0.1:" +
         std::to_string(a.doorPort()) + "|");
  const std::string incoming = b.file("incoming/big.bin");
  Clock::time_point first{};
  bool started = false;
  for (int waited = 0; waited < kPatienceMs; waited += 2) {
    if (!started && partStarted(b.dir())) {
      first = Clock::now();
      started = true;
    }
    if (started && complete(incoming)) {
      double seconds = std::chrono::duration<double>(Clock::now() - first).count();
      sessions = 0;
      for (const std::string& line : testsupport::lines(a.log()))
        if (line.find("Start Upload: big.bin") != std::string::npos) sessions++;
      a.quit();
      b.quit();
      std::filesystem::remove_all(dir);
      return seconds;
    }
    i4_sleep_ms(2);
  }
  return -1;
}

// MB/s of the file's bytes through a loopback TCP connection.
double plainCopy(const std::vector<uint8_t>& bytes) {
  int door = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  if (bind(door, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(door, 1) != 0 ||
      getsockname(door, reinterpret_cast<sockaddr*>(&at), &length) != 0)
    return 0;
  const auto began = Clock::now();
  std::thread sender([&] {
    int out = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(out, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0)
      for (size_t sent = 0; sent < bytes.size();) {
        ssize_t n = send(out, bytes.data() + sent, std::min<size_t>(65536, bytes.size() - sent), 0);
        if (n <= 0) break;
        sent += size_t(n);
      }
    close(out);
  });
  int in = accept(door, nullptr, nullptr);
  std::vector<uint8_t> buffer(65536);
  uint64_t got = 0;
  for (ssize_t n; (n = recv(in, buffer.data(), buffer.size(), 0)) > 0;) got += uint64_t(n);
  sender.join();
  close(in);
  close(door);
  double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  return got == bytes.size() ? double(got) / 1e6 / seconds : 0;
}

// A's CPU seconds over the watch and its resident KiB at the end.
void watch(SwarmClient& a, int seconds, const char* what) {
  const double cpu = testsupport::cpuSeconds(a.pid());
  i4_sleep_ms(seconds * 1000);
  const std::string queue = a.settle("vq");
  const size_t at = queue.find("Upload Queue (");
  const long queued = at == std::string::npos ? -1 : std::atol(queue.c_str() + at + 14);
  std::printf("%-22s %12.2f %12ld %10ld\n", what, testsupport::cpuSeconds(a.pid()) - cpu, testsupport::residentKiB(a.pid()), queued);
  std::fflush(stdout);
}

void queueCost(const std::string& root, const std::string& shareDir, const std::string& hash, int seconds) {
  const std::string dir = root + "/queue";
  mkdir(dir.c_str(), 0755);
  SwarmClient a(dir + "/a", freshSettings());
  startClient(a);
  share(a, shareDir, "big.bin");
  std::printf("%-22s %12s %12s %10s\n", "A over the watch", "CPU s", "VmRSS KiB", "queued");
  watch(a, seconds, "empty queue");
  ScriptedPeer users(dir, "queue", kFlooder, {"--queue", std::to_string(a.doorPort()), std::to_string(kQueuedUsers), hash});
  users.waitForLine("QUEUED ");
  watch(a, seconds, "1,000 queued users");
  a.quit();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 1, seconds = 60;
  std::string reference;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "-r") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "-w") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "-o") == 0) reference = argv[i + 1];
  }
  testsupport::ScratchDir root;
  const std::string shareDir = root.file("share");
  mkdir(shareDir.c_str(), 0755);
  std::vector<uint8_t> bytes(kSize);
  uint32_t seed = 1;
  for (uint8_t& b : bytes) {
    seed = seed * 1103515245 + 12345;
    b = static_cast<uint8_t>(seed >> 16);
  }
  testsupport::writeBytes(shareDir + "/big.bin", bytes);
  const std::string hash = fileHash(shareDir + "/big.bin");
  std::printf("%-4s %-10s %12s %16s %12s %9s\n", "run", "client", "transfer s", "of 14.4 s model", "plain MB/s",
              "uploads");
  std::vector<std::string> programs = {""};
  if (!reference.empty()) programs.push_back(reference);
  for (int run = 0; run < runs; ++run) {
    const double plain = plainCopy(bytes);
    for (const std::string& program : programs) {
      int sessions = 0;
      const double seconds = transferOnce(root.path(), shareDir, hash, run, program, sessions);
      const char* client = program.empty() ? "this" : "reference";
      if (seconds < 0)
        std::printf("%-4d %-10s %12s %16s %12.1f %9s\n", run, client, "(not complete)", "-", plain, "-");
      else
        std::printf("%-4d %-10s %12.2f %16.3f %12.1f %9d\n", run, client, seconds, kModelSeconds / seconds, plain,
                    sessions);
      std::fflush(stdout);
    }
  }
  queueCost(root.path(), shareDir, hash, seconds);
  return 0;
}
