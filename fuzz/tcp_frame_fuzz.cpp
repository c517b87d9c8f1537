// The TCP frame reader fed arbitrary bytes in arbitrary chunk sizes.
//
// Input: one byte whose low 4 bits are k and whose next 2 bits choose the
// frame limit, then k chunk sizes (a 0 makes a read that would block), one
// byte choosing the receive budget of each pass, then the byte stream. A
// scripted socket hands out the stream in those chunk sizes, round and round,
// and reports the peer gone at its end. The limits: that of a listed Peer
// throughout; that of an unlisted connection (4,096 bytes) throughout; or
// the unlisted one for the first frame and the listed one after it, as a
// Peer is listed once its hello is taken.
//
// The frames the reader completes must be exactly the frames the stream
// holds, in order, each payload byte for byte; it may fail only at a header
// with another marker, an empty length or one over the limit of its frame, or
// when the stream ends inside a frame; and it never reserves much more than
// what has arrived.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/net/Packet.h"
#include "fuzz/fuzz_support.h"
#include "i4min/net/socket.h"
#include "transfer/Peer.h"

namespace {

using fuzz::Bytes;

// A socket over a byte stream that moves at most the next chunk size per read.
class ScriptedSocket : public i4_socket {
 public:
  ScriptedSocket(const Bytes& stream, const Bytes& chunks) : stream_(stream), chunks_(chunks) {}

  int read(void* buffer, int n) override {
    if (offset_ == stream_.size()) return -1;
    size_t chunk = chunks_.empty() ? 1u << 20 : chunks_[turn_++ % chunks_.size()];
    size_t moved = std::min({static_cast<size_t>(n), chunk, stream_.size() - offset_});
    std::memcpy(buffer, stream_.data() + offset_, moved);
    offset_ += moved;
    return static_cast<int>(moved);
  }
  int write(const void*, int) override { return -1; }
  bool accept(i4_socket*&) override { return false; }
  int read_from(void*, int, i4_address**) override { return -1; }
  int send_to(const void*, int, i4_address*) override { return -1; }
  uint32_t wait(uint32_t, int, i4_progress_callback*) override { return 0; }
  void add_to_set(i4_socket_set*, uint32_t) override {}
  void remove_from_set(i4_socket_set*) override {}
  uint32_t ready(i4_socket_set*, uint32_t) override { return 0; }
  int abort() override { return 0; }
  void set_blocking(bool) override {}
  i4_address* local_address() override { return nullptr; }
  i4_address* remote_address() override { return nullptr; }

  size_t offset() const { return offset_; }

 private:
  const Bytes& stream_;
  const Bytes& chunks_;
  size_t offset_ = 0;
  size_t turn_ = 0;
};

// The longest frame taken as frame number `frame` (from 0) under a choice
// of limits (see the input above).
uint32_t limitOf(int choice, size_t frame) {
  switch (choice) {
    case 0: return TCPReadPacket::kMaxFrameLength;
    case 1: return Peer::kMaxHelloLength;
    default: return frame == 0 ? Peer::kMaxHelloLength : TCPReadPacket::kMaxFrameLength;
  }
}

// The frames of the stream as the format defines them: the payloads, and
// whether the stream goes on with a refused header (true) or ends.
struct Expected {
  std::vector<Bytes> frames;
  bool refused = false;
};

Expected framesOf(const Bytes& s, int choice) {
  Expected out;
  size_t at = 0;
  while (s.size() - at >= 5) {
    uint32_t length = s[at + 1] | s[at + 2] << 8 | s[at + 3] << 16 | uint32_t(s[at + 4]) << 24;
    if (s[at] != kProtocolMarker || length == 0 || length > limitOf(choice, out.frames.size())) {
      out.refused = true;
      return out;
    }
    if (s.size() - at - 5 < length) return out;
    out.frames.emplace_back(s.begin() + at + 5, s.begin() + at + 5 + length);
    at += 5 + length;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t k = data[0] & 15;
  int choice = data[0] >> 4 & 3;
  if (size < 2 + k) return 0;
  Bytes chunks(data + 1, data + 1 + k);
  if (!chunks.empty() && std::count(chunks.begin(), chunks.end(), 0) == static_cast<long>(k)) chunks[0] = 1;
  uint8_t budgetChoice = data[1 + k];
  Bytes stream(data + 2 + k, data + size);
  int32_t budget = budgetChoice < 128 ? 1 + budgetChoice * 13 : kUnlimitedBudget;

  Expected expected = framesOf(stream, choice);
  ScriptedSocket socket(stream, chunks);
  TCPReadPacket packet;
  packet.setMaxLength(limitOf(choice, 0));
  size_t frame = 0;
  // Every pass moves a byte or meets a blocked read: a bounded number of passes.
  size_t passes = 0, limit = (stream.size() + 2) * (k + 2) * 2;
  for (;;) {
    fuzz::check(++passes <= limit, "the reader moves on");
    receiveBudget = budget;
    uint32_t bytes = 0;
    size_t before = socket.offset();
    int r = packet.readFrom(&socket, bytes);
    fuzz::check(bytes == socket.offset() - before, "the count of bytes read");
    // Room kept from an earlier frame, or twice what arrived (a first chunk at least).
    fuzz::check(packet.bodyCapacity() <= std::max<uint32_t>(2 * packet.bodyRead() + 16 * 1024, 256 * 1024),
                "room in step with what arrived");
    if (r == PACKET_FAILED) break;
    if (r == PACKET_PARTIAL) continue;
    fuzz::check(frame < expected.frames.size(), "no frame the stream does not hold");
    const Bytes& want = expected.frames[frame++];
    fuzz::check(packet.length() == want.size() && packet.file()->size() == want.size() &&
                    packet.file()->tell() == 0 && std::memcmp(packet.data(), want.data(), want.size()) == 0,
                "a frame is its payload");
    packet.reset();
    packet.setMaxLength(limitOf(choice, frame));
  }
  fuzz::check(frame == expected.frames.size(), "every frame of the stream");
  bool ended = socket.offset() == stream.size();
  fuzz::check(ended || expected.refused, "a failure only at a refused header or the end");
  return 0;
}
