// The client program downloads files given by a file link whose only source
// is a web address, served by a real nginx on loopback: the file in the
// incoming directory equals the served one, and nginx saw range requests,
// each inside one part, several on one connection.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/meta/FileHash.h"
#include "i4min/threads/linux/linux_threads.h"
#include "tests/support/client_swarm.h"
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
    for (int waited = 0; waited < kPatienceMs && got != files[i]; waited += kPollMs) {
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
  expectWebDownloads(client, dir.file("clients") + "/c0", server, {1, CRUMB_SIZE, PART_SIZE - 1, PART_SIZE + 1},
                     dir.path());
  // Every request a 206 of a range inside one part; several on a connection.
  std::set<std::string> connections;
  size_t requests = 0;
  for (const std::string& line : server.log()) {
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
  ASSERT_TRUE(testsupport::awaitListening(proxyPort));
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

}  // namespace
