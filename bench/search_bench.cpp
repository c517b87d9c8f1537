// How long an index search takes to bring its first result, against the
// pacing floor of one overlay request, in one swarm of clients on loopback.
//
// The swarm (20 clients by default, each seeded with the others' contacts)
// boots; each of several clients publishes one record with "testp" under a
// word of its own, and every word is searched once until it is found. Then:
//   search:    from "s <word>" typed at a random client (not the publisher)
//              to its first "Got results." line that counts an entry under
//              the key: the lookup, the search datagrams, the answering
//              node's result and the console's line. p50 and p99.
//   reference: one INODE_HELLO sent to an idle client of the swarm from a
//              socket of the benchmark, until its INODE_HELLO_ACK is back:
//              a task pass sends at most one datagram and sleeps up to 50 ms
//              when idle, so this is the floor of any request. p50 and p99.
// The ratio of the two medians is printed last.
//
//   ./bench/search_bench [-c clients, default 20] [-n searches, default 100]
//                        [-w words, default 10]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "i4min/threads/linux/linux_threads.h"
#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using swarm::ClientSwarm;
using swarm::SwarmClient;

constexpr uint8_t kMarker = 0xE3;
constexpr uint8_t kHello = 12;
constexpr uint8_t kHelloAck = 13;
constexpr int kPatienceMs = 60000;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// A "Got results. (next,total)" line after the mark whose total is not 0.
bool hasMatch(const std::string& output) {
  for (size_t at = output.find("Got results. ("); at != std::string::npos;
       at = output.find("Got results. (", at + 1)) {
    size_t comma = output.find(',', at), close = output.find(')', at);
    if (comma == std::string::npos || close == std::string::npos || close < comma) return false;
    if (output.substr(comma + 1, close - comma - 1) != "0") return true;
  }
  return false;
}

size_t answers(const std::string& output) {
  size_t n = 0;
  for (size_t at = output.find("Got results. ("); at != std::string::npos; at = output.find("Got results. (", at + 1)) n++;
  return n;
}

// Types "s word" and polls the output every millisecond until a matching
// answer; the time in ms, or a negative value when none came.
double timeSearch(SwarmClient& client, const std::string& word) {
  // Late answers of the client's previous search would count for this one:
  // its output must stand still first (a search's answers follow its prompt).
  std::string before = client.out();
  for (int still = 0, waited = 0; still < 300 && waited < 5000; waited += 10) {
    usleep(10000);
    std::string now = client.out();
    still = now == before ? still + 10 : 0;
    before = std::move(now);
  }
  client.mark();
  Clock::time_point start = Clock::now();
  client.type("s " + word);
  while (msSince(start) < kPatienceMs) {
    const std::string output = client.sinceMark();
    if (hasMatch(output)) return msSince(start);
    if (answers(output) >= 2) return -1;  // both asked nodes answered without it
    usleep(1000);
  }
  return -1;
}

// One INODE_HELLO from a node of the benchmark's own to the client; the
// round trip in ms, or a negative value without an answer.
double timeHello(int sock, uint16_t port, const std::vector<uint8_t>& hello) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Clock::time_point start = Clock::now();
  if (sendto(sock, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return -1;
  uint8_t buffer[2048];
  while (msSince(start) < 5000) {
    pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(sock, buffer, sizeof buffer, 0);
    if (n >= 2 && buffer[0] == kMarker && buffer[1] == kHelloAck) return msSince(start);
  }
  return -1;
}

// INODE_HELLO := 0xE3, 12, node (id, u32 ip first octet lowest, u16 port, u8 failures)
std::vector<uint8_t> helloFrom(uint16_t ownPort, std::mt19937& random) {
  std::vector<uint8_t> d{kMarker, kHello};
  for (int i = 0; i < 16; ++i) d.push_back(static_cast<uint8_t>(random()));
  const uint8_t ip[4] = {127, 0, 0, 1};
  d.insert(d.end(), ip, ip + 4);
  d.push_back(static_cast<uint8_t>(ownPort & 0xFF));
  d.push_back(static_cast<uint8_t>(ownPort >> 8));
  d.push_back(0);
  return d;
}

int boundUdpSocket(uint16_t& port) {
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      getsockname(sock, reinterpret_cast<sockaddr*>(&at), &len) != 0)
    throw std::runtime_error("no UDP socket");
  port = ntohs(at.sin_port);
  return sock;
}

// Asks "vc" until the client's tree holds at least five contacts.
bool waitBooted(SwarmClient& client) {
  for (int waited = 0; waited < kPatienceMs; waited += 200) {
    if (!client.command("vc", " contacts\n") || !client.waitForPrompt()) return false;
    int count = std::atoi(client.sinceMark().substr(std::string("Contact List:\n").size()).c_str());
    if (count >= 5) return true;
    i4_sleep_ms(200);
  }
  return false;
}

int argument(int argc, char** argv, const char* flag, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], flag) == 0) return std::atoi(argv[i + 1]);
  return fallback;
}

void print(const char* what, const std::vector<double>& ms) {
  std::printf("%-10s n=%zu  p50 %.1f ms  p99 %.1f ms\n", what, ms.size(), percentile(ms, 0.5), percentile(ms, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = std::max(argument(argc, argv, "-c", 20), 3);
  const int searches = std::max(argument(argc, argv, "-n", 100), 1);
  const int words = std::clamp(argument(argc, argv, "-w", 10), 1, clients - 1);
  testsupport::ScratchDir dir;
  ClientSwarm swarm(dir.path(), static_cast<size_t>(clients));
  for (size_t i = 0; i < swarm.size(); ++i) swarm.seedWithOthers(i);
  swarm.startAll();
  for (size_t i = 0; i < swarm.size(); ++i) {
    if (!waitBooted(swarm[i])) {
      std::fprintf(stderr, "client %zu did not boot\n", i);
      return 1;
    }
  }

  std::mt19937 random(12345);
  std::vector<std::string> published;
  for (int i = 0; i < words; ++i) {
    char word[32];
    std::snprintf(word, sizeof word, "bench%08x", static_cast<unsigned>(random()));
    published.push_back(word);
    swarm[i].command("master", "Master mode on.");
    swarm[i].command("testp " + published.back() + " record", "> ");
  }
  // Every word once until found, so the timed searches see settled records.
  for (int i = 0; i < words; ++i) {
    Clock::time_point start = Clock::now();
    while (timeSearch(swarm[(i + 1) % clients], published[i]) < 0) {
      if (msSince(start) > kPatienceMs) {
        std::fprintf(stderr, "%s was never found\n", published[i].c_str());
        return 1;
      }
    }
  }

  std::vector<double> searchMs;
  for (int n = 0; n < searches; ++n) {
    int w = static_cast<int>(random() % words);
    int c = static_cast<int>(random() % (clients - 1));
    if (c >= w) ++c;  // never the publisher itself
    double ms = timeSearch(swarm[c], published[w]);
    if (ms >= 0) searchMs.push_back(ms);
  }

  // The idle client: one that neither searched nor published last.
  uint16_t ownPort = 0;
  int sock = boundUdpSocket(ownPort);
  std::vector<double> helloMs;
  SwarmClient& idle = swarm[clients - 1];
  const std::vector<uint8_t> hello = helloFrom(ownPort, random);
  for (int n = 0; n < searches; ++n) {
    double ms = timeHello(sock, idle.port(), hello);
    if (ms >= 0) helloMs.push_back(ms);
    usleep(static_cast<useconds_t>(random() % 50000));  // land anywhere in the client's sleep
  }
  close(sock);

  print("search", searchMs);
  print("hello", helloMs);
  double floor = percentile(helloMs, 0.5);
  if (floor > 0) std::printf("ratio of medians (search / hello): %.2f\n", percentile(searchMs, 0.5) / floor);
  swarm.quitAll();
  return searchMs.size() == static_cast<size_t>(searches) ? 0 : 1;
}
