// The peer protocol's frames after the hello, as a listed Peer takes them:
// every opcode's reader, with a download of one file (a partial file in the
// scratch directory) and that file shared, so that blocks, file maps, hash
// sets and the answers from the shared files are all reached. The download
// holds a real source of the Peer's user, added as a found source is (a fresh
// one for each input, before the hello), so the hello attaches the Peer to it
// and its states hear the Peer's answers: file status, queue rank, slot
// open and closed, blocks. The Peer's pool is wired as the client wires it:
// the download pool, the upload pool, the friend list and the message pool
// hear of it, the upload and partner hooks are the client's, and the
// transfer side's handler runs the messages the download side posts (a slot
// a source gives up is offered again through the queue).
//
// Input: frames, each a u16 length and that many payload bytes (opcode
// first); a first byte 0xFF..0x00 is replaced by the download's file hash
// where a frame's hash would start, so the download's paths are found. A
// block of the file whose start is 0xFFFFFFFF is moved into the source's
// first outstanding request: it ends its end field (modulo the request's
// length) before the request's end, so that an end field of 0 answers the
// request (with none outstanding it stays as it is, and is refused). A
// frame of opcode 0 (no peer opcode) lets time pass instead: its next two
// bytes are the milliseconds given to the download pool's and the upload
// pool's tasks. A read error ends the run as it ends the connection; then
// the Peer goes, time passes, and the sources go. An input of odd length
// makes the Peer's user a friend first, so its directory and file lists are
// read as a friend's (kept) rather than as a stranger's (read and let go).
//
// Checks: a block is written only when its range is inside the file, and the
// partial file then holds exactly the block's bytes where it had gaps and
// its earlier bytes elsewhere (read back around the block); the bytes a Peer
// has queued stay within its limit unless one answer alone is waiting; a
// received file map becomes a crumb map of the file's crumb count or is
// refused (and the frame then drops the connection); every source's crumb
// map has the file's crumb count and its outstanding requests lie in the
// file; the pool's count of transferring sources is the number of sources in
// a transferring state; once the sources go, none is counted as
// transferring and the slot-request list holds no entry for them; the Peer
// stays listed until it goes; once it goes, every holder has let go of it
// (the pools' tasks and the conversations that run next touch nothing of it).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/meta/FileMeta.h"
#include "core/report/LogLimiter.h"
#include "core/settings/CoreOptions.h"
#include "core/util/BoolArray.h"
#include "download/DLPool.h"
#include "download/Download.h"
#include "download/FileSource.h"
#include "download/PartialFile.h"
#include "download/SharedFiles.h"
#include "download/SourceList.h"
#include "download/StandInCalls.h"
#include "download/TransferSettings.h"
#include "download/TransferingState.h"
#include "fuzz/fuzz_support.h"
#include "download/PartnerHooks.h"
#include "download/UploadHooks.h"
#include "transfer/ClientPool.h"
#include "transfer/FriendList.h"
#include "transfer/MessagePool.h"
#include "transfer/PartnerManager.h"
#include "transfer/TransferHandler.h"
#include "transfer/Peer.h"
#include "transfer/UploadPool.h"

namespace {

constexpr uint32_t kPeerIP = 0x0100007F;
constexpr uint16_t kPeerPort = 4662;
constexpr uint32_t kFileSize = 20000000;
constexpr uint64_t kQueueLimit = 4096;

Download* download = nullptr;
UniqueID fileHash;
// The bytes of the file as the accepted blocks gave them (zero elsewhere).
std::vector<uint8_t> shadow(kFileSize);

// The fuzzed Peer's user: kPeerIP:kPeerPort named "fuzz".
UserMeta peerUser() {
  UserMeta user;
  user.id = kPeerIP;
  user.port = kPeerPort;
  user.setName("fuzz");
  return user;
}

// The hello answer of the Peer's user.
std::vector<uint8_t> helloAnswer() {
  UserMeta user = peerUser();
  i4_ram_file_class f(nullptr, 0, 256);
  f.write_8(ICLT_HELLO_ANSWER);
  user.toNetwork(&f);
  f.write_32(0);
  f.write_16(0);
  f.write_32(0);
  std::vector<uint8_t> out(f.buffer(), f.buffer() + f.size());
  i4_free(f.buffer());
  return out;
}

// Frames whose hash is the download's: those that name a file.
bool namesFile(uint8_t opcode) {
  switch (opcode) {
    case ICLT_SENDING_PART: case ICLT_FILE_NOT_FOUND: case ICLT_FILE_REQUEST: case ICLT_FILE_STATUS:
    case ICLT_HASHSET_REQUEST: case ICLT_HASHSET_ANSWER: case ICLT_FILE_NAME_REQUEST:
    case ICLT_FILE_NAME_ANSWER: case ICLT_PARTNER_REQUEST: case ICLT_CRUMBSET_ANSWER:
    case ICLT_CRUMBSET_REQUEST: case ICLT_CRUMB_DONE:
      return true;
    default:
      return false;
  }
}

// What a block frame promises: whether the connection layer may keep it.
bool wellFormedBlock(const std::vector<uint8_t>& p) {
  if (p.size() < 25) return false;
  uint32_t start = p[17] | p[18] << 8 | p[19] << 16 | uint32_t(p[20]) << 24;
  uint32_t end = p[21] | p[22] << 8 | p[23] << 16 | uint32_t(p[24]) << 24;
  return start < end && end - start == p.size() - 25 && end <= kFileSize;
}

uint32_t le32(const std::vector<uint8_t>& p, size_t at) {
  return p[at] | p[at + 1] << 8 | p[at + 2] << 16 | uint32_t(p[at + 3]) << 24;
}

bool inGaps(const std::vector<Range>& gaps, uint32_t at) {
  for (const Range& gap : gaps)
    if (gap.start <= at && at < gap.end) return true;
  return false;
}

// After a block frame of the file: every byte from just before the block to
// just after it that is no longer missing must be the block's byte where it
// was missing before, else the byte it held; the shadow follows.
void checkBlock(const std::vector<uint8_t>& payload, const std::vector<Range>& gapsBefore) {
  if (payload.size() < 25) return;
  uint32_t start = le32(payload, 17), end = le32(payload, 21);
  if (start >= end || end > kFileSize || end - start != payload.size() - 25) return;
  uint32_t from = start > 0 ? start - 1 : 0, to = end < kFileSize ? end + 1 : end;
  for (uint32_t at = start; at < end; at++)
    if (inGaps(gapsBefore, at)) shadow[at] = payload[25 + (at - start)];
  PartialFile* file = download->partialFile();
  std::vector<uint8_t> held;
  uint32_t piece = from;
  std::vector<Range> gaps = file->gapsIn(from, to);
  std::sort(gaps.begin(), gaps.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
  for (const Range& gap : gaps) {
    uint32_t gapStart = std::max(gap.start, from);
    if (piece < gapStart) {
      held.resize(gapStart - piece);
      fuzz::check(file->read(held.data(), piece, gapStart) == PF_READ_DATA, "bytes no longer missing read");
      fuzz::check(std::equal(held.begin(), held.end(), shadow.begin() + piece),
                  "the partial file holds the bytes of the accepted blocks");
    }
    piece = std::max(piece, std::min(gap.end, to));
  }
  if (piece < to) {
    held.resize(to - piece);
    fuzz::check(file->read(held.data(), piece, to) == PF_READ_DATA, "bytes no longer missing read");
    fuzz::check(std::equal(held.begin(), held.end(), shadow.begin() + piece),
                "the partial file holds the bytes of the accepted blocks");
  }
}

// Runs the messages the pools posted, as the task thread does between reads.
void runMessages() {
  while (messageQ.size() > 0) messageQ.doTask(0);
}

// The clock of the peers' log limiters and the slot-request list: only the
// time that the input lets pass moves it, so that a run replays alike.
int64_t virtualMs = 0;

// Every log limiter starts the input with no window begun, as in a fresh
// process, so that an input does alone what it did after others; those the
// Peer writes through count on the input's clock (the others' windows, on
// the wall clock, never end within one input).
void freshLimiters() {
  LogLimiter::resetAll();
  for (LogLimiter* limiter : {&peerLog, &peerReports}) limiter->setClock([] { return virtualMs; });
}

// A frame that lets time pass: the pools' tasks run, then their messages.
void letTimePass(const std::vector<uint8_t>& payload) {
  int32_t ms = payload.size() >= 3 ? payload[1] | payload[2] << 8 : 1;
  virtualMs += ms;
  dlPool.doTask(ms);
  uploadPool.doTask(ms);
  runMessages();
}

// Calls f with each of the download's peer sources, under its lock.
template <typename F>
void forEachSource(F&& f) {
  Download::Hold hold(download);
  LLIterator walk(download->getSources());
  while (auto* any = static_cast<FileSourceInterface*>(walk.next()))
    if (auto* source = dynamic_cast<FileSource*>(any)) f(*source);
}

// The sources go (each input starts with none).
void dropSources() {
  Download::Hold hold(download);
  while (auto* source = static_cast<FileSourceInterface*>(download->getSources()->removeAt(0))) delete source;
}

// What holds of the sources after every frame: crumb maps of the file's
// crumb count, requests in the file, and the pool's count of transferring
// sources in step with their states.
void checkSources() {
  int32_t transferring = 0;
  forEachSource([&](FileSource& source) {
    fuzz::check(source.crumbs().size() == download->getCrumbCount(), "a source's map has one bit per crumb");
    for (int i = 0; i < 3; i++)
      fuzz::check(source.requestEnd[i] == 0 || (source.requestStart[i] < source.requestEnd[i] &&
                                                 source.requestEnd[i] <= kFileSize),
                  "outstanding requests lie in the file");
    if (dynamic_cast<FSS_Transfering*>(source.state())) transferring++;
  });
  fuzz::check(dlPool.transferringCount == transferring, "the transferring count follows the sources' states");
}

void putLE32(std::vector<uint8_t>& p, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) p[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A block of the file with the start 0xFFFFFFFF ends its end field (modulo
// the request's length) before the end of the first outstanding request of
// the source attached to peer; with no request, or too many bytes to end
// there, it stays as it is.
void placeInRequest(std::vector<uint8_t>& payload, Peer* peer) {
  if (payload.size() < 25 || le32(payload, 17) != 0xFFFFFFFF) return;
  uint32_t start = 0, end = 0;
  forEachSource([&](FileSource& source) {
    if (source.getPeer() == peer && source.requestEnd[0] != 0) {
      start = source.requestStart[0];
      end = source.requestEnd[0];
    }
  });
  if (end == 0) return;
  uint32_t blockEnd = end - le32(payload, 21) % (end - start);
  uint32_t length = static_cast<uint32_t>(payload.size() - 25);
  if (blockEnd < length) return;
  putLE32(payload, 17, blockEnd - length);
  putLE32(payload, 21, blockEnd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::fixedAddresses(*argv);
  fuzz::quiet();
  fuzz::enterScratchDir(argc, argv);
  fuzz::fixedRandom();
  coreOptions.makeDefaults();
  sourceList.now = [] { return static_cast<uint32_t>(virtualMs); };
  TransferSettings::setTempDir(".");
  TransferSettings::setIncoming(".");
  dlPool.freeSpace = [](const char*) { return uint64_t(1) << 40; };
  // As the transfer side wires them at start.
  UploadHooks::bind(&uploadPool);
  PartnerHooks::bind(&partnerManager);
  clientPool.addListener(&dlPool);
  dlPool.setPeers(&clientPool.sourcePeers());
  clientPool.addListener(&uploadPool);
  clientPool.addListener(&friendList);
  clientPool.addListener(&messagePool);
  messagePool.setPeers(&clientPool);
  FileMeta record;
  record.setName("fuzz.bin");
  record.setFileSize(kFileSize);
  for (int i = 0; i < 16; i++) record.fileHash.data[i] = static_cast<uint8_t>(0xA0 + i);
  fileHash = record.fileHash;
  dlPool.startDownload(&record);
  download = dlPool.findByHash(fileHash);
  fuzz::check(download != nullptr, "the download starts");
  dlPool.doTask(1);
  // The messages the download side posts that the transfer side's handler runs.
  static TransferHandler handler(&clientPool, &dlPool, nullptr);
  for (uint32_t id : {IMSG_OPENSLOT, IMSG_CHECKDISKSPACE, IMSG_SELECTACTIVE}) messageQ.setHandler(&handler, id);
  auto* shared = new FileMeta(record);
  shared->setPath("/shared/fuzz.bin");
  SharedFiles::current().addSharedFile(shared);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::fixedRandom();
  freshLimiters();
  // The Peer's user found as a source of the file, as a search answer adds it.
  UserMeta user = peerUser();
  fuzz::check(dlPool.addSourceTo(fileHash, &user, nullptr) != nullptr, "the source is added");
  if (size % 2 == 1) friendList.addAddress(kPeerIP, kPeerPort);
  auto* peer = new Peer(kPeerIP, kPeerPort, true, &clientPool);
  peer->setQueueLimit(kQueueLimit);
  std::vector<uint8_t> hello = helloAnswer();
  i4_ram_file_class first(hello.data(), static_cast<uint32_t>(hello.size()), 0);
  first.read_8();
  fuzz::check(peer->handleFirstMessage(ICLT_HELLO_ANSWER, &first) == 1 && peer->listed(), "the hello answer lists it");
  size_t at = 0;
  try {
    while (size - at >= 2) {
      size_t n = data[at] | data[at + 1] << 8;
      at += 2;
      if (n == 0 || n > size - at) break;
      std::vector<uint8_t> payload(data + at, data + at + n);
      at += n;
      if (payload[0] == 0) {
        letTimePass(payload);
        fuzz::check(peer->listed(), "the Peer stays listed");
        StandInCalls::take();
        continue;
      }
      if (payload.size() >= 17 && payload[1] == 0xFF && namesFile(payload[0]))
        std::copy(fileHash.data, fileHash.data + 16, payload.begin() + 1);
      bool ofFile = payload.size() >= 25 && std::equal(fileHash.data, fileHash.data + 16, payload.begin() + 1);
      if (payload[0] == ICLT_SENDING_PART && ofFile) placeInRequest(payload, peer);
      i4_ram_file_class frame(payload.data(), static_cast<uint32_t>(n), 0);
      uint8_t opcode = frame.read_8();
      std::vector<Range> gapsBefore;
      if (opcode == ICLT_SENDING_PART && ofFile)
        gapsBefore = download->partialFile()->gapsIn(le32(payload, 17), le32(payload, 21));
      uint64_t before = download->partialFile()->bytesTransferred();
      bool keep = peer->handleMessage(opcode, &frame);
      uint64_t after = download->partialFile()->bytesTransferred();
      if (after != before) {
        fuzz::check(opcode == ICLT_SENDING_PART && wellFormedBlock(payload), "only a well-formed block is written");
      }
      if (opcode == ICLT_SENDING_PART && ofFile) {
        fuzz::check(keep == wellFormedBlock(payload), "a block of the file is kept exactly when well formed");
        checkBlock(payload, gapsBefore);
      }
      fuzz::check(!keep || peer->queuedBytes() <= kQueueLimit || peer->queuedPackets() == 1,
                  "queued bytes within the limit unless one answer waits alone");
      fuzz::check(peer->listed(), "the Peer stays listed");
      checkSources();
      StandInCalls::take();
      if (!keep) break;
    }
  } catch (i4_err&) {
    // The connection layer drops the connection.
  }
  // The Peer goes as the socket pool lets a closed connection go, whatever
  // its uses: the listeners are told, then it is deleted. Every holder must
  // have let go of it: the pools' tasks and the conversations touch what
  // they still hold, so a use kept is a use after free.
  delete peer;
  fuzz::check(!clientPool.findPeerByPointer(peer), "the Peer that went is no longer listed");
  letTimePass({0, 0xE8, 0x03});
  checkSources();
  dropSources();
  fuzz::check(dlPool.transferringCount == 0, "no source transferring once the sources went");
  fuzz::check(sourceList.size() == 0, "the slot-request list forgets the sources that went");
  messagePool.clear();
  friendList.clear();
  uploadPool.queue().clear();
  StandInCalls::take();
  return 0;
}
