// The client program downloads files given by a file link whose only source
// is a web address, served by a real nginx on loopback: the file in the
// incoming directory equals the served one, and nginx saw range requests,
// each inside one part, several on one connection. The client shows a slow
// web source and its range, pausing, resuming and cancelling leave no
// threads or descriptors behind, and a host that does not resolve ends its
// source. A web server and a scripted peer feed one download, never asked
// for the same bytes; after a restart the download resumes without its
// sources, and the same link adds them again.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/meta/FileHash.h"
#include "i4min/threads/linux/linux_threads.h"
#include "tests/support/client_swarm.h"
#include "tests/support/net_topology.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_support.h"
#include "tests/ui/file_link_support.h"

namespace {

using swarm::ClientSwarm;
using swarm::SwarmClient;
using testsupport::NginxServer;
using testsupport::ScratchDir;

constexpr int kPatienceMs = 120000;
constexpr int kPollMs = 200;

std::vector<uint8_t> content(uint32_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  uint32_t x = seed * 2654435761u + 7;
  for (uint8_t& b : out) b = uint8_t((x = x * 1103515245u + 12345u) >> 16);
  return out;
}

// The file hash: the MD4 of the file for one part, else of its part hashes.
std::string fileHash(const std::vector<uint8_t>& data, const std::string& scratch) {
  if (data.size() <= PART_SIZE) return uitest::opensslMd4(data, scratch);
  std::vector<uint8_t> parts;
  for (size_t at = 0; at < data.size(); at += PART_SIZE) {
    std::vector<uint8_t> part(data.begin() + at, data.begin() + std::min<size_t>(data.size(), at + PART_SIZE));
    std::vector<uint8_t> hash = testsupport::unhex(uitest::opensslMd4(part, scratch));
    parts.insert(parts.end(), hash.begin(), hash.end());
  }
  return uitest::opensslMd4(parts, scratch);
}

// Gives the client a file link for each size, with the nginx URL as its
// only source, and expects each file whole in the client's incoming
// directory (dir/incoming).
void expectWebDownloads(SwarmClient& client, const std::string& dir, NginxServer& server,
                        const std::vector<uint32_t>& sizes, const std::string& scratch) {
  std::vector<std::vector<uint8_t>> files;
  for (uint32_t size : sizes) {
    std::string name = "web" + std::to_string(size) + ".bin";
    files.push_back(content(size, size));
    testsupport::writeBytes(server.www() + "/" + name, files.back());
    chmod((server.www() + "/" + name).c_str(), 0644);
    std::string link = "qx3v://|file|" + name + "|" + std::to_string(size) + "|" + fileHash(files.back(), scratch) +
                       "|s=" + server.url("/" + name) + "|";
    EXPECT_TRUE(testsupport::contains(client.settle("dllink " + link), "Downloading: " + name)) << client.sinceMark();
  }
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    std::string path = dir + "/incoming/web" + std::to_string(sizes[i]) + ".bin";
    std::vector<uint8_t> got;
    for (testsupport::Deadline patience(kPatienceMs); !patience.passed() && got != files[i];) {
      i4_sleep_ms(kPollMs);
      struct stat st;
      if (stat(path.c_str(), &st) == 0 && uint64_t(st.st_size) == sizes[i]) got = testsupport::readBytes(path);
    }
    EXPECT_TRUE(got == files[i]) << client.out().substr(client.out().size() > 3000 ? client.out().size() - 3000 : 0);
  }
}

TEST(HttpDownloadRun, AWebSourceAloneDeliversTheWholeFile) {
  if (!NginxServer::available()) GTEST_SKIP() << "nginx missing";
  ScratchDir dir;
  NginxServer server(dir.file("nginx"));
  ASSERT_TRUE(server.running());
  ClientSwarm swarm(dir.file("clients"), 1);
  SwarmClient& client = swarm[0];
  client.start();
  ASSERT_TRUE(client.waitForPrompt());
  expectWebDownloads(client, dir.file("clients") + "/c0", server,
                     {1, CRUMB_SIZE, PART_SIZE - 1, PART_SIZE + 1, 25000000}, dir.path());
  // Every request a 206 of a range inside one part; several on a connection.
  // Only GET requests are the client's: nginx's port may have been a peer's
  // in a test before, and a stray peer hello then shows as a line of its own.
  std::set<std::string> connections;
  size_t requests = 0;
  for (const std::string& line : server.log()) {
    if (!testsupport::contains(line, "\"GET /")) continue;
    SCOPED_TRACE(line);
    EXPECT_TRUE(testsupport::contains(line, "\" 206"));
    size_t at = line.find("\"bytes=");
    ASSERT_NE(at, std::string::npos);
    uint64_t first = std::stoull(line.substr(at + 7));
    uint64_t last = std::stoull(line.substr(line.find('-', at) + 1));
    EXPECT_EQ(first / PART_SIZE, last / PART_SIZE);
    connections.insert(line.substr(0, line.find(' ')));
    ++requests;
  }
  EXPECT_GT(requests, connections.size());
}

// With an HTTP proxy in the client's settings, web sources still connect
// directly: the proxy logs no connection to the web server.
TEST(HttpDownloadRun, WebSourcesBypassTheConfiguredProxy) {
  if (!NginxServer::available() || access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "nginx or tinyproxy missing";
  ScratchDir dir;
  NginxServer server(dir.file("nginx"));
  ASSERT_TRUE(server.running());
  uint16_t proxyPort = testsupport::freeTcpPort();
  testsupport::writeFile(dir.file("tinyproxy.conf"), "Port " + std::to_string(proxyPort) +
                                                         "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n"
                                                         "MaxClients 10\nLogLevel Info\nLogFile \"" +
                                                         dir.file("tinyproxy.log") + "\"\n");
  testsupport::ChildProcess proxy({"/usr/bin/tinyproxy", "-d", "-c", dir.file("tinyproxy.conf")});
  ASSERT_TRUE(testsupport::waitUntilAccepting(proxyPort));
  swarm::ClientSettings settings;
  settings.annexPort = testsupport::freeUdpPort();
  settings.doorPort = testsupport::freeTcpPort();
  settings.proxyType = 3;
  settings.proxyHost = "127.0.0.1";
  settings.proxyPort = proxyPort;
  SwarmClient client(dir.file("client"), settings);
  client.start();
  ASSERT_TRUE(client.waitForPrompt());
  expectWebDownloads(client, dir.file("client"), server, {CRUMB_SIZE + 1}, dir.path());
  EXPECT_FALSE(server.log().empty());
  std::string log = testsupport::readFile(dir.file("tinyproxy.log"));
  EXPECT_FALSE(testsupport::contains(log, ":" + std::to_string(server.port()))) << log;
}

// The client's threads and open descriptors, as /proc lists them.
struct Footprint {
  size_t threads = 0;
  size_t descriptors = 0;
  bool operator==(const Footprint&) const = default;
};

size_t entries(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

Footprint footprint(pid_t pid) {
  std::string proc = "/proc/" + std::to_string(pid);
  return {entries(proc + "/task"), entries(proc + "/fd")};
}

// Polls until the client's footprint equals wanted; the last one seen.
Footprint awaitFootprint(pid_t pid, const Footprint& wanted) {
  Footprint now = footprint(pid);
  for (testsupport::Deadline patience(kPatienceMs / 4); !patience.passed() && !(now == wanted);) {
    i4_sleep_ms(kPollMs);
    now = footprint(pid);
  }
  return now;
}

// Polls until the client's footprint stays the same over a few polls.
Footprint settledFootprint(pid_t pid) {
  Footprint last = footprint(pid);
  int same = 0;
  for (testsupport::Deadline patience(kPatienceMs / 4); same < 5 && !patience.passed();) {
    i4_sleep_ms(kPollMs);
    Footprint now = footprint(pid);
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

// A TCP listener on 127.0.0.1 that never accepts: the kernel completes the
// connects, and nothing ever answers. It listens on fd, a new TCP socket
// (of another namespace, when made there), which it owns.
class SilentListener {
 public:
  explicit SilentListener(int fd = socket(AF_INET, SOCK_STREAM, 0)) : fd_(fd) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(at);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&at), size) == 0 && listen(fd_, 64) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) == 0)
      port_ = ntohs(at.sin_port);
  }
  ~SilentListener() { close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Writes a world-readable file of size bytes into the served directory and
// answers the file link whose only source is its URL at base.
std::string serveFile(NginxServer& server, const std::string& base, const std::string& name, uint32_t size,
                      const std::string& scratch) {
  std::vector<uint8_t> data = content(size, size);
  testsupport::writeBytes(server.www() + "/" + name, data);
  chmod((server.www() + "/" + name).c_str(), 0644);
  return "qx3v://|file|" + name + "|" + std::to_string(size) + "|" + fileHash(data, scratch) + "|s=" + base + "/" +
         name + "|";
}

// Polls "m 1 v" until its answer holds text; the last answer.
std::string awaitDetails(SwarmClient& client, const std::string& text) {
  std::string answer;
  for (testsupport::Deadline patience(kPatienceMs / 4); !patience.passed();) {
    answer = client.settle("m 1 v");
    if (testsupport::contains(answer, text)) break;
    i4_sleep_ms(kPollMs);
  }
  return answer;
}

// Pausing and resuming a web download again and again, while its source
// connects (to a server that never answers) and while it receives (from an
// nginx that sends slowly), leaves the client with the threads and
// descriptors it had after the first pause; cancelling the download leaves
// those it had before it, and the client then quits cleanly.
TEST(HttpDownloadRun, PauseResumeAndCancelLeaveNoThreadsOrDescriptors) {
  if (!NginxServer::available()) GTEST_SKIP() << "nginx missing";
  ScratchDir dir;
  NginxServer server(dir.file("nginx"), "limit_rate 64k;");
  ASSERT_TRUE(server.running());
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  ClientSwarm swarm(dir.file("clients"), 1);
  SwarmClient& client = swarm[0];
  client.start();
  ASSERT_TRUE(client.waitForPrompt());
  const Footprint before = settledFootprint(client.pid());

  struct Case {
    const char* phase;
    std::string base;
    // What "m 1 v" shows once the source is in that phase (a source that
    // has not yet had an answer is counted but gets no row).
    const char* shown;
  };
  const Case cases[] = {
      {"connecting", "http://127.0.0.1:" + std::to_string(silent.port()), "for 1 sources"},
      {"receiving", server.url(""), "Transferring"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    std::string name = std::string(c.phase) + ".bin";
    // One part, so one part file, open from the first byte written.
    std::string link = serveFile(server, c.base, name, PART_SIZE - 1, dir.path());
    ASSERT_TRUE(testsupport::contains(client.settle("dllink " + link), "Downloading: " + name)) << client.sinceMark();
    const std::string first = awaitDetails(client, c.shown);
    ASSERT_TRUE(testsupport::contains(first, c.shown)) << first;
    client.settle("m 1 p");
    const Footprint paused = settledFootprint(client.pid());
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(round);
      client.settle("m 1 r");
      EXPECT_TRUE(testsupport::contains(awaitDetails(client, c.shown), c.shown));
      client.settle("m 1 p");
      Footprint now = awaitFootprint(client.pid(), paused);
      EXPECT_EQ(now.threads, paused.threads);
      EXPECT_EQ(now.descriptors, paused.descriptors);
    }
    client.settle("m 1 r");
    EXPECT_TRUE(testsupport::contains(awaitDetails(client, c.shown), c.shown));
    client.settle("m 1 c");
    Footprint now = awaitFootprint(client.pid(), before);
    EXPECT_EQ(now.threads, before.threads);
    EXPECT_EQ(now.descriptors, before.descriptors);
  }
  // Under AddressSanitizer a leak shows in the error output and the exit code.
  EXPECT_EQ(client.quit(), 0) << client.err();
  EXPECT_FALSE(testsupport::contains(client.err(), "Sanitizer")) << client.err();
}

// While nginx sends a large file slowly, "m 1 v" shows the web source as
// transferring and master "vg" its one range, inside the file.
TEST(HttpDownloadRun, ASlowWebSourceShowsItsTransferAndRange) {
  if (!NginxServer::available()) GTEST_SKIP() << "nginx missing";
  ScratchDir dir;
  NginxServer server(dir.file("nginx"), "limit_rate 64k;");
  ASSERT_TRUE(server.running());
  ClientSwarm swarm(dir.file("clients"), 1);
  SwarmClient& client = swarm[0];
  client.start();
  ASSERT_TRUE(client.waitForPrompt());
  const uint32_t size = 25000000;
  std::string link = serveFile(server, server.url(""), "large.bin", size, dir.path());
  ASSERT_TRUE(testsupport::contains(client.settle("dllink " + link), "Downloading: large.bin")) << client.sinceMark();
  std::string details = awaitDetails(client, "Transferring");
  EXPECT_TRUE(testsupport::contains(details, server.url("/large.bin"))) << details;
  EXPECT_TRUE(testsupport::contains(details, "Transferring")) << details;
  client.settle("master");
  std::string progress = client.settle("vg " + link);
  size_t at = progress.find("Source: " + server.url("/large.bin"));
  ASSERT_NE(at, std::string::npos) << progress;
  std::string row = progress.substr(at, progress.find('\n', at) - at);
  size_t open = row.find(", (");
  ASSERT_NE(open, std::string::npos) << row;
  unsigned start = 0, end = 0;
  ASSERT_EQ(sscanf(row.c_str() + open, ", (%u,%u) (0,0) (0,0)", &start, &end), 2) << row;
  EXPECT_LT(start, end) << row;
  EXPECT_LE(end, size) << row;
  // The end is exclusive.
  EXPECT_EQ(start / PART_SIZE, (end - 1) / PART_SIZE) << row;
}

// ---------------------------------------------------------------- web and peer

// A byte range [start, end).
struct Span {
  uint64_t start, end;
};

// The ranges nginx was asked for ("bytes=s-e", e inclusive) in log lines.
std::vector<Span> webRanges(const std::vector<std::string>& log) {
  std::vector<Span> out;
  for (const std::string& line : log) {
    size_t at = line.find("\"bytes=");
    if (at == std::string::npos) continue;
    out.push_back({std::stoull(line.substr(at + 7)), std::stoull(line.substr(line.find('-', at) + 1)) + 1});
  }
  return out;
}

// The ranges of every range request (opcode 71: three starts, three ends,
// unused ones zero) in a scripted peer's frame log.
std::vector<Span> peerRanges(const std::vector<swarm::PeerLogLine>& log) {
  std::vector<Span> out;
  for (const swarm::PeerLogLine& line : log) {
    if (line.word != "IN" || line.op != 71 || line.values.size() < 6) continue;
    for (size_t i = 0; i < 3; ++i)
      if (line.values[i + 3] != 0) out.push_back({line.values[i], line.values[i + 3]});
  }
  return out;
}

// The bytes the spans cover together.
uint64_t covered(std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  uint64_t total = 0, reached = 0;
  for (const Span& s : spans) {
    uint64_t from = std::max(s.start, reached);
    if (s.end > from) total += s.end - from, reached = s.end;
  }
  return total;
}

// Where some web range and some peer range share a byte; empty when none do.
std::string sharedBytes(const std::vector<Span>& web, const std::vector<Span>& peer) {
  for (const Span& w : web)
    for (const Span& p : peer)
      if (w.start < p.end && p.start < w.end)
        return "web [" + std::to_string(w.start) + "," + std::to_string(w.end) + ") peer [" +
               std::to_string(p.start) + "," + std::to_string(p.end) + ")";
  return "";
}

// nginx (sending slowly) and a scripted peer feed one download: neither is
// asked for bytes the other was asked for. The client quits mid-way and
// starts again: the download is still listed and has no sources (they are
// not saved); the same link adds both again without a second download, and
// the file completes from what is left, equal to the original.
TEST(HttpDownloadRun, AWebSourceAndAPeerFeedOneDownloadThatResumesAfterARestart) {
  if (!NginxServer::available() || !testsupport::haveProgram(TESSMAR_PYTHON)) GTEST_SKIP() << "nginx or python3 missing";
  ScratchDir dir;
  NginxServer server(dir.file("nginx"), "limit_rate 1m;");
  ASSERT_TRUE(server.running());
  const uint32_t size = 2 * PART_SIZE + 300000;
  const std::vector<uint8_t> data = content(size, 11);
  testsupport::writeBytes(server.www() + "/both.bin", data);
  chmod((server.www() + "/both.bin").c_str(), 0644);
  swarm::ScriptedPeer peer(dir.path(), "peer", TESSMAR_SOURCE_DIR "/tests/transfer/scripted_uploader.py",
                           {server.www() + "/both.bin"});
  const std::string port = peer.waitForLine("PORT ");
  ASSERT_FALSE(peer.waitForLine("READY ").empty()) << peer.out();
  const std::string link = "qx3v://|file|both.bin|" + std::to_string(size) + "|" + fileHash(data, dir.path()) +
                           "|s=" + server.url("/both.bin") + "|s=bcp://127.0.0.1:" + port + "|";
  ClientSwarm swarm(dir.file("clients"), 1);
  SwarmClient& client = swarm[0];
  client.start();
  ASSERT_TRUE(client.waitForPrompt());
  // Far above loopback rates, so that the peer may connect beside the web source.
  ASSERT_TRUE(testsupport::contains(client.settle("line 10000000"), "Done."));
  ASSERT_TRUE(testsupport::contains(client.settle("dllink " + link), "Downloading: both.bin")) << client.sinceMark();
  ASSERT_TRUE(peer.waitForLog(" OUT 70 ")) << peer.log();
  std::string details = awaitDetails(client, "Transferring");
  ASSERT_TRUE(testsupport::contains(details, server.url("/both.bin"))) << details;
  ASSERT_EQ(client.quit(), 0) << client.err();
  const std::string path = dir.file("clients") + "/c0/incoming/both.bin";
  ASSERT_NE(access(path.c_str(), F_OK), 0) << "the download was over before the restart";

  client.start();
  ASSERT_TRUE(client.waitForPrompt());
  details = awaitDetails(client, "No sources for:");
  EXPECT_TRUE(testsupport::contains(details, "No sources for:")) << details;
  // What either was asked before the restart, all answered by now.
  const std::vector<Span> webBefore = webRanges(server.log());
  const std::vector<Span> peerBefore = peerRanges(peer.logLines());
  const size_t webLogged = server.log().size(), peerLogged = peer.logLines().size();
  EXPECT_TRUE(testsupport::contains(client.settle("dllink " + link), "You are already downloading both.bin"))
      << client.sinceMark();
  std::string listing = client.settle("vd");
  EXPECT_EQ(listing.find("both.bin"), listing.rfind("both.bin")) << "one download: " << listing;
  std::vector<uint8_t> got;
  for (testsupport::Deadline patience(kPatienceMs); !patience.passed() && got != data;) {
    i4_sleep_ms(kPollMs);
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && uint64_t(st.st_size) == size) got = testsupport::readBytes(path);
  }
  EXPECT_TRUE(got == data) << client.out().substr(client.out().size() > 3000 ? client.out().size() - 3000 : 0);

  const std::vector<std::string> webLog = server.log();
  const std::vector<swarm::PeerLogLine> peerLog = peer.logLines();
  const std::vector<Span> webAfter = webRanges({webLog.begin() + long(webLogged), webLog.end()});
  const std::vector<Span> peerAfter = peerRanges({peerLog.begin() + long(peerLogged), peerLog.end()});
  struct Run {
    const char* name;
    const std::vector<Span>& web;
    const std::vector<Span>& peer;
  };
  for (const Run& run : {Run{"before the restart", webBefore, peerBefore}, Run{"after it", webAfter, peerAfter}}) {
    SCOPED_TRACE(run.name);
    EXPECT_FALSE(run.web.empty());
    EXPECT_FALSE(run.peer.empty());
    EXPECT_EQ(sharedBytes(run.web, run.peer), "");
  }
  // Resumed: after the restart only what was still missing is asked for.
  EXPECT_LT(covered(webAfter) + covered(peerAfter), uint64_t(size));
  EXPECT_EQ(client.quit(), 0) << client.err();
}

// A web source whose host does not resolve ends: the download is left
// without sources, where one on a host that resolves (to a server that never
// answers) stays. The client runs in a namespace with only its loopback up,
// so the lookup never leaves the machine.
TEST(HttpDownloadRun, AnUnresolvableHostEndsTheSource) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root (CI runs as root)";
  ASSERT_EQ(netsim::NetTopology::unavailableReason(), "");
  netsim::NetTopology net(1);
  ASSERT_EQ(net.run(0, "ip link set eth0 down"), 0);
  ScratchDir dir;
  swarm::ClientSettings settings;
  settings.annexPort = testsupport::freeUdpPort();
  settings.doorPort = testsupport::freeTcpPort();
  settings.netns = net.hostNamespace(0);
  SwarmClient client(dir.file("client"), settings);
  client.start();
  ASSERT_TRUE(client.waitForPrompt());
  SilentListener silent(net.socketIn(0, SOCK_STREAM));
  ASSERT_NE(silent.port(), 0);
  struct Case {
    std::string host;
    const char* shown;
  };
  const Case cases[] = {
      {"localhost:" + std::to_string(silent.port()), "for 1 sources"},
      {"nowhere.invalid", "No sources for:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::vector<uint8_t> data = content(CRUMB_SIZE, 3);
    std::string link = "qx3v://|file|away.bin|" + std::to_string(data.size()) + "|" + fileHash(data, dir.path()) +
                       "|s=http://" + c.host + "/away.bin|";
    ASSERT_TRUE(testsupport::contains(client.settle("dllink " + link), "Downloading: away.bin")) << client.sinceMark();
    std::string details = awaitDetails(client, c.shown);
    EXPECT_TRUE(testsupport::contains(details, c.shown)) << details;
    // The next link names the same file: it waits until this one is gone.
    client.settle("m 1 c");
    for (testsupport::Deadline patience(kPatienceMs / 4); !patience.passed() && testsupport::contains(client.settle("vd"), "away.bin");)
      i4_sleep_ms(kPollMs);
  }
  EXPECT_EQ(client.quit(), 0) << client.err();
}

}  // namespace
