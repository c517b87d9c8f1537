// One TCP connection with another client: the peer protocol's frames, the
// hello exchange that opens every connection, and the use count by which its
// holders keep it open.
//
// Frame (as every TCP frame): 0xE3, u32 payload length L, payload; the
// payload's first byte is the opcode. The hellos, all integers little-endian:
//
//   hello        = 0x01 0x10 user buddyIP buddyPort stamp
//   hello-answer = 0x4C      user buddyIP buddyPort stamp
//   user         = userHash(16) id(u32) port(u16) tagList
//   buddyIP      = u32        buddyPort = u16
//   stamp        = 4 bytes: PeerStamp over the whole payload, its seed the
//                  user record's port read as a signed 16-bit value
//
// A hello that is too short for its stamp is still taken, unverified. Until
// the peer is listed in its pool (its hello exchange completed) no frame may
// be longer than kMaxHelloLength, and only a hello answer is taken.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/meta/UserMeta.h"
#include "core/net/TCPConnection.h"

class ClientPool;
class i4_file;

// Opcodes of the peer protocol that this side handles so far.
enum : uint8_t {
  ICLT_HELLO = 1,
  ICLT_HELLO_ANSWER = 76,
  ICLT_CALLBACK_REQUEST = 90,  // u32 ip, u16 port: connect there
  ICLT_PING = 98,
  ICLT_PONG = 99,
  ICLT_BUDDY_NOTICE = 100,  // a firewall tester's connection: reachable
  ICLT_IPMISMATCH = 107,
};

// The address an outgoing connection was aimed at when it failed, posted with
// IMSG_CONNECTFAILED; the handler deletes it.
struct PeerAddressMsg {
  uint32_t ip = 0;
  uint16_t port = 0;
};

class Peer : public TCPConnection {
 public:
  // The second byte of ICLT_HELLO.
  static constexpr uint8_t kHelloMark = 16;
  // Idle time of a new Peer; it is closed once the idle time passes kIdleLimitMs.
  static constexpr uint32_t kStartIdleMs = 60000;
  static constexpr uint32_t kIdleLimitMs = 120000;
  // The longest frame an unlisted Peer takes: far above any hello (a user
  // record with a 64-character name and a handful of tags is below 200
  // bytes), yet small enough that a stranger cannot make us buffer much.
  static constexpr uint32_t kMaxHelloLength = 4096;

  // Outgoing, to ip (an address word) and port, which also become the
  // user's ID and port. keep: stay open without holders. The pool is not
  // owned; the Peer unlists itself from it when it goes.
  Peer(uint32_t ip, uint16_t port, bool keep, ClientPool* pool);
  // Incoming, for an accepted socket (owned); keep is set. The address is
  // learnt from the hello.
  Peer(i4_socket* socket, ClientPool* pool);
  // Unlists the Peer (its listeners hear peerDeleted when it was listed).
  ~Peer() override;

  // The idle timer: unless a partner, the elapsed time is added to the idle
  // time and past kIdleLimitMs the Peer asks to be closed; then the rates.
  void clock(int32_t elapsedMs) override;
  // "%s [%s:%d] (%d) %d %s [%d] keep: %d": name, address, port, idle time,
  // "Version", rates, verified, partner.
  const char* describe(i4_str& out) override;
  // A frame after the first; false drops the connection. Task thread.
  bool handleMessage(uint8_t opcode, i4_file* frame) override;
  // The hello or the hello answer: 1 when taken, 2 otherwise (the
  // connection stays, unlisted). Task thread.
  int handleFirstMessage(uint8_t opcode, i4_file* frame) override;
  // A new incoming Peer of this Peer's pool for the socket.
  TCPConnection* createFromSocket(i4_socket* socket) override;
  // The outgoing connection joined the socket pool: the hello goes out.
  void onConnected() override { sendHello(); }
  // Posts IMSG_CONNECTFAILED with the address aimed at to the pool's
  // queue. Connect thread.
  void onConnectFailed() override;
  const char* getHostText() override { return getUserName(); }

  // A holder takes the Peer; reason names the holder and is not kept.
  void addRef(const char* reason);
  // A holder lets it go. At 0 holders a Peer without keep is closed once its
  // queued frames are written. A release without a holder is refused (debug
  // line) and changes nothing.
  void release();
  // Kept and held by nobody: the pool may close it to make room.
  bool isDroppable() const { return keep_ && useCount_ < 1; }
  // A partner never idles out; setting it zeroes the idle time.
  void setPartner(bool partner);
  // The user's ID, the connection's address and its address text become ip
  // (0: the socket's remote address).
  void setAddress(uint32_t ip);
  // The user's name ("????" when it has none).
  const char* getUserName() { return user.name(); }

  // Writes the stamp over the last four of bytes[0 .. length) and answers
  // whether they held it already (PeerStamp::stampPacket).
  static bool stampPacket(uint8_t* bytes, uint32_t length, int32_t seed);
  // Queue ICLT_HELLO / ICLT_HELLO_ANSWER with the own user record (settings)
  // and buddy address (network gateway), stamped.
  void sendHello();
  void sendHelloAnswer();
  // Take the other side's hello / hello answer, the frame positioned after
  // the opcode; true when the Peer was listed. A short frame raises.
  bool processHello(i4_file* frame);
  bool processHelloAnswer(i4_file* frame);
  // Queue ICLT_PING (the idle time restarts at 1), ICLT_CALLBACK_REQUEST
  // with an address word and TCP port, ICLT_BUDDY_NOTICE.
  void sendPing();
  void sendCallbackRequest(uint32_t ip, uint16_t port);
  void sendBuddyNotice();
  // For a high ID that differs from the socket's remote address: reports it
  // and sends ICLT_IPMISMATCH. The Peer stays.
  void checkAddress();

  uint32_t idleTime() const { return idleTime_; }
  // The overlay's buddy list keeps its buddies' Peers fresh with 1.
  void setIdleTime(uint32_t ms) { idleTime_ = ms; }
  bool partner() const { return partner_; }
  bool keep() const { return keep_; }
  int32_t useCount() const { return useCount_; }
  // Whether its pool lists it (the hello exchange completed). Task thread.
  bool listed() const { return listed_; }
  ClientPool* clientPool() const { return pool_; }

  // The remote user; its verified word says whether its hello's stamp matched.
  UserMeta user;
  // The remote user's "pr" tag (0 when absent).
  uint32_t pr = 0;

 private:
  friend class ClientPool;
  // Set by the pool when it lists or unlists the Peer; a listed Peer takes
  // frames of any length the connection allows.
  void setListed(bool listed);
  // Shared tail of both hello readers from the buddy address on: buddy
  // fields, "pr", stamp check.
  void readHelloTail(i4_file* frame);
  // Builds and queues a hello of either kind.
  void queueHello(uint8_t opcode, bool withMark);
  void onIPMismatch();
  void onCallbackRequest(i4_file* frame);
  void sendEmpty(uint8_t opcode);

  ClientPool* pool_;
  std::atomic<int32_t> useCount_{0};
  bool keep_;
  bool partner_ = false;
  bool listed_ = false;
  uint32_t idleTime_ = kStartIdleMs;
};
