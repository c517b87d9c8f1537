#include "transfer/Peer.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/meta/FileList.h"
#include "core/meta/MetaTag.h"
#include "core/net/MessageQ.h"
#include "core/net/NetworkGateway.h"
#include "core/net/PeerStamp.h"
#include "core/report/UIGateway.h"
#include "core/settings/CoreOptions.h"
#include "core/settings/XMLStringTable.h"
#include "core/util/BoolArray.h"
#include "core/util/TextUtil.h"
#include "download/DLPool.h"
#include "download/Download.h"
#include "download/PartialFile.h"
#include "transfer/PartnerManager.h"
#include "download/SharedFiles.h"
#include "download/TransferSettings.h"
#include "i4min/error/error.h"
#include "i4min/file/file.h"
#include "i4min/net/socket.h"
#include "overlay/FlockGateway.h"
#include "transfer/ClientPool.h"
#include "transfer/FriendList.h"
#include "transfer/MessagePool.h"
#include "transfer/TransferGateway.h"
#include "transfer/UploadPool.h"

namespace {

// The pool's reference on a download found by hash, given back at the end
// of the scope.
class DownloadRef {
 public:
  explicit DownloadRef(Download* download) : download_(download) {}
  ~DownloadRef() {
    if (download_) download_->release();
  }
  DownloadRef(const DownloadRef&) = delete;
  DownloadRef& operator=(const DownloadRef&) = delete;

 private:
  Download* download_;
};

constexpr uint32_t kHashBytes = 16;
constexpr uint32_t kCrumbsPerPart = 20;

// A text of the string table by key, its built-in wording by default.
i4_str text(const char* key, const char* builtIn) {
  i4_str out(builtIn);
  xmlStringTable.lookup(key, out);
  return out;
}

// A file hash of a frame; a short frame raises like every other short read.
UniqueID readHash(i4_file* frame) {
  UniqueID hash;
  if (!hash.read(frame)) i4_error("read hash error");
  return hash;
}

uint32_t ceilDiv(uint32_t size, uint32_t unit) { return size / unit + (size % unit ? 1 : 0); }

// Bytes of the stored string form of a text (u16 length, bytes), the text
// cut to what the length can say.
uint32_t storedSize(const std::string& text) { return 2 + static_cast<uint32_t>(std::min<size_t>(text.size(), 65535)); }

void writeStored(i4_file* f, const std::string& text) {
  auto n = static_cast<uint16_t>(std::min<size_t>(text.size(), 65535));
  f->write_16(n);
  if (n) f->write(text.data(), n);
}

// The shared directories that hold a file, in their order, then
// "!Incomplete Files" when a download shares its record.
std::vector<std::string> sharedDirectoryNames() {
  std::vector<i4_str> paths;
  transferGateway.forEachDirectory(paths);
  paths.emplace_back(TransferGateway::kIncompleteFiles);
  std::vector<std::string> names;
  for (const i4_str& path : paths) {
    FileList* files = transferGateway.findDirectory(path.c_str());
    if (files && files->list()->size() > 0) names.emplace_back(path.c_str());
  }
  return names;
}

// Copies of the records of a directory, their transient tags stripped. The
// shared list's lock is taken first, in the order the gateway files records
// in: the records are the shared ones, whose path the completion thread
// changes under that lock.
void copyDirectory(const char* name, FileList& out) {
  std::lock_guard<MetaList> shared(SharedFiles::current().sharedFiles());
  FileList* files = transferGateway.findDirectory(name);
  if (!files) return;
  std::lock_guard<LLsafe> hold(*files->list());
  for (LLIterator it(files->list()); it.hasMore();) {
    auto* copy = new FileMeta(*static_cast<FileMeta*>(it.next()));
    copy->stripTransientTags();
    out.MetaList::add(copy);
  }
}

// Reads a file list (its network form) a record at a time, keeping none;
// false where MetaList::fromNetwork would answer false.
bool readPastFileList(i4_file* frame) {
  try {
    const uint32_t count = frame->read_32();
    for (uint32_t i = 0; i < count; ++i) {
      FileMeta record;
      if (!record.fromNetwork(frame)) return false;
    }
    return true;
  } catch (i4_err&) {
    return false;
  }
}

// Where the user record's port sits in a hello payload: after the opcode, the
// mark (ICLT_HELLO only), the user hash and the ID.
constexpr uint32_t portOffset(bool withMark) { return 1 + (withMark ? 1 : 0) + 16 + 4; }

uint32_t ownBuddyIP() { return networkGateway ? networkGateway->getBuddyIP() : coreOptions.ownBuddyIp(); }
uint16_t ownBuddyPort() { return networkGateway ? networkGateway->getBuddyPort() : coreOptions.ownBuddyPort(); }

// A millisecond count moved on by a clock's elapsed time, held at its top.
uint32_t addCapped(uint32_t ms, int32_t elapsedMs) {
  const uint64_t sum = uint64_t{ms} + static_cast<uint32_t>(elapsedMs);
  return sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
}

// What all Peers' queues hold besides upload data, and its bound.
std::atomic<uint64_t> allAnswers{0};
std::atomic<uint64_t> allAnswerLimit{Peer::kMaxAllAnswerBytes};

}  // namespace

LogLimiter peerLog;
LogLimiter peerReports({}, LogLimiter::Channel::Report);

Peer::Peer(uint32_t ip, uint16_t port, bool keep, ClientPool* pool)
    : TCPConnection(ip, port), pool_(pool), dialedIP_(ip), dialedPort_(port), keep_(keep) {
  user.id = ip;
  user.port = port;
  setFrameLimit(kMaxHelloLength);
}

Peer::Peer(i4_socket* socket, ClientPool* pool) : TCPConnection(socket), pool_(pool), keep_(true) {
  setFrameLimit(kMaxHelloLength);
}

uint64_t Peer::nextSerial() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

Peer::~Peer() {
  allAnswers -= countedAnswers_.exchange(0);
  // An outgoing connection that ends before its hello exchange completed
  // (the other side closed it, or never answered) failed as a refused
  // connect does: whoever waits for it must hear so, or two clients dialling
  // each other could lose both connections with nobody told. A user listed
  // through another connection is reached all the same.
  if (connected_ && !wasListed_ && pool_ && !pool_->findPeer(&user)) onConnectFailed();
  if (pool_) pool_->removePeer(this);
}

void Peer::clock(int32_t elapsedMs) {
  if (helloDeferred_) answerDeferredHello();
  // The friend list is asked once a second, not at every pass; an asked
  // list widens the limit at once.
  friendCheckMs_ += elapsedMs > 0 ? static_cast<uint32_t>(elapsedMs) : 0;
  if (listAsked_ || friendCheckMs_ >= kFriendCheckMs) {
    friendCheckMs_ = 0;
    widenFrameLimit();
  }
  if (elapsedMs > 0) ageMs_ = addCapped(ageMs_, elapsedMs);
  if (!partner_ && elapsedMs > 0) {
    idleTime_ = addCapped(idleTime_, elapsedMs);
    if (idleTime_ > kIdleLimitMs) requestClose();
  }
  clockStall(elapsedMs);
  clockProbe(elapsedMs);
  recountAnswers();
  clockTaken(elapsedMs);
  ClockedConnection::clock(elapsedMs);
}

// Asked once a second rather than at every pass: bytesTaken is a system
// call. A stale first figure errs one check either way, well within the
// give-way time.
void Peer::clockTaken(int32_t elapsedMs) {
  if (countedAnswers_ == 0) {
    untakenMs_ = 0;
    takenCheckMs_ = 0;
    return;
  }
  if (elapsedMs > 0) takenCheckMs_ = addCapped(takenCheckMs_, elapsedMs);
  if (takenCheckMs_ < kTakenCheckMs) return;
  const uint64_t taken = bytesTaken();
  untakenMs_ = taken != takenAtCheck_ ? 0 : addCapped(untakenMs_, static_cast<int32_t>(takenCheckMs_));
  takenAtCheck_ = taken;
  takenCheckMs_ = 0;
  if (allAnswers >= allAnswerLimit) makeAnswerRoom();
}

// Partners never idle out, so two that each queued more answers than the
// pause allows, and each stopped reading the other, would wait on each
// other for good: nothing moves on such a connection, so it ends.
void Peer::clockStall(int32_t elapsedMs) {
  const uint64_t sent = totalSent() + static_cast<uint64_t>(bytesSent);
  if (readAllowed() || sent != sentAtStall_) {
    stallMs_ = 0;
    sentAtStall_ = sent;
    return;
  }
  if (elapsedMs > 0) stallMs_ = addCapped(stallMs_, elapsedMs);
  if (stallMs_ <= kMaxStallMs || closing()) return;
  mainUI->debug("Peer neither reads nor is read, dropping: %s\n", getUserName());
  requestClose();
}

void Peer::clockProbe(int32_t elapsedMs) {
  if (elapsedMs > 0) probeWindowMs_ = addCapped(probeWindowMs_, elapsedMs);
  if (probeWindowMs_ < kProbeWindowMs) return;
  if (windowFrames_ >= kProbeFrames && !closing()) sendPing();
  probeWindowMs_ = 0;
  windowFrames_ = 0;
}

const char* Peer::describe(i4_str& out) {
  char rates[64];
  snprintf(rates, sizeof rates, "(%.2f,%.2f)", receiveAverage(), sendAverage());
  // The name is the peer's own text: the line is cut rather than grown.
  char line[kDescribeMax];
  snprintf(line, sizeof line, "%s [%s:%u] (%d) %d %s [%d] keep: %d", getUserName(), hostText_.c_str(),
           static_cast<unsigned>(remotePort_), static_cast<int>(idleTime_),
           static_cast<int>(user.getIntById(TAG_VERSION)), rates, static_cast<int>(user.verified), partner_ ? 1 : 0);
  out = line;
  return out.c_str();
}

TCPConnection* Peer::createFromSocket(i4_socket* socket) { return new Peer(socket, pool_); }

void Peer::onConnectFailed() {
  MessageQ* queue = pool_ ? pool_->host().messages : nullptr;
  if (!queue) return;
  auto* msg = new PeerAddressMsg{dialedIP_, dialedPort_};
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
  if (listed) sourceIP_ = socket() ? getPeerIP(socket()) : 0;
  if (listed && sourceIP_ == 0) sourceIP_ = remoteIP_;
  listed_ = listed;
  if (listed) wasListed_ = true;
  setFrameLimit(listed ? kMaxStrangerFrame : kMaxHelloLength);
}

void Peer::widenFrameLimit() {
  if (!listed_ || frameLimit() == TCPReadPacket::kMaxFrameLength) return;
  if (listAsked_ || friendList.isFriend(&user)) setFrameLimit(TCPReadPacket::kMaxFrameLength);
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
  // it already has. The listed one may be closed at the other side already
  // (its close still behind data not read yet) and this hello the user's
  // call-back: the pool answers it once the listed one goes.
  if (pool_ && pool_->findPeer(&user)) {
    readHelloTail(frame);
    helloDeferred_ = true;
    return false;
  }
  readHelloTail(frame);
  acceptHello();
  return true;
}

void Peer::answerDeferredHello() {
  if (listed_ || closeRequested_) {
    helloDeferred_ = false;
    return;
  }
  // The same test as the refusal's, which came before the buddy address.
  UserMeta probe(user);
  probe.buddyIP = 0;
  probe.buddyPort = 0;
  if (pool_->findPeer(&probe)) return;
  helloDeferred_ = false;
  acceptHello();
}

void Peer::acceptHello() {
  setAddress(user.id);
  sendHelloAnswer();
  checkAddress();
  keepSocketAddress();
  if (pool_) pool_->addPeer(this);
  widenFrameLimit();
}

bool Peer::processHelloAnswer(i4_file* frame) {
  if (!user.fromNetwork(frame)) return false;
  readHelloTail(frame);
  setAddress(user.id);
  checkAddress();
  keepSocketAddress();
  if (pool_) pool_->addPeer(this);
  widenFrameLimit();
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
  if (windowFrames_ < kProbeFrames) ++windowFrames_;
  // A refused first frame leaves the Peer unlisted: it is nobody's yet, so
  // only the answer that completes the exchange is taken.
  if (!listed_) return opcode == ICLT_HELLO_ANSWER ? processHelloAnswer(frame) : true;
  bool keepOpen = dispatch(opcode, frame);
  return keepOpen && !overQueueLimit_;
}

void Peer::checkAddress() {
  if (isLowID(user.id)) return;
  uint32_t actual = getPeerIP(socket());
  if (actual == user.id) return;
  i4_str claimed, seen;
  peerReports.log("%s IP doesn't match (%s vs %s)", getUserName(), ipToString(user.id, claimed),
                  ipToString(actual, seen));
  sendEmpty(ICLT_IPMISMATCH);
}

// A high ID that is not the socket's address was reported and answered with
// ICLT_IPMISMATCH; the record and the connection still keep the address the
// bytes come from, so a peer cannot pose as another address.
void Peer::keepSocketAddress() {
  if (isLowID(user.id) || socket() == nullptr) return;
  uint32_t actual = getPeerIP(socket());
  if (actual != 0 && actual != user.id) setAddress(actual);
}

// A test runs while the status reads undecided (no publication then): a
// peer repeating the frame would keep it undecided, so one connection asks
// once.
void Peer::onIPMismatch() {
  i4_str id;
  peerReports.log("ICLT_IPMISMATCH %s (curIP: %s)", getUserName(), ipToString(user.id, id));
  if (mismatchTaken_) return;
  mismatchTaken_ = true;
  if (networkGateway) networkGateway->retestFirewall();
}


// ---------------------------------------------------------------- frames

TCPPacket* Peer::newFrame(uint8_t opcode, uint32_t payloadLength) {
  auto* frame = new TCPPacket(payloadLength);
  frame->file()->write_8(opcode);
  return frame;
}

uint64_t Peer::bytesTaken() {
  const uint64_t written = totalSent() + static_cast<uint64_t>(bytesSent);
  auto* tcp = dynamic_cast<i4_tcpip_sock*>(socket());
  int unacknowledged = 0;
  if (!tcp || tcp->descriptor() < 0 || ioctl(tcp->descriptor(), SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0)
    return written;
  const auto held = static_cast<uint64_t>(unacknowledged);
  return written > held ? written - held : 0;
}

uint64_t Peer::answerBytes() const {
  // The two counts change one after the other as a packet leaves: never
  // read the paced part as more than the whole.
  const uint64_t held = heldBytes(), paced = pacedBytes();
  return held > paced ? held - paced : 0;
}

uint64_t Peer::allAnswerBytes() { return allAnswers; }

void Peer::setAllAnswerLimit(uint64_t bytes) { allAnswerLimit = bytes ? bytes : kMaxAllAnswerBytes; }

// Each Peer adds what changed since it last counted: the total is the sum
// of the last counts, whichever threads count at once.
uint64_t Peer::recountAnswers() {
  const uint64_t now = answerBytes();
  const uint64_t before = countedAnswers_.exchange(now);
  if (now >= before) allAnswers += now - before;
  else allAnswers -= before - now;
  return now;
}

bool Peer::overAllAnswers(uint64_t own) const { return own > 0 && allAnswers >= allAnswerLimit; }

// Those that hold the total give way, not the one that asks: a stranger
// that reads nothing would otherwise keep lists from every honest peer for
// as long as it stays. Only Peers that took nothing for kGiveWayMs go, so a
// peer that reads, however slowly, keeps its answers.
bool Peer::makeAnswerRoom() {
  if (!pool_) return allAnswers < allAnswerLimit;
  std::vector<std::pair<uint64_t, Peer*>> stalled;
  uint64_t going = 0;
  pool_->forEachPeer([&](Peer* peer) {
    const uint64_t held = peer->countedAnswers_;
    if (peer->closing()) going += held;
    else if (held > 0 && peer->untakenMs_ >= kGiveWayMs) stalled.emplace_back(held, peer);
  });
  std::sort(stalled.begin(), stalled.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  const uint64_t total = allAnswers, limit = allAnswerLimit;
  uint64_t kept = total > going ? total - going : 0;
  // Listed Peers are deleted only on the socket pool's thread, this one:
  // none of them went since the walk.
  for (auto& [held, peer] : stalled) {
    if (kept < limit) break;
    mainUI->debug("Peer holds answers it does not take, giving way: %s\n", peer->getUserName());
    peer->requestClose();
    kept = kept > held ? kept - held : 0;
  }
  return kept < limit;
}

uint64_t Peer::addressAnswers() {
  if (!pool_) return countedAnswers_;
  uint64_t held = 0;
  pool_->forEachPeer([&](Peer* peer) {
    if (peer->sourceIP_ == sourceIP_ && !peer->closing()) held += peer->countedAnswers_;
  });
  return held;
}

bool Peer::roomForList() {
  if (addressAnswers() >= allAnswerLimit / 100 * kAddressSharePercent) return false;
  return allAnswers < allAnswerLimit || makeAnswerRoom();
}

// Upload data leaves the pause out: its packets are few and bounded, and two
// full-size ones alone come near the pause, so two clients uploading to each
// other on one slow connection would otherwise stop reading each other.
bool Peer::readAllowed() {
  const uint64_t own = recountAnswers();
  return own < queueLimit_ / kReadPauseShare && !overAllAnswers(own);
}

// Upload data waiting is no other frame either: a large file list asked by
// the peer we upload to still goes out alone.
void Peer::queueFrame(TCPPacket* frame) {
  const uint64_t others = answerBytes();
  if (others > 0 && others + frame->heldBytes() > queueLimit_) {
    delete frame;
    if (!overQueueLimit_) mainUI->debug("Peer does not read its answers, dropping: %s\n", getUserName());
    overQueueLimit_ = true;
    requestClose();
    return;
  }
  queuePacket(frame);
  recountAnswers();
}

void Peer::sendEmpty(uint8_t opcode) { queueFrame(newFrame(opcode, 1)); }

void Peer::sendHashFrame(uint8_t opcode, const UniqueID& hash) {
  TCPPacket* frame = newFrame(opcode, 1 + kHashBytes);
  hash.write(frame->file());
  queueFrame(frame);
}

// ---------------------------------------------------------------- senders

void Peer::sendPing() {
  sendEmpty(ICLT_PING);
  idleTime_ = 1;
}

void Peer::sendBuddyNotice() { sendEmpty(ICLT_BUDDY_NOTICE); }

void Peer::sendCallbackRequest(uint32_t ip, uint16_t port) {
  TCPPacket* frame = newFrame(ICLT_CALLBACK_REQUEST, 7);
  frame->file()->write_32(ip);
  frame->file()->write_16(port);
  queueFrame(frame);
}

void Peer::sendHashSetRequest(const UniqueID& hash) {
  sendHashFrame(pr == 1 ? ICLT_CRUMBSET_REQUEST : ICLT_HASHSET_REQUEST, hash);
}

bool Peer::sendFileRequest(Download* download) {
  if (!download) return false;
  PartialFile* file = download->partialFile();
  uint32_t threshold = pr == 1 ? kCrumbSize + 1 : kPartSize + 1;
  if (!file || file->fileSize() < threshold) return false;
  rankTold_ = kNoRank;  // the answer's rank is told afresh
  sendHashFrame(ICLT_FILE_REQUEST, download->fileHash);
  return true;
}

void Peer::sendRequestParts(Download* download, const uint32_t starts[3], const uint32_t ends[3]) {
  if (!download) return;
  TCPPacket* frame = newFrame(ICLT_REQUEST_PARTS, 41);
  i4_file* f = frame->file();
  download->fileHash.write(f);
  for (int i = 0; i < 3; i++) f->write_32(starts[i]);
  for (int i = 0; i < 3; i++) f->write_32(ends[i]);
  queueFrame(frame);
}

// Shared records are read only under the shared list's lock, frames made
// from them included: the completion thread gives a record its final path
// under it, and a cancelled or corrupted download's record is deleted.
void Peer::sendCrumbSet(const UniqueID& hash) {
  TCPPacket* frame = nullptr;
  SharedFiles::current().sharedFiles().withRecord(hash, [&](FileMeta& record) {
    frame = newFrame(ICLT_CRUMBSET_ANSWER, 1 + kHashBytes + record.hashSetsSize());
    hash.write(frame->file());
    record.writeHashSets(frame->file());
  });
  if (!frame) return sendFileNotFound(hash);
  queueFrame(frame);
}

void Peer::sendHashSet(const UniqueID& hash) {
  TCPPacket* frame = nullptr;
  SharedFiles::current().sharedFiles().withRecord(hash, [&](FileMeta& record) {
    // The declared length always holds every part hash; a record without
    // them writes a count of 0 and the rest stays zero.
    uint32_t parts = ceilDiv(record.fileSize(), kPartSize);
    frame = newFrame(ICLT_HASHSET_ANSWER, 1 + kHashBytes + 2 + parts * kHashBytes);
    hash.write(frame->file());
    record.writePartHashes(frame->file());
  });
  if (!frame) return sendFileNotFound(hash);
  queueFrame(frame);
}

Peer::Shared Peer::sharedState(const UniqueID& hash) {
  Shared state = Shared::No;
  SharedFiles::current().sharedFiles().withRecord(hash, [&](FileMeta& record) {
    state = isEmptyString(record.path.c_str()) ? Shared::Partial : Shared::Whole;
  });
  return state;
}

bool Peer::verifiedMap(const UniqueID& hash, BoolArray& map) {
  Download* download = downloads().findByHash(hash);
  DownloadRef ref(download);
  PartialFile* file = download ? download->partialFile() : nullptr;
  if (!file) return false;
  bool byCrumb = pr == 1;
  uint32_t bits = byCrumb ? file->crumbCount() : ceilDiv(file->fileSize(), kPartSize);
  map.resize(bits);
  for (uint32_t i = 0; i < bits; i++) map.set(i, byCrumb ? file->crumbVerified(i) : file->partVerified(i));
  return true;
}

void Peer::sendFileStatus(const UniqueID& hash) {
  BoolArray map;
  Shared state = sharedState(hash);
  // A download that completed since its record was read may have left the
  // pool; its record names the finished file by then.
  if (state == Shared::Partial && !verifiedMap(hash, map) && sharedState(hash) != Shared::Whole) state = Shared::No;
  if (state == Shared::No) return sendFileNotFound(hash);
  TCPPacket* frame = newFrame(ICLT_FILE_STATUS, 1 + kHashBytes + map.byteSize());
  hash.write(frame->file());
  map.write(frame->file());
  queueFrame(frame);
}

void Peer::sendAskShared(const char* directory) {
  listAsked_ = true;
  if (!directory) return sendEmpty(ICLT_ASK_SHARED_DIRS);
  std::string name(directory);
  TCPPacket* frame = newFrame(ICLT_ASK_SHARED_FILES, 1 + storedSize(name));
  writeStored(frame->file(), name);
  queueFrame(frame);
}

void Peer::sendSharedDirList() {
  peerLog.log("Sending Shared Directory List: %s", getUserName());
  std::vector<std::string> names = sharedDirectoryNames();
  uint32_t size = 5;
  for (const std::string& name : names) size += storedSize(name);
  TCPPacket* frame = newFrame(ICLT_SHARED_DIRS, size);
  frame->file()->write_32(static_cast<uint32_t>(names.size()));
  for (const std::string& name : names) writeStored(frame->file(), name);
  queueFrame(frame);
}

void Peer::sendSharedFileList(const char* directory) {
  if (!directory) return;
  peerLog.log("Sending Shared File List (%s): %s", directory, getUserName());
  FileList copies;
  copyDirectory(directory, copies);
  if (copies.list()->size() > 0) {
    std::string name(directory);
    TCPPacket* frame = newFrame(ICLT_SHARED_FILES, 1 + storedSize(name) + copies.byteSize());
    writeStored(frame->file(), name);
    copies.toNetwork(frame->file());
    queueFrame(frame);
  }
  copies.deleteAll();
}

void Peer::sendSharedDenied() { sendEmpty(ICLT_SHARED_DENIED); }

void Peer::sendNewClientId() {
  TCPPacket* frame = newFrame(ICLT_NEW_CLIENT_ID, 9);
  frame->file()->write_32(remoteIP_);
  frame->file()->write_32(ownBuddyIP());
  queueFrame(frame);
}

void Peer::sendMessage(const char* text) {
  std::string body(text ? text : "");
  TCPPacket* frame = newFrame(ICLT_MESSAGE, 1 + storedSize(body));
  writeStored(frame->file(), body);
  queueFrame(frame);
  idleTime_ = 1;
}

void Peer::sendCancelTransfer() { sendEmpty(ICLT_CANCEL_TRANSFER); }

void Peer::sendStartUploadRequest(const UniqueID& hash) {
  rankTold_ = kNoRank;  // the answer's rank is told afresh
  sendHashFrame(ICLT_START_UPLOAD_REQ, hash);
}

void Peer::sendSlotOpen() { sendEmpty(ICLT_SLOT_OPEN); }

void Peer::sendSlotClosed() { sendEmpty(ICLT_SLOT_CLOSED); }

void Peer::sendFileNotFound(const UniqueID& hash) { sendHashFrame(ICLT_FILE_NOT_FOUND, hash); }

void Peer::sendFileNameRequest(const UniqueID& hash) { sendHashFrame(ICLT_FILE_NAME_REQUEST, hash); }

void Peer::sendNewSource(const UniqueID& hash) { sendHashFrame(ICLT_NEW_SOURCE, hash); }

void Peer::sendQueueRank(uint32_t rank) {
  TCPPacket* frame = newFrame(ICLT_QUEUE_RANK, 5);
  frame->file()->write_32(rank);
  queueFrame(frame);
}

void Peer::sendPartnerRequest(const UniqueID& hash) { sendHashFrame(ICLT_PARTNER_REQUEST, hash); }

void Peer::sendCrumbDone(const UniqueID& hash, uint32_t crumb) {
  TCPPacket* frame = newFrame(ICLT_CRUMB_DONE, 21);
  hash.write(frame->file());
  frame->file()->write_32(crumb);
  queueFrame(frame);
}

// ---------------------------------------------------------------- hash sets and maps

void Peer::forwardHashSet(Download* download, i4_file* frame) {
  if (!download) return;
  Download::Hold hold(download);
  if (PartialFile* file = download->partialFile()) file->gotHashSet(frame);
}

void Peer::forwardCrumbSet(Download* download, i4_file* frame) {
  if (!download) return;
  Download::Hold hold(download);
  if (PartialFile* file = download->partialFile()) file->gotCrumbSet(frame);
}

bool Peer::crumbMapFromFileStatus(const BoolArray& received, uint32_t fileSize, BoolArray& crumbs) {
  const uint32_t n = received.size();
  const uint32_t crumbCount = ceilDiv(fileSize, kCrumbSize);
  crumbs.resize(crumbCount);
  if (n == 0) {
    crumbs.fill(true);
    return true;
  }
  // Both per-part counts: the one older clients expect (size / part + 1)
  // and the exact one (ceil) that this client sends for a multiple of the
  // part size.
  if (n == fileSize / kPartSize + 1 || n == ceilDiv(fileSize, kPartSize)) {
    for (uint32_t i = 0; i < crumbCount; i++) crumbs.set(i, received.get(i / kCrumbsPerPart));
    return true;
  }
  if (n != crumbCount) return false;
  crumbs.assign(&received);
  return true;
}

// ---------------------------------------------------------------- received frames

bool Peer::dispatch(uint8_t opcode, i4_file* frame) {
  UniqueID hash;
  switch (opcode) {
    case ICLT_OUT_OF_DATE:
      peerReports.logKind("clientOld", "%s", text("clientOld", "Either your client or one you are connected to is out of date.").c_str());
      return true;
    case ICLT_SENDING_PART:
      return onSendingPart(frame);
    case ICLT_REQUEST_PARTS:
      onRequestParts(frame);
      return true;
    case ICLT_FILE_NOT_FOUND:
      if (Download* download = downloadOf(frame, hash)) {
        DownloadRef ref(download);
        download->noFile(this);
      }
      return true;
    case ICLT_END_OF_DOWNLOAD:
    case ICLT_CANCEL_TRANSFER:
      uploadPool.onEndTransfer(this);
      return true;
    case ICLT_NEW_CLIENT_ID:
      onNewClientId(frame);
      return true;
    case ICLT_MESSAGE:
      onMessage(frame);
      return true;
    case ICLT_FILE_REQUEST:
      sendFileStatus(readHash(frame));
      return true;
    case ICLT_FILE_STATUS:
      return onFileStatus(frame);
    case ICLT_HASHSET_REQUEST:
      sendHashSet(readHash(frame));
      return true;
    case ICLT_HASHSET_ANSWER:
    case ICLT_CRUMBSET_ANSWER:
      onHashSetAnswer(opcode == ICLT_CRUMBSET_ANSWER, frame);
      return true;
    case ICLT_MESSAGE_REFUSED:
      messagePool.notAccepting(&user);
      return true;
    case ICLT_START_UPLOAD_REQ:
      uploadPool.onStartUploadRequest(this, readHash(frame));
      return true;
    case ICLT_SLOT_OPEN:
      onSlotOpen();
      return true;
    case ICLT_SLOT_CLOSED:
      downloads().slotClosed(this);
      return true;
    case ICLT_FILE_NAME_REQUEST:
      onFileNameRequest(frame);
      return true;
    case ICLT_FILE_NAME_ANSWER:
      if (Download* download = downloadOf(frame, hash)) {
        DownloadRef ref(download);
        i4_str name(kMaxFileName, frame);
        download->gotFileName(name.c_str(), this);
      }
      return true;
    case ICLT_CALLBACK_REQUEST:
      onCallbackRequest(frame);
      return true;
    case ICLT_NEW_SOURCE:
      downloads().addSourceTo(readHash(frame), &user, this);
      return true;
    case ICLT_QUEUE_RANK: {
      uint32_t rank = frame->read_32();
      if (rank != rankTold_) downloads().placeInQueue(this, rank);
      rankTold_ = rank;
      return true;
    }
    case ICLT_ASK_SHARED_DIRS:
    case ICLT_ASK_SHARED_FILES:
      onAskShared(opcode == ICLT_ASK_SHARED_FILES, frame);
      return true;
    case ICLT_SHARED_DIRS:
      onSharedDirectories(frame);
      return true;
    case ICLT_SHARED_FILES:
      return onSharedFiles(frame);
    case ICLT_SHARED_DENIED:
      peerReports.logKind("clientDoesntGiveOutFiles", "%s",
                          text("clientDoesntGiveOutFiles", "Client does not give out files").c_str());
      friendList.deniedBy(this);
      return true;
    case ICLT_PING:
      sendEmpty(ICLT_PONG);
      return true;
    case ICLT_PONG:
      return true;
    case ICLT_BUDDY_NOTICE:
      // A tester shows the door reachable by connecting to it; on a
      // connection this client made, the notice proves nothing.
      if (networkGateway && incoming()) networkGateway->setFirewallStatus(FlockGateway::kOpen);
      return true;
    case ICLT_PARTNER_REQUEST:
      onPartnerRequest(frame);
      return true;
    case ICLT_NO_PARTNER:
    case ICLT_YES_PARTNER:
      onPartnerAnswer(opcode == ICLT_YES_PARTNER, frame);
      return true;
    case ICLT_CRUMBSET_REQUEST:
      sendCrumbSet(readHash(frame));
      return true;
    case ICLT_CRUMB_DONE:
      if (Download* download = downloadOf(frame, hash)) {
        DownloadRef ref(download);
        download->gotCrumbAvailable(this, frame->read_32());
      }
      return true;
    case ICLT_IPMISMATCH:
      onIPMismatch();
      return true;
    default:
      // A hello, a second hello answer (the identity stays what the first
      // exchange made it) and every opcode without a case.
      return TCPConnection::handleMessage(opcode, frame);
  }
}

DLPool& Peer::downloads() { return pool_ ? pool_->downloads() : dlPool; }

Download* Peer::downloadOf(i4_file* frame, UniqueID& hash) {
  hash = readHash(frame);
  return downloads().findByHash(hash);
}

bool Peer::isSourceOf(Download* download) {
  Download::Hold hold(download);
  return download->findSourceByUser(&user) != nullptr;
}

// A block is taken only whole and inside the file: its range must be
// non-empty, end within the file and hold exactly the bytes that follow.
// Anything else drops the peer without a byte written; a well-formed block
// from a peer that is no source of the download is ignored.
bool Peer::onSendingPart(i4_file* frame) {
  UniqueID hash;
  Download* download = downloadOf(frame, hash);
  if (!download) return true;
  DownloadRef ref(download);
  const uint32_t at = frame->tell();
  const uint32_t start = frame->read_32();
  const uint32_t end = frame->read_32();
  PartialFile* file = download->partialFile();
  const uint32_t rest = frame->size() - frame->tell();
  if (start >= end || end - start != rest || (file && end > file->fileSize())) {
    mainUI->debug("Peer sent a bad block: %s (%u-%u, %u bytes)\n", getUserName(), start, end, rest);
    return false;
  }
  auto* block = dynamic_cast<i4_ram_file_class*>(frame);
  if (!file || !block || !isSourceOf(download)) return true;
  frame->seek(at);
  download->gotData(block, this);
  return true;
}

bool Peer::onFileStatus(i4_file* frame) {
  UniqueID hash;
  Download* download = downloadOf(frame, hash);
  DownloadRef ref(download);
  BoolArray received;
  if (!received.read(frame)) i4_error("read map error");
  PartialFile* file = download ? download->partialFile() : nullptr;
  if (!file) return true;
  BoolArray crumbs;
  if (!crumbMapFromFileStatus(received, file->fileSize(), crumbs)) {
    peerReports.logKind("peerSentBadGaps", "%s %s (%d[%d or %d])", text("peerSentBadGaps", "Peer sent bad file gaps:").c_str(),
                        getUserName(), static_cast<int>(received.size()),
                        static_cast<int>(file->fileSize() / kPartSize + 1), static_cast<int>(file->crumbCount()));
    return false;
  }
  download->gotFileStatus(this, &crumbs);
  return true;
}

// Hash sets shape what the download verifies against, so only a source of
// the download may give them, and the partial file keeps part hashes only
// when their MD4 is the file hash.
void Peer::onHashSetAnswer(bool crumbs, i4_file* frame) {
  UniqueID hash;
  Download* download = downloadOf(frame, hash);
  if (!download) return;
  DownloadRef ref(download);
  if (!isSourceOf(download)) {
    mainUI->debug("Hash set from a peer that is no source: %s\n", getUserName());
    return;
  }
  if (crumbs) forwardCrumbSet(download, frame);
  else forwardHashSet(download, frame);
}

// ICLT_NEW_CLIENT_ID never comes from a client of this system; it may set
// the buddy address, but a new ID only when it is low or the socket's own
// address, so the record never names an address the bytes do not come from.
void Peer::onNewClientId(i4_file* frame) {
  const uint32_t id = frame->read_32();
  const uint32_t buddy = frame->read_32();
  user.buddyIP = buddy;
  uint32_t actual = socket() ? getPeerIP(socket()) : remoteIP_;
  if (isLowID(id) || id == actual) setAddress(id);
}

void Peer::onMessage(i4_file* frame) {
  i4_str message(kMaxMessageText, frame);
  if (!messagePool.gotMessage(&user, message.c_str())) sendEmpty(ICLT_MESSAGE_REFUSED);
}

void Peer::onRequestParts(i4_file* frame) {
  UniqueID hash = readHash(frame);
  uint32_t starts[3], ends[3];
  for (uint32_t& s : starts) s = frame->read_32();
  for (uint32_t& e : ends) e = frame->read_32();
  uploadPool.onRequestParts(this, hash, starts, ends);
}

// The download pool gives the use taken here back (a Peer handling a frame
// is listed).
void Peer::onSlotOpen() {
  addRef("ICLT_SLOT_OPEN");
  downloads().openSlot(this);
}

void Peer::onFileNameRequest(i4_file* frame) {
  UniqueID hash = readHash(frame);
  std::string name;
  if (!SharedFiles::current().sharedFiles().withRecord(hash, [&](FileMeta& record) { name = record.name(); })) return;
  TCPPacket* answer = newFrame(ICLT_FILE_NAME_ANSWER, 1 + kHashBytes + storedSize(name));
  hash.write(answer->file());
  writeStored(answer->file(), name);
  queueFrame(answer);
}

void Peer::onAskShared(bool withName, i4_file* frame) {
  i4_str directory;
  if (withName) directory = i4_str(kMaxDirectoryName, frame);
  const uint32_t allow = TransferSettings::frAllow();
  bool answer = allow == 0 || (allow == 1 && friendList.isFriend(&user));
  if (answer && !roomForList()) {
    sendSharedDenied();
  } else if (answer) {
    if (withName) sendSharedFileList(directory.c_str());
    else sendSharedDirList();
  } else if (allow == 1 || allow == 2) {
    sendSharedDenied();
  }
}

// The count is the peer's: names are read one by one while the payload
// holds them (a short one raises), never allocated ahead; the friend list
// hears of them only once the whole list is read. Only a friend's names are
// kept (the friend list stores no other): a stranger's are let go as they
// are read, so a frame of empty names never becomes millions of strings.
void Peer::onSharedDirectories(i4_file* frame) {
  const auto count = static_cast<int32_t>(frame->read_32());
  const bool kept = friendList.isFriend(&user);
  std::vector<std::string> names;
  for (int32_t i = 0; i < count; i++) {
    i4_str name(kMaxDirectoryName, frame);
    if (kept) names.emplace_back(name.c_str());
  }
  friendList.setFriendFlag(&user, 1);
  friendList.gotDirectories(&user, names);
  friendList.answered(this);
}

// As with directory names, only a friend's records are kept while the list
// is read: a stranger's are read one at a time and let go (a record in memory
// is many times its bytes on the wire).
bool Peer::onSharedFiles(i4_file* frame) {
  i4_str directory(kMaxDirectoryName, frame);
  FileList files;
  bool whole = friendList.isFriend(&user) ? files.fromNetwork(frame) : readPastFileList(frame);
  if (whole) {
    friendList.setFriendFlag(&user, 1);
    friendList.gotFiles(&user, directory.c_str(), &files);
  }
  files.deleteAll();
  friendList.answered(this);
  return whole;
}

void Peer::onPartnerRequest(i4_file* frame) {
  UniqueID hash = readHash(frame);
  FileSourceInterface* source = downloads().addSourceTo(hash, &user, this);
  sendHashFrame(partnerManager.offer(source, this) ? ICLT_YES_PARTNER : ICLT_NO_PARTNER, hash);
}

void Peer::onPartnerAnswer(bool accepted, i4_file* frame) {
  UniqueID hash = readHash(frame);
  if (accepted) peerReports.log("ICLT_YES_PARTNER %s", getUserName());
  else peerReports.log("ICLT_NO_PARTNER %s", getUserName());
  if (accepted) partnerManager.partnerAccepted(hash, this);
  else partnerManager.partnerRefused(hash, this);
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
