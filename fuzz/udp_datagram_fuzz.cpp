// Datagrams of arbitrary bytes sent over loopback to the UDP annex and taken
// in by its receive path, which hands each to the handler of its type.
//
// Input: datagrams one after the other, each a u16 length (up to 4000; the
// annex cuts at 3072) and that many bytes (fewer when the input ends); at
// most 32 of them.
//
// Every datagram that begins with the marker and has a type byte reaches the
// handler of its type when one is set (types divisible by 3 have none), with
// exactly its payload readable and nothing beyond it; every other datagram
// reaches nothing. The annex counts the bytes of every datagram it takes in;
// each run starts that count just below 2^31, so the count passes what 32
// bits hold in every run that brings more than a few bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/net/ProtocolHolder.h"
#include "core/net/UDPAnnex.h"
#include "fuzz/fuzz_support.h"

namespace {

using fuzz::Bytes;

constexpr size_t kMaxDatagrams = 32;
constexpr size_t kMaxSent = 4000;
constexpr int64_t kCountedBefore = INT32_MAX - 64;

// Records what each handled datagram brought.
class Recorder : public UDPMessageHandler {
 public:
  void handleMessage(UDPMessageInfo& info) override {
    fuzz::check(info.sender != nullptr && info.file != nullptr, "a handler learns sender and payload");
    Bytes payload(info.length);
    if (info.length > 0) info.file->readAll(payload.data(), static_cast<int>(info.length));
    bool beyond = false;
    try {
      info.file->read_8();
    } catch (const i4_err&) {
      beyond = true;
    }
    fuzz::check(beyond, "nothing readable beyond the datagram");
    payload.insert(payload.begin(), static_cast<uint8_t>(info.type));
    seen.push_back(payload);
  }
  std::vector<Bytes> seen;
};

// The annex with its receive path opened to the target.
class Annex : public UDPDynamicAnnex {
 public:
  Annex() : UDPDynamicAnnex(0, 1000) {}
  void receive() { readFromSocket(); }
};

Recorder recorder;
Annex* annex = nullptr;
int sender = -1;
sockaddr_in target{};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  fuzz::enterPrivateNetwork();
  protocolHolder.install(nullptr);
  annex = new Annex();
  for (int type = 0; type < UDPDynamicAnnex::kTypes; ++type) {
    if (type % 3 != 0) annex->setHandler(&recorder, static_cast<uint8_t>(type));
  }
  std::unique_ptr<i4_address> local(annex->socket()->local_address());
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(local->get_port());
  sender = socket(AF_INET, SOCK_DGRAM, 0);
  fuzz::check(sender >= 0, "a sending socket");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<Bytes> expected;
  int64_t expectedCount = kCountedBefore;
  size_t at = 0, sent = 0;
  while (at + 2 <= size && sent < kMaxDatagrams) {
    size_t length = (data[at] | data[at + 1] << 8) % (kMaxSent + 1);
    at += 2;
    if (length > size - at) length = size - at;
    Bytes datagram(data + at, data + at + length);
    at += length;
    ssize_t n = sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
    fuzz::check(n == static_cast<ssize_t>(datagram.size()), "a datagram goes out");
    ++sent;
    if (datagram.size() > UDPAnnex::kReceiveSize) datagram.resize(UDPAnnex::kReceiveSize);
    expectedCount += static_cast<int64_t>(datagram.size());
    if (datagram.size() >= 2 && datagram[0] == kProtocolMarker && datagram[1] % 3 != 0) {
      expected.emplace_back(datagram.begin() + 1, datagram.end());
    }
  }
  recorder.seen.clear();
  annex->bytesReceived = kCountedBefore;
  // An empty datagram ends a slice; the rest waits for the next one.
  for (size_t slice = 0; slice <= sent; ++slice) {
    receiveBudget = kUnlimitedBudget;
    annex->receive();
  }
  fuzz::check(recorder.seen == expected, "each datagram reaches the handler of its type");
  fuzz::check(annex->bytesReceived == expectedCount, "every byte taken in is counted");
  return 0;
}
