// User and server records read from arbitrary bytes. The first input byte
// picks the reader: 0/1 a user record in the disk/network form, 2/3 a server
// record in the disk/network form, 4 a user list and 5 a server list in the
// disk form (the friends and server files).
//
// Whatever reads is dumped and compared, written out and must read back to a
// record that writes the very same bytes.
#include <cstddef>
#include <cstdint>

#include "core/meta/ServerMeta.h"
#include "core/meta/UserMeta.h"
#include "fuzz/fuzz_support.h"

namespace {

using fuzz::Bytes;

void user(const Bytes& input, bool network) {
  UserMeta record;
  if (!fuzz::roundTrip(record, input, network)) return;
  record.dump();
  UserMeta copy(record);
  fuzz::check(copy.equals(&record), "a copy is the same user");
  fuzz::check(fuzz::form(copy, network) == fuzz::form(record, network), "a copy writes the same bytes");
  record.name();
}

void server(const Bytes& input, bool network) {
  ServerMeta record;
  if (!fuzz::roundTrip(record, input, network)) return;
  ServerMeta copy(record);
  fuzz::check(copy.sameServer(&record) || record.ip == 0, "a copy is the same server");
  fuzz::check(fuzz::form(copy, network) == fuzz::form(record, network), "a copy writes the same bytes");
}

void users(const Bytes& input) {
  UserList list;
  if (fuzz::roundTrip(list, input, false)) {
    if (auto* first = static_cast<UserMeta*>(list.get(0))) {
      if (!first->hash.isZero()) fuzz::check(list.findByHash(first->hash) != nullptr, "a held user is found");
      // Users without hash leave the list without being deleted: their owner
      // (here this function) deletes them.
      MetaList owned;
      owned.addAll(&list);
      list.updateAddress(first->buddyIP, first->id);
      list.clear();
      owned.deleteAll();
      return;
    }
  }
  list.deleteAll();
}

void servers(const Bytes& input) {
  ServerList list;
  if (fuzz::roundTrip(list, input, false)) {
    if (auto* first = static_cast<ServerMeta*>(list.get(0))) {
      fuzz::check(list.find(first->ip, first->port) != nullptr, "a held server is found");
      list.addOrUpdate(first);
    }
  }
  list.deleteAll();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static void (*const modes[])(const Bytes&) = {
      [](const Bytes& b) { user(b, false); },   [](const Bytes& b) { user(b, true); },
      [](const Bytes& b) { server(b, false); }, [](const Bytes& b) { server(b, true); },
      users,                                    servers,
  };
  return fuzz::runMode(modes, data, size);
}
