// The HTTP source's handling of a web server's answers beyond the head: the
// status (206, 200 for the whole file, redirections with their bodies, 503,
// anything else), the range and total checks, the body written into the
// download, reconnections and closed connections. A server in this process
// (on 127.0.0.1, in a network of the process's own when it may) reads each
// request and sends the input's next answer; the download is a recording
// double that hands out ranges of a file whose every byte is known.
//
// Input: u32 file size seed (the size is 1 + seed % 12,000,000, so both sides
// of the whole-file limit are reached), u32 range seed (each range handed out
// starts at seed % size plus 184,320 per range handed before, and is up to
// 1 + (seed >> 8) % 200,000 bytes long, cut at the end of the file), then
// answers, each
//   u8 flags: bit 0 close the connection after it; bit 1 the body is the
//      file's true bytes, at the offset the head claims (its Content-Range
//      start for a 206, 0 for a 200, the asked start otherwise); bit 2 with
//      bit 1, those bytes one offset further on (a server that lies)
//   u16 length and that many bytes: sent as they are (with bit 1 only up to
//      the head's end)
//   with bit 1: u16 body length.
// Without the private network, an input naming another host than 127.0.0.1
// is skipped, so nothing leaves the machine.
//
// Checks: every request asks a range the download handed out (or, after a
// 200, the whole file); every byte
// written lies in the range asked, or in the file after a 200; a true body
// reaches the file exactly at its offsets (a byte written at offset o is the
// file's byte o); a crumb given back is one of a range handed out; the
// source ends or idles within its limits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "download/Download.h"
#include "download/HttpSource.h"
#include "download/PartialFile.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr uint16_t kServerPort = 8080;
constexpr int kMaxPasses = 4000;

// The true byte at offset o of every file here.
uint8_t fileByte(uint64_t o) { return static_cast<uint8_t>((o * 2654435761u) >> 13); }

struct Answer {
  bool close = false;
  bool truthful = false;
  bool shifted = false;
  std::string bytes;
  uint32_t bodyLength = 0;
};

// The recording download: ranges handed out, bytes checked as they come.
class RecordingDownload : public DownloadInterface {
 public:
  RecordingDownload(uint32_t size, uint32_t rangeSeed) : size_(size), rangeSeed_(rangeSeed) {}

  void addSourceLink(const char*) override {}
  const char* getName() override { return "fuzz.bin"; }
  uint32_t getFileSize() override { return size_; }
  uint32_t getCrumbCount() override { return (size_ + CRUMB_SIZE - 1) / CRUMB_SIZE; }
  void changeWeight(const uint8_t*, int32_t) override {}
  void changeCrumbs(const uint8_t*, const uint8_t*, int32_t) override {}
  void releaseCrumb(uint32_t crumb) override {
    fuzz::check(crumb < getCrumbCount(), "a crumb given back is one of the file");
    bool handed = false;
    for (const Range& r : handed_)
      if (crumb >= r.start / CRUMB_SIZE && crumb <= (r.end - 1) / CRUMB_SIZE) handed = true;
    fuzz::check(handed, "a crumb given back is one of a range handed out");
  }
  bool getNextBlock(const uint8_t*, uint32_t&, uint32_t&) override { return false; }
  bool getPartnerRange(uint32_t& start, uint32_t& end) override {
    if (handed_.size() >= 4) return false;
    uint64_t at = (uint64_t{rangeSeed_ % size_} + 184320ull * handed_.size()) % size_;
    uint64_t length = 1 + (rangeSeed_ >> 8) % 200000;
    start = static_cast<uint32_t>(at);
    end = static_cast<uint32_t>(std::min<uint64_t>(at + length, size_));
    handed_.emplace_back(start, end);
    return true;
  }
  void writeData(const uint8_t* bytes, uint32_t start, uint32_t end) override {
    fuzz::check(start < end && end <= size_, "a write lies in the file");
    fuzz::check(wholeFile || (start >= asked.start && end <= asked.end), "a write lies in the range asked");
    if (truthful) {
      for (uint32_t o = start; o < end; o++)
        fuzz::check(bytes[o - start] == fileByte(o), "a true body reaches the file at its offsets");
    }
  }
  bool handedOut(uint32_t start, uint32_t last) const {
    for (const Range& r : handed_)
      if (r.start == start && r.end == last + 1) return true;
    return false;
  }

  // What the server last answered, and whether it ever answered a 200.
  Range asked;
  bool wholeFile = false;
  bool truthful = false;

 private:
  uint32_t size_;
  uint32_t rangeSeed_;
  std::vector<Range> handed_;
};

// The server: one listening socket, the connections of one source.
class Server {
 public:
  bool open() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kServerPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener_, 16) == 0;
  }

  void start(std::deque<Answer> answers, RecordingDownload* download) {
    answers_ = std::move(answers);
    download_ = download;
  }

  // Accepts, reads requests and answers them; waits up to waitMs for a
  // connection to arrive.
  void serve(int waitMs) {
    pollfd p{listener_, POLLIN, 0};
    poll(&p, 1, waitMs);
    for (int fd; (fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) connections_.push_back({fd, ""});
    for (auto& c : connections_) {
      char buffer[4096];
      ssize_t n;
      while (c.fd >= 0 && (n = read(c.fd, buffer, sizeof buffer)) > 0) c.in.append(buffer, static_cast<size_t>(n));
      if (c.fd >= 0 && n == 0) closeConnection(c);
      size_t end;
      while (c.fd >= 0 && (end = c.in.find("\r\n\r\n")) != std::string::npos) {
        std::string request = c.in.substr(0, end);
        c.in.erase(0, end + 4);
        answer(c, request);
      }
    }
    // With nothing left to say the server hangs up, so the source ends.
    if (answers_.empty()) closeAll();
    connections_.erase(std::remove_if(connections_.begin(), connections_.end(), [](auto& c) { return c.fd < 0; }),
                       connections_.end());
  }

  void closeAll() {
    for (auto& c : connections_) closeConnection(c);
    connections_.clear();
  }

 private:
  struct Connection {
    int fd;
    std::string in;
  };

  void closeConnection(Connection& c) {
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
  }

  void answer(Connection& c, const std::string& request) {
    unsigned first = 0, last = 0;
    const char* range = strstr(request.c_str(), "\r\nRange: bytes=");
    fuzz::check(range != nullptr && sscanf(range, "\r\nRange: bytes=%u-%u", &first, &last) == 2,
                "every request asks a range");
    // After a 200 the whole file is the source's range, asked again as a whole.
    bool whole = download_->wholeFile && first == 0 && uint64_t{last} + 1 == download_->getFileSize();
    fuzz::check(download_->handedOut(first, last) || whole, "every request asks a range handed out");
    if (answers_.empty()) return closeConnection(c);
    Answer a = std::move(answers_.front());
    answers_.pop_front();
    std::string out = a.bytes;
    download_->asked = Range(first, last + 1);
    HttpResponseHead head;
    uint32_t headEnd = HttpResponseHead::findEnd(out.data(), static_cast<uint32_t>(out.size()));
    bool parsed = headEnd != 0 && head.parse(out.data(), headEnd);
    // Once a 200 came, the source's range may be the whole file from then on.
    download_->wholeFile = download_->wholeFile || (parsed && head.status == 200);
    download_->truthful = a.truthful && headEnd != 0 && !a.shifted;
    if (a.truthful && headEnd != 0) {
      out.resize(headEnd);
      uint64_t from = first;
      if (parsed && head.status == 200) from = 0;
      if (parsed && head.status == 206 && head.hasRange) from = head.rangeFirst;
      if (a.shifted) from++;
      for (uint32_t i = 0; i < a.bodyLength; i++) out += static_cast<char>(fileByte(from + i));
    }
    for (size_t sent = 0; sent < out.size();) {
      ssize_t n = send(c.fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    if (a.close) closeConnection(c);
  }

  int listener_ = -1;
  std::vector<Connection> connections_;
  std::deque<Answer> answers_;
  RecordingDownload* download_ = nullptr;
};

Server server;
bool privateNetwork = false;

// Every absolute URL in the input names 127.0.0.1.
bool onlyThisMachine(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 1))
    if (text.compare(at + 3, 10, "127.0.0.1:") != 0 && text.compare(at + 3, 10, "127.0.0.1/") != 0) return false;
  return true;
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

std::deque<Answer> answersOf(const uint8_t* data, size_t size) {
  std::deque<Answer> out;
  size_t at = 0;
  while (size - at >= 3) {
    Answer a;
    uint8_t flags = data[at];
    a.close = flags & 1;
    a.truthful = flags & 2;
    a.shifted = flags & 4;
    size_t n = std::min<size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
    a.bytes.assign(reinterpret_cast<const char*>(data + at + 3), n);
    at += 3 + n;
    if (a.truthful) {
      if (size - at < 2) break;
      a.bodyLength = data[at] | data[at + 1] << 8;
      at += 2;
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

// The C library's resolver keeps a buffer per thread that a connect thread
// still running at the leak check may hold (a Location may name any host,
// looked up in vain in the private network): not the program's.
extern "C" const char* __lsan_default_suppressions() { return "leak:__res_context_send\n"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  privateNetwork = fuzz::enterPrivateNetwork();
  fuzz::check(server.open(), "the server listens");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::fixedRandom();
  if (size < 8) return 0;
  if (!privateNetwork && !onlyThisMachine(data, size)) return 0;
  uint32_t fileSize = 1 + le32(data) % 12000000;
  RecordingDownload download(fileSize, le32(data + 4));
  server.start(answersOf(data + 8, size - 8), &download);
  {
    HttpSource source(&download, "http://127.0.0.1:8080/dir/fuzz.bin");
    source.resume();
    bool going = true;
    for (int pass = 0; going && pass < kMaxPasses; pass++) {
      // Only a connect takes real time; otherwise a pass is a second, and a
      // busy server's wait passes at once.
      bool connecting = source.step() == HttpSource::CONNECTING;
      server.serve(connecting ? 1 : 0);
      going = source.tick(connecting ? 1 : source.step() == HttpSource::BUSY ? 200000 : 1000);
      if (source.step() == HttpSource::IDLE) break;
    }
    server.closeAll();
  }
  return 0;
}
