/*
 * Serialises, copies and compares user records, and searches the list that holds them. Each reader
 * and writer handles the 22 fixed bytes itself and leaves the tags to the base class, so the two
 * sides must keep the same field order, which differs between disk and network. The record methods
 * take no lock, while the list searches hold the list's lock for the whole walk.
 */
#include "core/meta/UserMeta.h"

#include <cstdlib>
#include <mutex>

#include "core/meta/FileMeta.h"
#include "core/report/UIGateway.h"
#include "core/util/TextUtil.h"
#include "i4min/error/error.h"
#include "i4min/file/file.h"

namespace {
constexpr uint32_t FIXED_SIZE = 22;  // hash or address fields before the tags
}

UserList userList;

UserMeta::UserMeta() = default;

UserMeta::UserMeta(const UserMeta& other) : Meta() { copyFrom(&other); }

void UserMeta::copyFrom(const Meta* other) {
  if (!other || other == this) return;
  Meta::copyFrom(other);
  // A plain record gives null here: its tags are copied by now and the fields below keep their
  // values.
  auto* from = dynamic_cast<const UserMeta*>(other);
  if (!from) return;
  id = from->id;
  buddyIP = from->buddyIP;
  port = from->port;
  buddyPort = from->buddyPort;
  hash = from->hash;
  verified = from->verified;
  status = from->status;
}

bool UserMeta::toNetwork(i4_file* s) {
  try {
    // A failed write skips the remaining fixed fields, but the tag list is still written and the
    // answer is false.
    bool fixed = hash.write(s) && s->write_32(id) == 4 && s->write_16(port) == 2;
    return Meta::toNetwork(s) && fixed;
  } catch (i4_err&) {
    return false;
  }
}

bool UserMeta::fromNetwork(i4_file* s) {
  try {
    s->readAll(hash.data, sizeof hash.data);
    id = s->read_32();
    port = s->read_16();
    return Meta::fromNetwork(s);
  } catch (i4_err&) {
    return false;
  }
}

bool UserMeta::toDisk(i4_file* s) {
  // A low ID is worthless after a restart: it is stored as no address.
  bool low = isLowID(id);
  bool fixed = s->write_32(low ? 0 : id) == 4 && s->write_16(low ? 0 : port) == 2 && hash.write(s);
  return Meta::toDisk(s) && fixed;
}

bool UserMeta::fromDisk(i4_file* s) {
  // After a stream error the fields read before it keep their new values, so a false answer can
  // leave the record partly overwritten.
  try {
    id = s->read_32();
    port = s->read_16();
    s->readAll(hash.data, sizeof hash.data);
    return Meta::fromDisk(s);
  } catch (i4_err&) {
    return false;
  }
}

uint32_t UserMeta::byteSize() { return Meta::byteSize() + FIXED_SIZE; }

const char* UserMeta::name() { return recordName(this); }

void UserMeta::setName(const char* text) { setById(TAG_NAME, text); }

bool UserMeta::equals(const UserMeta* other) const {
  if (!other) return false;
  bool sameAddress = isLowID(id) ? id == other->id && buddyIP == other->buddyIP &&
                                       port == other->port && buddyPort == other->buddyPort
                                 : id == other->id && port == other->port;
  // The zero test keeps two records without a hash from matching each other.
  return sameAddress || (!hash.isZero() && hash == other->hash);
}

void UserMeta::dump() {
  i4_str address, buddy;
  ipToString(id, address);
  ipToString(buddyIP, buddy);
  mainUI->report("IP: %s : %d", address.c_str(), int(port));
  mainUI->report("BIP: %s : %d", buddy.c_str(), int(buddyPort));
  char* hex = hash.toHex();
  mainUI->report("ID: %s", hex);
  free(hex);
  print();
}

Meta* UserList::newItem() { return new UserMeta(); }

UserMeta* UserList::findByHash(const UniqueID& userHash) {
  std::lock_guard<MetaList> hold(*this);
  LLNode* cursor = nullptr;
  while (auto* user = static_cast<UserMeta*>(records_.next(cursor))) {
    if (user->hash == userHash) return user;
  }
  return nullptr;
}

void UserList::updateAddress(uint32_t buddy, uint32_t userId) {
  std::lock_guard<MetaList> hold(*this);
  LLIterator walk(&records_);
  while (walk.hasMore()) {
    auto* user = static_cast<UserMeta*>(walk.next());
    if (user->buddyIP != buddy || user->id != userId) continue;
    if (user->hash.isZero()) {
      // Removing through the iterator lets the walk go on to the next record.
      walk.removeCurrent();
    } else {
      user->buddyIP = 0;
      user->id = 0;
    }
  }
}
