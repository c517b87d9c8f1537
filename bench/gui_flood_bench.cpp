// What a GUI flooding the client with "vo" (request 102, again and again)
// costs everyone else: the client's resident memory (VmRSS, sampled every
// second, the highest shown) and how long its console takes to answer an
// "echo" typed while the flood runs (median and worst), for a GUI that reads
// everything and for one that never reads (whether the client dropped it is
// shown too). Each client is first measured idle, without a flood, as the
// reference of the same minute. Given another client program (an older
// build), both run each phase in turn in the same run.
//
//   ./bench/gui_flood_bench [-s flood seconds, default 60] [other client]
//
// The GUI is tests/ui/gui_flood.py, written from the remote-control layouts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "i4min/threads/linux/linux_threads.h"
#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using swarm::SwarmClient;

const std::string kFlood = TESSMAR_SOURCE_DIR "/tests/ui/gui_flood.py";
const char* const kUser = "zor";
const char* const kPass = "mivutar";

struct Figures {
  long highestKiB = 0;
  std::vector<double> echoSeconds;
  std::string floodResult;
};

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double worst(const std::vector<double>& v) { return v.empty() ? -1 : *std::max_element(v.begin(), v.end()); }

// What the file holds from offset on (the console's output grows by many
// megabytes during a flood: reading it whole would time the reading).
std::string tail(const std::string& path, off_t offset) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return text;
  char buffer[65536];
  ssize_t n;
  while ((n = pread(fd, buffer, sizeof buffer, offset)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  close(fd);
  return text;
}

off_t sizeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Seconds from typing "echo <word>" to its answer on the console; -1 after 30 s.
double echoOnce(SwarmClient& client, int n) {
  const std::string word = "ping" + std::to_string(n) + "\n";
  const std::string out = client.file("out.txt");
  off_t from = sizeOf(out);
  Clock::time_point start = Clock::now();
  client.type("echo " + word.substr(0, word.size() - 1));
  while (std::chrono::duration<double>(Clock::now() - start).count() < 30) {
    std::string text = tail(out, from);
    if (text.find(word) != std::string::npos) return std::chrono::duration<double>(Clock::now() - start).count();
    // Only the end can still hold the answer.
    if (text.size() > word.size()) from += static_cast<off_t>(text.size() - word.size());
    i4_sleep_ms(2);
  }
  return -1;
}

// Samples memory every second and an echo in between for seconds, while
// background (if any) runs beside.
Figures watch(SwarmClient& client, double seconds, const std::string& floodCommand) {
  Figures f;
  std::thread flood;
  if (!floodCommand.empty()) flood = std::thread([&] { f.floodResult = testsupport::runCommand(floodCommand); });
  Clock::time_point start = Clock::now();
  int n = 0;
  while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
    f.highestKiB = std::max(f.highestKiB, testsupport::residentKiB(client.pid()));
    f.echoSeconds.push_back(echoOnce(client, n++));
    i4_sleep_ms(1000);
  }
  if (flood.joinable()) flood.join();
  f.highestKiB = std::max(f.highestKiB, testsupport::residentKiB(client.pid()));
  return f;
}

void print(const char* program, const char* phase, const Figures& f) {
  std::string result = f.floodResult;
  while (!result.empty() && result.back() == '\n') result.pop_back();
  std::printf("%-8s %-8s highest RSS %7.1f MB  echo median %.3f s worst %.3f s  %s\n", program, phase,
              f.highestKiB / 1024.0, median(f.echoSeconds), worst(f.echoSeconds), result.c_str());
  std::fflush(stdout);
}

struct Contestant {
  const char* label;
  std::string program;
  std::unique_ptr<SwarmClient> client;
  uint16_t adminPort = 0;
};

void start(Contestant& c, const std::string& dir) {
  swarm::ClientSettings settings;
  settings.annexPort = testsupport::freeUdpPort();
  settings.doorPort = testsupport::freeTcpPort();
  settings.program = c.program;
  c.adminPort = testsupport::freeTcpPort();
  c.client = std::make_unique<SwarmClient>(dir, settings);
  c.client->start({"aport." + std::to_string(c.adminPort), std::string("pass.") + kUser + "." + kPass, "-g"});
  c.client->waitForPrompt();
}

std::string floodCommand(const Contestant& c, double seconds, bool deaf) {
  return TESSMAR_PYTHON " " + kFlood + " --port " + std::to_string(c.adminPort) + " --user " + kUser + " --password " +
         kPass + " --command vo --seconds " + std::to_string(seconds) + (deaf ? " --deaf --drain 10" : "") +
         " 2>&1";
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  std::vector<Contestant> contestants;
  contestants.push_back({"built", swarm::clientProgram()});
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-s" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else {
      contestants.push_back({"other", a});
    }
  }
  testsupport::ScratchDir root;
  for (size_t i = 0; i < contestants.size(); i++) start(contestants[i], root.path() + "/c" + std::to_string(i));
  for (Contestant& c : contestants) print(c.label, "idle", watch(*c.client, std::min(seconds, 10.0), ""));
  for (bool deaf : {false, true}) {
    for (Contestant& c : contestants) {
      print(c.label, deaf ? "deaf" : "reading", watch(*c.client, seconds, floodCommand(c, seconds, deaf)));
      // The next contestant's phase starts from a quiet machine.
      echoOnce(*c.client, -1);
      i4_sleep_ms(2000);
    }
  }
  for (Contestant& c : contestants) c.client->quit();
  return 0;
}
