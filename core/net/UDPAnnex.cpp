#include "core/net/UDPAnnex.h"

#include <sys/socket.h>

#include <chrono>
#include <cstring>

#include "core/net/ProtocolHolder.h"
#include "core/net/SocketPool.h"
#include "core/report/UIGateway.h"
#include "i4min/error/error.h"
#include "i4min/memory/malloc4.h"
#include "i4min/net/socket.h"

namespace {

i4_socket* openDatagramSocket(uint16_t port, int timeoutMs) {
  std::shared_ptr<i4_protocol> protocol = protocolHolder.get();
  if (!protocol) i4_error("couldn't create UDPAnnex: prot null");
  i4_socket* s = protocol->listen(port, timeoutMs, I4_DATAGRAM_SOCKET);
  if (!s) i4_error("couldn't create UDPAnnex");
  s->set_blocking(false);
  return s;
}

// Asks for a receive buffer of bytes; answers what the system granted (0
// when the socket has no descriptor of its own).
int widenReceiveBuffer(i4_socket* s, int bytes) {
  auto* bsd = dynamic_cast<i4_tcpip_sock*>(s);
  if (bsd == nullptr || bsd->descriptor() < 0) return 0;
  setsockopt(bsd->descriptor(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  int granted = 0;
  socklen_t length = sizeof granted;
  if (getsockopt(bsd->descriptor(), SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0) return 0;
  return granted;
}

int64_t steadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

UDPAnnex::UDPAnnex(uint16_t port, int timeoutMs, uint8_t marker)
    : ClockedConnection(openDatagramSocket(port, timeoutMs)),
      receiveFile_(nullptr, 0, 0),
      receiveBuffer_(static_cast<uint8_t*>(i4_malloc(kReceiveSize))),
      receiveBufferBytes_(widenReceiveBuffer(socket(), kReceiveBufferBytes)),
      clock_(steadyMs),
      marker_(marker) {
  memset(receiveBuffer_, 0, kReceiveSize);
}

void UDPAnnex::setClock(Clock clock) { clock_ = clock ? std::move(clock) : Clock(steadyMs); }

UDPAnnex::~UDPAnnex() {
  delete lastSender_;
  i4_free(receiveBuffer_);
}

void UDPAnnex::queuePacket(UDPPacket* packet) { sendQueue_.push(packet); }

UDPPacket* UDPAnnex::takeQueued() { return sendQueue_.pop(); }

const char* UDPAnnex::describe(i4_str& out) {
  char rates[64];
  snprintf(rates, sizeof rates, "(%.2f,%.2f)", receiveAverage(), sendAverage());
  out = "UDPAnnex ";
  out += rates;
  return out.c_str();
}

bool UDPAnnex::doTask() {
  cutOnTime_ = false;
  if (!attached()) return false;
  // The error flag tells of refusals of earlier datagrams, which the socket
  // has drained by now: they stop neither reading nor sending.
  uint32_t flags = socket()->ready(pool()->socketSet(), I4_SOCKET_READABLE | I4_SOCKET_WRITABLE | I4_SOCKET_ERROR);
  bool busy = false;
  if (flags & I4_SOCKET_READABLE) {
    try {
      readFromSocket();
    } catch (i4_err&) {
      return false;
    }
    busy = true;
  }
  if ((flags & I4_SOCKET_WRITABLE) && !sendQueue_.empty()) {
    writeToSocket();
    busy = true;
  }
  return busy;
}

void UDPAnnex::readFromSocket() {
  delete lastSender_;
  lastSender_ = nullptr;
  int64_t start = clock_();
  while (receiveBudget > 0) {
    i4_address* sender = nullptr;
    int n = socket()->read_from(receiveBuffer_, static_cast<int>(kReceiveSize), &sender);
    if (n <= 0) {
      delete sender;
      break;
    }
    lastSender_ = sender;
    spendBudget(receiveBudget, n);
    bytesReceived += n;
    // The file ends where this datagram ends: a handler that reads too far
    // fails instead of reading an earlier sender's bytes.
    receiveFile_.set_buffer(receiveBuffer_, static_cast<uint32_t>(n), 0);
    if (receiveFile_.read_8() == marker_) handleDatagram(static_cast<uint32_t>(n) - 1);
    delete lastSender_;
    lastSender_ = nullptr;
    if (clock_() - start >= kReadSliceMs) {
      cutOnTime_ = true;
      break;
    }
  }
}

void UDPAnnex::writeToSocket() {
  for (int sent = 0; sent < kMaxSendsPerSlice && sendOne(); sent++) {
  }
}

bool UDPAnnex::sendOne() {
  UDPPacket* packet = sendQueue_.pop();
  if (!packet) return false;
  uint32_t bytes = send(packet);
  // A node that is gone refuses a datagram after it left: the refusal waits
  // on the socket and fails the next send, whatever its destination. That
  // send is tried once more; one that fails again is not repeated.
  if (bytes == 0 && packet->destination() != nullptr) bytes = send(packet);
  packet->sent();
  delete packet;
  return bytes > 0;
}

uint32_t UDPAnnex::send(UDPPacket* packet) {
  uint32_t bytes = 0;
  try {
    packet->writeTo(socket(), bytes);
    bytesSent += bytes;
    spendBudget(sendBudget, bytes);
  } catch (i4_err&) {
    mainUI->debug("UDPAnnex::writeToSocket i4_err\n");
  }
  return bytes;
}

// ---------------------------------------------------------------------------

UDPDynamicAnnex::UDPDynamicAnnex(uint16_t port, int timeoutMs, uint8_t marker) : UDPAnnex(port, timeoutMs, marker) {
  for (auto& handler : handlers_) handler = nullptr;
  info_.annex = this;
  info_.file = &receiveFile_;
}

void UDPDynamicAnnex::setHandler(UDPMessageHandler* handler, uint8_t type) { handlers_[type] = handler; }

void UDPDynamicAnnex::handleDatagram(uint32_t length) {
  if (length == 0) return;
  uint8_t type = receiveFile_.read_8();
  UDPMessageHandler* handler = handlers_[type];
  if (!handler) return;
  info_.type = type;
  info_.sender = lastSender_;
  info_.length = length - 1;
  handler->handleMessage(info_);
}
