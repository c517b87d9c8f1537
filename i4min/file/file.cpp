/*
 * Moves bytes between callers and descriptors, memory buffers, a one-window cache and the debug
 * terminal, all behind one stream interface. The little-endian field helpers sit on the virtual
 * read and write, so a record is coded the same way whatever stream carries it. The buffered
 * stream delays its work: a seek only notes an offset, and the next read or write moves the
 * wrapped stream, which nobody else may reposition in between. The copying functions at the end
 * work on descriptors directly and count in 64 bits, because the stream offsets hold only 32. They
 * change or cut the source only after the checks or the copy before that step succeeded.
 */
#include "i4min/file/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "i4min/error/error.h"
#include "i4min/file/file_copy.h"
#include "i4min/file/file_system.h"
#include "i4min/memory/malloc4.h"
#include "i4min/string/string.h"

// ---------------------------------------------------------------- i4_file

i4_file::~i4_file() = default;

void i4_file::flush() {}

bool i4_file::write_fill(uint8_t value, uint32_t n) {
  uint8_t chunk[1024];
  memset(chunk, value, sizeof chunk);
  while (n > 0) {
    int want = static_cast<int>(std::min<uint32_t>(n, sizeof chunk));
    int done = write(chunk, want);
    if (done <= 0) return false;
    // Only what the write took is deducted, so a short write is carried on from there. A fill of
    // 2500 bytes goes out as 1024, 1024 and 452 when each write takes everything.
    n -= static_cast<uint32_t>(done);
  }
  return true;
}

void* i4_file::data_pointer(uint32_t, uint32_t, int) { return nullptr; }

bool i4_file::release_data_pointer(void*, uint32_t) { return false; }

int i4_file::read_at(uint32_t, void*, int) { return -1; }

uint8_t i4_file::read_8() {
  uint8_t b[1];
  if (read(b, 1) != 1) i4_error("read_8 error");
  return b[0];
}

uint16_t i4_file::read_16() {
  uint8_t b[2];
  if (read(b, 2) != 2) i4_error("read_16 error");
  // Built from single bytes, so the host's byte order does not matter: 0x34 0x12 reads as 0x1234.
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

static uint32_t le32(const uint8_t* b) {
  // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more shifted by
  // 24 would reach the sign bit.
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

static void put_le32(uint8_t* b, uint32_t v) {
  // The inverse of le32: 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; i++) b[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t i4_file::read_32() {
  uint8_t b[4];
  if (read(b, 4) != 4) i4_error("read_32 error");
  return le32(b);
}

uint64_t i4_file::read_64() {
  uint8_t b[8];
  // Unlike read_32, this accepts a value that arrives in pieces, such as 5 bytes and then 3.
  readAll(b, 8);
  return static_cast<uint64_t>(le32(b)) | (static_cast<uint64_t>(le32(b + 4)) << 32);
}

float i4_file::read_float() {
  uint32_t bits = read_32();
  float f;
  // Copying the bits is the defined way to reinterpret them; a pointer cast would break the
  // aliasing rules.
  memcpy(&f, &bits, sizeof f);
  return f;
}

void i4_file::readAll(void* buffer, int n) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  while (n > 0) {
    int got = read(p, n);
    // A failed read (-1) would never make progress either: both end here.
    if (got <= 0) i4_error("readAll error");
    p += got;
    n -= got;
  }
}

int i4_file::write_8(uint8_t value) { return write(&value, 1); }

int i4_file::write_16(uint16_t value) {
  uint8_t b[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  return write(b, 2);
}

int i4_file::write_32(uint32_t value) {
  uint8_t b[4];
  put_le32(b, value);
  return write(b, 4);
}

int i4_file::write_64(uint64_t value) {
  uint8_t b[8];
  put_le32(b, static_cast<uint32_t>(value));
  put_le32(b + 4, static_cast<uint32_t>(value >> 32));
  return write(b, 8);
}

int i4_file::write_float(float value) {
  uint32_t bits;
  memcpy(&bits, &value, sizeof bits);
  return write_32(bits);
}

// ---------------------------------------------------------------- descriptor file

i4_unix_file_class::~i4_unix_file_class() {
  if (fd_ >= 0) close(fd_);
}

// Repeats a system call that a signal interrupted before it moved anything.
template <typename Call>
static int retry_interrupted(Call call) {
  ssize_t r;
  do {
    r = call();
  } while (r < 0 && errno == EINTR);
  // The callers ask for at most an int's worth of bytes or open a descriptor, so the result fits.
  // Errors other than EINTR come back as -1.
  return static_cast<int>(r);
}

int i4_unix_file_class::read(void* buffer, int n) {
  // A negative count must stop here: cast to size_t it would become a huge length.
  if (n <= 0) return 0;
  return retry_interrupted([&] { return ::read(fd_, buffer, static_cast<size_t>(n)); });
}

int i4_unix_file_class::read_at(uint32_t offset, void* buffer, int n) {
  if (n <= 0) return 0;
  return retry_interrupted(
      [&] { return ::pread(fd_, buffer, static_cast<size_t>(n), static_cast<off_t>(offset)); });
}

int i4_unix_file_class::write(const void* buffer, int n) {
  if (n <= 0) return 0;
  return retry_interrupted([&] { return ::write(fd_, buffer, static_cast<size_t>(n)); });
}

// Offsets of 4 GiB and beyond do not fit the 32-bit fields: they saturate,
// so callers that refuse such files can see them.
static uint32_t offset32(off_t o) {
  // A failed lseek, as on a pipe, is reported as offset 0.
  if (o < 0) return 0;
  return o > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(o);
}

uint32_t i4_unix_file_class::seek(uint32_t offset) {
  off_t r = lseek(fd_, static_cast<off_t>(offset), SEEK_SET);
  // A refused seek leaves the position alone, so the answer is where the file still stands.
  return r < 0 ? tell() : offset32(r);
}

uint32_t i4_unix_file_class::tell() { return offset32(lseek(fd_, 0, SEEK_CUR)); }

uint32_t i4_unix_file_class::size() {
  // The size is found by moving to the end and back, so no other thread may use the position
  // meanwhile. A stream that cannot seek answers 0.
  off_t here = lseek(fd_, 0, SEEK_CUR);
  if (here < 0) return 0;
  off_t end = lseek(fd_, 0, SEEK_END);
  lseek(fd_, here, SEEK_SET);
  return offset32(end);
}

// ---------------------------------------------------------------- ram file

i4_ram_file_class::i4_ram_file_class(void* buffer, uint32_t capacity, uint32_t grow_step) {
  set_buffer(buffer, capacity, grow_step);
}

void i4_ram_file_class::set_buffer(void* buffer, uint32_t capacity, uint32_t grow_step) {
  buffer_ = static_cast<uint8_t*>(buffer);
  // A null buffer holds nothing, whatever capacity it was announced with.
  capacity_ = buffer ? capacity : 0;
  grow_step_ = grow_step;
  offset_ = 0;
  // The whole buffer counts as data from the start, so received bytes can be read without a write
  // first.
  used_ = capacity_;
}

bool i4_ram_file_class::grow_to(uint64_t needed) {
  if (needed <= capacity_) return true;
  if (grow_step_ == 0) return false;
  // Rounds the missing room up to whole steps. With capacity 100, step 64 and 130 bytes needed,
  // (30 + 63) / 64 gives 1 step and a new capacity of 164. The 64-bit sums keep the limit test
  // below from being defeated by wrap-around.
  uint64_t steps = (needed - capacity_ + grow_step_ - 1) / grow_step_;
  uint64_t grown = capacity_ + steps * grow_step_;
  if (grown > 0xFFFFFFFFu) return false;
  buffer_ = static_cast<uint8_t*>(i4_realloc(buffer_, static_cast<size_t>(grown)));
  // Fresh room reads as zeros, never as stale heap bytes (seeks past the data
  // and clones expose it).
  memset(buffer_ + capacity_, 0, static_cast<size_t>(grown - capacity_));
  capacity_ = static_cast<uint32_t>(grown);
  return true;
}

int i4_ram_file_class::write(const void* buffer, int n) {
  if (n <= 0) return 0;
  uint32_t count = static_cast<uint32_t>(n);
  // When growth is refused, only the room left is filled: at offset 8 of 10, a write of 5 takes 2.
  // The subtraction cannot wrap, because the offset never passes the capacity.
  if (!grow_to(static_cast<uint64_t>(offset_) + count)) count = capacity_ - offset_;
  if (count == 0) return 0;
  memcpy(buffer_ + offset_, buffer, count);
  offset_ += count;
  used_ = std::max(used_, offset_);
  return static_cast<int>(count);
}

uint32_t i4_ram_file_class::seek(uint32_t offset) {
  if (!grow_to(offset)) offset = capacity_;
  offset_ = offset;
  // Moving past the data makes the zeros in between part of it; moving back never shortens it.
  used_ = std::max(used_, offset_);
  return offset_;
}

int i4_ram_file_class::read(void* buffer, int n) {
  int count = read_at(offset_, buffer, n);
  // This read_at answers 0 rather than -1 when there is nothing to read, so the offset never moves
  // backwards.
  offset_ += static_cast<uint32_t>(count);
  return count;
}

int i4_ram_file_class::read_at(uint32_t offset, void* buffer, int n) {
  // Ruling out offsets at or past the end first keeps the subtraction below from wrapping.
  if (n <= 0 || offset >= used_) return 0;
  uint32_t count = std::min(static_cast<uint32_t>(n), used_ - offset);
  memcpy(buffer, buffer_ + offset, count);
  return static_cast<int>(count);
}

void* i4_ram_file_class::data_pointer(uint32_t position, uint32_t, int) {
  // The position is not checked against the capacity. The pointer holds only until a write or seek
  // grows the file, since growth may move the buffer.
  return buffer_ + position;
}

bool i4_ram_file_class::release_data_pointer(void*, uint32_t) { return true; }

i4_ram_file_class* i4_ram_file_class::clone() {
  // The clone never grows: reallocating the shared buffer would free it under
  // its owner, so its writes are cut at the shared capacity instead.
  auto* c = new i4_ram_file_class(buffer_, capacity_, 0);
  c->offset_ = offset_;
  return c;
}

// ---------------------------------------------------------------- buffered file

i4_buffered_file_class::i4_buffered_file_class(i4_file* wrapped, uint32_t buffer_size,
                                               uint32_t start_offset)
    : wrapped_(wrapped),
      buffer_size_(std::max<uint32_t>(buffer_size, 1)),
      offset_(start_offset) {
  // The size is at least 1 here. With a window of 0 bytes, write would never find room and would
  // loop without progress.
  buffer_ = static_cast<uint8_t*>(i4_malloc(buffer_size_));
}

i4_buffered_file_class::~i4_buffered_file_class() {
  // Held bytes must go out while the wrapped file still exists.
  flush();
  delete wrapped_;
  i4_free(buffer_);
}

bool i4_buffered_file_class::write_window() {
  // Relies on the wrapped file standing at window_start_, which start_writing and write arrange by
  // seeking before they open a window there. Afterwards the window is empty and begins where it
  // ended, which is where a full write leaves the wrapped file.
  int len = static_cast<int>(window_end_ - window_start_);
  bool ok = len == 0 || wrapped_->write(buffer_, len) == len;
  window_start_ = window_end_;
  return ok;
}

void i4_buffered_file_class::flush() {
  // In reading mode the window holds bytes that came from the wrapped file, and writing them would
  // duplicate them at its current position.
  if (writing_) write_window();
}

uint32_t i4_buffered_file_class::seek(uint32_t offset) {
  // Nothing is moved or checked yet, so a seek that stays inside the window costs no call to the
  // wrapped file.
  offset_ = offset;
  return offset_;
}

uint32_t i4_buffered_file_class::size() { return wrapped_->size(); }

int i4_buffered_file_class::read_at(uint32_t offset, void* buffer, int n) {
  uint32_t position = offset_;
  // Borrows the offset for an ordinary read, so it also ends writing mode and may move the window.
  // The next read or write copes, since both compare the offset with the window first.
  offset_ = offset;
  int count = read(buffer, n);
  offset_ = position;
  return count;
}

int i4_buffered_file_class::read(void* buffer, int n) {
  if (writing_) {
    // The same buffer serves both directions, so pending bytes go out before a refill overwrites
    // them.
    write_window();
    writing_ = 0;
  }
  uint8_t* out = static_cast<uint8_t*>(buffer);
  int copied = 0;
  while (copied < n) {
    // Each pass copies from the window, repositions, or refills. With an 8-byte window, reading 10
    // bytes at offset 0 of a 20-byte file loads 0 to 8, copies 8, loads 8 to 16 and copies 2.
    if (offset_ >= window_start_ && offset_ < window_end_) {
      uint32_t k = std::min<uint32_t>(static_cast<uint32_t>(n - copied), window_end_ - offset_);
      memcpy(out + copied, buffer_ + (offset_ - window_start_), k);
      offset_ += k;
      copied += static_cast<int>(k);
    } else if (offset_ != window_end_) {
      wrapped_->seek(offset_);
      // An empty window at the offset makes the next pass refill from there.
      window_start_ = window_end_ = offset_;
    } else {
      window_start_ = offset_;
      int got = wrapped_->read(buffer_, static_cast<int>(buffer_size_));
      // A failed read counts as 0 bytes, leaving the window empty instead of giving it an end
      // before its start.
      window_end_ = offset_ + static_cast<uint32_t>(std::max(got, 0));
      if (got <= 0) break;
    }
  }
  return copied;
}

void i4_buffered_file_class::start_writing() {
  wrapped_->seek(offset_);
  window_start_ = window_end_ = offset_;
  writing_ = 1;
}

int i4_buffered_file_class::write(const void* buffer, int n) {
  if (!writing_) start_writing();
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  int taken = 0;
  while (taken < n) {
    // The offset may equal the window's end, which appends, but not lie beyond it: the gap would
    // send out stale buffer bytes. A seek back into the window overwrites held bytes in place.
    bool inside = offset_ >= window_start_ && offset_ <= window_end_ &&
                  offset_ - window_start_ < buffer_size_;
    if (inside) {
      uint32_t k = std::min<uint32_t>(static_cast<uint32_t>(n - taken),
                                      window_start_ + buffer_size_ - offset_);
      memcpy(buffer_ + (offset_ - window_start_), in + taken, k);
      offset_ += k;
      taken += static_cast<int>(k);
      window_end_ = std::max(window_end_, offset_);
      // A full window leaves at once, so room remains for the next pass. With 8 bytes of window, a
      // write of 10 sends 8 and holds 2.
      if (window_end_ - window_start_ == buffer_size_ && !write_window()) break;
    } else if (window_start_ == window_end_) {
      wrapped_->seek(offset_);
      // Only an empty window may be moved; one with held bytes is written out by the branch below
      // first.
      window_start_ = window_end_ = offset_;
    } else if (!write_window()) {
      break;
    }
  }
  return taken;
}

void* i4_buffered_file_class::data_pointer(uint32_t position, uint32_t length, int mode) {
  // Without this the wrapped file's memory would lack the bytes still held here.
  flush();
  return wrapped_->data_pointer(position, length, mode);
}

bool i4_buffered_file_class::release_data_pointer(void* pointer, uint32_t length) {
  return wrapped_->release_data_pointer(pointer, length);
}

// ---------------------------------------------------------------- debug file

int i4_debug_file_class::target_descriptor() { return isatty(0) ? 0 : 2; }

int i4_debug_file_class::write(const void* buffer, int n) {
  if (n <= 0) return 0;
  int fd = target_descriptor();
  const char* p = static_cast<const char*>(buffer);
  int left = n;
  while (left > 0) {
    int r = retry_interrupted([&] { return ::write(fd, p, static_cast<size_t>(left)); });
    // An error just ends the loop, and the caller sees it as a short count.
    if (r <= 0) break;
    p += r;
    left -= r;
  }
  return n - left;
}

int i4_debug_file_class::read(void* buffer, int n) {
  if (n <= 0) return 0;
  // Waits for all n bytes, the end of input or an error, unlike a descriptor read, which may
  // answer early.
  return static_cast<int>(fread(buffer, 1, static_cast<size_t>(n), stdin));
}

// ---------------------------------------------------------------- opening

int i4_open_flags(uint32_t flags) {
  if (!(flags & (I4_FILE_READ | I4_FILE_WRITE))) return -1;
  // Append and truncate are ignored without write, and a missing file is not created.
  if (!(flags & I4_FILE_WRITE)) return O_RDONLY;
  int f = 0;
  if (flags & I4_FILE_APPEND) f = O_APPEND;
  // Assigns instead of adding, which drops O_APPEND: write, append and truncate together give
  // O_TRUNC, O_CREAT and O_WRONLY.
  if (flags & I4_FILE_TRUNCATE) f = O_TRUNC;
  f |= O_CREAT;
  f |= (flags & I4_FILE_READ) ? O_RDWR : O_WRONLY;
  return f;
}

i4_unix_file_class* i4_open_descriptor(const char* name, int open_flags) {
  // The name is used as it stands; callers map it with i4_os_path beforehand.
  if (!name) return nullptr;
  int fd = retry_interrupted([&] { return open(name, open_flags, 0666); });
  return fd < 0 ? nullptr : new i4_unix_file_class(fd);
}

i4_file* i4_open_file(const char* name, uint32_t flags) {
  int open_flags = i4_open_flags(flags);
  if (open_flags < 0 || !name) return nullptr;
  char path[4096];
  return i4_open_descriptor(i4_os_path(name, path, sizeof path), open_flags);
}

i4_file* i4_open_file(const i4_str& name, uint32_t flags) {
  return i4_open_file(name.c_str(), flags);
}

char* i4_os_path(const char* name, char* out, int size) {
  // With no room even for the terminator, out is left untouched.
  if (size <= 0) return out;
  int o = 0;
  const char* p = name ? name : "";
  // Drive prefixes are only meaningful at the start: "Remix: a.mp3" keeps its name.
  if (p[0] == 'c' && p[1] == ':' && p[2] == '/') {
    p += 2;  // the slash is copied below
  } else if (p[0] == 'x' && p[1] == ':' && size - 1 >= 2) {
    out[o++] = '/';
    out[o++] = 'u';
    p += 2;
  }
  // Stops one short of the size to keep room for the terminator. "c:/a\b" comes out as "/a/b" and
  // "x:/a" as "/u/a".
  for (; *p && o < size - 1; p++) out[o++] = (*p == '\\') ? '/' : *p;
  out[o] = '\0';
  return out;
}

// ---------------------------------------------------------------- whole-file copies

uint64_t i4_copy_data(i4_file& from, i4_file& to, uint64_t limit, bool& complete) {
  std::unique_ptr<uint8_t, void (*)(void*)> block(
      static_cast<uint8_t*>(i4_malloc(i4_copy_block)), i4_free);
  uint64_t copied = 0;
  complete = false;
  while (copied < limit) {
    int want = static_cast<int>(std::min<uint64_t>(i4_copy_block, limit - copied));
    int got = from.read(block.get(), want);
    // The end of the source counts as complete even below the limit, so a caller that needs an
    // exact number must compare the answer too.
    if (got == 0) break;
    if (got < 0) return copied;
    int put = to.write(block.get(), got);
    // A short write still counts what it took, so the answer is right even for a copy that failed.
    if (put > 0) copied += static_cast<uint64_t>(put);
    if (put != got) return copied;
  }
  complete = true;
  return copied;
}

using descriptor_file = std::unique_ptr<i4_unix_file_class>;

bool i4_same_file(const i4_unix_file_class& a, const i4_unix_file_class& b) {
  struct stat sa, sb;
  // Device and inode together identify a file, so two names joined by a link are recognised as
  // one.
  return fstat(a.descriptor(), &sa) == 0 && fstat(b.descriptor(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int i4_append_file(const char* destination, const char* source) {
  char from_name[4096], to_name[4096];
  descriptor_file from(i4_open_descriptor(i4_os_path(source, from_name, sizeof from_name),
                                          i4_open_flags(I4_FILE_READ)));
  // The source is opened first, so a missing one does not leave a newly created destination
  // behind.
  if (!from) return 0;
  // Appending at the descriptor's end, not at a 32-bit offset, keeps a
  // destination of 4 GiB or more whole.
  descriptor_file to(i4_open_descriptor(i4_os_path(destination, to_name, sizeof to_name),
                                        i4_open_flags(I4_FILE_WRITE | I4_FILE_APPEND)));
  // Appending a file to itself would never reach its end, as each block read adds another.
  if (!to || i4_same_file(*from, *to)) return 0;
  bool complete;
  i4_copy_data(*from, *to, UINT64_MAX, complete);
  return complete ? 1 : 0;
}

int i4_move_file_tail(const char* source, const char* destination, uint32_t n) {
  // Every step addresses the mapped names, so the file that is copied is the
  // one that is truncated or renamed.
  char from_name[4096], to_name[4096];
  i4_os_path(source, from_name, sizeof from_name);
  i4_os_path(destination, to_name, sizeof to_name);
  // Opened without creation: a missing source is a failure, not a new empty file.
  descriptor_file from(i4_open_descriptor(from_name, O_RDWR));
  if (!from) return 0;
  // The size and the cut are taken in 64 bits: a 32-bit size saturates for a
  // source of 4 GiB or more, which would copy the wrong bytes and cut away
  // the rest of the file.
  struct stat st;
  if (fstat(from->descriptor(), &st) != 0) return 0;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < n) return 0;
  if (size == n) {
    from.reset();
    return i4_move_file(from_name, to_name) == 0 ? 1 : 0;
  }
  // The destination holds exactly the moved bytes afterwards; it is emptied
  // only once it is known not to be the source itself.
  descriptor_file to(i4_open_descriptor(to_name, i4_open_flags(I4_FILE_WRITE)));
  if (!to || i4_same_file(*from, *to) || ftruncate(to->descriptor(), 0) != 0) return 0;
  // For a source of 100 bytes and n = 30, keep is 70: bytes 70 to 99 are copied and the source is
  // cut to 70.
  const off_t keep = static_cast<off_t>(size - n);
  if (lseek(from->descriptor(), keep, SEEK_SET) != keep) return 0;
  bool complete;
  uint64_t copied = i4_copy_data(*from, *to, n, complete);
  from.reset();
  to.reset();
  // Both tests are needed: a source that ended early is complete but has fewer than n bytes
  // copied.
  if (!complete || copied != n) return 0;
  // The cut comes last, so a copy that fell short leaves the source whole.
  return truncate(from_name, keep) == 0 ? 1 : 0;
}
