// Overlay datagram payloads read from arbitrary bytes. The first input byte
// picks the type (10 + byte modulo 26, so every type from 10 to 35); the rest
// is the payload, handed to that type's reader with its length.
//
// A payload that is taken writes a datagram of the type whose length is the
// packet length the payload claims (index entries and searches may claim a
// byte more per empty bit array, which is sized but not written); that
// datagram's payload reads back to one that writes the very same bytes. A
// stamped ping or pong, once written, carries a valid stamp.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/fuzz_support.h"
#include "overlay/Datagram.h"
#include "overlay/Service.h"

namespace {

using fuzz::Bytes;

template <typename P>
Bytes datagram(const P& payload) {
  return fuzz::written([&](i4_file* f) { return payload.write(f); }, "datagram write");
}

template <typename P>
bool exactLength(const P&) {
  return true;
}
bool exactLength(const ServicePayload&) { return false; }
bool exactLength(const SearchPayload&) { return false; }

bool stampHolds(const StampedBody& body) { return body.stampValid; }
template <typename P>
bool stampHolds(const P&) {
  return true;
}

template <typename P, typename Make>
void readWriteRead(Make make, const Bytes& payload) {
  auto first = make();
  fuzz::Input in(payload);
  if (!first->read(&in, static_cast<uint32_t>(payload.size()))) return;
  fuzz::check(payload.size() >= minPayloadOf(first->type), "taken payloads are not short");

  const Bytes written = datagram(*first);
  fuzz::check(!written.empty() && written[0] == first->type, "written with its type");
  if (exactLength(*first)) {
    fuzz::check(written.size() == first->packetLength(), "as long as the packet");
  } else {
    fuzz::check(written.size() <= first->packetLength(), "within the packet");
  }

  auto again = make();
  const Bytes rest(written.begin() + 1, written.end());
  fuzz::Input back(rest);
  fuzz::check(again->read(&back, static_cast<uint32_t>(rest.size())), "written payload reads back");
  fuzz::check(stampHolds(*again), "a written stamp is valid");
  fuzz::check(datagram(*again) == written, "written payload reads back equal");
}

template <typename P, typename... A>
void run(const Bytes& payload, A... args) {
  readWriteRead<P>([&] { return std::make_unique<P>(args...); }, payload);
}

void byType(uint8_t type, const Bytes& payload) {
  switch (type) {
    case INODE_BOOT:
    case INODE_HELLO:
    case INODE_BUDDY:
    case INODE_SUSPECT_NODE:
      return run<NodePayload>(payload, type);
    case INODE_HELLO_ACK:
    case INODE_BUDDY_NACK:
    case INODE_FIREWALL_OPEN:
    case INODE_FIREWALL_CLOSED:
    case INODE_GETNUMBUDDIES:
      return run<EmptyPayload>(payload, type);
    case INODE_BOOT_NODES:
      return run<BootNodesPayload>(payload);
    case INODE_EXPLORE:
      return run<ExplorePayload>(payload);
    case INODE_EXPLORE_NODES:
      return run<ExploreNodesPayload>(payload);
    case INODE_SEARCH:
      return run<SearchPayload>(payload);
    case INODE_SEARCH_RESULT:
    case INODE_PUBLISH:
      return run<ServicePayload>(payload, type);
    case INODE_SEARCH_END:
      return run<SearchEndPayload>(payload);
    case INODE_PUBLISH_ACK:
      return run<PublishAckPayload>(payload);
    case INODE_BUDDY_ACK:
    case INODE_FIREWALL_TEST:
      return run<PortPayload>(payload, type);
    case INODE_CALLBACK:
      return run<CallbackPayload>(payload);
    case INODE_CALLBACK_ACK:
    case INODE_CALLBACK_NACK:
      return run<IdPayload>(payload, type);
    case INODE_FIREWALL_IP:
    case INODE_NUMBUDDIES:
      return run<WordPayload>(payload, type);
    case INODE_STAMPED_PING:
    case INODE_STAMPED_PONG:
      return run<StampedBody>(payload, type);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  byType(static_cast<uint8_t>(INODE_BOOT + data[0] % 26), Bytes(data + 1, data + size));
  return 0;
}
