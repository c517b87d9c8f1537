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
//
// Every later frame (payload after the opcode; hash = 16 raw bytes, string =
// u16 length and bytes, map = u16 bit count and (n >> 3) + 1 bytes, bit i in
// byte i >> 3 under 1 << (i & 7); a frame's declared length counts the opcode):
//
//   5 out-of-date      = (empty)
//   70 sending-part    = hash start(u32) end(u32) data[end - start]
//   71 request-parts   = hash start(u32) x3 end(u32) x3
//   72 file-not-found  = hash            73 end-of-download = hash
//   77 new-client-id   = id(u32) buddyIP(u32)
//   78 message         = string          79 file-request = hash
//   80 file-status     = hash map        81 hashset-request = hash
//   82 hashset-answer  = hash count(u16) partHash[16] x count, zero-filled
//                        to ceil(size / 9,728,000) hashes
//   83 message-refused, 85 slot-open, 86 cancel-transfer, 87 slot-closed,
//   93 ask-shared-dirs, 97 shared-denied, 98 ping, 99 pong,
//   100 buddy-notice, 107 ip-mismatch = (empty)
//   84 start-upload-req, 88 file-name-request, 91 new-source,
//   101 partner-request, 102 no-partner, 103 yes-partner,
//   105 crumbset-request = hash
//   89 file-name-answer = hash string    90 callback-request = ip(u32) port(u16)
//   92 queue-rank      = rank(u32)       94 ask-shared-files = string
//   95 shared-dirs     = count(u32) string x count
//   96 shared-files    = string fileList (u32 count, FileMeta network forms)
//   104 crumbset-answer = hash, for a size above 0: parts > 1: (1
//                        partHash[16] x parts | 0); crumbs > 1: (1
//                        crumbHash[8] x crumbs | 0)
//   106 crumb-done     = hash crumb(u32)
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/meta/UserMeta.h"
#include "core/net/TCPConnection.h"
#include "core/report/LogLimiter.h"

class BoolArray;
class ClientPool;
class DLPool;
class Download;
class FileMeta;
class TCPPacket;
class UniqueID;
class i4_file;

// Opcodes of the peer protocol.
enum : uint8_t {
  ICLT_HELLO = 1,
  ICLT_OUT_OF_DATE = 5,
  ICLT_SENDING_PART = 70,
  ICLT_REQUEST_PARTS = 71,
  ICLT_FILE_NOT_FOUND = 72,
  ICLT_END_OF_DOWNLOAD = 73,
  ICLT_HELLO_ANSWER = 76,
  ICLT_NEW_CLIENT_ID = 77,
  ICLT_MESSAGE = 78,
  ICLT_FILE_REQUEST = 79,
  ICLT_FILE_STATUS = 80,
  ICLT_HASHSET_REQUEST = 81,
  ICLT_HASHSET_ANSWER = 82,
  ICLT_MESSAGE_REFUSED = 83,
  ICLT_START_UPLOAD_REQ = 84,
  ICLT_SLOT_OPEN = 85,
  ICLT_CANCEL_TRANSFER = 86,
  ICLT_SLOT_CLOSED = 87,
  ICLT_FILE_NAME_REQUEST = 88,
  ICLT_FILE_NAME_ANSWER = 89,
  ICLT_CALLBACK_REQUEST = 90,  // u32 ip, u16 port: connect there
  ICLT_NEW_SOURCE = 91,
  ICLT_QUEUE_RANK = 92,
  ICLT_ASK_SHARED_DIRS = 93,
  ICLT_ASK_SHARED_FILES = 94,
  ICLT_SHARED_DIRS = 95,
  ICLT_SHARED_FILES = 96,
  ICLT_SHARED_DENIED = 97,
  ICLT_PING = 98,
  ICLT_PONG = 99,
  ICLT_BUDDY_NOTICE = 100,  // a firewall tester's connection: reachable
  ICLT_PARTNER_REQUEST = 101,
  ICLT_NO_PARTNER = 102,
  ICLT_YES_PARTNER = 103,
  ICLT_CRUMBSET_ANSWER = 104,
  ICLT_CRUMBSET_REQUEST = 105,
  ICLT_CRUMB_DONE = 106,
  ICLT_IPMISMATCH = 107,
};

// The address an outgoing connection was aimed at when it failed, posted with
// IMSG_CONNECTFAILED; the handler deletes it.
struct PeerAddressMsg {
  uint32_t ip = 0;
  uint16_t port = 0;
};

// The log lines that any peer can make the client write (the shared
// directory or file lists it was sent) go through this limiter, so a few
// of each kind a minute reach "log.txt" however many peers ask.
extern LogLimiter peerLog;
// The same for the reports any peer can make the client print (an address
// that does not match, a refusal, a partner answer, an out-of-date notice):
// a few of each kind a minute reach the console and an attached GUI.
extern LogLimiter peerReports;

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
  // The longest frame a listed Peer takes unless it is a friend or was asked
  // for a list: only shared lists grow past this (a block is at most a crumb,
  // a crumb set below 100 KB), and a buffer that grows as a frame arrives
  // would otherwise let every stranger make us hold up to the frame limit.
  static constexpr uint32_t kMaxStrangerFrame = 2 * 1024 * 1024;
  // Characters kept of a received chat text, file name and directory name.
  static constexpr uint16_t kMaxMessageText = 200;
  static constexpr uint16_t kMaxFileName = 300;
  static constexpr uint16_t kMaxDirectoryName = 200;
  // What the frames waiting to be written may hold in memory (Packet::
  // heldBytes: a small frame costs its buffer and bookkeeping, far more
  // than its length): a frame that would pass it drops the Peer instead.
  // Far above any single answer but a large directory's file list, which
  // still goes out alone.
  static constexpr uint64_t kMaxQueuedBytes = 8u * 1024 * 1024;
  // The Peer's frames wait unread while its queue holds this share of the
  // limit or more (kReadPauseBytes at the default), and are read again
  // once it drained below: a peer that asks faster than it reads, or
  // faster than its connection writes, is slowed, not let grow the queue.
  static constexpr uint64_t kReadPauseShare = 8;
  static constexpr uint64_t kReadPauseBytes = kMaxQueuedBytes / kReadPauseShare;
  // What the queues of all Peers together may hold besides upload data: each
  // Peer's own pause (kReadPauseBytes) times the connections the door admits
  // is far more than strangers that read nothing should cost. While the
  // total is at it, a Peer with answers of its own waiting is not read (its
  // frames wait, and are read once the total drained); a Peer with nothing
  // waiting is still read, so peers that read are still served. Those that
  // hold the total give way, not those that ask: a Peer whose answers
  // waited kGiveWayMs with no byte of them taken is closed, the one holding
  // most first, until the rest is below the total; a list request (93, 94)
  // is answered ICLT_SHARED_DENIED only when nobody could give way.
  static constexpr uint64_t kMaxAllAnswerBytes = 32u * 1024 * 1024;
  // How long a Peer's answers wait with no byte of them taken (acknowledged,
  // bytesTaken) before it gives way at the total: far longer than a peer
  // that reads, however slowly, goes without taking a byte.
  static constexpr uint32_t kGiveWayMs = 3000;
  // The share of the total one source address holds (that of one Peer's
  // queue limit at the defaults): a list asked by a Peer whose address
  // holds it is denied, so a few hosts with many connections cannot hold
  // the whole total between them before any of them stalled.
  static constexpr uint64_t kAddressSharePercent = 25;
  // A Peer whose reads are paused and that wrote no byte for this long is
  // closed, partner or not: the other side reads nothing of ours, maybe
  // because its own reads wait on our queue as ours wait on its.
  static constexpr uint32_t kMaxStallMs = kIdleLimitMs;
  // A peer that floods frames and goes leaves hundreds of thousands of them
  // in our receive buffer, its close behind them, unseen until they are read
  // (a quarter of an hour at the pace a flood is read). A frame sent then
  // tells: the other host answers data for a socket its program closed with
  // a reset, which ends the connection at once. So a Peer that sent
  // kProbeFrames frames or more within a window of kProbeWindowMs is pinged
  // as the window ends; one that is there answers with a pong.
  static constexpr uint32_t kProbeFrames = 1000;
  static constexpr uint32_t kProbeWindowMs = 5000;
  // The crumb and part sizes of the file maps and the request threshold.
  static constexpr uint32_t kCrumbSize = 486400;
  static constexpr uint32_t kPartSize = 9728000;
  // The longest line describe writes (a longer one is cut).
  static constexpr size_t kDescribeMax = 400;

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
  // time and past kIdleLimitMs the Peer asks to be closed; the stall timer
  // (kMaxStallMs); the probe window (kProbeWindowMs); then the rates.
  void clock(int32_t elapsedMs) override;
  // "%s [%s:%u] (%d) %d %s [%d] keep: %d": name, address, port, idle time,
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
  void onConnected() override {
    connected_ = true;
    sendHello();
  }
  // Posts IMSG_CONNECTFAILED with the address aimed at to the pool's
  // queue. Connect thread; the Peer's end too, for an outgoing one that
  // connected but was never listed.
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
  // Senders: each queues one frame on this Peer (any thread; the answers
  // run on the task thread). ICLT_PING restarts the idle time at 1.
  void sendPing();
  void sendCallbackRequest(uint32_t ip, uint16_t port);
  void sendBuddyNotice();
  // ICLT_CRUMBSET_REQUEST to a "pr" 1 peer, else ICLT_HASHSET_REQUEST.
  void sendHashSetRequest(const UniqueID& hash);
  // ICLT_FILE_REQUEST for the download's file, only when its partial file
  // is above one part (above one crumb for a "pr" 1 peer); false, nothing
  // sent, otherwise (the peer is then taken to hold the whole file).
  bool sendFileRequest(Download* download);
  void sendRequestParts(Download* download, const uint32_t starts[3], const uint32_t ends[3]);
  // The answers to hash-set, crumb-set and file requests for a file: from
  // the shared files, ICLT_FILE_NOT_FOUND when it is not shared.
  void sendCrumbSet(const UniqueID& hash);
  void sendHashSet(const UniqueID& hash);
  void sendFileStatus(const UniqueID& hash);
  // ICLT_ASK_SHARED_FILES for a directory, ICLT_ASK_SHARED_DIRS for null.
  void sendAskShared(const char* directory);
  void sendSharedFileList(const char* directory);
  void sendSharedDirList();
  void sendSharedDenied();
  void sendNewClientId();
  // Chat text (at most 65,535 bytes go out); the idle time restarts at 1.
  void sendMessage(const char* text);
  void sendCancelTransfer();
  void sendStartUploadRequest(const UniqueID& hash);
  void sendSlotOpen();
  void sendSlotClosed();
  void sendFileNotFound(const UniqueID& hash);
  void sendFileNameRequest(const UniqueID& hash);
  void sendNewSource(const UniqueID& hash);
  void sendQueueRank(uint32_t rank);
  void sendPartnerRequest(const UniqueID& hash);
  void sendCrumbDone(const UniqueID& hash, uint32_t crumb);

  // Hand the rest of a hash-set / crumb-set answer (frame after the hash)
  // to the download's partial file, which takes the sets only when their
  // part hashes make the file hash. Nothing without a partial file. Task
  // thread; the download's lock is taken here.
  static void forwardHashSet(Download* download, i4_file* frame);
  static void forwardCrumbSet(Download* download, i4_file* frame);
  // A received file map made a crumb map for a file of fileSize bytes: no
  // bits = every crumb; one bit per part (size / kPartSize + 1 bits, or the
  // ceil(size / kPartSize) bits this client sends) widened to its crumbs;
  // one bit per crumb unchanged. False for any other bit count.
  static bool crumbMapFromFileStatus(const BoolArray& received, uint32_t fileSize, BoolArray& crumbs);
  // For a high ID that differs from the socket's remote address: reports it
  // and sends ICLT_IPMISMATCH. The Peer stays.
  void checkAddress();

  // A number given at creation, never reused while the program runs: it
  // names the Peer in queue messages that may outlive it.
  uint64_t serial() const { return serial_; }
  // Whether this is our outgoing connection made to ip:port. The hello may
  // name another port (the one the user listens on, behind a forwarded or
  // relayed port): the connection still belongs to whoever dialled it.
  // The address this outgoing connection was made to; false for an
  // incoming one.
  bool dialedAddress(uint32_t& ip, uint16_t& port) const {
    if (dialedPort_ == 0) return false;
    ip = dialedIP_;
    port = dialedPort_;
    return true;
  }
  // Made by a door for a connection from outside.
  bool incoming() const { return dialedPort_ == 0; }
  uint32_t idleTime() const { return idleTime_; }
  // Milliseconds its clock has counted since the Peer joined the socket
  // pool (capped at UINT32_MAX). Task thread.
  uint32_t ageMs() const { return ageMs_; }
  // The overlay's buddy list keeps its buddies' Peers fresh with 1.
  void setIdleTime(uint32_t ms) { idleTime_ = ms; }
  bool partner() const { return partner_; }
  bool keep() const { return keep_; }
  int32_t useCount() const { return useCount_; }
  // Whether its pool lists it (the hello exchange completed). Task thread.
  bool listed() const { return listed_; }
  ClientPool* clientPool() const { return pool_; }
  // What the packets waiting to be written hold in memory, data frames of
  // uploads included (TCPConnection::heldBytes). Any thread.
  uint64_t queuedBytes() const { return heldBytes(); }
  // Bytes written to the connection that the other side acknowledged: what
  // the kernel still holds unsent or unacknowledged is left out, so a peer
  // that reads nothing stops this count once its own receive buffer is
  // full, however much our send buffer still takes. Without that figure
  // (no socket, the query fails), every byte written. Task thread.
  uint64_t bytesTaken();
  // What all Peers' queues hold besides upload data, as each last counted
  // its own (at every clock, read and queued frame). Any thread.
  static uint64_t allAnswerBytes();
  // The bound on allAnswerBytes (kMaxAllAnswerBytes unless a test lowers
  // it; 0 puts the default back). Any thread.
  static void setAllAnswerLimit(uint64_t bytes);
  // The bound on queuedBytes (kMaxQueuedBytes unless a test lowers it);
  // reads pause at kReadPauseShare of it.
  void setQueueLimit(uint64_t bytes) { queueLimit_ = bytes; }

  // The remote user; its verified word says whether its hello's stamp matched.
  UserMeta user;
  // The remote user's "pr" tag (0 when absent).
  uint32_t pr = 0;

 private:
  friend class ClientPool;
  // The queue rank this connection told last since we last asked it for a
  // slot or a file (kNoRank: none): the same rank told again changes
  // nothing, and a flood of it would walk the sources of every download.
  static constexpr uint32_t kNoRank = UINT32_MAX;
  std::atomic<uint32_t> rankTold_{kNoRank};  // read and cleared from either thread
  // Set by the pool when it lists or unlists the Peer; a listed Peer takes
  // frames of up to kMaxStrangerFrame (widenFrameLimit raises it).
  void setListed(bool listed);
  // The rest of taking a hello once it is accepted: answer, address check,
  // listing.
  void acceptHello();
  // A hello refused because its user had a listed Peer is answered at the
  // first clock that finds none (that one may have been closed at the other
  // side already, its close still behind unread data, and this hello be the
  // user's call-back); a Peer listed or closing meanwhile forgets it.
  void answerDeferredHello();
  // Shared tail of both hello readers from the buddy address on: buddy
  // fields, "pr", stamp check.
  void readHelloTail(i4_file* frame);
  // Builds and queues a hello of either kind.
  void queueHello(uint8_t opcode, bool withMark);
  void onIPMismatch();
  void keepSocketAddress();
  // Raises a listed Peer's frame limit from kMaxStrangerFrame to the
  // connection's once it is a friend or was asked for a list. Task thread.
  void widenFrameLimit();
  void onCallbackRequest(i4_file* frame);
  void sendEmpty(uint8_t opcode);
  void sendHashFrame(uint8_t opcode, const UniqueID& hash);

  // A new frame of this Peer with its opcode written.
  TCPPacket* newFrame(uint8_t opcode, uint32_t payloadLength);
  // Queues a frame from newFrame; when other frames than upload data
  // already wait and this one would pass the queue limit with them, it is
  // dropped instead and the Peer closes.
  void queueFrame(TCPPacket* frame);
  // What the waiting packets hold besides upload data (Packet::paced). Any
  // thread.
  uint64_t answerBytes() const;
  // Whether the slice may read: the queue holds less than kReadPauseShare
  // of its limit, upload data packets left out. Task thread.
  bool readAllowed() override;

  // The cases of handleMessage that need more than a line; false drops the
  // connection.
  bool dispatch(uint8_t opcode, i4_file* frame);
  bool onSendingPart(i4_file* frame);
  bool onFileStatus(i4_file* frame);
  bool onSharedFiles(i4_file* frame);
  void onNewClientId(i4_file* frame);
  void onMessage(i4_file* frame);
  void onRequestParts(i4_file* frame);
  void onSlotOpen();
  void onFileNameRequest(i4_file* frame);
  void onSharedDirectories(i4_file* frame);
  void onAskShared(bool withName, i4_file* frame);
  void onPartnerRequest(i4_file* frame);
  void onPartnerAnswer(bool accepted, i4_file* frame);
  void onHashSetAnswer(bool crumbs, i4_file* frame);
  // A frame about a download of ours: the download of the hash read next,
  // with the pool's reference, or null (the frame is then ignored).
  Download* downloadOf(i4_file* frame, UniqueID& hash);
  // The downloads its frames concern: its pool's (the program's by default).
  DLPool& downloads();
  // How the hash is shared: not at all, as a download's record (no path
  // yet) or as a whole file. Read under the shared list's lock.
  enum class Shared { No, Partial, Whole };
  static Shared sharedState(const UniqueID& hash);
  // The verified parts (crumbs for a "pr" 1 peer) of the download of the
  // hash; false when no partial file of it is in the pool.
  bool verifiedMap(const UniqueID& hash, BoolArray& map);
  // Whether this Peer is a source of the download (its user record).
  bool isSourceOf(Download* download);
  // Its ICLT_IPMISMATCH asked for the firewall test again: one per
  // connection, however often it says so.
  bool mismatchTaken_ = false;
  bool overQueueLimit_ = false;
  uint64_t queueLimit_ = kMaxQueuedBytes;
  // This Peer's share of allAnswerBytes as last counted.
  std::atomic<uint64_t> countedAnswers_{0};
  // Counts answerBytes into allAnswerBytes again; answers it.
  uint64_t recountAnswers();
  // The total is at its bound and this Peer has answers of its own waiting.
  bool overAllAnswers(uint64_t own) const;
  // How often bytesTaken is asked while answers wait (a system call).
  static constexpr uint32_t kTakenCheckMs = 1000;
  uint32_t takenCheckMs_ = 0;
  uint64_t takenAtCheck_ = 0;
  // How long its answers have waited with no byte of them taken; read by
  // other Peers' give-way walks.
  std::atomic<uint32_t> untakenMs_{0};
  // The address its socket comes from, noted when it is listed: what one
  // address holds of the total is counted by it.
  uint32_t sourceIP_ = 0;
  // Moves untakenMs_ on (bytesTaken once every kTakenCheckMs); at the total
  // the holders are made to give way then. Task thread.
  void clockTaken(int32_t elapsedMs);
  // Closes listed Peers of the pool whose answers waited kGiveWayMs untaken,
  // the one holding most first, until what the others hold is below the
  // total (Peers closing count as gone); answers whether it is. Task thread.
  bool makeAnswerRoom();
  // Whether a list may be built for this Peer: its address holds less than
  // its share, and the total has room or was made room. Task thread.
  bool roomForList();
  // What the listed Peers of the pool from this Peer's source address hold
  // of the total, those closing left out.
  uint64_t addressAnswers();

  ClientPool* pool_;
  const uint64_t serial_ = nextSerial();
  uint32_t dialedIP_ = 0;  // the address an outgoing connection was made to; 0 for an incoming one
  uint16_t dialedPort_ = 0;
  static uint64_t nextSerial();
  std::atomic<int32_t> useCount_{0};
  bool keep_;
  // Cleared by the horde's manager on whatever thread drops the last use of
  // a download (its sources leave their slots then); read by the idle clock.
  std::atomic<bool> partner_{false};
  std::atomic<bool> listed_{false};  // set by the pool, read by sources on other threads
  std::atomic<bool> listAsked_{false};  // a shared list was asked of it: its answer may be long
  static constexpr uint32_t kFriendCheckMs = 1000;
  uint32_t friendCheckMs_ = 0;  // since the clock last asked the friend list
  bool connected_ = false;           // an outgoing connection that reached the pool
  bool wasListed_ = false;
  // Its refused hello waits for the user's listed Peer to go. Task thread.
  bool helloDeferred_ = false;
  uint32_t idleTime_ = kStartIdleMs;
  uint32_t ageMs_ = 0;
  // While reads are paused: the time since a byte was last written, and
  // what had been written by then.
  uint32_t stallMs_ = 0;
  uint64_t sentAtStall_ = 0;
  // Moves the stall timer on; past kMaxStallMs the Peer asks to be closed.
  void clockStall(int32_t elapsedMs);
  // Frames taken in the current probe window, and how long it has run.
  uint32_t windowFrames_ = 0;
  uint32_t probeWindowMs_ = 0;
  // Ends a probe window every kProbeWindowMs, pinging the peer when the
  // window took kProbeFrames frames or more. Task thread.
  void clockProbe(int32_t elapsedMs);
};
