// What a flood of hellos costs every other node, for each client program,
// one after the other in the same run (tests/overlay/hello_flood.py):
//
// 1. One socket sends a client 20,000 hellos from 127.0.0.2 in 2.3 s while a
//    second node at 127.0.0.3 asks it for a hello, an explore and a boot in
//    turn, each as soon as the one before was answered: the second node's
//    answer times (median and worst), its requests left unanswered after 5 s,
//    the answers the flood itself drew, and the client's resident memory
//    (VmRSS, sampled every 20 ms) before and at most.
// 2. Fifty sockets, each within its request budget, send hellos at 5,000 and
//    10,000 a second in all, and as fast as the script can, while the second
//    node sends a hello or an explore every 50 ms: its share answered within
//    1 s, the client's CPU (a share of one core) over the flood, the
//    datagrams the system dropped at the client's socket, and the receive
//    buffer the socket holds (both as the ss program shows them), and from
//    them the datagrams read a second; then the same at 10,000 a second
//    with publishes of eight tags under fresh keys ("pub10000"), each
//    costing the client far more than a hello. A line
//    "ratio" gives the built client's figures over the other's.
//
//   ./bench/overlay_flood_bench [-n hellos, default 20000] [-s seconds, default 2.3]
//                               [-t seconds of each fifty-socket flood, default 8] [other client...]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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

swarm::ClientSettings settingsFor(const std::string& program) {
  swarm::ClientSettings settings;
  settings.annexPort = testsupport::freeUdpPort();
  settings.program = program;
  return settings;
}

Outcome flood(const std::string& dir, const std::string& program, int hellos, double seconds) {
  swarm::SwarmClient client(dir, settingsFor(program));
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

// The client's UDP socket as the ss program shows it: its receive buffer
// and the datagrams dropped at it so far; -1 each when unknown.
struct SocketFigures {
  long bufferBytes = -1;
  long drops = -1;
};

long skmemField(const std::string& text, const std::string& key) {
  size_t at = text.find("," + key);
  if (at == std::string::npos) return -1;
  return std::atol(text.c_str() + at + 1 + key.size());
}

SocketFigures socketFigures(uint16_t port) {
  std::string text = testsupport::runCommand("ss -uamnH 'sport = :" + std::to_string(port) + "' 2>/dev/null");
  return {skmemField(text, "rb"), skmemField(text, "d")};
}

struct Paced {
  int asked = 0, within = 0;
  double cpuPercent = 0;
  long drops = -1;
  long bufferBytes = -1;
  int sent = 0;
  double seconds = 0;
};

// Reads "PACED <type> <asked> <within 1 s> <answered>" and "FLOOD ...".
void readPaced(const std::string& out, Paced& p) {
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    int type = 0, asked = 0, within = 0, answered = 0, answers = 0;
    if (sscanf(line.c_str(), "PACED %d %d %d %d", &type, &asked, &within, &answered) == 4) {
      p.asked += asked;
      p.within += within;
    }
    sscanf(line.c_str(), "FLOOD %d %lf %d", &p.sent, &p.seconds, &answers);
  }
}

// Fifty sockets send rate hellos a second in all (0: as fast as they can)
// for seconds, or publishes of tags tags when tags > 0, while the second
// node asks every 50 ms.
Paced paced(const std::string& dir, const std::string& program, int rate, double seconds, int tags) {
  swarm::SwarmClient client(dir, settingsFor(program));
  client.start();
  client.waitForPrompt();
  Paced p;
  SocketFigures before = socketFigures(client.port());
  // Unpaced, the script sends some 140,000 a second here.
  int hellos = static_cast<int>((rate > 0 ? rate : 140000) * seconds);
  double cpuBefore = testsupport::cpuSeconds(client.pid());
  auto began = std::chrono::steady_clock::now();
  std::vector<std::string> args{std::to_string(client.port()), std::to_string(hellos),
                                std::to_string(rate > 0 ? seconds : 0), "--sockets", "50", "--paced", "50"};
  if (tags > 0) args.insert(args.end(), {"--publish", std::to_string(tags)});
  swarm::ScriptedPeer script(dir, "paced", kFlood, args);
  for (int waited = 0; script.out().find("FLOOD") == std::string::npos && waited < 180000; waited += 20)
    i4_sleep_ms(20);
  double cpu = testsupport::cpuSeconds(client.pid()) - cpuBefore;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  readPaced(script.out(), p);
  // The script waits 1.5 s for late answers after its flood: the CPU counts
  // over the flood's own time, the quiet tail costs next to nothing.
  p.cpuPercent = 100.0 * cpu / std::max(0.001, std::min(wall, p.seconds + 0.5));
  SocketFigures after = socketFigures(client.port());
  p.bufferBytes = after.bufferBytes;
  if (before.drops >= 0 && after.drops >= 0) p.drops = after.drops - before.drops;
  client.quit();
  return p;
}

// Datagrams a second the client took from its socket: what was sent less
// what the system dropped, over the flood's time; NAN when unknown.
double readRate(const Paced& p) {
  return p.drops >= 0 && p.seconds > 0 ? (p.sent - p.drops) / p.seconds : NAN;
}

double ratio(double built, double other) { return other != 0 ? built / other : NAN; }

void printPaced(const std::vector<std::string>& programs, const std::string& root, double seconds) {
  std::printf("\n(fifty sockets flood with hellos, or publishes, within their budgets; another node asks every 50 ms)\n");
  std::printf("%-9s %9s %8s %8s %7s %10s %7s %9s %10s\n", "program", "rate/s", "sent/s", "read/s", "asked",
              "in 1 s %", "CPU %", "dropped", "rcvbuf");
  struct Flood {
    int rate;
    int tags;
    const char* label;
  } floods[] = {{5000, 0, "5000"}, {10000, 0, "10000"}, {0, 0, "unpaced"}, {10000, 8, "pub10000"}};
  for (const Flood& f : floods) {
    const int rate = f.rate;
    std::vector<Paced> rows;
    for (size_t i = 0; i < programs.size(); i++) {
      rows.push_back(paced(root + "/p" + f.label + "_" + std::to_string(i), programs[i], rate, seconds, f.tags));
      const Paced& p = rows.back();
      std::printf("%-9s %9s %8.0f %8.0f %7d %10.1f %7.1f %9ld %10ld\n", i == 0 ? "built" : "other",
                  f.label, p.sent / std::max(0.001, p.seconds),
                  readRate(p), p.asked, p.asked ? 100.0 * p.within / p.asked : 0.0, p.cpuPercent, p.drops,
                  p.bufferBytes);
    }
    if (rows.size() > 1 && rows[0].asked && rows[1].asked)
      std::printf("%-9s %9s %8s %8.2f %7s %10.2f %7.2f %9.2f %10.2f\n", "ratio", "", "",
                  ratio(readRate(rows[0]), readRate(rows[1])), "", ratio(double(rows[0].within) / rows[0].asked, double(rows[1].within) / rows[1].asked),
                  ratio(rows[0].cpuPercent, rows[1].cpuPercent), ratio(rows[0].drops, rows[1].drops),
                  ratio(rows[0].bufferBytes, rows[1].bufferBytes));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int hellos = 20000;
  double seconds = 2.3;
  double pacedSeconds = 8;
  std::vector<std::string> programs{swarm::clientProgram()};
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-n" && i + 1 < argc) {
      hellos = std::atoi(argv[++i]);
    } else if (a == "-s" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (a == "-t" && i + 1 < argc) {
      pacedSeconds = std::atof(argv[++i]);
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
  printPaced(programs, root.path(), pacedSeconds);
  return 0;
}
