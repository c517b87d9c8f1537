// The peer connection's frame handling before and after its hello: the first
// frame (hello or hello answer) and the frames after it, as the connection
// layer hands them over.
//
// Input: one byte choosing an outgoing (even) or accepted (odd) Peer, then
// frames, each a u16 length and that many payload bytes (opcode first). A
// read error ends the run as it ends the connection.
//
// Checks: the Peer is listed exactly when a hello or hello answer was taken
// (the listener heard newPeer once, and peerDeleted once when it goes); an
// unlisted Peer takes no frame but a hello answer; a taken hello is answered
// with a frame; the user record read is sound (it writes and reads back to
// the same bytes); the verified word is 0 or 1.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/settings/CoreOptions.h"
#include "fuzz/fuzz_support.h"
#include "overlay/PeerEventHandler.h"
#include "transfer/ClientPool.h"
#include "transfer/Peer.h"

namespace {

struct Counter : PeerEventHandler {
  void newPeer(Peer*) override { news++; }
  void peerDeleted(Peer*) override { deleted++; }
  int news = 0;
  int deleted = 0;
};

std::vector<uint8_t> networkForm(UserMeta& user) {
  std::vector<uint8_t> out;
  i4_ram_file_class f(nullptr, 0, 256);
  user.toNetwork(&f);
  out.assign(f.buffer(), f.buffer() + f.size());
  i4_free(f.buffer());
  return out;
}

void checkUser(Peer& peer) {
  std::vector<uint8_t> first = networkForm(peer.user);
  UserMeta again;
  i4_ram_file_class f(first.data(), static_cast<uint32_t>(first.size()), 0);
  fuzz::check(again.fromNetwork(&f), "a record read is readable again");
  fuzz::check(networkForm(again) == first, "a record read writes the same bytes again");
  fuzz::check(peer.user.verified <= 1, "verified is a flag");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  fuzz::fixedRandom();
  coreOptions.makeDefaults();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::fixedRandom();
  if (size < 1) return 0;
  Counter counter;
  ClientPool pool;
  pool.addListener(&counter);
  Peer* peer = data[0] & 1 ? new Peer(static_cast<i4_socket*>(nullptr), &pool)
                           : new Peer(0x0100007F, 4662, true, &pool);
  size_t at = 1;
  bool first = true;
  try {
    while (size - at >= 2) {
      size_t n = data[at] | data[at + 1] << 8;
      at += 2;
      if (n == 0 || n > size - at) break;
      std::vector<uint8_t> payload(data + at, data + at + n);
      at += n;
      i4_ram_file_class frame(payload.data(), static_cast<uint32_t>(n), 0);
      uint8_t opcode = frame.read_8();
      bool wasListed = peer->listed();
      uint32_t queued = peer->queuedPackets();
      bool keep = true;
      if (first) {
        int r = peer->handleFirstMessage(opcode, &frame);
        fuzz::check(r == 1 || r == 2, "a first frame never drops the connection");
        fuzz::check((r == 1) == peer->listed(), "listed exactly when the first frame was taken");
        if (opcode == ICLT_HELLO && r == 1) fuzz::check(peer->queuedPackets() > queued, "a taken hello is answered");
        first = false;
      } else {
        keep = peer->handleMessage(opcode, &frame);
        if (!wasListed && opcode != ICLT_HELLO_ANSWER) {
          fuzz::check(keep && !peer->listed() && peer->queuedPackets() == queued, "an unlisted Peer ignores it");
        }
      }
      if (peer->listed() && !wasListed) checkUser(*peer);
      if (!keep) break;
    }
  } catch (i4_err&) {
    // The connection layer drops the connection.
  }
  fuzz::check(counter.news == (peer->listed() ? 1 : 0), "newPeer once for a listed Peer");
  fuzz::check(pool.findPeerByPointer(peer) == (peer->listed() ? peer : nullptr), "the pool lists it");
  bool listed = peer->listed();
  delete peer;
  fuzz::check(counter.deleted == (listed ? 1 : 0), "peerDeleted once for a listed Peer");
  return 0;
}
