// How fast an HTTP source fetches from nginx on loopback at the task
// thread's pacing: one tick per pass, at most 10,240 bytes read per tick,
// a 5 ms pause after every pass (the link-protocol manager reports itself
// busy while a source works). Ceiling: 10,240 bytes per 5 ms = 2,048,000 bytes/s. Beside
// it, a plain socket reader of the same URL shows what the server gives.
//
//   ./bench/http_source_bench [megabytes]     (default 100, i.e. 100,000,000 bytes)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/meta/FileHash.h"
#include "download/Download.h"
#include "download/HttpSource.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_support.h"

namespace {

// A download that hands out crumb-sized ranges and only counts bytes.
class CountingDownload : public DownloadInterface {
 public:
  explicit CountingDownload(uint32_t size) : size_(size) {}
  void addSourceLink(const char*) override {}
  const char* getName() override { return "bench"; }
  uint32_t getFileSize() override { return size_; }
  uint32_t getCrumbCount() override { return (size_ + CRUMB_SIZE - 1) / CRUMB_SIZE; }
  void changeWeight(const uint8_t*, int32_t) override {}
  void changeCrumbs(const uint8_t*, const uint8_t*, int32_t) override {}
  void releaseCrumb(uint32_t) override {}
  bool getNextBlock(const uint8_t*, uint32_t&, uint32_t&) override { return false; }
  bool getPartnerRange(uint32_t& start, uint32_t& end) override {
    if (next_ >= size_) return false;
    start = next_;
    end = next_ = std::min<uint32_t>(size_, next_ + CRUMB_SIZE);
    return true;
  }
  void writeData(const uint8_t*, uint32_t start, uint32_t end) override { received += end - start; }
  uint64_t received = 0;

 private:
  uint32_t size_;
  uint32_t next_ = 0;
};

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The whole file in one GET through a blocking socket; bytes of the body.
uint64_t plainRead(uint16_t port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (write(fd, request.data(), request.size()) != ssize_t(request.size())) return 0;
  std::vector<char> buffer(1 << 16);
  uint64_t total = 0;
  for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;) total += uint64_t(n);
  close(fd);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t size = uint32_t((argc > 1 ? std::atoi(argv[1]) : 100) * 1000000u);
  testsupport::ScratchDir dir;
  testsupport::NginxServer server(dir.file("nginx"));
  if (!server.running()) {
    std::printf("nginx did not start\n");
    return 1;
  }
  std::vector<uint8_t> data(size);
  for (uint32_t i = 0; i < size; ++i) data[i] = uint8_t(i * 2654435761u >> 24);
  testsupport::writeBytes(server.www() + "/big.bin", data);
  chmod((server.www() + "/big.bin").c_str(), 0644);

  auto start = std::chrono::steady_clock::now();
  uint64_t plain = plainRead(server.port(), "/big.bin");
  double plainSeconds = seconds(start);

  CountingDownload download(size);
  HttpSource source(&download, server.url("/big.bin").c_str());
  source.resume();
  start = std::chrono::steady_clock::now();
  auto last = start;
  while (source.tick(int32_t(seconds(last) * 1000))) {
    last = std::chrono::steady_clock::now();
    usleep(5000);
  }
  double sourceSeconds = seconds(start);
  double rate = double(download.received) / sourceSeconds;
  std::printf("http source: %llu of %u bytes in %.2f s = %.3f MB/s, %.1f%% of the 2.048 MB/s ceiling\n",
              (unsigned long long)download.received, size, sourceSeconds, rate / 1e6, 100.0 * rate / 2048000.0);
  std::printf("plain socket reader: %llu bytes in %.3f s = %.1f MB/s\n", (unsigned long long)plain, plainSeconds,
              double(plain) / plainSeconds / 1e6);
  return download.received == size ? 0 : 1;
}
