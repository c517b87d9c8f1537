/*
 * Converts nodes to and from their record and compares them by ID and distance. Node::read and
 * Node::write both go through NodeRecord, so the byte layout is defined only by NodeRecord's read
 * and write, which must keep the same field order and widths.
 */
#include "overlay/Node.h"

#include <cstdlib>

#include "core/util/TextUtil.h"
#include "i4min/file/file.h"
#include "i4min/string/format.h"
#include "i4min/string/string.h"

NodeRecord NodeRecord::of(const Node& node) {
  NodeRecord record;
  record.id = node.id;
  record.ip = node.ip;
  record.port = static_cast<uint16_t>(node.port);
  // Counts above 255 wrap: 258 is stored as 2 and comes back as 2.
  record.failures = static_cast<uint8_t>(node.failures);
  return record;
}

void NodeRecord::read(i4_file* file) {
  file->readAll(id.data, sizeof id.data);
  ip = file->read_32();
  port = file->read_16();
  failures = file->read_8();
}

bool NodeRecord::write(i4_file* file) const {
  bool whole = id.write(file);
  // The write stands left of && so that it runs even after an earlier one fell short; whole then
  // stays false.
  whole = file->write_32(ip) == 4 && whole;
  whole = file->write_16(port) == 2 && whole;
  whole = file->write_8(failures) == 1 && whole;
  return whole;
}

void NodeRecord::copyTo(Node& node) const {
  node.id = id;
  node.ip = ip;
  node.port = port;
  node.failures = failures;
}

void Node::read(i4_file* file) {
  NodeRecord record;
  record.read(file);
  // Reached only when all four fields were read; an error thrown by the stream skips it and leaves
  // this node as it was.
  record.copyTo(*this);
}

bool Node::write(i4_file* file) const { return NodeRecord::of(*this).write(file); }

void Node::copyFrom(const Node* other) {
  if (other != nullptr) *this = *other;
}

bool Node::sameId(const Node* other) const { return other != nullptr && other->id == id; }

const char* Node::print(i4_str& out) const {
  // Holds the address text and must outlive the i4_sprintf call that uses it.
  i4_str address;
  char* hex = id.toHex();
  i4_sprintf(out, "%d) %s:%d (%s)", failures, ipToString(ip, address), static_cast<int>(port), hex);
  // toHex hands over an allocated string that the caller must free.
  free(hex);
  return out.c_str();
}

bool isCloser(const UniqueID& target, const UniqueID& a, const UniqueID& b) {
  // The first byte in which a and b differ holds their first differing bit,
  // and within it the smaller XOR with the target is the closer one.
  for (int i = 0; i < 16; ++i) {
    // With target byte 0x10, a 0x13 and b 0x18 the XORs are 3 and 8, so a is closer. Earlier bytes
    // were equal in a and b and cannot decide.
    if (a.data[i] != b.data[i]) return (a.data[i] ^ target.data[i]) < (b.data[i] ^ target.data[i]);
  }
  return false;
}
