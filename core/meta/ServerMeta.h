// The record of a server (address, port, preference, ping and a rank derived
// from them) and the operations of a list of servers.
//
// Disk form: u32 IP, u16 port, the tag list. Network form: 16 zero bytes
// (skipped on reading), u32 IP, u16 port, the tag list.
#pragma once

#include <cstdint>

#include "core/meta/Meta.h"

class i4_file;

class ServerMeta : public Meta {
 public:
  ServerMeta();
  ServerMeta(const ServerMeta& other);
  ServerMeta& operator=(const ServerMeta&) = delete;
  ~ServerMeta() override = default;

  // Writing the disk form first stores the history in its tag. After a
  // successful read the preference and history come from their tags, the
  // "ping", "users" and "files" tags are set to 0 and the rank is
  // recomputed. Readers answer false on a stream error.
  bool toNetwork(i4_file* s) override;
  bool fromNetwork(i4_file* s) override;
  bool toDisk(i4_file* s) override;
  bool fromDisk(i4_file* s) override;
  // The tag list's size + 22.
  uint32_t byteSize() override;

  // Tags and every field of other (a ServerMeta; a plain record brings its
  // tags only); null: nothing.
  void copyFrom(const Meta* other) override;

  // Takes the port and the address of a dotted IP text (0 when it is not
  // four numbers); answers whether the address is not 0.
  bool setAddress(const char* ip, uint32_t serverPort);
  // A non-zero ping clears the history; the ping and its tag take the value
  // and the rank is recomputed.
  void setPing(int32_t value);
  void setPref(uint32_t value);
  // Sets the integer tags "users" and "files".
  void setCounts(uint32_t users, uint32_t files);
  // Same non-zero IP and same port.
  bool sameServer(const ServerMeta* other) const;
  // Order of a server list, best first.
  bool ranksAbove(const ServerMeta* other) const { return rank > other->rank; }

  int32_t ping = 1;
  uint32_t history = 0;
  uint32_t pref = 0;
  int32_t rank = 0;
  uint32_t ip = 0;
  uint32_t port = 0;  // TCP port, written as u16
  uint32_t spare = 0;  // copied, otherwise untouched

 private:
  void computeRank();
  // What every successful read does afterwards.
  void afterRead();
  bool readFields(i4_file* s, bool network);
  bool writeFields(i4_file* s, bool network);
};

// A record list of ServerMeta.
class ServerList : public MetaList {
 public:
  Meta* newItem() override;
  // Under the lock: the first entry that is the same server takes a copy of
  // server; otherwise a copy is appended. Null or IP 0: nothing.
  void addOrUpdate(const ServerMeta* server);
  // The first entry with this IP and port, or null (no lock: for the owner).
  ServerMeta* find(uint32_t serverIp, uint32_t serverPort);
  // Under the lock: appends server itself (the list takes it over) unless an
  // entry with its IP and port is held; answers whether one was held (the
  // caller then keeps server).
  bool addIfAbsent(ServerMeta* server);
};
