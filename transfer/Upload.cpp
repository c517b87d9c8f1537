/*
 * Sends the byte ranges a peer asked for, as a chain of packets that keeps itself going. setRanges
 * fills a queue of three ranges; sendNext reads the next piece, queues it as an UploadPacket, and
 * that packet's sent calls sendNext again. Packets hold references, so an upload can outlive its
 * slot until they are gone. A register of live uploads, under one lock, lets a closing peer be cut
 * from them and lets a returning peer take its old upload back. PartUpload reads from a partial
 * file until that is complete, then from the finished one.
 */
#include "transfer/Upload.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "core/report/UIGateway.h"
#include "i4min/error/error.h"
#include "download/Download.h"
#include "download/PartialFile.h"
#include "i4min/file/file.h"
#include "transfer/Peer.h"
#include "transfer/UploadPeers.h"
#include "transfer/UploadSlot.h"

namespace {

// The opcode, the hash and two 32-bit positions: 1 + 16 + 4 + 4. It must match what sendNext
// writes in front of the data.
constexpr uint32_t kHeaderBytes = 25;

// Guards the register and the kept paces. Where an upload's own lock_ is needed too, this one is
// taken first, as in forgetPeer; the other order could deadlock.
std::mutex& liveLock() {
  static std::mutex m;
  return m;
}
std::set<Upload*>& live() {
  static std::set<Upload*> uploads;
  return uploads;
}

// What an upload that ran out of ranges measured and sent, kept for its
// peer's next upload; one per peer, under liveLock.
struct Pace {
  UniqueID fileHash;
  double samples[8];
  int32_t sampleIndex;
  double averageSpeed;
  int32_t packetSize;
  int32_t sampleTime;
  uint32_t sampleBytes;  // sent since the last sample
  // The last three finished ranges, the newest at index 2.
  uint32_t doneStarts[3], doneEnds[3];
};
// The key is only compared, not followed. forgetPeer must erase it, or a later peer at the same
// address would inherit the pace.
std::map<Peer*, Pace>& paces() {
  static std::map<Peer*, Pace> kept;
  return kept;
}

bool samePart(uint32_t a, uint32_t b) { return a / Upload::kPartSize == b / Upload::kPartSize; }

}  // namespace

Upload::Upload(i4_file* file, Peer* peer, const char* name, UploadSlot* owner, UploadPeers* peers,
               const char* reason)
    : owner_(owner), peers_(peers), name_(name ? name : ""), file_(file), peer_(peer) {
  // Paired with the release in the destructor, which is left out when onPeerClosed has cleared
  // peer_ meanwhile.
  if (peer_) peers_->addRef(peer_, reason);
  {
    std::lock_guard<std::mutex> hold(liveLock());
    live().insert(this);
  }
  // Any peer can make uploads start and end as often as it asks: these
  // lines go through the peers' limiter.
  if (file_) peerLog.log("Start Upload: %s", name_.c_str());
}

Upload::~Upload() {
  {
    // Leaves the register first, so that forgetPeer and takeBack cannot reach an upload that is
    // being taken apart.
    std::lock_guard<std::mutex> hold(liveLock());
    live().erase(this);
  }
  peerLog.log("End Upload: %s", name_.c_str());
  peers_->addSent(fileHash, bytesSent_);
  delete file_;
  if (peer_) peers_->release(peer_);
}

int32_t Upload::score() {
  // A score from -30000 up is a computed one and is reused; kScoreUnset brings on a new
  // computation. The check for an unverified user comes last, so its -1 also replaces a partner's
  // score.
  if (score_ >= -30000) return score_;
  i4_lock hold(lock_);
  SharedFileInfo info;
  if (peer_ && peers_->isPartnerPeer(peer_)) score_ = kPartnerScore;
  else score_ = peers_->sharedFile(fileHash, info) ? info.priority : 0;
  if (peer_ && peer_->user.verified == 0) score_ = -1;
  return score_;
}

int32_t Upload::rescore() {
  score_ = kScoreUnset;
  return score();
}

// Lowers the upload by one for each part it moves on from: priority 5 is 3 after two boundaries. A
// partner keeps its fixed score; one that is no longer a partner is scored afresh before the one
// is taken off.
void Upload::partBoundary() {
  if (peer_ && peers_->isPartnerPeer(peer_)) {
    score_ = kPartnerScore;
    return;
  }
  if (score_ == kPartnerScore) {
    score_ = kScoreUnset;
    score();
  }
  score_ -= 1;
}

void Upload::keepPace() {
  Pace pace{fileHash, {}, sampleIndex_, averageSpeed_, packetSize_, sampleTime_, bytesSent_ - bytesAtSample_, {}, {}};
  std::copy(std::begin(samples_), std::end(samples_), pace.samples);
  // An upload that sent nothing passes no ranges on: the downloader asks
  // again for what it lacks, and the next upload must send it.
  if (bytesSent_ > 0) {
    std::copy(std::begin(doneStarts_), std::end(doneStarts_), pace.doneStarts);
    std::copy(std::begin(doneEnds_), std::end(doneEnds_), pace.doneEnds);
  }
  std::lock_guard<std::mutex> hold(liveLock());
  paces()[peer_] = pace;
}

// Tried once per upload, and the record is used up even when it was for another file. The negative
// start of the sample works by wrapping: with 300 bytes carried over and 200 sent since, 200 - (0
// - 300) gives 500.
bool Upload::takePace() {
  paceTaken_ = true;
  std::lock_guard<std::mutex> hold(liveLock());
  auto kept = paces().find(peer_);
  if (kept == paces().end()) return false;
  const Pace pace = kept->second;
  paces().erase(kept);
  if (pace.fileHash != fileHash) return false;
  std::copy(std::begin(pace.samples), std::end(pace.samples), samples_);
  sampleIndex_ = pace.sampleIndex;
  averageSpeed_ = pace.averageSpeed;
  packetSize_ = pace.packetSize;
  sampleTime_ = pace.sampleTime;
  // The sample period goes on: what the last upload sent in it counts
  // (unsigned: bytes sent − bytes at sample gives it back).
  bytesAtSample_ = 0u - pace.sampleBytes;
  std::copy(std::begin(pace.doneStarts), std::end(pace.doneStarts), doneStarts_);
  std::copy(std::begin(pace.doneEnds), std::end(pace.doneEnds), doneEnds_);
  lastStart_ = doneStarts_[2], lastEnd_ = doneEnds_[2];
  return true;
}

// Closes the gaps in place: A, B, C with B already done becomes A, C, empty. Only an exact match
// counts, so a range that merely overlaps a finished one is sent.
void Upload::dropRangesDone() {
  int kept = 0;
  for (int i = 0; i < 3; i++) {
    bool done = false;
    for (int j = 0; j < 3; j++) done = done || (ends_[i] != 0 && starts_[i] == doneStarts_[j] && ends_[i] == doneEnds_[j]);
    if (done || ends_[i] == 0) continue;
    starts_[kept] = starts_[i], ends_[kept] = ends_[i];
    kept++;
  }
  for (; kept < 3; kept++) starts_[kept] = ends_[kept] = 0;
}

void Upload::setRanges(const uint32_t starts[3], const uint32_t ends[3]) {
  if (!paceTaken_ && bytesSent_ == 0 && peer_) takePace();
  // Must come before the ranges are overwritten, as it compares the old first range with the new
  // one.
  if (bytesSent_ > 0 && !samePart(starts_[0], starts[0])) partBoundary();
  for (int i = 0; i < 3; i++) {
    // An empty or reversed range becomes 0, 0, which stands for no range in the rest of the code.
    bool valid = starts[i] < ends[i];
    starts_[i] = valid ? starts[i] : 0;
    ends_[i] = valid ? ends[i] : 0;
  }
  // Takes out the range finished last, which a request made before its data arrived may still
  // name.
  for (int i = 0; i < 3; i++) {
    if (starts_[i] != lastStart_ || ends_[i] != lastEnd_ || ends_[i] == 0) continue;
    for (int j = i; j < 2; j++) starts_[j] = starts_[j + 1], ends_[j] = ends_[j + 1];
    starts_[2] = ends_[2] = 0;
    break;
  }
  dropRangesDone();
  // A position inside the new first range is kept, so a repeated request does not start over: at
  // 5000, a range 0 to 10000 goes on from 5000, while 20000 to 30000 starts at 20000.
  if (position_ <= starts_[0] || position_ >= ends_[0]) position_ = starts_[0];
}

bool Upload::sendNext() {
  // True means the upload is not over; false means it has left its slot.
  if (held_) return true;
  // The comparison keeps the unsigned subtraction from wrapping.
  uint32_t remaining = ends_[0] > position_ ? ends_[0] - position_ : 0;
  if (remaining == 0 || peerGone_) {
    // Before removeUpload, after which nothing of this object is read, since the slot may have
    // given up the last reference.
    if (!peerGone_ && peer_ && owner_) keepPace();
    if (owner_) owner_->removeUpload(this);
    return false;
  }
  uint32_t length = std::min<uint32_t>(static_cast<uint32_t>(packetSize_), remaining);
  uint32_t next = position_ + length;
  auto* packet = new UploadPacket(length, this);
  i4_file* f = packet->file();
  f->write_8(ICLT_SENDING_PART);
  fileHash.write(f);
  f->write_32(position_);
  f->write_32(next);
  // The data goes behind 5 leading bytes and the header, at byte 30. fillBuffer reads at
  // position_, which is therefore moved on only afterwards.
  if (!fillBuffer(packet->data() + 5 + kHeaderBytes, length)) {
    mainUI->debug("Problem Uploading (%d,%d)\n", position_, next);
    delete packet;
    if (owner_) owner_->removeUpload(this);
    return false;
  }
  // Moved on before queueing, because the packet's sent calls sendNext, which must begin at the
  // next piece.
  position_ = next;
  peers_->queueData(peer_, packet);
  if (position_ >= ends_[0]) {
    // Compared before the queue moves up, while starts_[0] is still the finished range.
    if (ends_[1] != 0 && !samePart(starts_[0], starts_[1])) partBoundary();
    lastStart_ = starts_[0], lastEnd_ = ends_[0];
    for (int i = 0; i < 2; i++) doneStarts_[i] = doneStarts_[i + 1], doneEnds_[i] = doneEnds_[i + 1];
    doneStarts_[2] = lastStart_, doneEnds_[2] = lastEnd_;
    starts_[0] = starts_[1], ends_[0] = ends_[1];
    starts_[1] = starts_[2], ends_[1] = ends_[2];
    starts_[2] = ends_[2] = 0;
    position_ = starts_[0];
  }
  return true;
}

void Upload::setHold(bool hold) {
  if (held_ && !hold) {
    // An upload that is not ready stays held, and the wish to release it is only noted.
    if (!isReady()) {
      releasedUnready_ = true;
      return;
    }
    held_ = false;
    releasedUnready_ = false;
    // Each packet sent asks for one more, so starting two keeps two under way. The second is not
    // tried if the first ended the upload.
    if (sendNext()) sendNext();
    return;
  }
  held_ = hold;
}

void Upload::updateSpeed(int32_t elapsedMs) {
  sampleTime_ += elapsedMs;
  if (sampleTime_ <= kSampleMs) return;
  samples_[sampleIndex_] = double(bytesSent_ - bytesAtSample_) / sampleTime_;
  sampleIndex_ = (sampleIndex_ + 1) % 8;
  double sum = 0;
  for (double s : samples_) sum += s;
  // Divided by 8 even while fewer samples exist, so the size grows gradually: a first sample of
  // 160 bytes per ms averages 20 and gives (20 / 20 + 1) = 2 times kFirstPacket.
  averageSpeed_ = sum / 8.0;
  sampleTime_ = 0;
  bytesAtSample_ = bytesSent_;
  double size = (averageSpeed_ / 20.0 + 1.0) * kFirstPacket;
  // Capped before the cast, because a double too large for int32_t must not be converted.
  packetSize_ = size >= kMaxPacket ? kMaxPacket : static_cast<int32_t>(size);
}

i4_str Upload::getPeerName() {
  i4_lock hold(lock_);
  return i4_str(peer_ ? peer_->getUserName() : "");
}

bool Upload::getUserMeta(UserMeta& out) {
  i4_lock hold(lock_);
  if (!peer_) return false;
  out.copyFrom(&peer_->user);
  return true;
}

bool Upload::isUser(const UserMeta* user) {
  i4_lock hold(lock_);
  return peer_ && user && peer_->user.equals(user);
}

bool Upload::onPeerClosed(Peer* peer) {
  i4_lock hold(lock_);
  if (!peer || peer != peer_) return false;
  peerGone_ = true;
  peer_ = nullptr;
  return true;
}

// Stops sending and cuts the tie to the slot. Packets still queued keep the upload alive, and
// takeBack can find it as long as there are any.
void Upload::leaveSlot() {
  held_ = true;
  owner_ = nullptr;
  closeFile();
}

void Upload::closeFile() {
  delete file_;
  file_ = nullptr;
}

bool Upload::reopen() {
  if (file_) return true;
  if (path.length() == 0) return false;
  bool noDescriptor = false;
  file_ = peers_->openForUpload(path.c_str(), noDescriptor);
  return file_ != nullptr;
}

void Upload::forgetPeer(Peer* peer) {
  std::lock_guard<std::mutex> hold(liveLock());
  for (Upload* upload : live()) upload->onPeerClosed(peer);
  paces().erase(peer);
}

size_t Upload::liveCount() {
  std::lock_guard<std::mutex> hold(liveLock());
  return live().size();
}

Upload* Upload::takeBack(Peer* peer, const UniqueID& hash, UploadSlot* owner) {
  if (!peer) return nullptr;
  std::lock_guard<std::mutex> hold(liveLock());
  for (Upload* upload : live()) {
    // A queued packet is required because its sent starts the chain again; nothing is sent from
    // here. reopen comes last, so files are opened only for an upload that passes the other
    // checks.
    if (upload->peer_ != peer || upload->fileHash != hash || upload->owner_ || upload->peerGone_ ||
        upload->packetsQueued() == 0 || !upload->isReady() || !upload->reopen())
      continue;
    upload->owner_ = owner;
    upload->held_ = false;
    upload->releasedUnready_ = false;
    upload->score_ = kScoreUnset;
    // It measured its own pace and knows what it sent.
    upload->paceTaken_ = true;
    paces().erase(peer);
    return upload;
  }
  return nullptr;
}

bool Upload::fillBuffer(uint8_t* buffer, uint32_t length) { return readFile(buffer, length); }

bool Upload::readFile(uint8_t* buffer, uint32_t length) {
  if (!file_) {
    mainUI->debug("File NULL in Upload::fillBuffer");
    return false;
  }
  if (!buffer) {
    mainUI->debug("Buf NULL in Upload::fillBuffer");
    return false;
  }
  try {
    // Sought on each read, as a file opened again, or one switched to midway, does not stand at
    // position_.
    file_->seek(position_);
    int got = file_->read(buffer, static_cast<int>(length));
    if (got != static_cast<int>(length)) {
      mainUI->debug("Not all read: %d + (%d/%d) %s\n", position_, got, length, name_.c_str());
      return false;
    }
  } catch (i4_err&) {
    mainUI->debug("Exception %d + %d %s\n", position_, length, name_.c_str());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- PartUpload

PartUpload::PartUpload(Download* download, Peer* peer, UploadSlot* owner, UploadPeers* peers)
    : Upload(nullptr, peer, "", owner, peers, "PartUpload"), partial_(download->partialFile()) {
  if (partial_) {
    // The upload's own reference, since the download may let go of the partial file first.
    partial_->addRef();
    name_ = partial_->displayName();
    if (partial_->state() == PF_COMPLETING) held_ = true;
  }
  peerLog.log("Start Upload: %s", name_.c_str());
}

PartUpload::~PartUpload() {
  if (partial_) partial_->release();
}

void PartUpload::closeFile() {
  Upload::closeFile();
  // With the finished file closed, the next read asks the partial file again and opens the
  // finished one anew.
  switched_ = false;
}

bool PartUpload::isReady() {
  if (switched_) return true;
  int32_t state = partial_ ? partial_->state() : PF_DISCARDED;
  // While the file is completing neither state holds, so an upload cannot be released from its
  // hold until that is done.
  return state == PF_ACTIVE || state == PF_COMPLETED;
}

bool PartUpload::fillBuffer(uint8_t* buffer, uint32_t length) {
  if (switched_) return readFile(buffer, length);
  if (!partial_) return false;
  switch (partial_->read(buffer, position_, position_ + length)) {
    case PF_READ_DATA:
      return true;
    case PF_READ_COMPLETED: {
      // The finished file may carry another name than the download's (a
      // "2_" prefix, or left in place): its shared record knows where it is.
      SharedFileInfo info;
      bool noDescriptor = false;
      if (peers_->sharedFile(fileHash, info) && info.path.length() > 0)
        file_ = peers_->openForUpload(info.path.c_str(), noDescriptor);
      if (!file_) {
        mainUI->debug("Part done but not found\n");
        return false;
      }
      // From here on reads skip the partial file. The piece that met the change is read from the
      // finished file at the same position.
      switched_ = true;
      return readFile(buffer, length);
    }
    case PF_READ_DISCARDED:
      mainUI->debug("Part File error\n");
      return false;
    case PF_READ_MISSING:
      mainUI->debug("Part not there\n");
      return false;
    default:
      return false;
  }
}

// ---------------------------------------------------------------- UploadPacket

UploadPacket::UploadPacket(uint32_t dataLength, Upload* upload)
    : TCPPacket(dataLength + kHeaderBytes), upload_(upload) {
  upload_->addRef();
  upload_->packetQueued();
}

UploadPacket::~UploadPacket() {
  // Before the release, which may delete the upload.
  upload_->packetGone();
  upload_->release();
}

int UploadPacket::writeTo(i4_socket* socket, uint32_t& bytes) {
  int r = TCPPacket::writeTo(socket, bytes);
  // Counted with each write, so a packet that leaves in several pieces shows in the speed as it
  // goes.
  upload_->addBytesSent(bytes);
  return r;
}

void UploadPacket::sent() { upload_->sendNext(); }
