// Byte streams: the abstract file every record, packet and formatted text goes
// through, its descriptor, memory, buffered and debug forms, and the
// little-endian field readers and writers built on top of them.
#pragma once

#include <cstdint>

class i4_str;

// The abstract byte stream. Read and write counts are signed: sockets answer
// -1 for an error and 0 when nothing can move at the moment. A file is used by
// one thread at a time; deleting it closes it.
class i4_file {
 public:
  virtual ~i4_file();

  // Writes out anything held back; nothing by default.
  virtual void flush();
  // Copies up to n bytes into buffer; answers the count (<= 0: nothing read).
  virtual int read(void* buffer, int n) = 0;
  // Writes up to n bytes; answers the count taken.
  virtual int write(const void* buffer, int n) = 0;
  // Moves to an absolute offset; answers the new offset.
  virtual uint32_t seek(uint32_t offset) = 0;
  virtual uint32_t size() = 0;
  virtual uint32_t tell() = 0;
  // Writes the byte value n times in chunks of at most 1024 bytes; false as
  // soon as a write fails or takes nothing (so a full file never loops).
  virtual bool write_fill(uint8_t value, uint32_t n);
  // A pointer straight into the file's memory at position, or null when the
  // file has no memory of its own.
  virtual void* data_pointer(uint32_t position, uint32_t length = 0, int mode = 0);
  // True when the file supports direct pointers.
  virtual bool release_data_pointer(void* pointer, uint32_t length = 0);
  // Copies up to n bytes from the absolute offset into buffer, leaving the
  // position where it was; answers the count (0 at or past the end, -1 on an
  // error or for a file without positions, such as a socket, which is the
  // default). A descriptor file reads with one positioned system call, so
  // several threads may read one descriptor file this way at once, as long
  // as none of them moves its position meanwhile; every other file is used
  // by one thread at a time as ever.
  virtual int read_at(uint32_t offset, void* buffer, int n);

  // Little-endian readers: exactly 1, 2 or 4 bytes from one read; any other
  // count raises "read_8 error", "read_16 error" or "read_32 error".
  uint8_t read_8();
  uint16_t read_16();
  uint32_t read_32();
  // Eight bytes through readAll, low 32-bit half first.
  uint64_t read_64();
  // read_32 reinterpreted as an IEEE single.
  float read_float();
  // Reads exactly n bytes; a read answering 0 or less raises "readAll error".
  void readAll(void* buffer, int n);

  // Little-endian writers: one write of the value's bytes; they answer the
  // count write answered and raise nothing (callers that must fail check it).
  int write_8(uint8_t value);
  int write_16(uint16_t value);
  int write_32(uint32_t value);
  int write_64(uint64_t value);
  int write_float(float value);

  // Runs the base library's own format engine on this file (not the system
  // printf: see i4min/string/format.h); answers the bytes written as measured
  // by tell. The format must be the program's own text, never outside input.
  int printf(const char* format, ...);
};

// A file descriptor. Takes ownership of the descriptor: the destructor closes it.
class i4_unix_file_class : public i4_file {
 public:
  explicit i4_unix_file_class(int fd) : fd_(fd) {}
  ~i4_unix_file_class() override;
  int read(void* buffer, int n) override;
  int write(const void* buffer, int n) override;
  uint32_t seek(uint32_t offset) override;
  // The end offset; a file of 4 GiB or more answers 0xFFFFFFFF.
  uint32_t size() override;
  uint32_t tell() override;
  int read_at(uint32_t offset, void* buffer, int n) override;
  int descriptor() const { return fd_; }

 private:
  int fd_;
};

// A growable memory file over a buffer it never frees: the owner frees it with
// i4_free (growth reallocates it with i4_realloc, so the owner must fetch it
// with buffer() after writing). Made over n received bytes it holds n readable
// bytes; with grow step 0 it never grows and cuts writes and seeks at the
// capacity. Bytes between the data and a later seek or write read as zeros.
class i4_ram_file_class : public i4_file {
 public:
  i4_ram_file_class(void* buffer, uint32_t capacity, uint32_t grow_step);
  int read(void* buffer, int n) override;
  int write(const void* buffer, int n) override;
  // Clamped to the capacity when the file cannot grow; extends the data.
  uint32_t seek(uint32_t offset) override;
  // The used size: the end of the data.
  uint32_t size() override { return used_; }
  uint32_t tell() override { return offset_; }
  void* data_pointer(uint32_t position, uint32_t length = 0, int mode = 0) override;
  bool release_data_pointer(void* pointer, uint32_t length = 0) override;
  // Reads stop at the used size; the file never grows for them.
  int read_at(uint32_t offset, void* buffer, int n) override;
  // A new ram file over the same buffer (its used size is the capacity), at
  // this file's offset. It shares the buffer, so it never grows it (writes
  // are cut at the capacity): the caller deletes it before the owner frees
  // or grows the buffer.
  virtual i4_ram_file_class* clone();

  // Re-points the file at another buffer: offset 0, used size = capacity
  // (0 for a null buffer).
  void set_buffer(void* buffer, uint32_t capacity, uint32_t grow_step);
  // The whole buffer from its first byte (may be null while nothing was written).
  uint8_t* buffer() const { return buffer_; }
  uint32_t capacity() const { return capacity_; }

 private:
  // Makes room for at least `needed` bytes; answers false when the file
  // cannot grow that far.
  bool grow_to(uint64_t needed);

  uint8_t* buffer_;
  uint32_t capacity_;
  uint32_t offset_;
  uint32_t grow_step_;
  uint32_t used_;
};

// One window of buffer_size bytes over another file, which it owns (deleted
// with it). Bytes still in the window are written on flush, on a read, on a
// move of the window and on destruction.
class i4_buffered_file_class : public i4_file {
 public:
  i4_buffered_file_class(i4_file* wrapped, uint32_t buffer_size, uint32_t start_offset);
  ~i4_buffered_file_class() override;
  void flush() override;
  int read(void* buffer, int n) override;
  int write(const void* buffer, int n) override;
  uint32_t seek(uint32_t offset) override;
  // The wrapped file's size: bytes still held in the window are not counted.
  uint32_t size() override;
  uint32_t tell() override { return offset_; }
  void* data_pointer(uint32_t position, uint32_t length = 0, int mode = 0) override;
  bool release_data_pointer(void* pointer, uint32_t length = 0) override;
  // Reads through the window as read does, then returns to the offset.
  int read_at(uint32_t offset, void* buffer, int n) override;

 private:
  // Writes the window's bytes out (writing mode only); false on a short write.
  bool write_window();
  void start_writing();

  i4_file* wrapped_;
  uint8_t* buffer_;
  uint32_t buffer_size_;
  uint32_t window_start_ = 0;
  uint32_t window_end_ = 0;
  uint32_t offset_;
  uint8_t writing_ = 0;
};

// The debug output: writes go to file descriptor 0 when it is a terminal (the
// console the user looks at), otherwise to descriptor 2, so diagnostics are
// never lost into a pipe or /dev/null. Each write is handed to the system in
// one call. Reads come from the standard input stream; seek, size and tell are 0.
class i4_debug_file_class : public i4_file {
 public:
  int read(void* buffer, int n) override;
  int write(const void* buffer, int n) override;
  uint32_t seek(uint32_t) override { return 0; }
  uint32_t size() override { return 0; }
  uint32_t tell() override { return 0; }
  // The descriptor the next write goes to.
  static int target_descriptor();
};

// Open flags of i4_open_file, added together.
enum : uint32_t {
  I4_FILE_READ = 1,
  I4_FILE_WRITE = 2,     // a missing file is created (mode 0666 less the umask)
  I4_FILE_APPEND = 4,    // with write
  I4_FILE_TRUNCATE = 8,  // with write; wins over append
};

// Opens a file (name passed through i4_os_path, cut at 4095 characters).
// Answers a new file owned by the caller, or null when it cannot be opened or
// the flags ask neither reading nor writing. Bits beyond the four are ignored.
i4_file* i4_open_file(const char* name, uint32_t flags);
i4_file* i4_open_file(const i4_str& name, uint32_t flags);

// The open() flags i4_open_file uses for the given flags; -1 when they ask
// neither reading nor writing.
int i4_open_flags(uint32_t flags);

// Copies name into out (at most size - 1 characters, terminated): every
// backslash becomes '/'; at the start of the name only, "c:/" becomes "/" and
// "x:" becomes "/u". Answers out.
char* i4_os_path(const char* name, char* out, int size);

// Appends the whole source file to the end of the destination in 40960-byte
// blocks. Answers 1 when every byte was copied, 0 when a file cannot be opened
// or the copy fell short.
int i4_append_file(const char* destination, const char* source);

// Moves the last n bytes of source into destination (written from its start
// and cut to exactly n bytes) and shortens source by n; a source of exactly n
// bytes is renamed. Answers 1 on success, 0 otherwise; a missing source is
// never created and a source shorter than n is left unchanged.
int i4_move_file_tail(const char* source, const char* destination, uint32_t n);
