/*
 * Reads, writes and hashes one byte range of a download through a file handle it does not own.
 * Each operation calls beginUse(), which lets makeTempFile() try to attach a file, and pairs it
 * with endUse() once the bytes have moved or the range was refused. Offsets count from the start
 * of the download and are turned into file offsets by subtracting base_. Hashes are built block by
 * block from the same positioned reads.
 */
#include "download/FilePart.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/report/UIGateway.h"
#include "core/util/Digest.h"
#include "i4min/file/file.h"
#include "i4min/file/file_system.h"

namespace {

// Bounds the memory a hash needs, however long the range is.
constexpr uint32_t kHashBlock = 64 * 1024;

// Moves up to n bytes between the file at offset and buffer without touching
// the file's position when it is a descriptor (other files are positioned
// first); answers the bytes moved, fewer only at the end of the file or on
// an error.
template <typename Transfer, typename Fallback>
uint32_t transferAt(i4_file* file, uint32_t offset, uint32_t n, Transfer positioned, Fallback streamed) {
  // With a descriptor each call carries its own offset; any other file is moved there once and
  // then read or written in sequence.
  auto* unix = dynamic_cast<i4_unix_file_class*>(file);
  if (unix == nullptr && file->seek(offset) != offset) return 0;
  // A call may move fewer bytes than asked, so the rest is asked for again: if 40000 of 65536
  // arrive, the next call wants 25536 at offset + 40000.
  uint32_t done = 0;
  while (done < n) {
    long got = 0;
    if (unix != nullptr) {
      got = positioned(unix->descriptor(), done, static_cast<off_t>(offset) + done);
      // A signal interrupted the call before any byte moved, so the same request is repeated.
      if (got < 0 && errno == EINTR) continue;
    } else {
      got = streamed(done);
    }
    if (got <= 0) break;
    done += static_cast<uint32_t>(got);
  }
  return done;
}

uint32_t readAt(i4_file* file, uint32_t offset, void* buffer, uint32_t n) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  return transferAt(
      file, offset, n,
      [&](int fd, uint32_t done, off_t at) { return static_cast<long>(pread(fd, bytes + done, n - done, at)); },
      [&](uint32_t done) { return static_cast<long>(file->read(bytes + done, static_cast<int>(n - done))); });
}

uint32_t writeAt(i4_file* file, uint32_t offset, const void* buffer, uint32_t n) {
  auto* bytes = static_cast<const uint8_t*>(buffer);
  return transferAt(
      file, offset, n,
      [&](int fd, uint32_t done, off_t at) { return static_cast<long>(pwrite(fd, bytes + done, n - done, at)); },
      [&](uint32_t done) { return static_cast<long>(file->write(bytes + done, static_cast<int>(n - done))); });
}

}  // namespace

FilePart::FilePart(const char* path, uint32_t start, uint32_t end, uint32_t expectedModTime)
    : path_(path), start_(start), end_(end) {
  i4_file_status status;
  // The time is compared only when the status could be read, so a missing file makes the part
  // stale.
  bool unchanged = i4_get_status(path_, status) && status.last_modified == expectedModTime;
  stale_ = unchanged ? 0 : 1;
}

FilePart::~FilePart() = default;

void FilePart::makeTempFile() { mainUI->reportError("ERROR: makeTempFile\n"); }

int FilePart::remove() { return 0; }

void FilePart::saveTags(Meta&, int32_t) {}

bool FilePart::close() { return false; }

bool FilePart::haveFile() {
  // makeTempFile() returns nothing, so file_ is looked at again to learn whether it attached one.
  if (file_ == nullptr) makeTempFile();
  return file_ != nullptr;
}

bool FilePart::beginUse() { return haveFile(); }

bool FilePart::holds(uint64_t offset, uint64_t length) const {
  // The 64-bit parameters keep the sum from wrapping: offset 4294967290 with length 10 gives
  // 4294967300, not 4, and is refused.
  return offset >= start_ && offset + length <= end_;
}

bool FilePart::read(void* buffer, uint32_t offset, uint32_t length) {
  if (!beginUse()) {
    mainUI->reportError("Couldn't create Temp File\n");
    return false;
  }
  if (!holds(offset, length)) {
    // beginUse() succeeded, so refusing the range must still release the file.
    endUse();
    mainUI->reportError("ERROR in FilePart::read(%u,%u)[%u,%u]\n", offset, length, start_, end_);
    return false;
  }
  uint32_t got = readAt(file_, offset - base_, buffer, length);
  endUse();
  if (got != length) {
    mainUI->debug("Not all readc: %u + (%u/%u) %s\n", offset, got, length, path_.c_str());
    return false;
  }
  return true;
}

bool FilePart::write(i4_ram_file_class* source, uint32_t offset, uint32_t length) {
  if (!beginUse()) {
    mainUI->reportError("Couldn't create Temp File\n");
    return false;
  }
  uint32_t from = source->tell();
  // A position at or past the end gives 0 instead of wrapping below zero; size 100 at position 40
  // leaves 60.
  uint32_t held = source->size() > from ? source->size() - from : 0;
  if (!holds(offset, length) || held < length) {
    endUse();
    mainUI->reportError("ERROR in FilePart::write(%u,%u)[%u,%u]\n", offset, length, start_, end_);
    return false;
  }
  uint32_t written = length == 0 ? 0 : writeAt(file_, offset - base_, source->buffer() + from, length);
  endUse();
  // The bytes were taken straight from the buffer, which does not move the source, so its position
  // is set here, also after a short write.
  source->seek(from + written);
  return written == length;
}

bool FilePart::digest(uint32_t start, uint32_t end, uint8_t out[16]) {
  // Bytes still held by the file object must reach the descriptor before the positioned reads
  // below. file_ must be attached, which usedDigest() ensures.
  file_->flush();
  MD4Context context;
  std::vector<uint8_t> block(kHashBlock);
  for (uint32_t at = start; at < end;) {
    // The last block takes what is left: 150000 bytes are read as 65536, 65536 and 18928.
    uint32_t n = end - at < kHashBlock ? end - at : kHashBlock;
    if (readAt(file_, at - base_, block.data(), n) != n) return false;
    MD4Update(&context, block.data(), n);
    at += n;
  }
  MD4Final(&context, out);
  return true;
}

bool FilePart::hash(uint32_t start, uint32_t end, uint8_t out[8]) {
  // An empty range, start equal to end, passes and gives the MD4 of no bytes.
  if (start < start_ || end > end_ || start > end) {
    mainUI->reportError("ERROR in FilePart::hash(%u,%u)[%u,%u]\n", start, end, start_, end_);
    return false;
  }
  // The digest is 16 bytes long, so it goes to a local first; out receives its first 8 and stays
  // untouched on failure.
  uint8_t full[16];
  if (!usedDigest(start, end, full)) return false;
  std::memcpy(out, full, 8);
  return true;
}

bool FilePart::hashPart(uint8_t out[16]) {
  uint8_t full[16];
  if (!usedDigest(start_, end_, full)) return false;
  std::memcpy(out, full, 16);
  return true;
}

bool FilePart::usedDigest(uint32_t start, uint32_t end, uint8_t out[16]) {
  if (!beginUse()) return false;
  bool done = digest(start, end, out);
  // Called whether or not the digest succeeded, so a failed read does not keep the file in use.
  endUse();
  return done;
}
