#include "transfer/Peer.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "core/net/MessageQ.h"
#include "core/net/NetworkGateway.h"
#include "core/net/PeerStamp.h"
#include "core/report/UIGateway.h"
#include "core/settings/CoreOptions.h"
#include "core/util/TextUtil.h"
#include "i4min/file/file.h"
#include "overlay/FlockGateway.h"
#include "transfer/ClientPool.h"

namespace {

// Where the user record's port sits in a hello payload: after the opcode, the
// mark (ICLT_HELLO only), the user hash and the ID.
constexpr uint32_t portOffset(bool withMark) { return 1 + (withMark ? 1 : 0) + 16 + 4; }

uint32_t ownBuddyIP() { return networkGateway ? networkGateway->getBuddyIP() : coreOptions.ownBuddyIp(); }
// A line of any length (the user name comes from the peer).
std::string formatLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string line(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  vsnprintf(line.data(), line.size() + 1, format, again);
  va_end(again);
  return line;
}

uint16_t ownBuddyPort() { return networkGateway ? networkGateway->getBuddyPort() : coreOptions.ownBuddyPort(); }

}  // namespace

Peer::Peer(uint32_t ip, uint16_t port, bool keep, ClientPool* pool)
    : TCPConnection(ip, port), pool_(pool), keep_(keep) {
  user.id = ip;
  user.port = port;
  setFrameLimit(kMaxHelloLength);
}

Peer::Peer(i4_socket* socket, ClientPool* pool) : TCPConnection(socket), pool_(pool), keep_(true) {
  setFrameLimit(kMaxHelloLength);
}

Peer::~Peer() {
  if (pool_) pool_->removePeer(this);
}

void Peer::clock(int32_t elapsedMs) {
  if (!partner_ && elapsedMs > 0) {
    uint64_t idle = uint64_t{idleTime_} + static_cast<uint32_t>(elapsedMs);
    idleTime_ = idle > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(idle);
    if (idleTime_ > kIdleLimitMs) requestClose();
  }
  ClockedConnection::clock(elapsedMs);
}

const char* Peer::describe(i4_str& out) {
  char rates[64];
  snprintf(rates, sizeof rates, "(%.2f,%.2f)", receiveAverage(), sendAverage());
  out = formatLine("%s [%s:%d] (%d) %d %s [%d] keep: %d", getUserName(), hostText_.c_str(),
                   static_cast<int16_t>(remotePort_), static_cast<int>(idleTime_),
                   static_cast<int>(user.getInt("Version")), rates, static_cast<int>(user.verified),
                   partner_ ? 1 : 0)
            .c_str();
  return out.c_str();
}

TCPConnection* Peer::createFromSocket(i4_socket* socket) { return new Peer(socket, pool_); }

void Peer::onConnectFailed() {
  MessageQ* queue = pool_ ? pool_->host().messages : nullptr;
  if (!queue) return;
  auto* msg = new PeerAddressMsg{remoteIP_, remotePort_};
  if (!queue->post(IMSG_CONNECTFAILED, msg)) delete msg;
}

void Peer::addRef(const char*) { useCount_++; }

void Peer::release() {
  int32_t held = useCount_.load();
  do {
    if (held < 1) {
      mainUI->debug("Peer released without a holder: %s\n", getUserName());
      return;
    }
  } while (!useCount_.compare_exchange_weak(held, held - 1));
  if (held == 1 && !keep_) closeAfterSend();
}

void Peer::setPartner(bool partner) {
  partner_ = partner;
  if (partner) idleTime_ = 0;
}

void Peer::setAddress(uint32_t ip) {
  if (ip == 0) ip = getPeerIP(socket());
  user.id = ip;
  remoteIP_ = ip;
  ipToString(ip, hostText_);
}

void Peer::setListed(bool listed) {
  listed_ = listed;
  setFrameLimit(listed ? TCPReadPacket::kMaxFrameLength : kMaxHelloLength);
}

bool Peer::stampPacket(uint8_t* bytes, uint32_t length, int32_t seed) {
  return PeerStamp::stampPacket(bytes, length, seed);
}

void Peer::queueHello(uint8_t opcode, bool withMark) {
  auto* packet = new TCPPacket(coreOptions.ownUserSize() + (withMark ? 12 : 11));
  i4_file* f = packet->file();
  f->write_8(opcode);
  if (withMark) f->write_8(kHelloMark);
  coreOptions.writeOwnUser(f);
  f->write_32(ownBuddyIP());
  f->write_16(ownBuddyPort());
  f->write_32(0);
  // The length follows what was written, even if the own record changed
  // size since it was measured.
  packet->finalizeLength();
  uint8_t* payload = packet->data() + 5;
  uint32_t length = packet->length() - 5;
  uint32_t at = portOffset(withMark);
  auto seed = static_cast<int16_t>(payload[at] | payload[at + 1] << 8);
  stampPacket(payload, length, seed);
  queuePacket(packet);
}

void Peer::sendHello() { queueHello(ICLT_HELLO, true); }

void Peer::sendHelloAnswer() { queueHello(ICLT_HELLO_ANSWER, false); }

void Peer::readHelloTail(i4_file* frame) {
  user.buddyIP = frame->read_32();
  user.buddyPort = frame->read_16();
  pr = user.getInt("pr");
  // The stamp is the four bytes after the buddy port; the payload starts
  // with the opcode at offset 0.
  uint64_t end = uint64_t{frame->tell()} + 4;
  user.verified = 0;
  if (end > frame->size()) return;
  std::vector<uint8_t> bytes(end);
  if (frame->read_at(0, bytes.data(), static_cast<int>(end)) != static_cast<int>(end)) return;
  user.verified = stampPacket(bytes.data(), static_cast<uint32_t>(end), static_cast<int16_t>(user.port)) ? 1 : 0;
}

bool Peer::processHello(i4_file* frame) {
  if (frame->read_8() != kHelloMark) return false;
  if (!user.fromNetwork(frame)) return false;
  // An answer would make the other side list a second connection to a user
  // it already has.
  if (pool_ && pool_->findPeer(&user)) return false;
  setAddress(user.id);
  readHelloTail(frame);
  sendHelloAnswer();
  checkAddress();
  if (pool_) pool_->addPeer(this);
  return true;
}

bool Peer::processHelloAnswer(i4_file* frame) {
  if (!user.fromNetwork(frame)) return false;
  readHelloTail(frame);
  setAddress(user.id);
  checkAddress();
  if (pool_) pool_->addPeer(this);
  return true;
}

int Peer::handleFirstMessage(uint8_t opcode, i4_file* frame) {
  idleTime_ = 1;
  bool taken = false;
  if (opcode == ICLT_HELLO) taken = processHello(frame);
  if (opcode == ICLT_HELLO_ANSWER) taken = processHelloAnswer(frame);
  return taken ? 1 : 2;
}

bool Peer::handleMessage(uint8_t opcode, i4_file* frame) {
  idleTime_ = 1;
  // A refused first frame leaves the Peer unlisted: it is nobody's yet, so
  // only the answer that completes the exchange is taken.
  if (!listed_) return opcode == ICLT_HELLO_ANSWER ? processHelloAnswer(frame) : true;
  switch (opcode) {
    case ICLT_HELLO_ANSWER:
      return processHelloAnswer(frame);
    case ICLT_IPMISMATCH:
      onIPMismatch();
      return true;
    case ICLT_CALLBACK_REQUEST:
      onCallbackRequest(frame);
      return true;
    case ICLT_PING:
      sendEmpty(ICLT_PONG);
      return true;
    case ICLT_PONG:
      return true;
    case ICLT_BUDDY_NOTICE:
      if (networkGateway) networkGateway->setFirewallStatus(FlockGateway::kOpen);
      return true;
    default:
      return TCPConnection::handleMessage(opcode, frame);
  }
}

void Peer::checkAddress() {
  if (isLowID(user.id)) return;
  uint32_t actual = getPeerIP(socket());
  if (actual == user.id) return;
  i4_str claimed, seen;
  mainUI->report("%s IP doesn't match (%s vs %s)", getUserName(), ipToString(user.id, claimed),
                 ipToString(actual, seen));
  sendEmpty(ICLT_IPMISMATCH);
}

void Peer::onIPMismatch() {
  i4_str id;
  mainUI->report("ICLT_IPMISMATCH %s (curIP: %s)", getUserName(), ipToString(user.id, id));
  if (networkGateway) networkGateway->retestFirewall();
}

void Peer::sendEmpty(uint8_t opcode) {
  auto* packet = new TCPPacket(1);
  packet->file()->write_8(opcode);
  queuePacket(packet);
}

void Peer::sendPing() {
  sendEmpty(ICLT_PING);
  idleTime_ = 1;
}

void Peer::sendBuddyNotice() { sendEmpty(ICLT_BUDDY_NOTICE); }

void Peer::sendCallbackRequest(uint32_t ip, uint16_t port) {
  auto* packet = new TCPPacket(7);
  i4_file* f = packet->file();
  f->write_8(ICLT_CALLBACK_REQUEST);
  f->write_32(ip);
  f->write_16(port);
  queuePacket(packet);
}

// Only the own buddy relays call-backs: from any other peer the request
// would make this client connect wherever a stranger names.
void Peer::onCallbackRequest(i4_file* frame) {
  const uint32_t ip = frame->read_32();
  const uint16_t port = frame->read_16();
  if (flockGateway == nullptr || flockGateway->firewall().buddy() != this) return;
  if (isLowID(ip) || pool_ == nullptr) return;
  UserMeta target;
  target.id = ip;
  target.port = port;
  pool_->connect(&target, nullptr, true);
}
