#include "core/net/Packet.h"

#include <algorithm>
#include <cstring>

#include "core/net/ProtocolHolder.h"
#include "core/report/UIGateway.h"
#include "core/util/TextUtil.h"
#include "i4min/memory/malloc4.h"
#include "i4min/net/socket.h"

namespace {

constexpr uint32_t kGrowStep = 1024;

uint8_t* zeroedBuffer(uint32_t length) {
  if (length == 0) return nullptr;
  auto* buffer = static_cast<uint8_t*>(i4_malloc(length));
  memset(buffer, 0, length);
  return buffer;
}

}  // namespace

int32_t receiveBudget = kUnlimitedBudget;
int32_t sendBudget = kUnlimitedBudget;

uint32_t withinBudget(uint32_t wanted, int32_t budget) {
  return budget <= 0 ? 0 : std::min(wanted, static_cast<uint32_t>(budget));
}

void spendBudget(int32_t& budget, int64_t moved) {
  budget = moved >= budget ? 0 : static_cast<int32_t>(budget - std::max<int64_t>(moved, 0));
}

Packet::Packet(uint32_t length) : file_(zeroedBuffer(length), length, kGrowStep), length_(length) {}

Packet::~Packet() { i4_free(file_.buffer()); }

int Packet::readFrom(i4_socket*, uint32_t& bytes) {
  bytes = 0;
  return PACKET_PARTIAL;
}

int Packet::writeTo(i4_socket*, uint32_t& bytes) {
  bytes = 0;
  return PACKET_PARTIAL;
}

// ---------------------------------------------------------------------------

TCPPacket::TCPPacket(uint32_t payloadLength, uint8_t marker, bool closeFlag)
    : Packet(payloadLength + 5), close_(closeFlag) {
  file_.write_8(marker);
  file_.write_32(payloadLength);
}

void TCPPacket::finalizeLength() {
  uint32_t end = file_.tell();
  length_ = end;
  file_.seek(1);
  file_.write_32(end >= 5 ? end - 5 : 0);
  file_.seek(end);
}

Packet* TCPPacket::copy() {
  auto* twin = new TCPPacket(length_ >= 5 ? length_ - 5 : 0);
  twin->file_.seek(0);
  twin->file_.write(data(), static_cast<int>(length_));
  twin->file_.seek(std::min<uint32_t>(5, length_));
  return twin;
}

int TCPPacket::writeTo(i4_socket* socket, uint32_t& bytes) {
  bytes = 0;
  uint32_t n = withinBudget(length_ - written_, sendBudget);
  if (n < 1) return PACKET_PARTIAL;
  int r = socket->write(data() + written_, static_cast<int>(n));
  if (r >= 1) {
    spendBudget(sendBudget, r);
    bytes = static_cast<uint32_t>(r);
    written_ += static_cast<uint32_t>(r);
    return written_ == length_ ? PACKET_COMPLETE : PACKET_PARTIAL;
  }
  return r < 0 ? PACKET_FAILED : PACKET_PARTIAL;
}

// ---------------------------------------------------------------------------

TCPReadPacket::TCPReadPacket(uint8_t expectedMarker) : Packet(0), marker_(expectedMarker) {
  file_.set_buffer(nullptr, 0, 0);
}

TCPReadPacket::~TCPReadPacket() {
  // The file only borrows the body; keep the base from freeing it too.
  file_.set_buffer(nullptr, 0, 0);
  i4_free(body_);
}

int TCPReadPacket::readFrom(i4_socket* socket, uint32_t& bytes) {
  bytes = 0;
  if (!headerComplete()) {
    int r = readHeader(socket, bytes);
    if (r != PACKET_COMPLETE) return r;
  }
  return readBody(socket, bytes);
}

int TCPReadPacket::readHeader(i4_socket* socket, uint32_t& bytes) {
  if (headerComplete()) return PACKET_COMPLETE;
  int r = socket->read(header_ + headerRead_, static_cast<int>(kHeaderSize - headerRead_));
  if (r < 0) return PACKET_FAILED;
  if (r == 0) return PACKET_PARTIAL;
  bytes += static_cast<uint32_t>(r);
  headerRead_ += static_cast<uint32_t>(r);
  if (!headerComplete()) return PACKET_PARTIAL;
  return headerFits(header_, marker_, maxLength_, length_) ? PACKET_COMPLETE : PACKET_FAILED;
}

bool TCPReadPacket::headerFits(const uint8_t* header, uint8_t marker, uint32_t maxLength, uint32_t& length) {
  length = static_cast<uint32_t>(header[1]) | static_cast<uint32_t>(header[2]) << 8 |
           static_cast<uint32_t>(header[3]) << 16 | static_cast<uint32_t>(header[4]) << 24;
  // An empty frame would never complete and stall the connection; a huge
  // one is an attempt to make us reserve memory.
  return header[0] == marker && length != 0 && length <= maxLength;
}

uint32_t TCPReadPacket::bodyRoom() {
  // Reserve in step with what has arrived (at most twice the bytes read, or
  // the first chunk), never what the header merely announces; grow only
  // when full (or still small), so the body is copied a bounded number of
  // times.
  uint32_t allowed = static_cast<uint32_t>(
      std::min<uint64_t>(length_, std::max<uint64_t>(uint64_t{bodyRead_} * 2, kFirstBodyChunk)));
  bool full = bodyCapacity_ == bodyRead_;
  if (bodyCapacity_ < allowed && (full || bodyCapacity_ < kFirstBodyChunk)) {
    body_ = static_cast<uint8_t*>(i4_realloc(body_, allowed));
    bodyCapacity_ = allowed;
  }
  return std::min(bodyCapacity_, length_) - bodyRead_;
}

int TCPReadPacket::readBody(i4_socket* socket, uint32_t& bytes) {
  // A body that is all there is taken in this call: each read that filled
  // the room grows it (still in step with what arrived) and reads on, so a
  // large frame costs its connection no more passes than a small one.
  for (;;) {
    uint32_t n = withinBudget(length_ - bodyRead_, receiveBudget);
    if (n < 1) return PACKET_PARTIAL;
    n = std::min(n, bodyRoom());
    int r = socket->read(body_ + bodyRead_, static_cast<int>(n));
    if (r < 0) return PACKET_FAILED;
    if (r == 0) return PACKET_PARTIAL;
    spendBudget(receiveBudget, r);
    bytes += static_cast<uint32_t>(r);
    bodyRead_ += static_cast<uint32_t>(r);
    if (bodyRead_ == length_) break;
    if (static_cast<uint32_t>(r) < n) return PACKET_PARTIAL;
  }
  // Exactly the payload is readable; reads beyond it fail.
  file_.set_buffer(body_, length_, 0);
  return PACKET_COMPLETE;
}

void TCPReadPacket::reset() {
  file_.set_buffer(nullptr, 0, 0);
  if (bodyCapacity_ > kKeptBodyCapacity) {
    i4_free(body_);
    body_ = nullptr;
    bodyCapacity_ = 0;
  }
  memset(header_, 0, sizeof header_);
  headerRead_ = 0;
  bodyRead_ = 0;
  length_ = 0;
}

// ---------------------------------------------------------------------------

UDPPacket::UDPPacket(uint32_t payloadLength, i4_address* destination, uint8_t marker)
    : Packet(payloadLength + 1), destination_(destination ? destination->clone() : nullptr) {
  file_.write_8(marker);
}

UDPPacket::UDPPacket(uint32_t payloadLength, uint32_t ip, uint16_t port, uint8_t marker)
    : Packet(payloadLength + 1) {
  file_.write_8(marker);
  std::shared_ptr<i4_protocol> protocol = protocolHolder.get();
  if (!protocol) {
    mainUI->reportError("ERROR: prot NULL 1\n");
    return;
  }
  i4_str text;
  destination_ = protocol->get_address(ipToString(ip, text), port);
}

UDPPacket::~UDPPacket() { delete destination_; }

int UDPPacket::writeTo(i4_socket* socket, uint32_t& bytes) {
  bytes = 0;
  if (!destination_) return PACKET_FAILED;
  int r = socket->send_to(data(), static_cast<int>(length_), destination_);
  if (r > 0) bytes = static_cast<uint32_t>(r);
  return r == static_cast<int>(length_) ? PACKET_COMPLETE : PACKET_FAILED;
}
