// What one socket flooding the overlay with hellos costs every other node:
// a client is sent 20,000 hellos from 127.0.0.2 in 2.3 s
// (tests/overlay/hello_flood.py) while a second node at 127.0.0.3 asks it
// for a hello, an explore and a boot in turn, each as soon as the one
// before was answered. For each client program, one after the other in the
// same run: the second node's answer times (median and worst), its requests
// left unanswered after 5 s, the answers the flood itself drew, and the
// client's resident memory (VmRSS, sampled every 20 ms) before and at most.
//
//   ./bench/overlay_flood_bench [-n hellos, default 20000] [-s seconds, default 2.3] [other client...]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "i4min/threads/linux/linux_threads.h"
#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"

namespace {

const std::string kFlood = TESSMAR_SOURCE_DIR "/tests/overlay/hello_flood.py";

struct Outcome {
  std::vector<double> answerMs;
  int lost = 0;
  int floodAnswers = -1;
  long rssBefore = 0, rssMost = 0;
};

// Reads the flood script's lines: "PROBE <type> <ms>", "LOST <type>", "FLOOD <sent> <s> <answers>".
void readOutput(const std::string& out, Outcome& o) {
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    int type = 0, sent = 0;
    double value = 0;
    if (sscanf(line.c_str(), "PROBE %d %lf", &type, &value) == 2) o.answerMs.push_back(value);
    if (line.rfind("LOST", 0) == 0) o.lost++;
    sscanf(line.c_str(), "FLOOD %d %lf %d", &sent, &value, &o.floodAnswers);
  }
  std::sort(o.answerMs.begin(), o.answerMs.end());
}

Outcome flood(const std::string& dir, const std::string& program, int hellos, double seconds) {
  swarm::ClientSettings settings;
  settings.annexPort = testsupport::freeUdpPort();
  settings.program = program;
  swarm::SwarmClient client(dir, settings);
  client.start();
  client.waitForPrompt();
  Outcome o;
  o.rssBefore = o.rssMost = testsupport::residentKiB(client.pid());
  swarm::ScriptedPeer script(dir, "flood", kFlood,
                             {std::to_string(client.port()), std::to_string(hellos), std::to_string(seconds)});
  for (int waited = 0; script.out().find("FLOOD") == std::string::npos && waited < 180000; waited += 20) {
    o.rssMost = std::max(o.rssMost, testsupport::residentKiB(client.pid()));
    i4_sleep_ms(20);
  }
  readOutput(script.out(), o);
  client.quit();
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  int hellos = 20000;
  double seconds = 2.3;
  std::vector<std::string> programs{swarm::clientProgram()};
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-n" && i + 1 < argc) {
      hellos = std::atoi(argv[++i]);
    } else if (a == "-s" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else {
      programs.push_back(a);
    }
  }
  testsupport::ScratchDir root;
  std::printf("(%d hellos from one socket in %.1f s; another node's hello, explore and boot answered in ms)\n", hellos,
              seconds);
  std::printf("%-9s %8s %8s %7s %6s %13s %10s %10s\n", "program", "asked", "median", "worst", "lost", "flood answers",
              "RSS kB", "RSS most");
  for (size_t i = 0; i < programs.size(); i++) {
    Outcome o = flood(root.path() + "/c" + std::to_string(i), programs[i], hellos, seconds);
    double median = o.answerMs.empty() ? -1 : o.answerMs[o.answerMs.size() / 2];
    double worst = o.answerMs.empty() ? -1 : o.answerMs.back();
    std::printf("%-9s %8zu %8.1f %7.1f %6d %13d %10lld %10lld\n", i == 0 ? "built" : "other", o.answerMs.size(),
                median, worst, o.lost, o.floodAnswers, static_cast<long long>(o.rssBefore),
                static_cast<long long>(o.rssMost));
  }
  return 0;
}
