// Packets and frames. Every message travels in a Packet: a byte buffer that
// is also a RAM file, so builders write fields with the little-endian
// writers and handlers read them back with the readers.
//
// TCP frame: marker byte (0xE3), u32 payload length n, then n payload bytes
// whose first is the opcode. UDP datagram: marker byte, then the payload
// whose first byte is the message type.
#pragma once

#include <cstdint>

#include "i4min/file/file.h"

class i4_socket;
class i4_address;

// Results of Packet::readFrom and Packet::writeTo.
enum : int {
  PACKET_PARTIAL = 0,   // call again in a later pass
  PACKET_COMPLETE = 1,  // the whole packet moved
  PACKET_FAILED = 2,    // the connection is to be dropped
};

// Budgets of the current pass: bytes that reads (receive) and writes (send)
// may still move. The socket pool refills them on every active pass; every
// read and write draws them down, never below 0. Task thread only.
constexpr int32_t kUnlimitedBudget = 268435455;  // 2^28 - 1
extern int32_t receiveBudget;
extern int32_t sendBudget;
// The most of wanted bytes a budget lets move now (0 once it is spent).
uint32_t withinBudget(uint32_t wanted, int32_t budget);
// Takes what moved from a budget, never going below 0.
void spendBudget(int32_t& budget, int64_t moved);

// The marker of every frame and datagram of the program.
constexpr uint8_t kProtocolMarker = 0xE3;

class Packet {
 public:
  // A zero-filled buffer of length bytes (so no unwritten byte is ever
  // sent), wrapped by the file at position 0; the file grows in steps of
  // 1024 bytes when written past its end.
  explicit Packet(uint32_t length);
  virtual ~Packet();
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

  // A new packet with the same bytes, or null (the default).
  virtual Packet* copy() { return nullptr; }
  // Moves what it can from the socket; bytes receives the count moved by
  // this call. Answers PACKET_PARTIAL/COMPLETE/FAILED (PARTIAL by default).
  virtual int readFrom(i4_socket* socket, uint32_t& bytes);
  // Writes what it can to the socket, with the same conventions.
  virtual int writeTo(i4_socket* socket, uint32_t& bytes);
  // Called once the packet has been written whole, before it is deleted.
  virtual void sent() {}
  // Whether its maker bounds how many such packets wait (an upload keeps
  // two data packets on the way): a queue's read pause leaves them out.
  virtual bool paced() const { return false; }

  // The file over the packet's bytes. The packet owns the buffer.
  i4_ram_file_class* file() { return &file_; }
  // The packet's bytes (valid until the file grows again).
  uint8_t* data() { return file_.buffer(); }
  // The bytes that belong to the packet.
  uint32_t length() const { return length_; }
  // What the packet holds in memory while it waits in a queue: its buffer's
  // whole capacity (a builder that grew it in steps holds up to a step more
  // than its length) and kBookkeepingBytes.
  uint64_t heldBytes() const { return uint64_t{file_.capacity()} + kBookkeepingBytes; }

  // The packet object, its queue node and the allocator's headers, as a
  // packet costs them beside its buffer.
  static constexpr uint32_t kBookkeepingBytes = 128;

 protected:
  i4_ram_file_class file_;
  uint32_t length_;
};

// An outgoing TCP frame: the buffer holds the whole frame, header included.
// Base of the upload data packet, which overrides writeTo to count its bytes.
class TCPPacket : public Packet {
 public:
  // Writes the marker and the payload length; the file is left at the
  // payload. closeFlag marks the packet that closes its connection (it is
  // never written).
  TCPPacket(uint32_t payloadLength, uint8_t marker = kProtocolMarker, bool closeFlag = false);

  // For builders that did not know the length: the packet ends at the
  // file's position and the header's length field says so.
  void finalizeLength();
  // A new frame with the same bytes, nothing written yet, close flag clear.
  Packet* copy() override;
  // Writes at most the pass's send budget from where the last call stopped;
  // bytes receives what this call wrote.
  int writeTo(i4_socket* socket, uint32_t& bytes) override;

  bool closeFlag() const { return close_; }
  uint32_t written() const { return written_; }

 private:
  uint32_t written_ = 0;
  bool close_;
};

// Reassembles incoming frames piece by piece. The body grows as its bytes
// arrive, so an announced length costs nothing until the bytes come; a frame
// announcing 0 bytes or more than its limit (kMaxFrameLength unless the
// connection lowered it) fails the read.
class TCPReadPacket : public Packet {
 public:
  // Far above any frame the program sends (upload blocks are 184,320 bytes)
  // and roomy enough for shared-file lists, which have no count limit.
  static constexpr uint32_t kMaxFrameLength = 64u * 1024 * 1024;

  explicit TCPReadPacket(uint8_t expectedMarker = kProtocolMarker);
  ~TCPReadPacket() override;

  // Reads the header (regardless of the receive budget) and, once it is
  // complete, the body (within the budget), in the same call. bytes
  // receives the count read. A complete frame leaves the file at offset 0
  // holding exactly the payload.
  int readFrom(i4_socket* socket, uint32_t& bytes) override;
  virtual int readHeader(i4_socket* socket, uint32_t& bytes);
  virtual int readBody(i4_socket* socket, uint32_t& bytes);
  // Ready for the next frame.
  void reset();
  // The longest frame taken from the next header on, at most
  // kMaxFrameLength (larger values are cut to it).
  void setMaxLength(uint32_t bytes) { maxLength_ = bytes < kMaxFrameLength ? bytes : kMaxFrameLength; }
  uint32_t maxLength() const { return maxLength_; }

  bool headerComplete() const { return headerRead_ == kHeaderSize; }
  // Whether a frame header (kHeaderSize bytes) could start a frame of at
  // most maxLength with the marker; length receives what it announces.
  static bool headerFits(const uint8_t* header, uint8_t marker, uint32_t maxLength, uint32_t& length);
  static constexpr uint32_t kHeaderSize = 5;
  uint32_t bodyRead() const { return bodyRead_; }
  // Bytes reserved for the body so far.
  uint32_t bodyCapacity() const { return bodyCapacity_; }

 private:
  static constexpr uint32_t kFirstBodyChunk = 16 * 1024;
  // Bodies up to this size keep their buffer for the next frame.
  static constexpr uint32_t kKeptBodyCapacity = 256 * 1024;

  // Makes room for more body bytes when the buffer is full; answers the room.
  uint32_t bodyRoom();

  uint8_t header_[kHeaderSize] = {};
  uint32_t headerRead_ = 0;
  uint8_t marker_;
  uint32_t maxLength_ = kMaxFrameLength;
  uint32_t bodyRead_ = 0;
  uint8_t* body_ = nullptr;
  uint32_t bodyCapacity_ = 0;
};

// One outgoing datagram and its destination.
class UDPPacket : public Packet {
 public:
  // Keeps a clone of the destination (null: none); writes the marker.
  UDPPacket(uint32_t payloadLength, i4_address* destination, uint8_t marker = kProtocolMarker);
  // The destination made by the installed protocol from the IPv4 word
  // (first octet in the lowest byte) and the port. Without a protocol the
  // packet has no destination and "ERROR: prot NULL 1\n" is reported.
  UDPPacket(uint32_t payloadLength, uint32_t ip, uint16_t port, uint8_t marker = kProtocolMarker);
  ~UDPPacket() override;

  // One send of the whole datagram; bytes receives the count sent.
  // COMPLETE when all went out, FAILED otherwise (also, without trying,
  // when there is no destination). The send budget is not consulted.
  int writeTo(i4_socket* socket, uint32_t& bytes) override;

  i4_address* destination() { return destination_; }

 private:
  i4_address* destination_ = nullptr;
};
