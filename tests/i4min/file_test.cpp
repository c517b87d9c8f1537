// Byte streams: little-endian fields against a hand-written fixture, the
// reader errors, the RAM file's growth rule, the descriptor, buffered and
// debug files, positioned reads, i4_open_file and the whole-file copies on
// real files.
#include "i4min/file/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "i4min/error/error.h"
#include "i4min/memory/malloc4.h"
#include "tests/support/test_support.h"

using testsupport::hex;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::unhex;
using testsupport::writeFile;

namespace {

// The fields written by writeFields, byte for byte.
const char* kFieldBytes =
    "AB "                       // u8 0xAB
    "34 12 "                    // u16 0x1234
    "00 01 00 00 "              // u32 256
    "88 77 66 55 44 33 22 11 "  // u64 0x1122334455667788
    "00 00 C0 3F "              // float 1.5
    "FF FF FF FF";              // u32 0xFFFFFFFF

// Each writer returns the number of bytes it wrote: 1 + 2 + 4 + 8 + 4 + 4 = 23, the length of
// kFieldBytes. The stream carries no tags, so this order has to stay in step with readFields and
// with the fixture.
void writeFields(i4_file& f) {
  EXPECT_EQ(f.write_8(0xAB), 1);
  EXPECT_EQ(f.write_16(0x1234), 2);
  EXPECT_EQ(f.write_32(256), 4);
  EXPECT_EQ(f.write_64(0x1122334455667788ull), 8);
  EXPECT_EQ(f.write_float(1.5f), 4);
  EXPECT_EQ(f.write_32(0xFFFFFFFFu), 4);
}

// Reads the fields back in the order of writeFields; one read of the wrong width would shift all
// that follow. Comparing the float with == is fine because 1.5 has an exact binary form.
void readFields(i4_file& f) {
  EXPECT_EQ(f.read_8(), 0xAB);
  EXPECT_EQ(f.read_16(), 0x1234);
  EXPECT_EQ(f.read_32(), 256u);
  EXPECT_EQ(f.read_64(), 0x1122334455667788ull);
  EXPECT_EQ(f.read_float(), 1.5f);
  EXPECT_EQ(f.read_32(), 0xFFFFFFFFu);
}

// The text of the i4_err the call raises ("" when it raises nothing).
std::string raised(const std::function<void()>& call) {
  // An exception of another type is not caught here and reaches the test framework as a failure.
  try {
    call();
  } catch (const i4_err& e) {
    return e.text();
  }
  return "";
}

// A file whose reads and writes always fail, like a broken descriptor.
class FailingFile : public i4_file {
 public:
  // The post-increment counts each call. After 100 failures the answer turns to 0, which gives a
  // loop that retries on -1 an end of data to stop at instead of spinning for good.
  int read(void*, int) override { return reads++ < 100 ? -1 : 0; }
  int write(const void*, int) override { return -1; }
  uint32_t seek(uint32_t) override { return 0; }
  uint32_t size() override { return 0; }
  uint32_t tell() override { return 0; }
  int reads = 0;
};

// The explicit length keeps zero bytes inside the text; a plain C string conversion would stop at
// the first one.
std::string ramText(i4_ram_file_class& f) {
  return std::string(reinterpret_cast<char*>(f.buffer()), f.size());
}

TEST(LittleEndian, WritersProduceTheFixtureInEveryFileKind) {
  ScratchDir dir;
  // The file starts without a buffer and grows in steps of 16. The float begins at offset 1 + 2 +
  // 4 + 8 = 15, so its four bytes straddle the first step and the buffer has to grow in the middle
  // of the fields.
  i4_ram_file_class ram(nullptr, 0, 16);
  writeFields(ram);
  EXPECT_EQ(hex(ram.buffer(), ram.size()), kFieldBytes);
  // The grown buffer is the caller's to release, and buffer() has to be asked for it at the end
  // because growing can replace the block.
  i4_free(ram.buffer());

  std::unique_ptr<i4_file> disk(i4_open_file("fields.bin", I4_FILE_WRITE));
  ASSERT_TRUE(disk);
  writeFields(*disk);
  // Destroying the file object closes it, so the bytes are read back only after the writer is
  // finished.
  disk.reset();
  EXPECT_EQ(hex(testsupport::readBytes("fields.bin")), kFieldBytes);
}

TEST(LittleEndian, ReadersDecodeTheFixtureInEveryFileKind) {
  ScratchDir dir;
  std::vector<uint8_t> bytes = unhex(kFieldBytes);
  // The buffer's whole capacity counts as data from the start, and a growth step of 0 makes the
  // file fixed. The vector keeps ownership of the bytes, so nothing is freed here.
  i4_ram_file_class ram(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  readFields(ram);
  // All 23 bytes must be used up, which catches a reader that returns the right value but advances
  // by the wrong amount.
  EXPECT_EQ(ram.tell(), bytes.size());

  testsupport::writeBytes("fields.bin", bytes);
  std::unique_ptr<i4_file> disk(i4_open_file("fields.bin", I4_FILE_READ));
  ASSERT_TRUE(disk);
  readFields(*disk);
}

TEST(LittleEndian, ShortReadsRaiseTheirReaderError) {
  struct Case {
    const char* bytes;
    std::function<void(i4_file&)> read;
    const char* message;
  };
  // Each input is shorter than its field. The message names the function where the shortage
  // surfaces, not always the one called: a short float reports read_32, and a short 64-bit value
  // reports readAll.
  const std::vector<Case> cases = {
      {"", [](i4_file& f) { f.read_8(); }, "read_8 error"},
      {"01", [](i4_file& f) { f.read_16(); }, "read_16 error"},
      {"01 02 03", [](i4_file& f) { f.read_32(); }, "read_32 error"},
      {"01 02 03 04 05 06 07", [](i4_file& f) { f.read_64(); }, "readAll error"},
      {"01 02", [](i4_file& f) { char b[3]; f.readAll(b, 3); }, "readAll error"},
      {"01 02 03", [](i4_file& f) { f.read_float(); }, "read_32 error"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = unhex(c.bytes);
    i4_ram_file_class f(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    EXPECT_EQ(raised([&] { c.read(f); }), c.message) << c.bytes;
    const char* file = nullptr;
    uint32_t line = 0;
    // The location of the latest raise is kept apart from the exception. The path fragment checked
    // below has no extension, so it fits a header as well as a source file.
    i4_get_error_location(&file, &line);
    // A fatal check, because building a std::string from a null pointer on the next line would be
    // undefined.
    ASSERT_NE(file, nullptr);
    EXPECT_NE(std::string(file).find("i4min/file/file"), std::string::npos) << file;
  }
}

TEST(LittleEndian, ReadAllStopsOnAFailedRead) {
  FailingFile f;
  char b[4];
  EXPECT_EQ(raised([&] { f.readAll(b, 4); }), "readAll error");
  // Exactly one read: a result of -1 must end the loop at once, neither retried nor added to the
  // count of bytes received.
  EXPECT_EQ(f.reads, 1);
}

TEST(WriteFill, WritesUntilDoneAndFailsInsteadOfLooping) {
  // With steps of 100, the 2500 bytes need 25 steps of capacity, so the fill has to carry on
  // across growth. The value 0x5A is the letter Z.
  i4_ram_file_class growing(nullptr, 0, 100);
  EXPECT_TRUE(growing.write_fill(0x5A, 2500));
  EXPECT_EQ(ramText(growing), std::string(2500, 'Z'));
  i4_free(growing.buffer());

  // A fixed file takes 10 bytes and then nothing: a failure, not a loop.
  char fixed_buffer[10];
  i4_ram_file_class fixed(fixed_buffer, sizeof fixed_buffer, 0);
  EXPECT_FALSE(fixed.write_fill(0x5A, 20));
  EXPECT_EQ(std::string(fixed_buffer, 10), std::string(10, 'Z'));

  FailingFile broken;
  EXPECT_FALSE(broken.write_fill(0, 5));
  // Filling zero bytes succeeds even on a file whose writes fail, since there is nothing left to
  // write.
  EXPECT_TRUE(broken.write_fill(0, 0));
}

// ---------------------------------------------------------------- RAM file

TEST(RamFile, GrowsInWholeStepsAndClampsWhenFixed) {
  struct Step {
    enum Op { Write, Seek } op;
    uint32_t amount;
    int result;  // count written or offset reached
    uint32_t capacity, offset, size;
  };
  struct Case {
    const char* name;
    uint32_t capacity, grow;
    std::vector<Step> steps;
  };
  // Capacity rises by whole steps until the end of the write or seek fits: 1500 bytes need two
  // steps of 1024, giving 2048, and 4500 need five, giving 5120. A position equal to the capacity
  // needs no growth, so 512 bytes fill 512 exactly and the next byte takes it to 1024. Seeking
  // past the data raises the size, seeking back leaves it alone, and a fixed file clamps both
  // operations to its capacity.
  const std::vector<Case> cases = {
      {"empty, 1024 steps", 0, 1024,
       {{Step::Write, 1500, 1500, 2048, 1500, 1500}, {Step::Write, 3000, 3000, 5120, 4500, 4500}}},
      {"seek grows past a whole step", 1024, 1024,
       {{Step::Seek, 5000, 5000, 5120, 5000, 5000}, {Step::Write, 10, 10, 5120, 5010, 5010}}},
      {"exact fit does not grow", 0, 512,
       {{Step::Write, 512, 512, 512, 512, 512}, {Step::Write, 1, 1, 1024, 513, 513}}},
      {"fixed cuts writes and seeks", 10, 0,
       {{Step::Seek, 0, 0, 10, 0, 10},
        {Step::Write, 20, 10, 10, 10, 10},
        {Step::Write, 5, 0, 10, 10, 10},
        {Step::Seek, 50, 10, 10, 10, 10}}},
      {"seek back keeps the size", 0, 64,
       {{Step::Write, 100, 100, 128, 100, 100}, {Step::Seek, 10, 10, 128, 10, 100},
        {Step::Write, 5, 5, 128, 15, 100}}},
  };
  for (const Case& c : cases) {
    // A growable file may reallocate the buffer it was given, so the start buffer comes from
    // i4_malloc, the allocator that matches the i4_free below.
    uint8_t* start = c.capacity ? static_cast<uint8_t*>(i4_malloc(c.capacity)) : nullptr;
    if (start) memset(start, 'x', c.capacity);
    i4_ram_file_class f(start, c.capacity, c.grow);
    // Must be at least as long as the largest write in the table, which is 3000 bytes.
    std::vector<uint8_t> data(3000, 'd');
    for (const Step& s : c.steps) {
      int result = s.op == Step::Write ? f.write(data.data(), static_cast<int>(s.amount))
                                       : static_cast<int>(f.seek(s.amount));
      EXPECT_EQ(result, s.result) << c.name;
      EXPECT_EQ(f.capacity(), s.capacity) << c.name;
      EXPECT_EQ(f.tell(), s.offset) << c.name;
      EXPECT_EQ(f.size(), s.size) << c.name;
    }
    // Frees what the file holds now, not start, which may have been replaced by growth. In the
    // cases without a start buffer the block was made by the file itself.
    i4_free(f.buffer());
  }
}

TEST(RamFile, BytesSkippedBySeekingReadAsZeros) {
  i4_ram_file_class f(nullptr, 0, 4096);
  f.write("abc", 3);
  // Reaching 20000 in steps of 4096 takes five of them, so the capacity becomes 20480.
  f.seek(20000);  // grows the buffer several times
  f.write("z", 1);
  std::string text = ramText(f);
  ASSERT_EQ(text.size(), 20001u);
  EXPECT_EQ(text.substr(0, 3), "abc");
  EXPECT_EQ(text.substr(3, 20000 - 3), std::string(20000 - 3, '\0'));
  EXPECT_EQ(text[20000], 'z');
  // A clone sees the whole capacity: the room beyond the data is zeros too.
  std::unique_ptr<i4_ram_file_class> whole(f.clone());
  whole->seek(20001);
  // The room behind the data is 20480 - 20001 = 479 bytes. Filling the vector with 'x' first means
  // the zeros compared below can only have come from the read.
  std::vector<char> rest(whole->size() - 20001, 'x');
  EXPECT_EQ(whole->read(rest.data(), static_cast<int>(rest.size())), static_cast<int>(rest.size()));
  EXPECT_EQ(std::string(rest.begin(), rest.end()), std::string(rest.size(), '\0'));
  // Writing past the end through the clone must not reallocate the buffer
  // the owner still holds: the write is cut at the shared capacity.
  uint8_t* owned = f.buffer();
  uint32_t capacity = f.capacity();
  // Two bytes before the end at 20480, so of the four bytes written only "wx" fits.
  whole->seek(capacity - 2);
  EXPECT_EQ(whole->write("wxyz", 4), 2);
  EXPECT_EQ(whole->buffer(), owned);
  EXPECT_EQ(whole->capacity(), capacity);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(owned) + capacity - 2, 2), "wx");
  // The clone goes before the buffer it shares is freed. Destroying it must leave the buffer
  // alone, or the line below would free the block twice.
  whole.reset();
  i4_free(f.buffer());
}

TEST(RamFile, ReadsStopAtTheDataAndClonesShareTheBuffer) {
  char bytes[] = "0123456789";
  i4_ram_file_class f(bytes, 10, 0);
  char out[20] = {};
  EXPECT_EQ(f.read(out, 4), 4);
  EXPECT_EQ(std::string(out, 4), "0123");
  std::unique_ptr<i4_ram_file_class> copy(f.clone());
  // A clone starts at the position of its original, here 4, and not at the beginning.
  EXPECT_EQ(copy->tell(), 4u);
  EXPECT_EQ(copy->size(), 10u);
  EXPECT_EQ(copy->read(out, 20), 6);
  EXPECT_EQ(std::string(out, 6), "456789");
  EXPECT_EQ(copy->read(out, 20), 0);
  // The original still has its six bytes to read although the clone has reached the end: the
  // buffer is shared, the position is not.
  EXPECT_EQ(f.read(out, 20), 6);
  // The pointer leads into the buffer itself, 3 bytes in, and is no copy. The descriptor file in
  // the next test returns null for the same call.
  EXPECT_EQ(static_cast<char*>(f.data_pointer(3)), bytes + 3);
  EXPECT_TRUE(f.release_data_pointer(nullptr));

  char other[] = "ab";
  // Replacing the buffer puts the position back to 0 and takes the new capacity as the size. The
  // old buffer is an array on the stack, so set_buffer must not free it.
  f.set_buffer(other, 2, 0);
  EXPECT_EQ(f.tell(), 0u);
  EXPECT_EQ(f.size(), 2u);
  // The low byte comes first: 'a' is 0x61 and 'b' is 0x62, which together read as 0x6261.
  EXPECT_EQ(f.read_16(), 0x6261);

  // A null buffer holds nothing, whatever capacity comes with it.
  f.set_buffer(nullptr, 100, 0);
  EXPECT_EQ(f.size(), 0u);
  EXPECT_EQ(f.read(out, 20), 0);
  EXPECT_EQ(f.write("x", 1), 0);
}

// ---------------------------------------------------------------- descriptor file

TEST(UnixFile, SizeKeepsThePositionAndSeekIsAbsolute) {
  ScratchDir dir;
  writeFile("data", "0123456789");
  std::unique_ptr<i4_file> f(i4_open_file("data", I4_FILE_READ | I4_FILE_WRITE));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->seek(4), 4u);
  EXPECT_EQ(f->size(), 10u);
  // Asking for the size must not leave the position at the end. If it did, the next write would
  // land at offset 10 instead of replacing the digits 4 and 5.
  EXPECT_EQ(f->tell(), 4u);
  EXPECT_EQ(f->write("AB", 2), 2);
  // Two bytes past the end of the ten. The following write leaves a gap at offsets 10 and 11,
  // which the system reads back as zeros, and makes the size 13.
  EXPECT_EQ(f->seek(12), 12u);
  EXPECT_EQ(f->write("!", 1), 1);
  EXPECT_EQ(f->size(), 13u);
  EXPECT_EQ(f->data_pointer(0), nullptr);
  EXPECT_FALSE(f->release_data_pointer(nullptr));
  f.reset();
  // The length is given because the literal contains zero bytes, where a conversion from a C
  // string would end.
  EXPECT_EQ(readFile("data"), std::string("0123AB6789\0\0!", 13));
}

// ---------------------------------------------------------------- opening

TEST(OpenFile, FlagsTranslateToOpenFlags) {
  struct Case {
    uint32_t flags;
    int open_flags;
  };
  // Bit 1 asks for reading, 2 for writing, 4 for appending and 8 for truncating. Append and
  // truncate count only together with writing, so 1 | 4 | 8 stays O_RDONLY, and truncating wins
  // over appending: 14 has no O_APPEND. Without bit 1 or 2 the answer is -1, as for 12. An extra
  // bit such as the 64 in 65 changes nothing.
  const std::vector<Case> cases = {
      {1, O_RDONLY},
      {65, O_RDONLY},
      {1 | 4 | 8, O_RDONLY},
      {2, O_CREAT | O_WRONLY},
      {3, O_CREAT | O_RDWR},
      {6, O_APPEND | O_CREAT | O_WRONLY},
      {10, O_TRUNC | O_CREAT | O_WRONLY},
      {11, O_TRUNC | O_CREAT | O_RDWR},
      {14, O_TRUNC | O_CREAT | O_WRONLY},
      {0, -1},
      {12, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(i4_open_flags(c.flags), c.open_flags) << c.flags;
}

TEST(OpenFile, FlagsBehaveOnRealFiles) {
  struct Case {
    uint32_t flags;
    bool exists_before;
    bool opens;
    const char* write;  // written after opening (null: nothing)
    const char* content_after;  // null: the file must not exist
  };
  // Writing without truncating replaces bytes in place, so "N" over "old" leaves "Nld". With the
  // truncate bit, even an empty write leaves an empty file, as the case with 11 shows.
  const std::vector<Case> cases = {
      {1, false, false, nullptr, nullptr},
      {1, true, true, nullptr, "old"},
      {1, true, true, "x", "old"},  // read-only: the write fails
      {2, false, true, "new", "new"},
      {2, true, true, "N", "Nld"},
      {3, true, true, "N", "Nld"},
      {6, true, true, "+", "old+"},
      {10, true, true, "t", "t"},
      {11, true, true, "", ""},
      {14, true, true, "t", "t"},
      {12, true, false, nullptr, "old"},
  };
  ScratchDir dir;
  // The mode of a new file depends on the umask, so it is pinned: 0666 with 022 masked out gives
  // the 0644 expected below.
  mode_t old_mask = umask(022);
  for (const Case& c : cases) {
    // Removes what the previous case left, so that exists_before alone decides whether the file is
    // there. On the first pass there is nothing to remove, and the failure is ignored.
    unlink("f");
    if (c.exists_before) writeFile("f", "old");
    std::unique_ptr<i4_file> f(i4_open_file("f", c.flags));
    EXPECT_EQ(f != nullptr, c.opens) << c.flags;
    // The result is not looked at because the read-only case is meant to fail here; the content
    // check below judges each case.
    if (f && c.write) f->write(c.write, static_cast<int>(strlen(c.write)));
    f.reset();
    struct stat st;
    bool exists = stat("f", &st) == 0;
    EXPECT_EQ(exists, c.content_after != nullptr) << c.flags;
    if (exists && c.content_after) {
      EXPECT_EQ(readFile("f"), c.content_after) << c.flags;
    }
    // Only a file created by i4_open_file shows the mode it chose; the others got theirs from
    // writeFile.
    if (exists && !c.exists_before) {
      EXPECT_EQ(st.st_mode & 0777, 0644u) << c.flags;
    }
  }
  // The umask belongs to the whole process, so later tests would inherit the changed one.
  umask(old_mask);
}

TEST(OpenFile, NamesAreMapped) {
  struct Case {
    const char* name;
    int size;
    const char* mapped;
  };
  // A drive is one lower-case letter with a colon at the very start: "c:" vanishes and "x:"
  // becomes "/u". A colon further in, as in "ax:b" or "d/c:/e", is part of the name, and so is the
  // one after an upper-case letter. Size includes the terminator and limits the mapped text:
  // "x:abc" becomes "/uabc", of which a size of 3 keeps "/u".
  const std::vector<Case> cases = {
      {"c:/temp/a", 4096, "/temp/a"},
      {"dir\\file", 4096, "dir/file"},
      {"x:abc", 4096, "/uabc"},
      {"x:\\abc", 4096, "/u/abc"},
      {"plain/name.txt", 4096, "plain/name.txt"},
      {"Remix: a.mp3", 4096, "Remix: a.mp3"},
      {"ax:b", 4096, "ax:b"},
      {"d/c:/e", 4096, "d/c:/e"},
      {"C:/upper", 4096, "C:/upper"},
      {"abcdef", 4, "abc"},
      {"x:abc", 3, "/u"},
      {"", 4096, ""},
  };
  for (const Case& c : cases) {
    // Filled with '?' and without a terminator, so the comparison below depends on i4_os_path
    // writing its own, even when the name is cut.
    std::vector<char> out(static_cast<size_t>(c.size), '?');
    EXPECT_STREQ(i4_os_path(c.name, out.data(), c.size), c.mapped) << c.name;
  }

  ScratchDir dir;
  mkdir("sub", 0777);
  // POSIX allows a backslash in a file name, so without the mapping this would create one oddly
  // named file beside the directory instead of a file inside it.
  std::unique_ptr<i4_file> f(i4_open_file("sub\\f.txt", I4_FILE_WRITE));
  ASSERT_TRUE(f);
  f.reset();
  EXPECT_EQ(access("sub/f.txt", F_OK), 0);
  // A colon inside a name is no drive: the file keeps its own name.
  f.reset(i4_open_file("Remix: a.mp3", I4_FILE_WRITE));
  ASSERT_TRUE(f);
  f.reset();
  EXPECT_EQ(access("Remix: a.mp3", F_OK), 0);
}

// ---------------------------------------------------------------- buffered file

TEST(BufferedFile, WindowsReadAndWriteThrough) {
  ScratchDir dir;
  std::string content;
  for (int i = 0; i < 100; i++) content += static_cast<char>('A' + i % 26);
  writeFile("data", content);
  {
    // The window is 16 bytes and reading starts at offset 10, so the first read of 40 bytes has to
    // cross several windows. The buffered file takes over the inner file, which is not deleted
    // here.
    i4_buffered_file_class f(i4_open_file("data", I4_FILE_READ | I4_FILE_WRITE), 16, 10);
    EXPECT_EQ(f.size(), 100u);
    char out[40];
    EXPECT_EQ(f.read(out, 40), 40);
    EXPECT_EQ(std::string(out, 40), content.substr(10, 40));
    f.seek(95);
    // Only offsets 95 to 99 are left, so the count is cut to 5 and the position stops at the end.
    EXPECT_EQ(f.read(out, 40), 5);
    EXPECT_EQ(f.tell(), 100u);

    // Writes cross several windows, then a jump back writes the first
    // window out before starting another.
    f.seek(20);
    // From offset 20, the 37 bytes reach offset 56, more than two windows of 16.
    std::string block(37, '#');
    EXPECT_EQ(f.write(block.data(), 37), 37);
    f.seek(2);
    EXPECT_EQ(f.write("xy", 2), 2);
    // The expected text gets the same edits as the file. Both replacements keep the length, so the
    // offsets stay valid.
    content.replace(20, 37, block);
    content.replace(2, 2, "xy");
    f.seek(0);
    EXPECT_EQ(f.read(out, 30), 30);
    EXPECT_EQ(std::string(out, 30), content.substr(0, 30));
    // Writing at the very end has to extend the file from 100 to 103 bytes.
    f.seek(100);
    EXPECT_EQ(f.write("END", 3), 3);
    content += "END";
  }
  // Compared after the block has destroyed the buffered file, because bytes still held in its
  // window need not be on disk before that.
  EXPECT_EQ(readFile("data"), content);
}

// ---------------------------------------------------------------- positioned reads

// Each kind of file with the same content, its position moved to 3 first.
struct PositionedCase {
  const char* kind;
  // Each call makes a new file object that the caller owns; the test puts it into a unique_ptr.
  std::function<i4_file*()> make;
};

TEST(ReadAt, ReadsFromTheOffsetAndKeepsThePosition) {
  ScratchDir dir;
  const std::string content = "0123456789abcdefghij";
  writeFile("data", content);
  // The RAM file works directly on this string, so the string has to outlive it. A growth step of
  // 16 with a read at offset 500 would expose a read_at that moves by seeking, since that would
  // enlarge the file.
  std::string ramBytes = content;
  const std::vector<PositionedCase> kinds = {
      {"descriptor", [] { return i4_open_file("data", I4_FILE_READ); }},
      {"ram", [&] { return new i4_ram_file_class(ramBytes.data(), 20, 16); }},
      {"buffered",
       [] { return new i4_buffered_file_class(i4_open_file("data", I4_FILE_READ), 8, 0); }},
  };
  struct Case {
    uint32_t offset;
    int n;
    const char* expected;  // what arrives; its length is the answer
  };
  // The content is 20 bytes long: at 17 only three of the ten requested bytes exist, while at 20
  // and 500 the answer is 0 and not an error. No request may exceed the 16 bytes of out.
  const std::vector<Case> cases = {
      {0, 4, "0123"}, {9, 3, "9ab"}, {17, 10, "hij"}, {20, 4, ""}, {500, 4, ""}, {5, 0, ""},
  };
  for (const PositionedCase& kind : kinds) {
    std::unique_ptr<i4_file> f(kind.make());
    ASSERT_TRUE(f);
    f->seek(3);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.kind) + " at " + std::to_string(c.offset));
      char out[16] = {};
      EXPECT_EQ(f->read_at(c.offset, out, c.n), static_cast<int>(strlen(c.expected)));
      EXPECT_EQ(std::string(out, strlen(c.expected)), c.expected);
      EXPECT_EQ(f->tell(), 3u);
    }
    EXPECT_EQ(f->size(), 20u) << kind.kind << ": reading past the end grows nothing";
    // Reading a byte shows where the file really stands, which a tell() kept in a separate
    // variable might not.
    EXPECT_EQ(f->read_8(), '3') << kind.kind;
  }
  FailingFile socketLike;  // a file without positions
  char out[4];
  // A file that cannot be positioned has to answer -1, which keeps the failure apart from the 0
  // that means end of data.
  EXPECT_EQ(socketLike.read_at(0, out, 4), -1);
}

// Threads reading one descriptor at their own offsets get their own bytes.
TEST(ReadAt, ThreadsReadOneDescriptorAtOnce) {
  ScratchDir dir;
  std::string content;
  // The term i * 7 alone repeats every 256 bytes; adding i / 256 makes neighbouring blocks differ,
  // so a read that is off by one block is noticed.
  for (int i = 0; i < 4096; i++) content += static_cast<char>(i * 7 + i / 256);
  writeFile("data", content);
  std::unique_ptr<i4_file> f(i4_open_file("data", I4_FILE_READ));
  ASSERT_TRUE(f);
  constexpr int kThreads = 4, kRounds = 200;
  // Each thread changes only its own element and the vector is read after the joins, so no lock is
  // needed.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // The thread number is captured by value because the loop changes t while the threads run. The
    // rest is captured by reference and outlives them, since they are joined in this function.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; round++) {
        // Offsets stay below 4000, so a read ends at 3999 + 64 = 4063 at the latest, within the
        // 4096 bytes, and a short count is always a mismatch.
        uint32_t offset = static_cast<uint32_t>((t * 1000 + round * 13) % 4000);
        char out[64];
        if (f->read_at(offset, out, 64) != 64 || std::string(out, 64) != content.substr(offset, 64))
          mismatches[t]++;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
  // After 800 reads the shared position is still at the start, so none of them went through it.
  EXPECT_EQ(f->tell(), 0u);
}

// ---------------------------------------------------------------- debug file

// Swaps a descriptor for another for the lifetime of the object.
class FdSwap {
 public:
  // The duplicate keeps the original open, because dup2 closes the target before reusing its
  // number.
  FdSwap(int target, int replacement) : target_(target), saved_(dup(target)) {
    dup2(replacement, target);
  }
  // Puts the original back and closes the duplicate. Several swaps in one block are undone in
  // reverse order of their creation.
  ~FdSwap() {
    dup2(saved_, target_);
    close(saved_);
  }

 private:
  int target_, saved_;
};

// What is waiting on fd (a wrong target leaves nothing there, not a hang).
std::string drain(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A timeout after two seconds and a poll error both give an empty string, which the caller's
  // comparison then reports.
  if (poll(&p, 1, 2000) != 1) return "";
  char buffer[256];
  // A single read of at most 256 bytes is enough for the short texts of these tests; a longer one
  // would come back cut.
  ssize_t n = read(fd, buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

TEST(DebugFile, WritesToStandardErrorWhenDescriptorZeroIsNoTerminal) {
  // Open on descriptor 0 but not a terminal, which is the condition that sends the output to
  // descriptor 2.
  int null_fd = open("/dev/null", O_RDONLY);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  i4_debug_file_class debug;
  {
    FdSwap in(0, null_fd);
    // Until the block ends, anything written to descriptor 2 lands in the pipe and would spoil the
    // comparison, so the block holds nothing but the two checks.
    FdSwap err(2, pipe_fds[1]);
    EXPECT_EQ(i4_debug_file_class::target_descriptor(), 2);
    EXPECT_EQ(debug.write("to stderr\n", 10), 10);
  }
  EXPECT_EQ(drain(pipe_fds[0]), "to stderr\n");
  // The debug file keeps no position: even after ten bytes both tell and size stay 0, and a seek
  // to 7 answers 0.
  EXPECT_EQ(debug.tell(), 0u);
  EXPECT_EQ(debug.size(), 0u);
  EXPECT_EQ(debug.seek(7), 0u);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  close(null_fd);
}

TEST(DebugFile, WritesToTheTerminalOnDescriptorZero) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal";
  i4_debug_file_class debug;
  {
    // The slave end behaves as a terminal, so the output now goes to descriptor 0 instead of
    // standard error.
    FdSwap in(0, slave);
    EXPECT_EQ(i4_debug_file_class::target_descriptor(), 0);
    EXPECT_EQ(debug.write("to tty", 6), 6);
  }
  // What is written to the slave arrives at the master. The text has no newline because a terminal
  // by default sends one on as carriage return and line feed.
  EXPECT_EQ(drain(master), "to tty");
  close(slave);
  close(master);
}

// ---------------------------------------------------------------- whole-file copies

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // The product repeats every 256 bytes, so i / 251 shifts it: byte 0 is 0, while byte 256 is
  // (1792 + 1) & 0xFF = 1. Blocks copied twice or out of order then change the content.
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

TEST(AppendFile, CopiesTheWholeSourceOrFails) {
  struct Case {
    const char* name;
    const char* destination;  // null: "dest" holding "AB" before
    std::string source;       // written to "src" unless null_source
    bool missing_source;
    int result;
  };
  // Opening a directory for writing fails, and /dev/full accepts the open but refuses the data.
  // Appending a file to itself would lengthen the source while it is being read, so it has to be
  // refused with the file untouched.
  const std::vector<Case> cases = {
      {"small", nullptr, "cdef", false, 1},
      {"several blocks", nullptr, pattern(100000), false, 1},
      {"empty source", nullptr, "", false, 1},
      {"missing source", nullptr, "", true, 0},
      {"destination is a directory", ".", "abc", false, 0},
      {"short copy on a full device", "/dev/full", pattern(50000), false, 0},
      {"a file onto itself", "src", "abc", false, 0},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    // Restored for each case, since successful cases append to it.
    writeFile("dest", "AB");
    unlink("src");
    if (!c.missing_source) writeFile("src", c.source);
    const char* destination = c.destination ? c.destination : "dest";
    EXPECT_EQ(i4_append_file(destination, "src"), c.result) << c.name;
    // The content is compared only for the ordinary destination, as a directory or a device has
    // none to read back.
    if (!c.destination && c.result == 1) {
      EXPECT_EQ(readFile("dest"), "AB" + c.source) << c.name;
    }
    if (c.missing_source) {
      // The failed copy must not leave an empty source behind, as opening it for writing would.
      EXPECT_NE(access("src", F_OK), 0) << c.name;
    } else {
      EXPECT_EQ(readFile("src"), c.source) << c.name << ": the source never changes";
    }
  }
}

TEST(MoveFileTail, MovesExactlyTheTailOrChangesNothing) {
  struct Case {
    const char* name;
    size_t source_size;  // 0: no source file
    const char* destination;
    std::string destination_before;
    uint32_t n;
    int result;
    bool source_renamed;
  };
  // Moving 30 of 100 bytes leaves the first 70 in the source. When n equals the size the source is
  // renamed and disappears, and when it is larger the call fails. With n = 0 the call succeeds and
  // the destination ends up empty, although it held "keep". After a short copy the source must be
  // whole, so it may be shortened only once the entire tail has arrived.
  const std::vector<Case> cases = {
      {"tail of a small file", 100, "dst", "", 30, 1, false},
      {"tail over several blocks", 150000, "dst", "", 100000, 1, false},
      {"longer destination is cut to the tail", 100, "dst", std::string(500, 'o'), 30, 1, false},
      {"nothing to move", 100, "dst", "keep", 0, 1, false},
      {"whole file is renamed", 100, "dst", "old", 100, 1, true},
      {"more than the file", 100, "dst", "keep", 101, 0, false},
      {"missing source", 0, "dst", "keep", 10, 0, false},
      {"failed rename", 100, "nodir/dst", "", 100, 0, false},
      {"short copy", 50000, "/dev/full", "", 45000, 0, false},
      {"a file onto itself", 100, "src", "", 30, 0, false},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    // A previous case may have renamed, shortened or kept the source, so both names are cleared
    // before setting up the next one.
    unlink("src");
    unlink("dst");
    std::string source = pattern(c.source_size);
    if (c.source_size) writeFile("src", source);
    if (!c.destination_before.empty()) writeFile("dst", c.destination_before);
    EXPECT_EQ(i4_move_file_tail("src", c.destination, c.n), c.result) << c.name;
    if (c.result == 1) {
      // For a rename n equals the source size, so substr starts at 0 and the whole content is
      // expected; for n = 0 it starts at the end and gives "".
      EXPECT_EQ(readFile("dst"), source.substr(source.size() - c.n)) << c.name;
      if (c.source_renamed) {
        EXPECT_NE(access("src", F_OK), 0) << c.name;
      } else {
        EXPECT_EQ(readFile("src"), source.substr(0, source.size() - c.n)) << c.name;
      }
    } else if (c.source_size) {
      EXPECT_EQ(readFile("src"), source) << c.name;
    } else {
      EXPECT_NE(access("src", F_OK), 0) << c.name << ": a missing source must not be created";
    }
  }
}

// A sparse file of `size` bytes whose last bytes are `tail`; false when the
// file system cannot hold it without writing it out.
bool makeSparse(const char* name, uint64_t size, const std::string& tail) {
  int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  // Extending with ftruncate leaves a hole, and pwrite then fills just the last bytes. The &&
  // chain stops at the first failure, so no call gets an invalid descriptor.
  bool made = fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) == 0 &&
              pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())) ==
                  static_cast<ssize_t>(tail.size());
  struct stat st;
  // Blocks are counted in units of 512 bytes, so fewer than 4096 means less than 2 MiB really
  // stored. A file system that fills the hole fails this check.
  made = made && fstat(fd, &st) == 0 && st.st_blocks < 4096;
  if (fd >= 0) close(fd);
  return made;
}

// Asks the system directly because i4_file::size() returns 32 bits. A missing file counts as 0.
uint64_t sizeOf(const char* name) {
  struct stat st;
  return stat(name, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Files of 4 GiB or more do not fit the 32-bit sizes of the file classes;
// the whole-file copies must still reach their real ends.
TEST(WholeFileCopies, FilesBeyondFourGibibytesKeepTheirEnds) {
  ScratchDir dir;
  // This is 4294967302; cut to 32 bits it would be 6, and code using such a size would append near
  // the start of the file or take the wrong tail.
  const uint64_t big = (uint64_t{1} << 32) + 6;
  if (!makeSparse("big", big, "<tail>")) GTEST_SKIP() << "no sparse files here";
  writeFile("small", "abc");
  EXPECT_EQ(i4_append_file("big", "small"), 1);
  EXPECT_EQ(sizeOf("big"), big + 3);

  // The 9 bytes are the 6 of "<tail>" and the 3 just appended. What remains is exactly 2^32 bytes,
  // a length that would become 0 in 32 bits.
  ASSERT_EQ(i4_move_file_tail("big", "moved", 9), 1);
  EXPECT_EQ(readFile("moved"), "<tail>abc");
  EXPECT_EQ(sizeOf("big"), big - 6);
  unlink("big");
}

}  // namespace

