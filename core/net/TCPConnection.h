// Framed TCP endpoints. TCPConnection reassembles incoming frames and hands
// each to a handler (the first frame of a connection to its own one), and
// writes a queue of outgoing packets under the pass's send budget; peers and
// remote-GUI connections derive from it. TCPDoor is a listening socket in
// the pool that takes in what waits in its listening queue at every pass.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/net/Connection.h"
#include "core/net/Packet.h"
#include "core/util/LL.h"

class i4_file;
class i4_protocol;
class TCPDoor;

class TCPConnection : public ClockedConnection {
 public:
  // The longest an outgoing connect may take.
  static constexpr int kConnectTimeoutMs = 8000;

  // Outgoing: to the IPv4 word (first octet in the lowest byte) and port;
  // no socket until connect().
  TCPConnection(uint32_t ip, uint16_t port, uint8_t marker = kProtocolMarker);
  // Incoming: owns the accepted socket; address 0 and empty host text.
  explicit TCPConnection(i4_socket* accepted, uint8_t marker = kProtocolMarker);
  // Deletes every queued packet; the socket goes with the connection.
  ~TCPConnection() override;

  // A frame after the first, its file positioned after the opcode. False
  // drops the connection. By default: reported on the debug channel, kept.
  virtual bool handleMessage(uint8_t opcode, i4_file* frame);
  // The first frame of the connection. 0 drops the connection, anything
  // else keeps it. By default: passed to handleMessage, answers 1.
  virtual int handleFirstMessage(uint8_t opcode, i4_file* frame);
  // A new connection for an accepted socket; null by default.
  virtual TCPConnection* createFromSocket(i4_socket* socket);
  // Called on the task thread when a connected outgoing connection joins
  // the pool; nothing by default.
  virtual void onConnected() {}
  // Called on the connect thread when an outgoing connect fails, before the
  // connection is deleted; nothing by default.
  virtual void onConnectFailed() {}
  // The text that names the other side: the dotted address of an outgoing
  // connection (empty for accepted ones) unless a subclass knows better.
  virtual const char* getHostText() { return hostText_.c_str(); }
  // Two queries kept for subclasses, answering false and true; nothing in
  // the program overrides or asks them.
  virtual bool reservedQueryFalse() { return false; }
  virtual bool reservedQueryTrue() { return true; }

  // One slice: at most two reads' worth of frames and writesPerSlice
  // packets written.
  bool doTask() override;
  // Attaches; a connected outgoing connection is then told onConnected.
  bool attach(SocketPool* pool) override;
  const char* describe(i4_str& out) override;

  // Appends an owned packet to the write queue. Any thread.
  void queuePacket(Packet* packet);
  // Queues the close packet: the connection is dropped once everything
  // queued before has been written; later packets are never written. Any
  // thread.
  void closeAfterSend();
  // Has the connection dropped at its next slice.
  void requestClose() {
    closing_ = true;
    closeRequested_ = true;
  }
  // True once a close is on its way (queued after the packets, requested for
  // the next slice, or done): the connection takes no new user. Any thread.
  bool closing() const { return closing_; }
  // Whether we dropped the connection because a handler refused one of the
  // remote's frames (as against the remote closing it). Task thread.
  bool refusedFrame() const { return refusedFrame_; }

  // Blocking connect through the protocol (null: the installed one), at
  // most kConnectTimeoutMs; on success the connection joins the pool and
  // answers true, on failure onConnectFailed is called and it answers false
  // (a socket made on the way stays with the connection). Connect thread.
  bool connect(SocketPool* pool, std::shared_ptr<i4_protocol> protocol = nullptr);
  // connect() without joining the pool.
  bool connectSocket(std::shared_ptr<i4_protocol> protocol);

  uint32_t remoteIP() const { return remoteIP_; }
  uint16_t remotePort() const { return remotePort_; }
  bool connected() const { return connected_; }
  bool firstMessageSeen() const { return firstMessageSeen_; }
  // Packets waiting to be written. Counted as the queue changes, never by
  // walking it; any thread.
  uint32_t queuedPackets() const { return queuedPackets_.load(); }
  // What the waiting packets hold in memory (Packet::heldBytes), counted
  // the same way; any thread.
  uint64_t heldBytes() const { return heldBytes_.load(); }
  // The part of heldBytes in packets whose maker bounds their number
  // (Packet::paced); any thread.
  uint64_t pacedBytes() const { return pacedBytes_.load(); }

 protected:
  // Reads what the budget allows and dispatches a complete frame; false
  // only when the read failed.
  bool readMessage();
  // The socket reported an error or the remote's close: what already
  // arrived is read and dispatched, at most kReadsBeforeDrop reads (the
  // receive buffer bounds it anyway) beyond the pass's budget, until a read
  // brings nothing or the connection drops.
  void readBeforeDrop();
  static constexpr int32_t kReadsBeforeDrop = 256;
  // Writes the front packet; true when a packet went out whole.
  bool writePacket();
  // Hands the complete frame to its handler; false drops the connection.
  bool dispatchMessage();
  // Asks the pool to drop this connection; the slice does nothing more.
  void drop();
  // Whether the slice may read now; a connection that holds back its reads
  // still writes. True by default.
  virtual bool readAllowed() { return true; }
  // The most packets one slice writes (while the socket takes them whole);
  // two by default.
  virtual uint32_t writesPerSlice() const { return 2; }
  // The longest frame the connection takes from the next header on (at
  // most TCPReadPacket::kMaxFrameLength); a longer one drops it. Task thread.
  void setFrameLimit(uint32_t bytes) { readPacket_.setMaxLength(bytes); }
  uint32_t frameLimit() const { return readPacket_.maxLength(); }

  bool connected_ = false;
  bool firstMessageSeen_ = false;
  bool closeRequested_ = false;
  uint32_t remoteIP_ = 0;
  uint16_t remotePort_ = 0;
  i4_str hostText_;

 private:
  // Takes the packet off the write queue and out of the counts.
  void unqueue(Packet* packet);

  TCPReadPacket readPacket_;
  LLsafe writeQueue_;
  // Raised before a packet joins the queue and lowered after it left, so
  // they never read less than the queue holds.
  std::atomic<uint32_t> queuedPackets_{0};
  std::atomic<uint64_t> heldBytes_{0};
  std::atomic<uint64_t> pacedBytes_{0};
  bool dropped_ = false;
  bool refusedFrame_ = false;
  std::atomic<bool> closing_{false};
  // The door that let it in and the source address it came from (its
  // share of what one address may hold there); never dereferenced.
  friend class TCPDoor;
  const TCPDoor* door_ = nullptr;
  uint32_t doorAddress_ = 0;
};

// A listening socket in the pool. Subclasses wrap each accepted socket.
//
// Every slice takes in what waits in the listening queue (at most
// kMaxAcceptsPerSlice), whatever the newcomers hold, so strangers cannot
// keep that queue full and honest connects out of it. A newcomer whose
// source address already holds mostPerAddress() connections of the door
// (let in and waiting; one whose remote has gone counts for nothing, even
// before its own slice drops it, so a peer that closes and connects again
// at once comes in as its first connect would) is closed at once. The
// others wait as newcomers, at most kMaxNewcomers, and are let in while
// acceptAllowed: those that spoke first (their address holding the fewest
// at the door first, then in arrival order), then the others in arrival
// order. A newcomer spoke once
// its whole first frame waits on its socket (header and the length it
// announces, at most firstFrameLimit()); one whose header can start no
// first frame is closed. One with less, a byte or most of a frame, is
// silent once a poll found it so kNewcomerGraceMs after its accept, as one
// with nothing; a silent one is closed when nothing will free for it, one
// within its grace never before a poll looked at it. When the newcomers
// are full, one gives way to the next connection: a silent one (of the
// address holding the most, then the first to come), else, of the address
// holding the most, one within its grace if that address holds as many as
// the next one's would, or the last that spoke if it holds more; when none
// may, the next one is closed. So connections that say nothing, or part of
// a frame, however many and from however many addresses, never keep out
// one whose first frame follows its connect, and those that say a whole
// first frame and nothing more cannot keep out one from an address
// holding fewer.
class TCPDoor : public ClockedConnection {
 public:
  static constexpr uint32_t kMaxNewcomers = 64;
  // Half the newcomers: one accepted in a slice is still there at the
  // next, whose poll tells whether it spoke.
  static constexpr uint32_t kMaxAcceptsPerSlice = kMaxNewcomers / 2;
  // A newcomer without its whole first frame is judged silent only after a
  // poll this long after its accept: an honest first frame follows its
  // connect within milliseconds, while the door may pass many times in
  // them.
  static constexpr int32_t kNewcomerGraceMs = 250;
  // A newcomer that waited this long without being let in is closed (a
  // bound only: places free well before, at the end of their grace).
  static constexpr int32_t kNewcomerDeadlineMs = 30000;

  // marker: the first byte of every frame on the accepted connections.
  explicit TCPDoor(uint16_t port, uint8_t marker = kProtocolMarker);
  // Closes the newcomers still waiting.
  ~TCPDoor() override;

  // Only once: listens on the port (through the installed protocol, waiting
  // at most timeoutMs for a proxy) and makes the socket non-blocking. False
  // without a protocol, when listening fails, or when already listening.
  bool listen(int timeoutMs);
  // Whether the next newcomer may come in now (a subclass may make way for
  // it); true by default. Task thread.
  virtual bool acceptAllowed() { return true; }
  // Asked when acceptAllowed refused a silent newcomer: whether the silent
  // ones keep waiting because a place frees soon (true), or are closed
  // (false, the default); those that spoke always wait. Task thread.
  virtual bool admitLater() { return false; }
  // The most connections one source address may hold at the door, let in
  // (and not closing) and waiting together; no bound by default.
  virtual uint32_t mostPerAddress() const { return UINT32_MAX; }
  // The longest first frame a newcomer may announce; a longer one closes
  // it. TCPReadPacket::kMaxFrameLength by default.
  virtual uint32_t firstFrameLimit() const { return TCPReadPacket::kMaxFrameLength; }
  // Wraps an accepted (non-blocking) socket; the connection owns it. Null:
  // no connection, and the door closes the socket.
  virtual TCPConnection* createConnection(i4_socket* socket) = 0;

  // One slice: sees which newcomers spoke or went, accepts what waits in
  // the listening queue and lets in what may come in. An error on the
  // listening socket takes the door out of the pool.
  bool doTask() override;
  // Ages the newcomers and lets in what may come in now.
  void clock(int32_t elapsedMs) override;
  // Whether the last slice stopped at kMaxAcceptsPerSlice: more may wait in
  // the listening queue, and the next pass should come at once.
  bool workWaiting() const override { return acceptsCut_; }
  // Takes the newcomers out of the pool's socket set, then as Connection.
  void detach() override;
  const char* describe(i4_str& out) override;

  uint16_t port() const { return port_; }
  // Newcomers waiting, and of them those whose whole first frame came. Task
  // thread.
  uint32_t newcomers() const { return static_cast<uint32_t>(newcomers_.size()); }
  uint32_t newcomersThatSpoke() const;

 private:
  struct Newcomer {
    i4_socket* socket;
    uint32_t ip;
    int32_t waitedMs;
    bool spoke;   // its whole first frame waits on the socket
    bool polled;  // a poll since its accept told whether it spoke
  };
  using Held = std::unordered_map<uint32_t, uint32_t>;
  using Addresses = std::unordered_set<uint32_t>;
  enum class FirstFrame { kPartial, kWhole, kNone };

  // Notes who spoke; closes those whose remote went, whose first frame can
  // be none, and those past the deadline.
  void watchNewcomers();
  // What the bytes waiting on a newcomer's socket hold of its first frame.
  FirstFrame firstFrame(i4_socket* socket) const;
  // Connections of this door, let in (that hold) and waiting, by source
  // address.
  Held heldByAddress();
  // Accepts from the listening queue, keeping held (heldByAddress) up to
  // date; true when any came.
  bool acceptWaiting(Held& held);
  // Whether a connection from ip may wait as a newcomer: its address holds
  // fewer than mostPerAddress() and makeRoom found a place. Before a no,
  // the address's connections whose remote has gone by now (their own slice
  // not yet come) are taken out of held, once a slice for each address
  // (rechecked), so a reconnect counts as its address's first.
  bool roomFor(Held& held, uint32_t ip, Addresses& rechecked);
  // Takes out of held[ip] its connections and newcomers whose remote has
  // gone (closing such newcomers); true when there were any.
  bool forgetGone(Held& held, uint32_t ip);
  // Whether c is a connection this door let in that counts for its
  // address: not closing, its remote not gone at the pass's poll.
  bool holds(TCPConnection* c);
  // Whether the remote has closed or the socket failed, asked now rather
  // than as at the pass's poll.
  static bool goneNow(i4_socket* socket);
  // Polled, past its grace and without a whole first frame.
  static bool silent(const Newcomer& n);
  // Whether a gives way before b (a came before b) when a newcomer needs
  // a place: silent ones first, then the address holding the most, then
  // those that did not speak.
  static bool givesWayBefore(const Newcomer& a, const Newcomer& b, Held& held);
  // Room for one more newcomer from ip: true when the newcomers are not
  // full or one of them gave way (closed); false when none may.
  bool makeRoom(Held& held, uint32_t ip);
  // The newcomer that spoke whose address holds the fewest (the first of
  // them); newcomers() when none spoke.
  size_t nextThatSpoke(Held& held) const;
  // Lets in, or closes when nothing will free, what may come in (those
  // that spoke by what their addresses hold); true when any did.
  bool letIn(Held& held);
  void admit(size_t at);
  // Closes and forgets a newcomer.
  void close(size_t at);
  static void closeSocket(i4_socket* socket);

  uint16_t port_;
  uint8_t marker_;
  std::vector<Newcomer> newcomers_;  // arrival order
  bool acceptsCut_ = false;
};
