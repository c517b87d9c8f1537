/*
 * Turns overlay messages into bytes and back, one payload struct per layout. A reader with fields
 * checks the claimed length against its minimum, reads into locals through readChecked, and
 * changes the struct only once everything has succeeded. Writing goes through Writer, which puts
 * the type byte first and remembers whether the stream took everything; datagramTo sizes the
 * packet from packetLength, so both must count the same bytes. Searches and index entries vary in
 * length and are parsed from a copied buffer. Stamped bodies are laid out as a whole datagram
 * before stamping.
 */
#include "overlay/Datagram.h"

#include <cstdlib>

#include "core/net/PeerStamp.h"
#include "core/net/UDPAnnex.h"
#include "i4min/error/error.h"
#include "i4min/file/file.h"
#include "i4min/net/address.h"
#include "overlay/Service.h"

namespace {

constexpr uint32_t kIdSize = 16;

struct MinPayload {
  uint8_t type;
  uint32_t bytes;
};

// Sizes count the payload alone, without marker and type byte, and come from the constants the
// readers use, so the two agree. A type with no row gets 0 from minPayloadOf, the same answer as
// an empty payload such as INODE_HELLO_ACK, so 0 does not show that a type is known.
constexpr MinPayload kMinPayloads[] = {
    {INODE_BOOT, NodePayload::kMinPayload},
    {INODE_BOOT_NODES, BootNodesPayload::kMinPayload},
    {INODE_HELLO, NodePayload::kMinPayload},
    {INODE_HELLO_ACK, EmptyPayload::kMinPayload},
    {INODE_EXPLORE, ExplorePayload::kMinPayload},
    {INODE_EXPLORE_NODES, ExploreNodesPayload::kMinPayload},
    {INODE_SEARCH, SearchPayload::kMinPayload},
    {INODE_SEARCH_RESULT, ServicePayload::kMinPayload},
    {INODE_SEARCH_END, SearchEndPayload::kMinPayload},
    {INODE_PUBLISH, ServicePayload::kMinPayload},
    {INODE_PUBLISH_ACK, PublishAckPayload::kMinPayload},
    {INODE_BUDDY, NodePayload::kMinPayload},
    {INODE_BUDDY_ACK, PortPayload::kMinPayload},
    {INODE_BUDDY_NACK, EmptyPayload::kMinPayload},
    {INODE_CALLBACK, CallbackPayload::kMinPayload},
    {INODE_CALLBACK_ACK, IdPayload::kMinPayload},
    {INODE_CALLBACK_NACK, IdPayload::kMinPayload},
    {INODE_FIREWALL_TEST, PortPayload::kMinPayload},
    {INODE_FIREWALL_IP, WordPayload::kMinPayload},
    {INODE_FIREWALL_OPEN, EmptyPayload::kMinPayload},
    {INODE_FIREWALL_CLOSED, EmptyPayload::kMinPayload},
    {INODE_STAMPED_PING, StampedBody::kMinPayload},
    {INODE_STAMPED_PONG, StampedBody::kMinPayload},
    {INODE_SUSPECT_NODE, NodePayload::kMinPayload},
    {INODE_GETNUMBUDDIES, EmptyPayload::kMinPayload},
    {INODE_NUMBUDDIES, WordPayload::kMinPayload},
};

// Runs the reads of a payload whose length was checked: a stream holding
// fewer bytes than its length claimed raises, and that refuses it too.
template <typename Reads>
bool readChecked(Reads&& reads) {
  // Only i4_err becomes a refusal; any other exception, such as a failed allocation, passes
  // through. Reads done before the raise are not undone, which is why the callers' lambdas fill
  // locals.
  try {
    reads();
    return true;
  } catch (const i4_err&) {
    return false;
  }
}

void readId(i4_file* in, UniqueID& id) { in->readAll(id.data, kIdSize); }

// The records after a count, read only when the bytes left hold them all.
bool readNodes(i4_file* in, uint32_t count, uint32_t room, std::vector<NodeRecord>& nodes) {
  // Checked before resize, so a false count costs no memory. With a boot payload of 50 bytes, room
  // is 48 and 48 / 23 is 2: a count of 3 is refused, while a count of 2 is read and the last 2
  // bytes are ignored.
  if (count > room / NodeRecord::kSize) return false;
  nodes.resize(count);
  for (NodeRecord& node : nodes) node.read(in);
  return true;
}

// Writes the type byte and the fields after it; ok stays true only while
// the stream takes every byte.
class Writer {
 public:
  Writer(i4_file* out, uint8_t type) : out_(out) { u8(type); }
  Writer& u8(uint8_t v) { return took(out_->write_8(v) == 1); }
  Writer& u16(uint16_t v) { return took(out_->write_16(v) == 2); }
  Writer& u32(uint32_t v) { return took(out_->write_32(v) == 4); }
  Writer& id(const UniqueID& v) { return took(v.write(out_)); }
  Writer& node(const NodeRecord& v) { return took(v.write(out_)); }
  Writer& nodes(const std::vector<NodeRecord>& v, size_t n) {
    for (size_t i = 0; i < n; ++i) node(v[i]);
    return *this;
  }
  bool ok() const { return ok_; }

 private:
  // Failure sticks: one short write leaves ok_ false for good, though later writes in the chain
  // are still attempted.
  Writer& took(bool all) {
    ok_ = ok_ && all;
    return *this;
  }
  i4_file* out_;
  bool ok_ = true;
};

// Both write and packetLength use this cap, so the count field, the records written and the packet
// size agree.
size_t capped(const std::vector<NodeRecord>& nodes, uint32_t max) { return nodes.size() < max ? nodes.size() : max; }

// The payload's bytes, copied out so that a record of variable length is
// parsed within them and nowhere else. False when the stream holds fewer, or
// when more are claimed than a datagram carries.
bool takePayload(i4_file* in, uint32_t length, std::vector<uint8_t>& bytes) {
  // Callers have already checked their minimum of 21 or 36 bytes, so length is not 0 here. The
  // upper limit is tested before resize, so a claimed length cannot ask for a buffer of any size.
  if (length > UDPAnnex::kReceiveSize) return false;
  bytes.resize(length);
  return readChecked([&] { in->readAll(bytes.data(), static_cast<int>(length)); });
}

}  // namespace

uint32_t minPayloadOf(uint8_t type) {
  for (const MinPayload& entry : kMinPayloads) {
    if (entry.type == type) return entry.bytes;
  }
  return 0;
}

// ---- one node ----

bool NodePayload::read(i4_file* in, uint32_t length) {
  NodeRecord got;
  if (length < kMinPayload || !readChecked([&] { got.read(in); })) return false;
  node = got;
  return true;
}

bool NodePayload::write(i4_file* out) const { return Writer(out, type).node(node).ok(); }

// ---- nothing ----

bool EmptyPayload::read(i4_file*, uint32_t) { return true; }

bool EmptyPayload::write(i4_file* out) const { return Writer(out, type).ok(); }

// ---- boot answer ----

bool BootNodesPayload::read(i4_file* in, uint32_t length) {
  std::vector<NodeRecord> got;
  if (length < kMinPayload) return false;
  bool counted = false;
  // Two failures are told apart here: readChecked answers false when the stream raises, while
  // counted stays false when the records cannot fit. The minimum is the 2 count bytes, so the rest
  // of length is the room for records.
  if (!readChecked([&] { counted = readNodes(in, in->read_16(), length - kMinPayload, got); }) || !counted) return false;
  nodes = std::move(got);
  return true;
}

bool BootNodesPayload::write(i4_file* out) const {
  const size_t n = capped(nodes, kMaxNodes);
  return Writer(out, type).u16(static_cast<uint16_t>(n)).nodes(nodes, n).ok();
}

// Three nodes give 1 + 2 + 23 x 3 = 72 bytes, marker not counted. At the cap of 133 it is 3062, or
// 3063 with the marker; one more record would pass 3072.
uint32_t BootNodesPayload::packetLength() const {
  return 1 + kMinPayload + NodeRecord::kSize * static_cast<uint32_t>(capped(nodes, kMaxNodes));
}

// ---- explore ----

bool ExplorePayload::read(i4_file* in, uint32_t length) {
  ExplorePayload got;
  if (length < kMinPayload || !readChecked([&] {
        got.wanted = in->read_8();
        readId(in, got.target);
      }))
    return false;
  *this = got;
  return true;
}

bool ExplorePayload::write(i4_file* out) const { return Writer(out, type).u8(wanted).id(target).ok(); }

// ---- explore answer ----

bool ExploreNodesPayload::read(i4_file* in, uint32_t length) {
  UniqueID gotTarget;
  std::vector<NodeRecord> got;
  if (length < kMinPayload) return false;
  bool counted = false;
  if (!readChecked([&] {
        readId(in, gotTarget);
        counted = readNodes(in, in->read_8(), length - kMinPayload, got);
      }) ||
      !counted)
    return false;
  target = gotTarget;
  nodes = std::move(got);
  return true;
}

bool ExploreNodesPayload::write(i4_file* out) const {
  const size_t n = capped(nodes, kMaxNodes);
  return Writer(out, type).id(target).u8(static_cast<uint8_t>(n)).nodes(nodes, n).ok();
}

uint32_t ExploreNodesPayload::packetLength() const {
  return 1 + kMinPayload + NodeRecord::kSize * static_cast<uint32_t>(capped(nodes, kMaxNodes));
}

// ---- search ----

SearchPayload::SearchPayload(ServiceSearch* s) : search(s) {
  if (search) search->addRef();
}

SearchPayload::~SearchPayload() {
  if (search) search->release();
}

bool SearchPayload::read(i4_file* in, uint32_t length) {
  std::vector<uint8_t> bytes;
  if (length < kMinPayload || !takePayload(in, length, bytes)) return false;
  i4_ram_file_class payload(bytes.data(), length, 0);
  auto* got = new ServiceSearch();
  // One reference holds got from here on: a failed parse gives it back, and a good one hands it
  // over to search.
  got->addRef();
  bool read = false;
  // The result of readChecked is not needed: when the parse raises, the assignment never happens
  // and read stays false, which leads to the same refusal.
  readChecked([&] { read = got->read(&payload); });
  if (!read) {
    got->release();
    return false;
  }
  // The former search is let go only after the new one has parsed, so a refused datagram leaves it
  // in place.
  if (search) search->release();
  search = got;
  return true;
}

bool SearchPayload::write(i4_file* out) const {
  Writer w(out, type);
  return search && w.ok() && search->write(out);
}

uint32_t SearchPayload::packetLength() const { return 1 + (search ? search->byteSize() : kMinPayload); }

// ---- one index entry ----

ServicePayload::ServicePayload(uint8_t t) : type(t) {}

ServicePayload::ServicePayload(uint8_t t, std::unique_ptr<Service> s) : type(t), service(std::move(s)) {}

ServicePayload::~ServicePayload() = default;

bool ServicePayload::read(i4_file* in, uint32_t length) {
  std::vector<uint8_t> bytes;
  if (length < kMinPayload || !takePayload(in, length, bytes)) return false;
  i4_ram_file_class payload(bytes.data(), length, 0);
  auto got = std::make_unique<Service>();
  if (!got->fromNetwork(&payload)) return false;
  // Frees any entry held before. On the refusals above, got frees the half-read entry itself and
  // service is untouched.
  service = std::move(got);
  return true;
}

bool ServicePayload::write(i4_file* out) const {
  Writer w(out, type);
  return service && w.ok() && service->toNetwork(out);
}

uint32_t ServicePayload::packetLength() const { return 1 + (service ? service->byteSize() : kMinPayload); }

// ---- end of a page of results ----

bool SearchEndPayload::read(i4_file* in, uint32_t length) {
  SearchEndPayload got;
  if (length < kMinPayload || !readChecked([&] {
        readId(in, got.hash);
        got.next = in->read_16();
        got.total = in->read_16();
      }))
    return false;
  *this = got;
  return true;
}

bool SearchEndPayload::write(i4_file* out) const { return Writer(out, type).id(hash).u16(next).u16(total).ok(); }

// ---- publication stored ----

bool PublishAckPayload::read(i4_file* in, uint32_t length) {
  PublishAckPayload got;
  if (length < kMinPayload || !readChecked([&] {
        readId(in, got.serviceId);
        got.count = length == kCountedPayload ? in->read_8() : 0;
      }))
    return false;
  *this = got;
  return true;
}

// Always writes the 17-byte form, 16 id bytes and the count, which is the one length from which
// read takes a count.
bool PublishAckPayload::write(i4_file* out) const { return Writer(out, type).id(serviceId).u8(count).ok(); }

// ---- a port ----

bool PortPayload::read(i4_file* in, uint32_t length) {
  uint16_t got = 0;
  if (length < kMinPayload || !readChecked([&] { got = in->read_16(); })) return false;
  port = got;
  return true;
}

bool PortPayload::write(i4_file* out) const { return Writer(out, type).u16(port).ok(); }

// ---- call-back request ----

bool CallbackPayload::read(i4_file* in, uint32_t length) {
  CallbackPayload got;
  if (length < kMinPayload || !readChecked([&] {
        readId(in, got.id);
        got.port = in->read_16();
      }))
    return false;
  *this = got;
  return true;
}

bool CallbackPayload::write(i4_file* out) const { return Writer(out, type).id(id).u16(port).ok(); }

// ---- an id ----

bool IdPayload::read(i4_file* in, uint32_t length) {
  UniqueID got;
  if (length < kMinPayload || !readChecked([&] { readId(in, got); })) return false;
  id = got;
  return true;
}

bool IdPayload::write(i4_file* out) const { return Writer(out, type).id(id).ok(); }

// ---- a word ----

bool WordPayload::read(i4_file* in, uint32_t length) {
  uint32_t got = 0;
  if (length < kMinPayload || !readChecked([&] { got = in->read_32(); })) return false;
  value = got;
  return true;
}

bool WordPayload::write(i4_file* out) const { return Writer(out, type).u32(value).ok(); }

// ---- stamped ping and pong ----

namespace {

// The whole datagram as the stamp covers it: marker, type, the fields and
// the four stamp bytes (as given; PeerStamp rewrites them).
void layOut(const StampedBody& body, uint8_t block[StampedBody::kDatagramSize]) {
  // The fields fill bytes 0 to 44: marker 1, type 1, one 4, node 23, random words 16. Bytes 45 to
  // 48, the stamp, stay as the caller had them, so read can put the received stamp there
  // beforehand.
  i4_ram_file_class file(block, StampedBody::kDatagramSize, 0);
  file.write_8(kProtocolMarker);
  Writer(&file, body.type).u32(body.one).node(body.node).u32(body.random[0]).u32(body.random[1]).u32(body.random[2]).u32(body.random[3]);
}

}  // namespace

// Call this before write, which sends the words as they are: without it a new body carries four
// zeros.
void StampedBody::randomize() {
  for (uint32_t& word : random) word = static_cast<uint32_t>(rand());
}

bool StampedBody::read(i4_file* in, uint32_t length) {
  // The stream starts after the type byte, so the stamp is computed with this struct's own type.
  // That has to be the type that arrived, or a correct stamp will not match.
  StampedBody got(type);
  uint8_t received[kDatagramSize];
  if (length < kMinPayload || !readChecked([&] {
        got.one = in->read_32();
        got.node.read(in);
        for (uint32_t& word : got.random) word = in->read_32();
        in->readAll(received + kDatagramSize - 4, 4);
      }))
    return false;
  layOut(got, received);
  // A wrong stamp does not make read fail: true means only that the fields were read, and the
  // caller has to look at stampValid as well.
  got.stampValid = PeerStamp::stampPacket(received, kDatagramSize, kSeed);
  *this = got;
  return true;
}

bool StampedBody::write(i4_file* out) const {
  uint8_t block[kDatagramSize] = {};
  layOut(*this, block);
  PeerStamp::stampPacket(block, kDatagramSize, kSeed);
  // The packet has written the marker already.
  return out->write(block + 1, kDatagramSize - 1) == static_cast<int>(kDatagramSize - 1);
}

uint32_t sourceIp(const UDPMessageInfo& message) {
  if (message.sender == nullptr) return 0;
  uint8_t bytes[4] = {};
  i4_ram_file_class file(bytes, sizeof bytes, 0);
  if (message.sender->write_ip(&file) != 4) return 0;
  // Bytes 10, 0, 0, 200 become 0xC800000A. The last byte is widened first, because 200 shifted by
  // 24 as an int would run into the sign bit.
  return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

uint16_t sourcePort(const UDPMessageInfo& message) {
  return message.sender == nullptr ? 0 : message.sender->get_port();
}
