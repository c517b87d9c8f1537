#include "core/net/TCPConnection.h"

#include <algorithm>

#include "core/net/ProtocolHolder.h"
#include "core/net/SocketPool.h"
#include "core/report/UIGateway.h"
#include "core/util/TextUtil.h"
#include "i4min/error/error.h"
#include "i4min/net/socket.h"

namespace {
constexpr uint32_t kAllFlags = I4_SOCKET_READABLE | I4_SOCKET_WRITABLE | I4_SOCKET_ERROR | I4_SOCKET_HANGUP;
constexpr uint32_t kGoneFlags = I4_SOCKET_ERROR | I4_SOCKET_HANGUP;
}

TCPConnection::TCPConnection(uint32_t ip, uint16_t port, uint8_t marker)
    : remoteIP_(ip), remotePort_(port), readPacket_(marker) {
  ipToString(ip, hostText_);
}

TCPConnection::TCPConnection(i4_socket* accepted, uint8_t marker)
    : ClockedConnection(accepted), readPacket_(marker) {}

TCPConnection::~TCPConnection() {
  while (void* p = writeQueue_.removeAt(0)) delete static_cast<Packet*>(p);
}

bool TCPConnection::handleMessage(uint8_t opcode, i4_file*) {
  mainUI->debug("Unknown msg from TCPConnection: %d\n", opcode);
  return true;
}

int TCPConnection::handleFirstMessage(uint8_t opcode, i4_file* frame) {
  handleMessage(opcode, frame);
  return 1;
}

TCPConnection* TCPConnection::createFromSocket(i4_socket*) { return nullptr; }

const char* TCPConnection::describe(i4_str& out) {
  out = "TCP";
  return out.c_str();
}

void TCPConnection::queuePacket(Packet* packet) {
  if (!packet) return;
  ++queuedPackets_;
  heldBytes_ += packet->heldBytes();
  if (packet->paced()) pacedBytes_ += packet->heldBytes();
  writeQueue_.add(packet);
}

void TCPConnection::unqueue(Packet* packet) {
  writeQueue_.remove(packet);
  heldBytes_ -= packet->heldBytes();
  if (packet->paced()) pacedBytes_ -= packet->heldBytes();
  --queuedPackets_;
}

void TCPConnection::closeAfterSend() {
  closing_ = true;
  queuePacket(new TCPPacket(1, 0, true));
}

bool TCPConnection::attach(SocketPool* pool) {
  if (!Connection::attach(pool)) return false;
  if (connected_) onConnected();
  return true;
}

void TCPConnection::drop() {
  closing_ = true;
  dropped_ = true;
  pool()->removeConnection(this);
}

bool TCPConnection::doTask() {
  // Never attached (no socket): nothing to poll, nothing to do.
  if (!attached() || dropped_) return false;
  if (closeRequested_) {
    drop();
    return false;
  }
  bool busy = false;
  try {
    uint32_t flags = socket()->ready(pool()->socketSet(), kAllFlags);
    // A remote that has closed goes now: unread frames behind its end (a
    // flood of small ones) would otherwise keep it open, a few a slice.
    if (flags & (I4_SOCKET_ERROR | I4_SOCKET_HANGUP)) {
      readBeforeDrop();
      if (!dropped_) drop();
      return false;
    }
    if ((flags & I4_SOCKET_READABLE) && readAllowed()) {
      if (readMessage() && !dropped_) busy = readMessage();
    }
    if (!(flags & I4_SOCKET_WRITABLE) || dropped_) return busy;
    // Busy when every write allowed went out whole: more may wait.
    const uint32_t most = writesPerSlice();
    uint32_t written = 0;
    while (written < most && !dropped_ && queuedPackets_.load() != 0 && writePacket()) ++written;
    if (written == most) busy = true;
  } catch (i4_err&) {
    i4_str ip;
    mainUI->debug("Exception in TCPConnection::doTask %s\n", ipToString(remoteIP_, ip));
    if (!dropped_) drop();
  }
  return busy;
}

void TCPConnection::readBeforeDrop() {
  // Frames the remote sent before it went (a last cancel, a last block) are
  // still taken, whatever is left of the pass's budget: this is their only
  // chance, and the socket's receive buffer bounds them. They count against
  // the budget all the same.
  const int32_t budget = receiveBudget;
  receiveBudget = kUnlimitedBudget;
  for (int32_t i = 0; i < kReadsBeforeDrop && !dropped_ && readAllowed(); ++i) {
    const int64_t before = bytesReceived;
    if (!readMessage() || bytesReceived == before) break;
  }
  const int64_t taken = kUnlimitedBudget - receiveBudget;
  receiveBudget = budget;
  spendBudget(receiveBudget, taken);
}

bool TCPConnection::readMessage() {
  uint32_t bytes = 0;
  int r = readPacket_.readFrom(socket(), bytes);
  bytesReceived += bytes;
  if (r == PACKET_FAILED) {
    readPacket_.reset();
    drop();
    return false;
  }
  if (r == PACKET_COMPLETE) {
    if (!dispatchMessage()) {
      refusedFrame_ = true;
      drop();
      return true;
    }
    readPacket_.reset();
  }
  return true;
}

bool TCPConnection::dispatchMessage() {
  i4_file* frame = readPacket_.file();
  uint8_t opcode = frame->read_8();
  if (!firstMessageSeen_) {
    firstMessageSeen_ = true;
    return handleFirstMessage(opcode, frame) != 0;
  }
  return handleMessage(opcode, frame);
}

bool TCPConnection::writePacket() {
  writeQueue_.lock();
  auto* packet = static_cast<Packet*>(writeQueue_.firstItem());
  writeQueue_.unlock();
  if (!packet) return false;
  auto* frame = dynamic_cast<TCPPacket*>(packet);
  if (frame && frame->closeFlag()) {
    drop();  // the close packet stays queued; the destructor frees it
    return false;
  }
  uint32_t bytes = 0;
  int r = packet->writeTo(socket(), bytes);
  bytesSent += bytes;
  if (r == PACKET_PARTIAL) return false;
  unqueue(packet);
  if (r == PACKET_COMPLETE) packet->sent();
  delete packet;
  if (r == PACKET_FAILED) {
    drop();
    return false;
  }
  return true;
}

bool TCPConnection::connectSocket(std::shared_ptr<i4_protocol> protocol) {
  if (socket()) return true;
  if (!protocol) protocol = protocolHolder.get();
  if (!protocol) {
    mainUI->reportError("ERROR: Protocol NULL\n");
    onConnectFailed();
    return false;
  }
  try {
    i4_address* address = protocol->get_address(hostText_, remotePort_);
    i4_socket* s = address ? protocol->connect(address, I4_STREAM_SOCKET, false) : nullptr;
    delete address;
    if (s) {
      setSocket(s);
      if (s->wait(I4_SOCKET_WRITABLE | I4_SOCKET_ERROR, kConnectTimeoutMs) == I4_SOCKET_WRITABLE) {
        s->set_blocking(false);
        connected_ = true;
        return true;
      }
    }
  } catch (i4_err&) {
  }
  onConnectFailed();
  return false;
}

bool TCPConnection::connect(SocketPool* pool, std::shared_ptr<i4_protocol> protocol) {
  if (socket()) return true;
  if (!connectSocket(std::move(protocol))) return false;
  pool->addConnection(this);
  return true;
}

// ---------------------------------------------------------------------------

TCPDoor::TCPDoor(uint16_t port, uint8_t marker) : port_(port), marker_(marker) {}

TCPDoor::~TCPDoor() {
  for (Newcomer& n : newcomers_) closeSocket(n.socket);
}

bool TCPDoor::listen(int timeoutMs) {
  if (socket()) return false;
  std::shared_ptr<i4_protocol> protocol = protocolHolder.get();
  if (!protocol) return false;
  i4_socket* s = protocol->listen(port_, timeoutMs, I4_STREAM_SOCKET);
  if (!s) return false;
  s->set_blocking(false);
  setSocket(s);
  return true;
}

const char* TCPDoor::describe(i4_str& out) {
  out = "TCPDoor";
  return out.c_str();
}

uint32_t TCPDoor::newcomersThatSpoke() const {
  return static_cast<uint32_t>(std::count_if(newcomers_.begin(), newcomers_.end(), [](const Newcomer& n) { return n.spoke; }));
}

void TCPDoor::clock(int32_t elapsedMs) {
  ClockedConnection::clock(elapsedMs);
  const int32_t ms = std::max(elapsedMs, 0);
  for (Newcomer& n : newcomers_) n.waitedMs = std::min(n.waitedMs, kNewcomerDeadlineMs) + std::min(ms, kNewcomerDeadlineMs);
  // A place may free by the clock alone (a grace ending) while no socket
  // stirs, and a pass without one runs no slice. What this pass's poll
  // saw comes first: a newcomer whose bytes just came is no silent one.
  if (attached() && !newcomers_.empty()) {
    watchNewcomers();
    Held held = heldByAddress();
    letIn(held);
  }
}

void TCPDoor::detach() {
  if (pool())
    for (Newcomer& n : newcomers_) n.socket->remove_from_set(pool()->socketSet());
  Connection::detach();
}

bool TCPDoor::doTask() {
  if (!attached()) return false;
  try {
    uint32_t flags = socket()->ready(pool()->socketSet(), I4_SOCKET_READABLE | I4_SOCKET_ERROR);
    if (flags & I4_SOCKET_ERROR) {
      pool()->removeConnection(this);
      return false;
    }
    acceptsCut_ = false;
    // The newcomers were watched by this pass's clock, which the pool runs
    // just before the slice, on the same poll.
    const bool readable = flags & I4_SOCKET_READABLE;
    if (!readable && newcomers_.empty()) return false;
    // One count of what each address holds serves the pass's accepts and
    // admissions: it walks every live connection.
    Held held = heldByAddress();
    const bool accepted = readable && acceptWaiting(held);
    return letIn(held) || accepted;
  } catch (i4_err&) {
    return false;
  }
}

void TCPDoor::watchNewcomers() {
  for (size_t i = 0; i < newcomers_.size();) {
    Newcomer& n = newcomers_[i];
    const uint32_t flags = n.socket->ready(pool()->socketSet(), kAllFlags);
    n.polled = true;
    const FirstFrame first = (flags & I4_SOCKET_READABLE) && !n.spoke ? firstFrame(n.socket) : FirstFrame::kPartial;
    if (first == FirstFrame::kWhole) n.spoke = true;
    if (first == FirstFrame::kNone || (flags & (I4_SOCKET_ERROR | I4_SOCKET_HANGUP)) ||
        n.waitedMs > kNewcomerDeadlineMs) {
      close(i);
    } else {
      i++;
    }
  }
}

TCPDoor::FirstFrame TCPDoor::firstFrame(i4_socket* socket) const {
  // Looked at, not taken: the connection reads it once let in.
  uint8_t header[TCPReadPacket::kHeaderSize];
  const int got = socket->peek(header, sizeof header);
  if (got < 0 || (got > 0 && header[0] != marker_)) return FirstFrame::kNone;
  if (got < static_cast<int>(sizeof header)) return FirstFrame::kPartial;
  uint32_t length = 0;
  if (!TCPReadPacket::headerFits(header, marker_, firstFrameLimit(), length)) return FirstFrame::kNone;
  const int64_t body = int64_t{socket->waiting()} - static_cast<int64_t>(sizeof header);
  return body >= length ? FirstFrame::kWhole : FirstFrame::kPartial;
}

TCPDoor::Held TCPDoor::heldByAddress() {
  Held held;
  pool()->forEachLive([&](ClockedConnection* c) {
    auto* connection = dynamic_cast<TCPConnection*>(c);
    if (holds(connection)) held[connection->doorAddress_]++;
  });
  for (const Newcomer& n : newcomers_) held[n.ip]++;
  return held;
}

bool TCPDoor::acceptWaiting(Held& held) {
  uint32_t taken = 0;
  Addresses rechecked;
  for (i4_socket* s = nullptr; taken < kMaxAcceptsPerSlice && socket()->accept(s) && s; s = nullptr) {
    taken++;
    const uint32_t ip = getPeerIP(s);
    if (!roomFor(held, ip, rechecked)) {
      closeSocket(s);
      continue;
    }
    s->set_blocking(false);
    s->add_to_set(pool()->socketSet(), kAllFlags & ~I4_SOCKET_WRITABLE);
    newcomers_.push_back({s, ip, 0, false, false});
    held[ip]++;
  }
  acceptsCut_ = taken == kMaxAcceptsPerSlice;
  return taken > 0;
}

bool TCPDoor::roomFor(Held& held, uint32_t ip, Addresses& rechecked) {
  const uint32_t most = mostPerAddress();
  if (held[ip] < most && makeRoom(held, ip)) return true;
  // held is as the pass's poll saw it, and one who closes and connects
  // again at once may be accepted after that poll yet before its old
  // connection's slice: looked at now (once a slice for each address
  // refused), the gone ones count for nothing.
  if (!rechecked.insert(ip).second || !forgetGone(held, ip)) return false;
  return held[ip] < most && makeRoom(held, ip);
}

bool TCPDoor::holds(TCPConnection* c) {
  // One whose remote had gone at the pass's poll stays until its own slice
  // (it still reads what came before the close), but holds nothing here.
  return c && c->door_ == this && !c->closing() && !(c->socket()->ready(pool()->socketSet(), kGoneFlags) & kGoneFlags);
}

bool TCPDoor::goneNow(i4_socket* socket) { return (socket->wait(kGoneFlags, 0) & kGoneFlags) != 0; }

bool TCPDoor::forgetGone(Held& held, uint32_t ip) {
  uint32_t gone = 0;
  pool()->forEachLive([&](ClockedConnection* c) {
    auto* connection = dynamic_cast<TCPConnection*>(c);
    if (holds(connection) && connection->doorAddress_ == ip && goneNow(connection->socket())) gone++;
  });
  for (size_t i = 0; i < newcomers_.size();) {
    if (newcomers_[i].ip == ip && goneNow(newcomers_[i].socket)) {
      close(i);
      gone++;
    } else {
      i++;
    }
  }
  held[ip] -= std::min(gone, held[ip]);
  return gone > 0;
}

bool TCPDoor::silent(const Newcomer& n) { return !n.spoke && n.polled && n.waitedMs >= kNewcomerGraceMs; }

bool TCPDoor::givesWayBefore(const Newcomer& a, const Newcomer& b, Held& held) {
  if (silent(a) != silent(b)) return silent(a);
  if (held[a.ip] != held[b.ip]) return held[a.ip] > held[b.ip];
  if (a.spoke != b.spoke) return !a.spoke;
  // Among equals the first that did not speak (it had the longest to) or
  // the last that spoke (the others keep their turn); a and b in arrival
  // order.
  return false;
}

bool TCPDoor::makeRoom(Held& held, uint32_t ip) {
  if (newcomers_.size() < kMaxNewcomers) return true;
  // One not yet polled may still prove to have spoken.
  const Newcomer* going = nullptr;
  for (const Newcomer& n : newcomers_) {
    if (!n.polled) continue;
    if (!going || givesWayBefore(n, *going, held) || (n.spoke && !givesWayBefore(*going, n, held))) going = &n;
  }
  if (!going) return false;
  // Past its grace, one that did not speak always gives way. Else its
  // address must hold more than the newcomer's would: as many for one in
  // its grace (as young as the newcomer), more for one that spoke.
  const uint32_t theirs = held[going->ip], mine = held[ip] + 1;
  if (!silent(*going) && (going->spoke ? theirs <= mine : theirs < mine)) return false;
  held[going->ip]--;
  close(static_cast<size_t>(going - newcomers_.data()));
  return true;
}

size_t TCPDoor::nextThatSpoke(Held& held) const {
  size_t next = newcomers_.size();
  for (size_t i = 0; i < newcomers_.size(); i++) {
    if (newcomers_[i].spoke && (next == newcomers_.size() || held[newcomers_[i].ip] < held[newcomers_[next].ip]))
      next = i;
  }
  return next;
}

bool TCPDoor::letIn(Held& held) {
  if (newcomers_.empty()) return false;
  bool any = false;
  // One that spoke waits for a place (its deadline and the newcomers'
  // bound hold it).
  for (size_t i = nextThatSpoke(held); i < newcomers_.size(); i = nextThatSpoke(held)) {
    if (!acceptAllowed()) return any;
    admit(i);
    any = true;
  }
  for (size_t i = 0; i < newcomers_.size();) {
    if (acceptAllowed()) {
      admit(i);
      any = true;
    } else if (admitLater()) {
      // A silent one waits only for a place that frees soon.
      return any;
    } else if (!silent(newcomers_[i])) {
      // Within its grace: its frame may still come.
      i++;
    } else {
      close(i);
      any = true;
    }
  }
  return any;
}

void TCPDoor::admit(size_t at) {
  const Newcomer n = newcomers_[at];
  newcomers_.erase(newcomers_.begin() + static_cast<std::ptrdiff_t>(at));
  n.socket->remove_from_set(pool()->socketSet());
  TCPConnection* connection = createConnection(n.socket);
  if (!connection) {
    closeSocket(n.socket);
    return;
  }
  connection->door_ = this;
  connection->doorAddress_ = n.ip;
  pool()->addConnection(connection);
}

void TCPDoor::close(size_t at) {
  i4_socket* s = newcomers_[at].socket;
  newcomers_.erase(newcomers_.begin() + static_cast<std::ptrdiff_t>(at));
  s->remove_from_set(pool()->socketSet());
  closeSocket(s);
}

void TCPDoor::closeSocket(i4_socket* socket) {
  socket->abort();
  delete socket;
}
