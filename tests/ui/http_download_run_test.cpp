// The client program downloads files given by a file link whose only source
// is a web address, served by a real nginx on loopback: the file in the
// incoming directory equals the served one, and nginx saw range requests,
// each inside one part, several on one connection.
#include <sys/stat.h>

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

TEST(HttpDownloadRun, AWebSourceAloneDeliversTheWholeFile) {
  if (!NginxServer::available()) GTEST_SKIP() << "nginx missing";
  ScratchDir dir;
  NginxServer server(dir.file("nginx"));
  ASSERT_TRUE(server.running());
  const std::vector<uint32_t> sizes = {1, CRUMB_SIZE, PART_SIZE - 1, PART_SIZE + 1};
  ClientSwarm swarm(dir.file("clients"), 1);
  SwarmClient& client = swarm[0];
  client.start();
  ASSERT_TRUE(client.waitForPrompt());
  std::vector<std::vector<uint8_t>> files;
  for (uint32_t size : sizes) {
    std::string name = "web" + std::to_string(size) + ".bin";
    files.push_back(content(size, size));
    testsupport::writeBytes(server.www() + "/" + name, files.back());
    chmod((server.www() + "/" + name).c_str(), 0644);
    std::string link = "qx3v://|file|" + name + "|" + std::to_string(size) + "|" + fileHash(files.back(), dir.path()) +
                       "|s=" + server.url("/" + name) + "|";
    EXPECT_TRUE(testsupport::contains(client.settle("dllink " + link), "Downloading: " + name)) << client.sinceMark();
  }
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    std::string path = dir.file("clients") + "/c0/incoming/web" + std::to_string(sizes[i]) + ".bin";
    std::vector<uint8_t> got;
    for (int waited = 0; waited < kPatienceMs && got != files[i]; waited += kPollMs) {
      i4_sleep_ms(kPollMs);
      struct stat st;
      if (stat(path.c_str(), &st) == 0 && uint64_t(st.st_size) == sizes[i]) got = testsupport::readBytes(path);
    }
    EXPECT_TRUE(got == files[i]) << client.out().substr(client.out().size() > 3000 ? client.out().size() - 3000 : 0);
  }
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

}  // namespace
