// What an idle client costs: CPU (a share of one core) and wake-ups a second
// (voluntary context switches of all its threads), read from /proc over a
// watch (CPU twice: the run time the scheduler counts in each thread's
// schedstat, in ns, and the clock ticks of stat, which sample who runs at
// each tick and so charge a thread that wakes on the timer more than it
// ran), for a lone client with no contacts, downloads or GUI, for a lone
// client with three downloads that no source serves ("3 dl"), and for each
// client of a swarm of ten that know one another (none with -n 0). With -o,
// the same is measured for another client program (an older build) in the
// same run, one after the other, as the reference.
//
//   ./bench/idle_bench [-w watch seconds, default 60] [-n swarm size, default 10]
//                      [-o reference client program]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "i4min/threads/linux/linux_threads.h"
#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"

namespace {

using swarm::SwarmClient;

struct Usage {
  double cpuTicks = 0;
  double runNs = 0;
  double wakeups = 0;
};

Usage usageOf(pid_t pid) {
  Usage u;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  // After the command: state is field 3, utime 14 and stime 15.
  for (int i = 3; i <= 15 && fields >> field; i++)
    if (i == 14 || i == 15) u.cpuTicks += std::stod(field);
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) u.wakeups += std::stod(line.substr(24));
    std::ifstream schedstat(task.path() / "schedstat");
    double ns = 0;
    if (schedstat >> ns) u.runNs += ns;
  }
  return u;
}

struct Figures {
  double cpuPercent;  // from schedstat
  double tickPercent;
  double wakeupsPerSecond;
};

// The watch over all clients at once; one figure per client.
std::vector<Figures> watch(std::vector<std::unique_ptr<SwarmClient>>& clients, int seconds) {
  std::vector<Usage> before;
  for (auto& c : clients) before.push_back(usageOf(c->pid()));
  auto t0 = std::chrono::steady_clock::now();
  i4_sleep(seconds);
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::vector<Figures> out;
  double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (size_t i = 0; i < clients.size(); i++) {
    Usage after = usageOf(clients[i]->pid());
    out.push_back({100.0 * (after.runNs - before[i].runNs) / 1e9 / elapsed,
                   100.0 * (after.cpuTicks - before[i].cpuTicks) / hz / elapsed,
                   (after.wakeups - before[i].wakeups) / elapsed});
  }
  return out;
}

std::vector<std::unique_ptr<SwarmClient>> startClients(const std::string& root, size_t n, const std::string& program) {
  std::vector<std::unique_ptr<SwarmClient>> clients;
  for (size_t i = 0; i < n; i++) {
    swarm::ClientSettings settings;
    settings.annexPort = testsupport::freeUdpPort();
    settings.doorPort = testsupport::freeTcpPort();
    settings.program = program;
    clients.push_back(std::make_unique<SwarmClient>(root + "/c" + std::to_string(i), settings));
  }
  for (size_t i = 0; i < n; i++) {
    std::vector<swarm::ContactRecord> others;
    for (size_t j = 0; j < n; j++)
      if (j != i) others.push_back(clients[j]->asContact());
    if (!others.empty()) swarm::writeContactFile(clients[i]->file("contact.dat"), others);
  }
  for (auto& c : clients) {
    c->start();
    c->waitForPrompt();
  }
  return clients;
}

void report(const char* program, const char* setting, const std::vector<Figures>& figures) {
  double worstCpu = 0, worstTick = 0, worstWake = 0, sumCpu = 0, sumTick = 0, sumWake = 0;
  for (const Figures& f : figures) {
    worstCpu = std::max(worstCpu, f.cpuPercent);
    worstTick = std::max(worstTick, f.tickPercent);
    worstWake = std::max(worstWake, f.wakeupsPerSecond);
    sumCpu += f.cpuPercent;
    sumTick += f.tickPercent;
    sumWake += f.wakeupsPerSecond;
  }
  double n = static_cast<double>(figures.size());
  printf("%-10s %-6s %3zu %9.2f %9.2f %9.2f %9.2f %9.1f %9.1f\n", program, setting, figures.size(), sumCpu / n,
         worstCpu, sumTick / n, worstTick, sumWake / n, worstWake);
  fflush(stdout);
}

// Three file links that name no source: downloads that wait for sources.
void startSourcelessDownloads(SwarmClient& client) {
  for (char n = '1'; n <= '3'; n++) {
    const std::string name = std::string("waiting") + n + ".bin";
    const std::string said = client.settle("dllink qx3v://|file|" + name + "|20000000|" + std::string(31, 'c') + n + "|");
    if (said.find("Downloading: " + name) == std::string::npos) printf("(%s not started: %s)\n", name.c_str(), said.c_str());
  }
}

void measure(const char* name, const std::string& program, int seconds, size_t swarmSize) {
  testsupport::ScratchDir dir;
  for (bool downloads : {false, true}) {
    auto lone = startClients(dir.file(downloads ? "downloads" : "lone"), 1, program);
    if (downloads) startSourcelessDownloads(*lone[0]);
    // Past start-up: the first boot and the firewall test settle.
    i4_sleep(5);
    report(name, downloads ? "3 dl" : "lone", watch(lone, seconds));
    for (auto& c : lone) c->quit();
  }
  if (swarmSize == 0) return;
  auto crowd = startClients(dir.file("swarm"), swarmSize, program);
  i4_sleep(10);
  report(name, "swarm", watch(crowd, seconds));
  for (auto& c : crowd) c->quit();
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  size_t swarmSize = 10;
  std::string reference;
  int opt;
  while ((opt = getopt(argc, argv, "w:n:o:")) != -1) {
    if (opt == 'w') seconds = atoi(optarg);
    else if (opt == 'n') swarmSize = static_cast<size_t>(atoi(optarg));
    else if (opt == 'o') reference = optarg;
  }
  printf("(watch %d s; cpu %% of one core: run time from schedstat, then stat ticks; wake-ups a second)\n", seconds);
  printf("%-10s %-6s %3s %9s %9s %9s %9s %9s %9s\n", "program", "set", "n", "cpu mean", "cpu worst", "tick mean",
         "tick worst", "wake mean", "wake worst");
  measure("this", "", seconds, swarmSize);
  if (!reference.empty()) measure("reference", reference, seconds, swarmSize);
  return 0;
}
