// The four-byte stamp at the end of a byte block: peers stamp their hellos
// with it, and the overlay its stamped ping and pong datagrams. The peer
// connection's Peer::stampPacket forwards here, so every layer shares one
// routine (the overlay sits below the peer connection and calls this one).
//
// The stamp tells a peer of this network from a stranger; it is no
// checksum. Each step doubles the running byte, so a change more than eight
// bytes before the stamp is shifted out before the stamp is written: the
// stamp depends on the seed and on the last eight bytes before it only.
#pragma once

#include <cstdint>

class PeerStamp {
 public:
  // Rewrites the last four bytes of block[0 .. length) with the stamp
  // derived from the bytes before them and the seed, and answers whether
  // they already held it (the receiver's check; a sender ignores the
  // answer). Nothing else of the block is written. A block shorter than five
  // bytes holds no stamp: it is neither read nor written and answers false.
  // Any thread; the block belongs to the caller.
  static bool stampPacket(uint8_t* block, uint32_t length, int32_t seed);
};
