// Strangers at a client's doors, by hand: starts the client program (default
// "maxCon"; with -g also its remote-control door, name "zor" and password
// "mivutar"), runs tests/transfer/door_flood.py (with -g
// tests/ui/silent_logins.py) against the door with the arguments given after
// "--" and the port, and prints the script's output, the client's share of a
// core over the run and its open descriptors: before, the most seen, at the
// script's end and, with -w SECONDS, how long after that end they took to
// come back to the count before (watched for at most SECONDS).
//
//   ./bench/door_flood_bench [-g] [-w seconds] -- script arguments
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

}  // namespace

int main(int argc, char** argv) {
  bool gui = false;
  int watch = 0;
  std::string scriptArgs;
  int i = 1;
  for (; i < argc && std::string(argv[i]) != "--"; i++) {
    const std::string a = argv[i];
    if (a == "-g") gui = true;
    if (a == "-w" && i + 1 < argc) watch = std::atoi(argv[++i]);
  }
  for (i++; i < argc; i++) scriptArgs += std::string(" ") + argv[i];

  swarm::ClientDir dir;
  swarm::ClientSettings settings;
  settings.doorPort = testsupport::freeTcpPort();
  const uint16_t adminPort = testsupport::freeTcpPort();
  swarm::SwarmClient client(dir.path() + "/a", settings);
  if (gui) {
    client.start({"aport." + std::to_string(adminPort), "pass.zor.mivutar", "-g"});
  } else {
    client.start();
  }
  if (!client.waitForPrompt()) {
    std::fprintf(stderr, "the client did not start\n");
    return 1;
  }
  const pid_t pid = client.pid();
  const long before = testsupport::openDescriptors(pid);
  std::atomic<long> most{before};
  std::atomic<bool> over{false};
  std::thread sampler([&] {
    while (!over) {
      most = std::max(most.load(), testsupport::openDescriptors(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  const std::string script = gui ? "/tests/ui/silent_logins.py" : "/tests/transfer/door_flood.py";
  const double cpuBefore = testsupport::cpuSeconds(pid);
  const auto start = Clock::now();
  const std::string out =
      testsupport::runCommand(TESSMAR_PYTHON " " TESSMAR_SOURCE_DIR + script + " --port " +
                              std::to_string(gui ? adminPort : client.doorPort()) + scriptArgs + " 2>&1");
  const double ran = secondsSince(start);
  const double cpu = testsupport::cpuSeconds(pid) - cpuBefore;
  const long atEnd = testsupport::openDescriptors(pid);
  std::printf("%s", out.c_str());
  std::printf("client: %.1f%% of a core over %.1f s; descriptors before=%ld most=%ld at the end=%ld\n",
              100.0 * cpu / ran, ran, before, most.load(), atEnd);
  if (watch > 0) {
    const auto ended = Clock::now();
    const double cpuEnded = testsupport::cpuSeconds(pid);
    long now = atEnd;
    while (now > before && secondsSince(ended) < watch) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      now = testsupport::openDescriptors(pid);
    }
    const double after = secondsSince(ended);
    std::printf("descriptors %ld after %.1f s (%.1f%% of a core meanwhile)\n", now, after,
                100.0 * (testsupport::cpuSeconds(pid) - cpuEnded) / std::max(after, 0.001));
  }
  over = true;
  sampler.join();
  std::printf("client %s\n", testsupport::contains(client.settle("echo serving"), "serving") ? "answers" : "silent");
  client.quit();
  return 0;
}
