/*
 * Keeps server records, whose values live partly in plain fields and partly in Meta tags, and a
 * list that tells servers apart by ip and port. The ping and pref setters update field, tag and
 * rank together, while a read takes pref and history back from the tags. Both stored forms go
 * through writeFields and readFields, which must keep the same field order.
 */
#include "core/meta/ServerMeta.h"

#include <mutex>

#include "core/util/TextUtil.h"
#include "i4min/error/error.h"
#include "i4min/file/file.h"

namespace {

// The network head: 16 filler bytes, 4 for ip and 2 for port.
constexpr uint32_t FIXED_SIZE = 22;
constexpr uint32_t PREF_LOWEST = 0xFFFFFFFE;  // -2: below every ranked preference

void setIntTag(Meta* record, const char* name, uint32_t value) {
  record->set(name, &value, TAGTYPE_INT);
}

}  // namespace

ServerMeta::ServerMeta() = default;

ServerMeta::ServerMeta(const ServerMeta& other) : Meta() { copyFrom(&other); }

void ServerMeta::copyFrom(const Meta* other) {
  if (!other || other == this) return;
  Meta::copyFrom(other);
  auto* from = dynamic_cast<const ServerMeta*>(other);
  if (!from) return;
  ping = from->ping;
  history = from->history;
  pref = from->pref;
  rank = from->rank;
  ip = from->ip;
  port = from->port;
  spare = from->spare;
}

void ServerMeta::computeRank() {
  // With ping 50, pref 1 gives 3099950, pref 0 gives 2099950 and PREF_LOWEST gives 1099950; within
  // one preference a lower ping ranks higher. A ping below 2 gives rank 0.
  uint32_t base = pref == 0 ? 2000000u : pref == PREF_LOWEST ? 1000000u : pref * 3000000u;
  rank = ping >= 2 ? int32_t(base - uint32_t(ping) + 100000u) : 0;
}

void ServerMeta::afterRead() {
  pref = getIntById(TAG_PREF);
  history = getIntById(TAG_HISTORY);
  uint32_t zero = 0;
  setById(TAG_PING, &zero);
  setIntTag(this, "users", 0);
  setIntTag(this, "files", 0);
  computeRank();
}

bool ServerMeta::writeFields(i4_file* s, bool network) {
  bool ok = true;
  if (network) ok = s->write_fill(0, 16);
  // The write stands before "&& ok" so that it still runs after an earlier failure.
  ok = s->write_32(ip) == 4 && ok;
  ok = s->write_16(uint16_t(port)) == 2 && ok;
  return (network ? Meta::toNetwork(s) : Meta::toDisk(s)) && ok;
}

bool ServerMeta::readFields(i4_file* s, bool network) {
  try {
    if (network) {
      uint8_t skipped[16];
      s->readAll(skipped, sizeof skipped);
    }
    ip = s->read_32();
    port = s->read_16();
    if (!(network ? Meta::fromNetwork(s) : Meta::fromDisk(s))) return false;
  } catch (i4_err&) {
    // ip and port may already hold new values here, and afterRead has not run.
    return false;
  }
  afterRead();
  return true;
}

bool ServerMeta::toNetwork(i4_file* s) { return writeFields(s, true); }

bool ServerMeta::fromNetwork(i4_file* s) { return readFields(s, true); }

bool ServerMeta::toDisk(i4_file* s) {
  // afterRead restores history from the tag, so the field must be copied there before the tags are
  // written.
  setById(TAG_HISTORY, &history);
  return writeFields(s, false);
}

bool ServerMeta::fromDisk(i4_file* s) { return readFields(s, false); }

uint32_t ServerMeta::byteSize() { return Meta::byteSize() + FIXED_SIZE; }

bool ServerMeta::setAddress(const char* text, uint32_t serverPort) {
  port = serverPort;
  ip = parseIP(text);
  return ip != 0;
}

void ServerMeta::setPing(int32_t value) {
  if (value != 0) {
    history = 0;
    setById(TAG_HISTORY, &history);
  }
  ping = value;
  computeRank();
  setById(TAG_PING, &value);
}

void ServerMeta::setPref(uint32_t value) {
  pref = value;
  setById(TAG_PREF, &value);
  computeRank();
}

void ServerMeta::setCounts(uint32_t users, uint32_t files) {
  setIntTag(this, "users", users);
  setIntTag(this, "files", files);
}

bool ServerMeta::sameServer(const ServerMeta* other) const {
  // ip 0 counts as no address, so two records without one never match.
  return other && ip != 0 && ip == other->ip && port == other->port;
}

Meta* ServerList::newItem() { return new ServerMeta(); }

void ServerList::addOrUpdate(const ServerMeta* server) {
  if (!server || server->ip == 0) return;
  std::lock_guard<MetaList> hold(*this);
  LLNode* cursor = nullptr;
  while (auto* entry = static_cast<ServerMeta*>(records_.next(cursor))) {
    if (entry->sameServer(server)) {
      entry->copyFrom(server);
      return;
    }
  }
  records_.append(new ServerMeta(*server));
}

// Takes no lock itself; addIfAbsent calls it with the list already locked.
ServerMeta* ServerList::find(uint32_t serverIp, uint32_t serverPort) {
  LLNode* cursor = nullptr;
  while (auto* entry = static_cast<ServerMeta*>(records_.next(cursor))) {
    if (entry->ip == serverIp && entry->port == serverPort) return entry;
  }
  return nullptr;
}

bool ServerList::addIfAbsent(ServerMeta* server) {
  if (!server) return false;
  std::lock_guard<MetaList> hold(*this);
  // True leaves server with the caller; otherwise the list keeps this very object, not a copy as
  // in addOrUpdate.
  if (find(server->ip, server->port)) return true;
  records_.append(server);
  return false;
}
