// The HTTP link source against servers that behave and servers that do not:
// a scripted server (http_server.py, Python standard library) for what a
// real server will not do, and a real nginx for ranges, redirections and
// closing connections. The download is a recording double that hands out
// ranges and keeps every byte written, so each case checks that only true
// bytes, inside the ranges handed out, reached the file. Time is virtual:
// ticks give elapsed milliseconds; only the sockets move in real time.
#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/meta/FileHash.h"
#include "download/Download.h"
#include "download/HttpSource.h"
#include "i4min/error/error.h"
#include "download/ProtocolManager.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::ChildProcess;
using testsupport::NginxServer;
using testsupport::ScratchDir;

std::vector<uint8_t> content(uint32_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& b : out) b = uint8_t((x = x * 1103515245u + 12345u) >> 16);
  return out;
}

// The download as the source sees it: ranges handed out in order, every
// write kept. With `verify`, a range written with other bytes than the
// original's is handed out again, as a failed check reopens it.
class RecordingDownload : public DownloadInterface {
 public:
  RecordingDownload(const std::vector<uint8_t>& original, uint32_t rangeSize) : original_(original) {
    file.resize(original.size());
    have.resize(original.size());
    for (uint32_t s = 0; s < original.size(); s += rangeSize)
      ranges.push_back({s, std::min<uint32_t>(uint32_t(original.size()), s + rangeSize)});
  }
  void addSourceLink(const char*) override {}
  const char* getName() override { return "file"; }
  uint32_t getFileSize() override { return uint32_t(original_.size()); }
  uint32_t getCrumbCount() override { return uint32_t((original_.size() + CRUMB_SIZE - 1) / CRUMB_SIZE); }
  void changeWeight(const uint8_t* map, int32_t delta) override {
    if (map) weight += delta;
  }
  void changeCrumbs(const uint8_t*, const uint8_t*, int32_t) override {}
  void releaseCrumb(uint32_t crumb) override { released.push_back(crumb); }
  bool getNextBlock(const uint8_t*, uint32_t&, uint32_t&) override { return false; }
  bool getPartnerRange(uint32_t& start, uint32_t& end) override {
    if (ranges.empty()) return false;
    start = ranges.front().first;
    end = ranges.front().second;
    ranges.pop_front();
    handed.push_back({start, end});
    return true;
  }
  void writeData(const uint8_t* bytes, uint32_t start, uint32_t end) override {
    writes.push_back({start, end});
    for (uint32_t i = start; i < end && i < file.size(); ++i) haveCount += !have[i], file[i] = bytes[i - start], have[i] = 1;
    if (!verify) return;
    for (auto& [s, e] : handed) {
      if (end != e || !std::all_of(have.begin() + s, have.begin() + e, [](uint8_t h) { return h; })) continue;
      if (!std::equal(file.begin() + s, file.begin() + e, original_.begin() + s)) {
        std::fill(have.begin() + s, have.begin() + e, 0);
        haveCount -= e - s;
        ranges.push_front({s, e});
        ++reopened;
      }
    }
  }

  // Every byte written equals the original's; every write lies inside a
  // range handed out.
  ::testing::AssertionResult onlyTrueBytesInsideRanges() const {
    for (size_t i = 0; i < file.size(); ++i)
      if (have[i] && file[i] != original_[i]) return ::testing::AssertionFailure() << "byte " << i << " differs";
    for (auto [s, e] : writes) {
      bool inside = std::any_of(handed.begin(), handed.end(), [&](auto r) { return s >= r.first && e <= r.second; });
      if (!inside) return ::testing::AssertionFailure() << "write [" << s << "," << e << ") outside";
    }
    return ::testing::AssertionSuccess();
  }
  bool complete() const { return haveCount == have.size(); }
  uint64_t bytesWritten() const { return haveCount; }

  std::deque<std::pair<uint32_t, uint32_t>> ranges;
  std::vector<std::pair<uint32_t, uint32_t>> handed, writes;
  std::vector<uint32_t> released;
  std::vector<uint8_t> file, have;
  int32_t weight = 0;
  uint64_t haveCount = 0;
  int reopened = 0;
  bool verify = false;

 private:
  const std::vector<uint8_t>& original_;
};

// How the source's clock runs while a test waits for a server: with the
// time that really passes (a made-up amount per tick would bring its silence
// limit on a slow server sooner), or standing still while the test moves it
// itself with ticks of its own.
enum class Clock { Real, Still };

// Ticks the source until it finishes or until `done` holds, pausing a moment
// between ticks so that the sockets move. Answers whether the source is
// still alive; a wait past testsupport::kEventLimitMs fails the test.
bool run(HttpSource& source, Clock clock, const std::function<bool()>& done = [] { return false; }) {
  bool alive = true;
  const bool ended = testsupport::waitUntil([&] { return !alive || done(); }, testsupport::kEventLimitMs,
                                            [&](int32_t ms) {
                                              alive = source.tick(clock == Clock::Real ? ms : 0);
                                              usleep(200);
                                            });
  if (!ended) ADD_FAILURE() << "the source neither finished nor reached the expected state; step " << source.step();
  return alive;
}

// A source started by the download's ask.
std::unique_ptr<HttpSource> started(RecordingDownload& download, const std::string& url) {
  auto source = std::make_unique<HttpSource>(&download, url.c_str());
  EXPECT_TRUE(source->resume());
  return source;
}

// Entries of a /proc/self directory: threads ("task") or descriptors ("fd").
uint32_t entriesOf(const char* path) {
  uint32_t n = 0;
  if (DIR* d = opendir(path)) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Waits until the process runs no more threads than it did.
void threadsEnd(uint32_t threads) {
  testsupport::waitUntil([&] { return entriesOf("/proc/self/task") <= threads; }, testsupport::kEventLimitMs,
                         [](int32_t) { usleep(5000); });
}

// ---------------------------------------------------------------- pieces

TEST(HttpResponseHead, ReadsTheLinesThatMatterWithBounds) {
  struct Case {
    const char* name;
    std::string head;
    bool parses;
    int32_t status;
    int64_t length;
    bool close, identity, hasRange;
    uint64_t first, last;
    const char* total;
    const char* location;
  };
  std::string longLine = "X-Long: " + std::string(2000, 'a') + "\r\nContent-Length: 5\r\n\r\n";
  const Case cases[] = {
      {"206", "HTTP/1.1 206 Partial\r\nContent-Length: 10\r\nContent-Range: bytes 0-9/100\r\n\r\n", true, 206, 10,
       false, true, true, 0, 9, "100", ""},
      {"LF LF", "HTTP/1.1 206 Partial\nContent-Range: bytes 5-9/100\nConnection: close\n\n", true, 206, -1, true,
       true, true, 5, 9, "100", ""},
      {"CLOSE", "HTTP/1.1 200 OK\r\nConnection: CLOSE\r\n\r\n", true, 200, -1, true, true, false, 0, 0, "", ""},
      {"keep-alive", "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n", true, 200, -1, false, true, false, 0, 0,
       "", ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true, 200, -1, false, false, false, 0, 0,
       "", ""},
      {"identity", "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\n", true, 200, -1, false, true, false, 0,
       0, "", ""},
      {"location", "HTTP/1.1 302 Found\r\nLocation: \r\nLocation: /x y\r\n\r\n", true, 302, -1, false, true, false,
       0, 0, "", "/x y"},
      {"long line skipped whole", "HTTP/1.1 200 OK\r\n" + longLine, true, 200, 5, false, true, false, 0, 0, "", ""},
      {"unknown total", "HTTP/1.1 206 P\r\nContent-Range: bytes 0-9/*\r\n\r\n", true, 206, -1, false, true, true, 0,
       9, "*", ""},
      {"status line too short", "HTTP/1.1\r\n\r\n", false, 0, -1, false, true, false, 0, 0, "", ""},
      {"no number", "HTTP/1.1 abc\r\n\r\n", false, 0, -1, false, true, false, 0, 0, "", ""},
      {"not HTTP", "HTTX/1.1 200 OK\r\n\r\n", false, 0, -1, false, true, false, 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(HttpResponseHead::findEnd(c.head.data(), uint32_t(c.head.size())), c.head.size());
    HttpResponseHead head;
    ASSERT_EQ(head.parse(c.head.data(), uint32_t(c.head.size())), c.parses);
    if (!c.parses) continue;
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.contentLength, c.length);
    EXPECT_EQ(head.close, c.close);
    EXPECT_EQ(head.identity, c.identity);
    EXPECT_EQ(head.hasRange, c.hasRange);
    EXPECT_EQ(head.rangeFirst, c.first);
    EXPECT_EQ(head.rangeLast, c.last);
    EXPECT_EQ(head.rangeTotal, c.total);
    EXPECT_EQ(head.location, c.location);
  }
  // A head is not over before its blank line, in either form.
  for (const char* partial : {"HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\nA: b\r\n\r", "HTTP/1.1 200 OK\n", ""}) {
    SCOPED_TRACE(partial);
    EXPECT_EQ(HttpResponseHead::findEnd(partial, uint32_t(strlen(partial))), 0u);
  }
}

TEST(HttpSource, SplitsOnlyUrlsItCanAskFor) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    uint16_t port;
    const char* path;
    const char* file;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/d/f.bin", true, "127.0.0.1", 8080, "/d/f.bin", "f.bin"},
      {"http://host", true, "host", 80, "/", ""},
      {"http://127.0.0.1:65535/x", true, "127.0.0.1", 65535, "/x", "x"},
      {"http://127.0.0.1:70000/x", false, "", 0, "", ""},
      {"http://127.0.0.1:0/x", false, "", 0, "", ""},
      {"http://127.0.0.1:80x/x", false, "", 0, "", ""},
      {"http://127.0.0.1:/x", false, "", 0, "", ""},
      {"http://ho\rst/x", false, "", 0, "", ""},
      {"http://ho\x7fst/x", false, "", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string host, path, file;
    uint16_t port = 0;
    ASSERT_EQ(HttpSource::splitUrl(c.url, host, port, path, file), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(file, c.file);
  }
  EXPECT_EQ(HttpSource::encodePath("/a b\r\nHost: x\x7f\xff%"), "/a%20b%0D%0AHost:%20x%7F%FF%");
}

// A listening socket of the test's own on 127.0.0.1 (the kernel completes
// connects to it); its address in a. -1 when it cannot be made.
int listenOnLoopback(sockaddr_in& a) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  a = sockaddr_in{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 4) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    close(listener);
    return -1;
  }
  return listener;
}

// The request bytes, read by a listening socket of the test's own.
TEST(HttpSource, AsksForARangeByteForByte) {
  sockaddr_in a;
  int listener = listenOnLoopback(a);
  ASSERT_GE(listener, 0);
  std::vector<uint8_t> original = content(2 * CRUMB_SIZE, 1);
  struct Case {
    std::string path, requested;
  };
  const Case cases[] = {{"/d/f", "/d/f"}, {"/d/a b", "/d/a%20b"}, {"", "/"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RecordingDownload download(original, 184320);
    std::string host = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    auto source = started(download, "http://" + host + c.path);
    int peer = -1;
    std::string request;
    run(*source, Clock::Real, [&] {
      // Asked before the source's first tick too: an accept must not block.
      pollfd waiting{listener, POLLIN, 0};
      if (peer < 0 && poll(&waiting, 1, 0) > 0) peer = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
      char buffer[4096];
      ssize_t n = peer >= 0 ? recv(peer, buffer, sizeof buffer, 0) : -1;
      if (n > 0) request.append(buffer, size_t(n));
      return request.find("\r\n\r\n") != std::string::npos;
    });
    EXPECT_EQ(request, "GET " + c.requested + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Keep-Alive\r\n"
                       "Range: bytes=0-184319\r\n\r\n");
    EXPECT_EQ(source->getState(), 3);
    uint32_t starts[3], ends[3];
    source->getRange(starts, ends);
    EXPECT_EQ(starts[0], 0u);
    EXPECT_EQ(ends[0], 184320u);
    EXPECT_EQ(ends[1] + ends[2], 0u);
    close(peer);
  }
  close(listener);
}

// ---------------------------------------------------------------- scripted server

class ScriptedServer {
 public:
  ScriptedServer(const ScratchDir& dir, const std::vector<uint8_t>& data, const std::string& mode)
      : log_(dir.file(mode + ".log")) {
    testsupport::writeBytes(dir.file("served.bin"), data);
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        TESSMAR_PYTHON, std::string(TESSMAR_SOURCE_DIR) + "/tests/download/http_server.py", dir.file("served.bin"), mode,
        log_});
    port_ = std::atoi(process_->line().c_str());
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/files/served.bin"; }
  // One line per request: "<connection> <request> <path> <range>".
  std::vector<std::string> requests() const { return testsupport::lines(testsupport::readFile(log_)); }
  size_t connections() const {
    size_t most = 0;
    for (const std::string& r : requests()) most = std::max<size_t>(most, std::stoul(r));
    return most;
  }

 private:
  std::string log_;
  std::unique_ptr<ChildProcess> process_;
  uint16_t port_ = 0;
};

// Each misbehaviour of a server, with what the source must make of it. The
// file has three crumbs and a tail, handed out in ranges of 300,000 bytes.
TEST(HttpSource, KeepsOnlyTrueBytesWhateverTheServerSends) {
  if (!testsupport::haveProgram(TESSMAR_PYTHON)) GTEST_SKIP() << TESSMAR_PYTHON " missing";
  struct Case {
    const char* mode;
    bool completes;
    bool writes;         // any byte reaches the file
    size_t connections;  // 0: not checked
    size_t requests;     // 0: not checked
  };
  // 1,500,000 bytes: 5 ranges.
  const Case cases[] = {
      {"normal", true, true, 1, 5},      {"lflf", true, true, 1, 5},     {"split", true, true, 1, 5},
      {"close", true, true, 5, 5},       {"surplus", true, true, 5, 5},  {"stop", true, true, 2, 6},
      {"whole", true, true, 0, 0},       {"half", false, true, 4, 4},    {"otherstart", false, false, 1, 1},
      {"chunked", false, false, 1, 1},   {"badlength", false, false, 1, 1}, {"badtotal", false, false, 1, 1},
      {"selfloop", false, false, 1, 11}, {"other", false, false, 0, 0},
  };
  std::vector<uint8_t> original = content(1500000, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ScratchDir dir;
    ScriptedServer server(dir, original, c.mode);
    RecordingDownload download(original, 300000);
    download.verify = true;
    // A server that ignores ranges sends the whole file, which becomes the range.
    if (std::string(c.mode) == "whole") download.handed.push_back({0, uint32_t(original.size())});
    auto source = started(download, server.url());
    bool alive = run(*source, Clock::Real, [&] { return download.complete() && download.ranges.empty(); });
    if (c.completes) {
      EXPECT_TRUE(download.complete());
      // No range is left: the next request step finishes the source.
      EXPECT_FALSE(run(*source, Clock::Real));
    } else {
      EXPECT_FALSE(alive);
      EXPECT_FALSE(download.complete());
    }
    EXPECT_EQ(source->getState(), 6);
    EXPECT_TRUE(download.onlyTrueBytesInsideRanges());
    EXPECT_EQ(download.bytesWritten() > 0, c.writes);
    EXPECT_EQ(download.weight, 0) << "the weight is withdrawn however the source ends";
    if (c.connections) {
      EXPECT_EQ(server.connections(), c.connections);
    }
    if (c.requests) {
      EXPECT_EQ(server.requests().size(), c.requests);
    }
  }
}

// A download may delete its source without a last tick: the source gives
// back the range it holds and withdraws its weight however it got there.
TEST(HttpSource, DeletedWithoutALastTickGivesBackRangeAndWeight) {
  if (!testsupport::haveProgram(TESSMAR_PYTHON)) GTEST_SKIP() << TESSMAR_PYTHON " missing";
  struct Case {
    const char* name;
    std::function<void(HttpSource&)> before;  // what happens to it before it goes
    std::vector<uint32_t> released;          // crumbs given back, in order
  };
  const Case cases[] = {
      {"while receiving", [](HttpSource&) {}, {0}},
      {"after a pause", [](HttpSource& s) { s.reset(); }, {0}},
      {"after its connection dropped", [](HttpSource& s) { s.disconnect(); }, {0}},
  };
  std::vector<uint8_t> original = content(3 * CRUMB_SIZE, 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ScriptedServer server(dir, original, "normal");
    RecordingDownload download(original, CRUMB_SIZE);
    auto source = started(download, server.url());
    ASSERT_TRUE(run(*source, Clock::Real, [&] { return download.bytesWritten() > 0; }));
    ASSERT_LT(download.bytesWritten(), CRUMB_SIZE) << "the first range is still open";
    EXPECT_EQ(download.weight, 1);
    c.before(*source);
    source.reset();
    EXPECT_EQ(download.weight, 0);
    EXPECT_EQ(download.released, c.released);
  }
}

// A 200 makes the whole file the source's range; when the source then ends
// or drops it, only the crumbs the download handed out go back, not those
// of the rest of the file, which other sources may hold.
TEST(HttpSource, AWholeFileAnswerGivesBackOnlyTheRangeHandedOut) {
  if (!testsupport::haveProgram(TESSMAR_PYTHON)) GTEST_SKIP() << TESSMAR_PYTHON " missing";
  struct Case {
    const char* mode;
    std::vector<uint32_t> released;
  };
  const Case cases[] = {
      {"wholeshort", {1}},  // refused at its head: Content-Length is not the file's size
      {"wholehalf", {1}},   // taken, but every connection stops halfway until the source gives up
  };
  std::vector<uint8_t> original = content(3 * CRUMB_SIZE, 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ScratchDir dir;
    ScriptedServer server(dir, original, c.mode);
    RecordingDownload download(original, CRUMB_SIZE);
    download.ranges.pop_front();  // crumb 1 is the range handed out
    download.ranges.resize(1);
    auto source = started(download, server.url());
    EXPECT_FALSE(run(*source, Clock::Real));
    EXPECT_EQ(download.released, c.released);
    EXPECT_EQ(download.weight, 0);
  }
}

// A same-sized file with other bytes: each failed range is fetched again
// once, then the source gives up.
TEST(HttpSource, GivesUpOnAServerWhoseBytesFailTwice) {
  if (!testsupport::haveProgram(TESSMAR_PYTHON)) GTEST_SKIP() << TESSMAR_PYTHON " missing";
  std::vector<uint8_t> original = content(3 * CRUMB_SIZE, 9);
  ScratchDir dir;
  ScriptedServer server(dir, original, "other");
  RecordingDownload download(original, CRUMB_SIZE);
  download.verify = true;
  auto source = started(download, server.url());
  EXPECT_FALSE(run(*source, Clock::Real));
  EXPECT_EQ(download.reopened, 2);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(download.bytesWritten(), 0u);
  EXPECT_EQ(download.weight, 0);
}

// A server that accepts and never answers holds the range only 60,000 ms at
// a time; after three reconnections the source ends and gives it back.
TEST(HttpSource, ASilentServerLosesTheRangeAndTheSourceEnds) {
  if (!testsupport::haveProgram(TESSMAR_PYTHON)) GTEST_SKIP() << TESSMAR_PYTHON " missing";
  std::vector<uint8_t> original = content(CRUMB_SIZE, 3);
  ScratchDir dir;
  ScriptedServer server(dir, original, "silent");
  RecordingDownload download(original, CRUMB_SIZE);
  download.ranges.push_back({0, CRUMB_SIZE});  // given back and asked again
  download.ranges.push_back({0, CRUMB_SIZE});
  download.ranges.push_back({0, CRUMB_SIZE});
  auto source = started(download, server.url());
  int32_t quiet = 0;
  int connections = 0;
  bool alive = true;
  while (alive && connections < 10) {
    // The connection is made in real time; the silence is virtual.
    alive = run(*source, Clock::Still, [&] { return source->step() == HttpSource::HEAD; });
    if (!alive) break;
    ++connections;
    for (quiet = 0; alive && source->step() == HttpSource::HEAD; quiet += 1000) alive = source->tick(1000);
    EXPECT_TRUE(quiet == 60000 || !alive) << quiet;
  }
  EXPECT_FALSE(alive);
  EXPECT_EQ(connections, 4);
  EXPECT_EQ(std::count(download.released.begin(), download.released.end(), 0u), 4);
  EXPECT_EQ(download.bytesWritten(), 0u);
}

// Three waits after 503s, each within [60,000 + 5,000k, 119,000 + 5,000k)
// ms and each followed by a new connection; the fourth 503 ends the source.
TEST(HttpSource, ABusyServerGetsThreeMoreChances) {
  if (!testsupport::haveProgram(TESSMAR_PYTHON)) GTEST_SKIP() << TESSMAR_PYTHON " missing";
  std::vector<uint8_t> original = content(CRUMB_SIZE, 4);
  ScratchDir dir;
  ScriptedServer server(dir, original, "busy");
  RecordingDownload download(original, CRUMB_SIZE);
  auto source = started(download, server.url());
  std::vector<int32_t> waits;
  bool alive = true;
  while (alive) {
    alive = run(*source, Clock::Still, [&] { return source->step() == HttpSource::BUSY; });
    if (!alive) break;
    EXPECT_EQ(source->getState(), 3);
    int32_t waited = 0;
    for (; source->step() == HttpSource::BUSY; waited += 100) source->tick(100);
    waits.push_back(waited);
  }
  ASSERT_EQ(waits.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_GE(waits[k], 60000 + 5000 * k);
    EXPECT_LT(waits[k], 119000 + 5000 * k + 100);
  }
  EXPECT_EQ(server.connections(), 4u);
  EXPECT_EQ(download.weight, 0);
}

// ---------------------------------------------------------------- connect thread and lifetime

TEST(HttpSource, ConnectThreadsEndOnTheirOwnWhenSourcesGo) {
  std::vector<uint8_t> original = content(CRUMB_SIZE, 5);
  // A sanitizer's runtime starts a helper thread of its own with the first
  // thread a program makes, and keeps it: that one is made before counting.
  std::thread([] {}).join();
  uint32_t threads = entriesOf("/proc/self/task"), descriptors = entriesOf("/proc/self/fd");
  // Nothing listens on a port that was free a moment ago: the connect is
  // refused and the source ends.
  {
    RecordingDownload download(original, CRUMB_SIZE);
    auto source = started(download, "http://127.0.0.1:" + std::to_string(testsupport::freeTcpPort()) + "/f");
    EXPECT_FALSE(run(*source, Clock::Real));
    EXPECT_EQ(download.weight, 0);
  }
  // Sources deleted, reset and resumed while their threads connect: nothing
  // waits and every thread ends.
  for (int i = 0; i < 20; ++i) {
    RecordingDownload download(original, CRUMB_SIZE);
    auto source = started(download, "http://127.0.0.1:" + std::to_string(testsupport::freeTcpPort()) + "/f");
    source->tick(1);
    source->reset();
    EXPECT_TRUE(source->resume());
    source->tick(1);
  }
  threadsEnd(threads);
  EXPECT_EQ(entriesOf("/proc/self/task"), threads);
  EXPECT_EQ(entriesOf("/proc/self/fd"), descriptors) << "every socket a connect thread made is closed";
}

// A pause (reset) that comes after the connect thread started and before
// the source took the socket the thread made: once the thread has ended,
// the paused source holds no descriptor (a paused download still ticks its
// sources), and a resume connects anew.
TEST(HttpSource, APauseWhileConnectingKeepsNoSocket) {
  sockaddr_in a;
  int listener = listenOnLoopback(a);
  ASSERT_GE(listener, 0);
  std::vector<uint8_t> original = content(CRUMB_SIZE, 6);
  std::thread([] {}).join();  // the sanitizer's own helper thread, as above
  uint32_t threads = entriesOf("/proc/self/task"), descriptors = entriesOf("/proc/self/fd");
  RecordingDownload download(original, CRUMB_SIZE);
  auto source = started(download, "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/f");
  source->tick(1);
  ASSERT_EQ(source->step(), HttpSource::CONNECTING);
  source->reset();
  threadsEnd(threads);
  ASSERT_EQ(entriesOf("/proc/self/task"), threads);
  source->tick(1000);
  EXPECT_EQ(source->step(), HttpSource::IDLE);
  EXPECT_EQ(entriesOf("/proc/self/fd"), descriptors) << "the socket the connect thread made is closed";
  EXPECT_TRUE(source->resume());
  EXPECT_TRUE(run(*source, Clock::Real, [&] { return source->step() == HttpSource::HEAD; }));
  source.reset();
  close(listener);
}

TEST(HttpSource, RefusesToBeMadeWithoutDownloadOrUrl) {
  std::vector<uint8_t> original = content(10, 1);
  RecordingDownload download(original, 10);
  EXPECT_THROW(HttpSource(nullptr, "http://x/"), i4_err);
  EXPECT_THROW(HttpSource(&download, nullptr), i4_err);
}

// ---------------------------------------------------------------- nginx

class NginxSource : public ::testing::Test {
 protected:
  // Skipped here, not in start: a skip there would return to the test body.
  void SetUp() override {
    if (!NginxServer::available()) GTEST_SKIP() << "nginx missing";
  }
  void start(const std::string& locations, const std::vector<std::pair<std::string, uint32_t>>& files) {
    server_ = std::make_unique<NginxServer>(dir_.file("nginx"), locations);
    ASSERT_TRUE(server_->running()) << testsupport::readFile(dir_.file("nginx/error.log"));
    for (auto& [name, size] : files) {
      data_[name] = content(size, size);
      std::string path = server_->www() + "/" + name;
      testsupport::writeBytes(path, data_[name]);
      chmod(path.c_str(), 0644);
    }
  }
  // The requests nginx logged: "<connection> <n> \"<request>\" \"<range>\" <status>".
  // nginx logs a request once it is answered, which may be a moment after
  // the client has the answer: waits (bounded) for at least `atLeast` lines.
  std::vector<std::string> log(size_t atLeast = 0) {
    std::vector<std::string> lines;
    testsupport::waitUntil([&] { return (lines = server_->log()).size() >= atLeast; }, testsupport::kEventLimitMs,
                           [](int32_t) { usleep(10000); });
    return lines;
  }

  ScratchDir dir_;
  std::unique_ptr<NginxServer> server_;
  std::map<std::string, std::vector<uint8_t>> data_;
};

TEST_F(NginxSource, FetchesEveryRangeOverKeptAliveConnections) {
  struct Case {
    uint32_t size;
    uint32_t rangeSize;
  };
  start("", {{"one", 1}, {"crumb", CRUMB_SIZE}, {"part", 9727999}, {"parts", 9728001}});
  const std::pair<const char*, Case> cases[] = {
      {"one", {1, 184320}}, {"crumb", {CRUMB_SIZE, 184320}}, {"part", {9727999, 4 * CRUMB_SIZE}},
      {"parts", {9728001, 4 * CRUMB_SIZE}}};
  for (auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    size_t logged = log().size();
    RecordingDownload download(data_[name], c.rangeSize);
    auto source = started(download, server_->url(std::string("/") + name));
    run(*source, Clock::Real, [&] { return download.complete(); });
    EXPECT_TRUE(download.complete());
    EXPECT_TRUE(download.onlyTrueBytesInsideRanges());
    EXPECT_EQ(source->getState(), 5);
    EXPECT_EQ(download.weight, 1);
    EXPECT_FALSE(run(*source, Clock::Real));
    EXPECT_EQ(download.weight, 0);
    size_t ranges = (c.size + c.rangeSize - 1) / c.rangeSize;
    std::vector<std::string> lines = log(logged + ranges);
    ASSERT_EQ(lines.size() - logged, ranges);
    for (size_t i = logged; i < lines.size(); ++i) {
      SCOPED_TRACE(lines[i]);
      EXPECT_TRUE(testsupport::contains(lines[i], " 206"));
      EXPECT_EQ(lines[i].substr(0, lines[i].find(' ')), lines[logged].substr(0, lines[logged].find(' ')))
          << "one connection for every range";
    }
  }
}

TEST_F(NginxSource, FollowsTheServersAnswersAsFarAsTheyAreSound) {
  std::string chain;
  for (int i = 0; i <= 10; ++i)
    chain += "location = /r" + std::to_string(i) + " { return 301 http://127.0.0.1:@PORT@/r" + std::to_string(i + 1) +
             "; }\n";
  start(
      "location = /whole { max_ranges 0; alias @WWW@/part; }\n"
      "location = /wholebig { max_ranges 0; alias @WWW@/parts; }\n"
      "location = /self { return 302 /self; }\n"
      "location = /rel { absolute_redirect off; return 301 /small; }\n"
      "location = /short { keepalive_requests 2; alias @WWW@/small; }\n" +
          chain,
      {{"small", 3 * CRUMB_SIZE}, {"part", 9727999}, {"parts", 9728001}, {"r11", 1000}, {"index.html", 1000}});
  struct Case {
    const char* path;
    const char* file;  // whose bytes the download wants
    bool completes;
    size_t requests;     // logged for the case
    size_t connections;  // distinct ones among them
    const char* first;   // the first request line
  };
  const Case cases[] = {
      {"/whole", "part", true, 1, 1, "GET /whole HTTP/1.1"},
      {"/wholebig", "parts", false, 1, 1, "GET /wholebig HTTP/1.1"},
      {"/r1", "r11", true, 11, 11, "GET /r1 HTTP/1.1"},
      {"/r0", "r11", false, 11, 11, "GET /r0 HTTP/1.1"},
      {"/self", "small", false, 11, 11, "GET /self HTTP/1.1"},
      {"/rel", "small", true, 4, 1, "GET /rel HTTP/1.1"},
      {"/short", "small", true, 3, 2, "GET /short HTTP/1.1"},
      {"", "index.html", true, 1, 1, "GET / HTTP/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    size_t logged = log().size();
    RecordingDownload download(data_[c.file], CRUMB_SIZE);
    // Without ranges nginx sends the whole file, which becomes the range.
    if (std::string(c.path) == "/whole") download.handed.push_back({0, uint32_t(data_[c.file].size())});
    auto source = started(download, server_->url(c.path));
    bool alive = run(*source, Clock::Real, [&] { return download.complete(); });
    EXPECT_EQ(download.complete(), c.completes);
    EXPECT_EQ(alive, c.completes);
    if (!c.completes) {
      EXPECT_EQ(download.bytesWritten(), 0u);
    }
    EXPECT_TRUE(download.onlyTrueBytesInsideRanges());
    std::vector<std::string> lines = log(logged + c.requests);
    ASSERT_EQ(lines.size() - logged, c.requests);
    EXPECT_TRUE(testsupport::contains(lines[logged], c.first)) << lines[logged];
    std::set<std::string> connections;
    for (size_t i = logged; i < lines.size(); ++i) connections.insert(lines[i].substr(0, lines[i].find(' ')));
    EXPECT_EQ(connections.size(), c.connections);
  }
}

TEST_F(NginxSource, AFileRemovedMidwayEndsTheSourceAndKeepsWhatCame) {
  start("", {{"gone", 3 * CRUMB_SIZE}});
  RecordingDownload download(data_["gone"], CRUMB_SIZE);
  auto source = started(download, server_->url("/gone"));
  run(*source, Clock::Real, [&] { return download.bytesWritten() == CRUMB_SIZE; });
  unlink((server_->www() + "/gone").c_str());
  EXPECT_FALSE(run(*source, Clock::Real));
  EXPECT_EQ(download.bytesWritten(), CRUMB_SIZE);
  EXPECT_TRUE(download.onlyTrueBytesInsideRanges());
  EXPECT_EQ(download.released, std::vector<uint32_t>{1}) << "the open range is given back";
  EXPECT_EQ(download.weight, 0);
  EXPECT_TRUE(testsupport::contains(log(2).back(), " 404"));
}

// A busy answer while a flag file exists; removed, data flows and the count
// of busy answers starts again.
TEST_F(NginxSource, BusyAnswersEndOnlyWhenFourComeInARow) {
  start("location = /flagged { if (-f @WWW@/flag) { return 503; } alias @WWW@/small; }\n",
        {{"small", 3 * CRUMB_SIZE}, {"flag", 1}});
  RecordingDownload download(data_["small"], CRUMB_SIZE);
  auto source = started(download, server_->url("/flagged"));
  auto waitOut = [&] {
    ASSERT_TRUE(run(*source, Clock::Still, [&] { return source->step() == HttpSource::BUSY; }));
    while (source->step() == HttpSource::BUSY) source->tick(1000);
  };
  for (int k = 0; k < 3; ++k) waitOut();
  unlink((server_->www() + "/flag").c_str());
  run(*source, Clock::Real, [&] { return download.bytesWritten() > 0; });
  testsupport::writeFile(server_->www() + "/flag", "x");
  for (int k = 0; k < 3; ++k) waitOut();
  EXPECT_FALSE(run(*source, Clock::Still, [] { return false; })) << "the fourth busy answer in a row ends it";
  EXPECT_TRUE(download.onlyTrueBytesInsideRanges());
  EXPECT_EQ(download.weight, 0);
}

}  // namespace
