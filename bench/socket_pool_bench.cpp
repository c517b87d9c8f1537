// Throughput of framed TCP through the socket pool: two endpoints in one
// process, a door-accepted connection and an outgoing one, exchange 64 MiB
// as data frames (payload 184,345 bytes: a 184,320-byte block and its
// 25-byte header) over loopback, with no transfer limits and the task
// thread's real pass sleeps. Beside it the same bytes go over a plain
// loopback socket pair with blocking writes and reads in the same run.
//
//   ./bench/socket_pool_bench [MiB, default 64]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/net/ConnectThread.h"
#include "core/net/ProtocolHolder.h"
#include "core/net/SocketPool.h"
#include "core/net/TCPConnection.h"
#include "core/net/TaskThread.h"
#include "core/settings/CoreOptions.h"
#include "core/util/TextUtil.h"
#include "i4min/threads/linux/linux_threads.h"

namespace {

constexpr uint32_t kPayload = 184345;
constexpr uint32_t kFrame = kPayload + 5;

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Counts the frames that arrive; signals when the last one is in.
struct Tally {
  uint32_t expected = 0;
  std::atomic<uint32_t> frames{0};
  i4_event_class done;
  void count(i4_file* f) {
    if (f->size() != kPayload) fprintf(stderr, "frame of %u bytes\n", f->size());
    if (++frames == expected) done.signal();
  }
};

class Receiver : public TCPConnection {
 public:
  Receiver(i4_socket* s, Tally* t) : TCPConnection(s), tally_(t) {}
  int handleFirstMessage(uint8_t, i4_file* f) override {
    tally_->count(f);
    return 1;
  }
  bool handleMessage(uint8_t, i4_file* f) override {
    tally_->count(f);
    return true;
  }

 private:
  Tally* tally_;
};

class Door : public TCPDoor {
 public:
  Door(uint16_t port, Tally* t) : TCPDoor(port), tally_(t) {}
  TCPConnection* createConnection(i4_socket* s) override { return new Receiver(s, tally_); }

 private:
  Tally* tally_;
};

// Queues every frame once it has joined the pool (on the task thread).
class Sender : public TCPConnection {
 public:
  Sender(uint32_t ip, uint16_t port, uint32_t frames, i4_event_class* joined)
      : TCPConnection(ip, port), frames_(frames), joined_(joined) {}
  void onConnected() override {
    for (uint32_t i = 0; i < frames_; i++) {
      auto* p = new TCPPacket(kPayload);
      p->file()->write_8(70);  // a data opcode; the rest stays zero
      queuePacket(p);
    }
    joined_->signal();
  }

 private:
  uint32_t frames_;
  i4_event_class* joined_;
};

// A TCP socket bound to 127.0.0.1 and a free port, which a fills in.
int boundLoopback(sockaddr_in& a) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  a = sockaddr_in{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return fd;
}

uint16_t freePort() {
  sockaddr_in a;
  close(boundLoopback(a));
  return ntohs(a.sin_port);
}

double throughPool(uint32_t frames) {
  protocolHolder.install(nullptr);
  coreOptions.setUploadLimit(0);
  coreOptions.setDownloadLimit(0);
  TaskThread taskThread;
  auto* pool = new STSocketPool;
  PendingConnectList pending(pool);
  Tally tally;
  tally.expected = frames;
  uint16_t port = freePort();
  auto* door = new Door(port, &tally);
  if (!door->listen(0)) {
    fprintf(stderr, "cannot listen on port %u\n", port);
    exit(1);
  }
  pool->addConnection(door);
  taskThread.addTask(pool);
  taskThread.start();
  i4_event_class joined;
  pending.add(new Sender(parseIP("127.0.0.1"), port, frames, &joined));
  joined.wait(10000);
  auto start = std::chrono::steady_clock::now();
  tally.done.wait();
  double took = seconds(start);
  taskThread.stopAndWait();
  delete pool;
  return took;
}

double throughPlainPair(uint32_t frames) {
  sockaddr_in a;
  int l = boundLoopback(a);
  listen(l, 1);
  int out = socket(AF_INET, SOCK_STREAM, 0);
  connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int in = accept(l, nullptr, nullptr);
  close(l);
  std::vector<uint8_t> frame(kFrame, 0);
  auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    for (uint32_t i = 0; i < frames; i++) {
      for (size_t done = 0; done < frame.size();) {
        ssize_t r = send(out, frame.data() + done, frame.size() - done, 0);
        if (r <= 0) return;
        done += size_t(r);
      }
    }
  });
  std::vector<uint8_t> buffer(kFrame);
  uint64_t total = uint64_t(frames) * kFrame;
  for (uint64_t got = 0; got < total;) {
    ssize_t r = recv(in, buffer.data(), buffer.size(), 0);
    if (r <= 0) break;
    got += uint64_t(r);
  }
  double took = seconds(start);
  writer.join();
  close(out);
  close(in);
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 64;
  uint32_t frames = uint32_t((mib * 1024 * 1024 + kPayload - 1) / kPayload);
  double megabytes = double(frames) * kFrame / 1e6;
  double pool = throughPool(frames);
  double plain = throughPlainPair(frames);
  printf("%u frames of %u payload bytes (%.1f MB on the wire)\n", frames, kPayload, megabytes);
  printf("socket pool (task thread, 5/50 ms pass sleeps, no limits): %8.1f MB/s  (%.3f s)\n", megabytes / pool, pool);
  printf("plain loopback socket pair (blocking):                    %8.1f MB/s  (%.3f s)\n", megabytes / plain, plain);
  printf("pool / plain: %.3f\n", plain / pool);
  return 0;
}
