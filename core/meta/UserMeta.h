// The record of one user of the network: its user hash, the ID under which it
// is reached (its IPv4 address, or a low ID when it is firewalled and reached
// through its buddy), its TCP port, its buddy's address and port, and tags
// such as its name. UserList is the record list of users.
//
// Disk form: u32 ID, u16 TCP port (both written as 0 for a low ID), 16-byte
// user hash, the tag list. Network form: user hash, u32 ID (a low ID is sent
// as it is), u16 TCP port, the tag list. Buddy IP and port are in neither.
//
// A record has no lock: its holder guards it.
#pragma once

#include <cstdint>

#include "core/meta/Meta.h"
#include "core/util/UniqueID.h"

class i4_file;

// An ID of at most this value is a low ID: the user cannot accept
// connections and is reached through its buddy. A larger ID is the user's
// IPv4 address, first number of the dotted form in the lowest byte.
constexpr uint32_t MAX_LOW_ID = 0xFFFFFF;
inline bool isLowID(uint32_t id) { return id <= MAX_LOW_ID; }

class UserMeta : public Meta {
 public:
  // Every field zero, no tags.
  UserMeta();
  UserMeta(const UserMeta& other);
  UserMeta& operator=(const UserMeta&) = delete;
  ~UserMeta() override = default;

  // Readers answer the tag list's result and false on a stream error;
  // toDisk answers the tag list writer's result. A disk form read gives a
  // low ID back as ID 0 with port 0; buddy IP and port keep their values.
  bool toNetwork(i4_file* s) override;
  bool fromNetwork(i4_file* s) override;
  bool toDisk(i4_file* s) override;
  bool fromDisk(i4_file* s) override;
  // The tag list's size + 22.
  uint32_t byteSize() override;

  // Tags, ID, buddy IP, ports, user hash and both holder words of other (a
  // UserMeta; a plain record brings its tags only); null: nothing.
  void copyFrom(const Meta* other) override;

  // The name tag's text; a record without one first gets the name "????".
  const char* name();
  void setName(const char* text);
  // Whether other denotes the same user: by address (for a high ID of this
  // record: ID and port; for a low ID: ID, buddy IP, port and buddy port),
  // else by a non-zero user hash. Not symmetric; false for null.
  bool equals(const UserMeta* other) const;
  // "IP: %s : %d", "BIP: %s : %d", "ID: %s", then the tags, through the reporter.
  void dump();

  uint32_t id = 0;       // IPv4 address, or a low ID
  uint32_t buddyIP = 0;  // the buddy through which a low-ID user is reached
  uint16_t port = 0;     // TCP port
  uint16_t buddyPort = 0;
  UniqueID hash;         // user hash
  // Never serialised: 1 when the hello that brought the record carried a
  // matching stamp (file sources read it).
  uint32_t verified = 0;
  // Never serialised: the friend list's connection state of a friend.
  uint32_t status = 0;
};

// A record list of users (the friends file, for one).
class UserList : public MetaList {
 public:
  // A new empty UserMeta.
  Meta* newItem() override;
  // Under the lock: the first user with the user hash, or null.
  UserMeta* findByHash(const UniqueID& userHash);
  // Under the lock: every user reached through this buddy IP under this ID
  // loses that address (buddy IP and ID become 0); one without a user hash
  // is taken out of the list (not deleted: the list does not own it).
  void updateAddress(uint32_t buddy, uint32_t userId);
};

// The one user list of the process.
extern UserList userList;
