// What hostile peers can make the client write to "log.txt": forty
// connections (tests/transfer/asker_flood.py) ask for the shared directories
// and files as fast as the client takes the requests, for a minute; the
// log's growth and the client's CPU time (from /proc) over that minute,
// beside a client of the same run that no one floods. Given another client
// program (an older build), it is flooded in the same minute too.
//
//   ./bench/peer_log_bench [-s seconds, default 60] [-c connections, default 40] [other client]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"

namespace {

using swarm::SwarmClient;

const std::string kAsker = TESSMAR_SOURCE_DIR "/tests/transfer/asker_flood.py";

// User plus system CPU seconds of the process so far.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; i++) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

struct Contestant {
  std::string label;
  std::string program;
  bool flooded;
  std::unique_ptr<SwarmClient> client;
  uintmax_t logBefore = 0;
  double cpuBefore = 0;
  std::string summary;
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60, connections = 40;
  std::vector<Contestant> contestants;
  contestants.push_back({"reference", swarm::clientProgram(), false});
  contestants.push_back({"built", swarm::clientProgram(), true});
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-s" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (a == "-c" && i + 1 < argc) {
      connections = std::atoi(argv[++i]);
    } else {
      contestants.push_back({"other", a, true});
    }
  }
  testsupport::ScratchDir root;
  for (size_t i = 0; i < contestants.size(); i++) {
    Contestant& c = contestants[i];
    swarm::ClientSettings settings;
    settings.annexPort = testsupport::freeUdpPort();
    settings.doorPort = testsupport::freeTcpPort();
    settings.program = c.program;
    c.client = std::make_unique<SwarmClient>(root.path() + "/c" + std::to_string(i), settings);
    c.client->start();
    c.client->waitForPrompt();
    c.client->waitForLog("Start Tessmar");
  }
  std::vector<std::thread> floods;
  for (Contestant& c : contestants) {
    c.logBefore = std::filesystem::file_size(c.client->file("log.txt"));
    c.cpuBefore = cpuSeconds(c.client->pid());
    if (!c.flooded) continue;
    floods.emplace_back([&c, seconds, connections] {
      c.summary = testsupport::runCommand("python3 " + kAsker + " " + std::to_string(c.client->doorPort()) + " " +
                                          std::to_string(connections) + " " + std::to_string(seconds) + " 2>&1");
      while (!c.summary.empty() && c.summary.back() == '\n') c.summary.pop_back();
    });
  }
  if (floods.empty()) sleep(static_cast<unsigned>(seconds));
  for (std::thread& t : floods) t.join();
  for (Contestant& c : contestants) {
    uintmax_t grown = std::filesystem::file_size(c.client->file("log.txt")) - c.logBefore;
    double cpu = cpuSeconds(c.client->pid()) - c.cpuBefore;
    std::printf("%-9s log.txt +%9.1f KB  CPU %5.1f%% of a core  %s\n", c.label.c_str(), grown / 1024.0,
                100.0 * cpu / seconds, c.summary.c_str());
  }
  for (Contestant& c : contestants) c.client->quit();
  return 0;
}
