// The packets sent to a GUI, byte by byte against layouts written out by
// hand; the handles that name downloads and upload slots; the status task in
// virtual time; and the test's own GUI decoder run over what the builders
// make, so that the two independent readings of the layouts agree.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/meta/FileList.h"
#include "core/meta/FileMeta.h"
#include "core/meta/UserMeta.h"
#include "core/net/Packet.h"
#include "core/net/TaskThread.h"
#include "core/settings/CoreOptions.h"
#include "download/DLPool.h"
#include "download/Download.h"
#include "download/PartialFile.h"
#include "download/TransferSettings.h"
#include "overlay/Service.h"
#include "tests/core/net/loopback.h"
#include "tests/download/download_support.h"
#include "tests/support/test_support.h"
#include "transfer/UploadPool.h"
#include "transfer/UploadSlot.h"
#include "ui/AdminOptions.h"
#include "ui/remote/GuiHandles.h"
#include "ui/remote/GuiPackets.h"
#include "ui/remote/UIStatusTask.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Expected payloads, written field by field.
struct Expect {
  Bytes b;
  // The comma appends first and then yields the object, as push_back itself returns nothing. Every
  // writer below answers *this, so a layout reads as one chain in wire order. A wider value keeps
  // its low 8 bits.
  Expect& u8(uint32_t v) { return b.push_back(static_cast<uint8_t>(v)), *this; }
  // Low byte first: 4662 (0x1236) becomes 36 12. Bits above the sixteenth are dropped, so 70000
  // (0x11170) becomes 70 11. u32 is built from two of these, low half first.
  Expect& u16(uint32_t v) { return u8(v & 0xFF).u8((v >> 8) & 0xFF); }
  Expect& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  // The float travels as its IEEE bit pattern, low byte first: 12.5 is 0x41480000 and becomes 00
  // 00 48 41. memcpy reads the bits without breaking the aliasing rules, which a pointer cast
  // would.
  Expect& f32(float v) {
    uint32_t bits;
    memcpy(&bits, &v, 4);
    return u32(bits);
  }
  // Appends bytes as they lie in memory, so it suits byte arrays and text; numbers go through u16,
  // u32 or f32, which fix the byte order themselves. With n of 0 nothing is appended.
  Expect& raw(const void* p, size_t n) {
    auto* c = static_cast<const uint8_t*>(p);
    b.insert(b.end(), c, c + n);
    return *this;
  }
  // A 16-bit length and then the characters with no terminator: "bob" is 03 00 62 6F 62, and an
  // empty string is just 00 00.
  Expect& str(const std::string& s) { return u16(static_cast<uint32_t>(s.size())).raw(s.data(), s.size()); }
  Expect& hash(const UniqueID& id) { return raw(id.data, 16); }
  Expect& fill(uint8_t v, size_t n) { return b.insert(b.end(), n, v), *this; }
  // A tag under the one-byte name of a well-known id.
  Expect& tagString(uint8_t id, const std::string& text) { return u8(2).u16(1).u8(id).str(text); }
  // Type byte 3, a name length of 1, the name byte, then the value, 8 bytes in all: tagInt(2, 10)
  // is 03 01 00 02 0A 00 00 00. tagString differs in the type byte 2 and in its counted text.
  Expect& tagInt(uint8_t id, uint32_t v) { return u8(3).u16(1).u8(id).u32(v); }
  Expect& bytes(const Bytes& more) { return raw(more.data(), more.size()); }
};

// The payload of a built frame, after checking its header; the packet is
// deleted.
Bytes payloadOf(TCPPacket* packet) {
  // Ownership is taken before any check, so the packet is deleted on each way out. The checks are
  // EXPECTs because gtest's ASSERT macros cannot be used in a function that returns a value.
  std::unique_ptr<TCPPacket> owned(packet);
  EXPECT_NE(packet, nullptr);
  if (!packet) return {};
  const uint8_t* d = packet->data();
  uint32_t total = packet->length();
  // Five header bytes and at least the opcode: a frame without an opcode names no packet.
  EXPECT_GE(total, 6u);
  EXPECT_EQ(d[0], 0xE3);
  // The length follows the 0xE3 byte, low byte first. The top byte is widened to uint32_t before
  // its shift, since a value of 0x80 or more moved up 24 places would not fit a signed int.
  uint32_t announced = d[1] | d[2] << 8 | d[3] << 16 | uint32_t(d[4]) << 24;
  EXPECT_EQ(announced, total - 5) << "the header's length is the payload's";
  return Bytes(d + 5, d + total);
}

// The whole frame, for the decoder.
Bytes frameOf(TCPPacket* packet) {
  // The bytes are copied out before the owner goes and deletes the packet. The header is neither
  // checked nor removed, and the packet must not be null, as it is read straight away.
  std::unique_ptr<TCPPacket> owned(packet);
  return Bytes(packet->data(), packet->data() + packet->length());
}

// Sixteen consecutive values, so a shifted or reversed ID shows in a comparison: idOf(0x10) is 10
// 11 ... 1F. First bytes at least 16 apart, as in the tests here, give IDs with no byte in common.
UniqueID idOf(uint8_t first) {
  UniqueID id;
  for (int i = 0; i < 16; ++i) id.data[i] = static_cast<uint8_t>(first + i);
  return id;
}

// Comparing hex text instead of vectors makes a failed check print both payloads in a form that
// can be held against the layout.
std::string hexOf(const Bytes& b) { return testsupport::hex(b); }

// ------------------------------------------------------------ options

TEST(GuiPackets, OptionsLayout) {
  struct Case {
    const char* label;
    GuiOptions o;
  };
  // Left at its defaults, this case pins what a GUI gets when nothing has been filled in: the
  // strings must still appear as zero lengths, or the fields after them would move.
  GuiOptions empty;
  GuiOptions full;
  full.downLimit = 12.5f;
  full.upLimit = 3.25f;
  full.doorPort = 4662;
  full.maxConnections = 70000;  // the u16 field keeps its low 16 bits
  full.ownName = "zor";
  full.tempDir = "/tmp/t";
  full.incomingDir = "/in";
  full.pmAllow = 2;
  full.saveCorrupted = 1;
  full.verifyCancel = 1;
  full.adminPort = 0x1FFFF;  // low 16 bits on the wire
  full.buildDate = GuiPackets::buildDateField("Dec 12 2026");
  full.lineDown = 100.0f;
  full.processId = 4242;
  for (const Case& c : {Case{"defaults", empty}, Case{"every field", full}}) {
    SCOPED_TRACE(c.label);
    const GuiOptions& o = c.o;
    // The default strings may answer null from c_str(), and building a std::string from null is
    // undefined, so null is read as empty here and in the next two lines.
    std::string name = o.ownName.c_str() ? o.ownName.c_str() : "";
    std::string temp = o.tempDir.c_str() ? o.tempDir.c_str() : "";
    std::string in = o.incomingDir.c_str() ? o.incomingDir.c_str() : "";
    Expect e;
    // The connection limit goes out twice: here as 16 bits, where 70000 turns into 4464, and again
    // further down as a full u32 that keeps 70000. A change to one field must leave the other
    // alone.
    e.u8(0xC7).u16(512).f32(o.downLimit).f32(o.upLimit).u16(o.doorPort).u16(o.maxConnections & 0xFFFF);
    e.str(name).str(temp).str(in).fill(0, 3).u8(o.pmAllow).u8(o.saveCorrupted).u8(o.verifyCancel);
    e.u16(o.adminPort & 0xFFFF).u32(o.maxConnections).u32(o.buildDate).f32(o.lineDown).u32(o.processId);
    Bytes got = payloadOf(GuiPackets::options(o));
    EXPECT_EQ(hexOf(got), hexOf(e.b));
    // The 45 fixed bytes are the opcode and 512 (3), two floats (8), two u16 (4), three string
    // lengths (6), three zeros, three option bytes, the admin port (2) and four 32-bit fields
    // (16).
    EXPECT_EQ(got.size(), 45 + name.size() + temp.size() + in.size());
  }
}

// IGUI_OPTIONS agrees with the settings "vo" shows, the process id and the
// build date of the program.
TEST(GuiPackets, OptionsFromTheProgramSettings) {
  testsupport::ScratchDir scratch;
  // These settings are shared by the whole process, so the old values are kept and put back at the
  // end. The checks in between are EXPECTs, which go on after a failure, so the restoring lines
  // are still reached.
  double down = coreOptions.downloadLimit(), up = coreOptions.uploadLimit(), line = coreOptions.lineDown;
  int32_t maxCon = coreOptions.maxConnections;
  uint32_t adminPort = adminOptions.port, pm = TransferSettings::pmAllow();
  bool saveCor = TransferSettings::saveCor();
  i4_str temp = TransferSettings::tempDir(), incoming = TransferSettings::incomingDir();

  coreOptions.setUploadLimit(40);
  coreOptions.setDownloadLimit(80);
  coreOptions.lineDown = 512;
  coreOptions.maxConnections = 321;
  adminOptions.port = 5001;
  TransferSettings::setPmAllow(1);
  TransferSettings::setSaveCor(true);
  TransferSettings::setTempDir(scratch.file("temp").c_str());
  TransferSettings::setIncoming(scratch.file("in").c_str());

  GuiOptions o = GuiOptions::current();
  EXPECT_EQ(o.upLimit, 40.0f);
  // Compared with what coreOptions answers after the change and not with the 80 passed in, so the
  // check holds even if the setter adjusts the limit to fit the upload limit.
  EXPECT_EQ(o.downLimit, static_cast<float>(coreOptions.downloadLimit()));
  EXPECT_EQ(o.lineDown, 512.0f);
  EXPECT_EQ(o.maxConnections, 321);
  EXPECT_EQ(o.adminPort, 5001u);
  EXPECT_EQ(o.pmAllow, 1);
  EXPECT_EQ(o.saveCorrupted, 1);
  EXPECT_EQ(o.doorPort, TransferSettings::doorPort());
  EXPECT_STREQ(o.ownName.c_str(), coreOptions.ownName());
  EXPECT_EQ(std::string(o.tempDir.c_str()), scratch.file("temp"));
  EXPECT_EQ(std::string(o.incomingDir.c_str()), scratch.file("in"));
  EXPECT_EQ(o.processId, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(o.buildDate, GuiPackets::buildDateField(__DATE__));
  // Without this check the line above would also pass if the compiler's date could not be read,
  // because both sides would then be 0.
  EXPECT_NE(o.buildDate, 0u);

  coreOptions.setUploadLimit(up);
  coreOptions.setDownloadLimit(down);
  coreOptions.lineDown = line;
  coreOptions.maxConnections = maxCon;
  adminOptions.port = adminPort;
  TransferSettings::setPmAllow(pm);
  TransferSettings::setSaveCor(saveCor);
  TransferSettings::setTempDir(temp.c_str());
  TransferSettings::setIncoming(incoming.c_str());
}

// The field packs the date as (year - 2000) * 65536 + month * 256 + day, so Dec 12 2026 is
// 0x1A0C0C, or 1707020. Text that gives no valid date answers 0, which no real date yields, since
// month and day start at 1.
TEST(GuiPackets, BuildDates) {
  struct Case {
    const char* text;
    uint32_t field;
  };
  const Case cases[] = {
      {"Dec 12 2026", 26 * 65536 + 12 * 256 + 12},
      {"Jan  1 2000", 0 * 65536 + 1 * 256 + 1},
      {"Feb 29 2024", 24 * 65536 + 2 * 256 + 29},
      {"Jul 31 2099", 99 * 65536 + 7 * 256 + 31},
      {"December 5 2030", 30 * 65536 + 12 * 256 + 5},  // the first three letters count
      {"Foo 12 2026", 0},                              // no such month
      {"dec 12 2026", 0},                              // months are matched with their case
      {"De 12 2026", 0},
      {"anF 12 2026", 0},  // letters across two months
      {"Dec 0 2026", 0},
      {"Dec 32 2026", 0},
      {"Dec 12 1999", 0},
      {"Dec 12", 0},
      {"", 0},
      {"Dec -1 2026", 0},
      {"Dec 12 99999", 0},  // beyond what the field holds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(GuiPackets::buildDateField(c.text), c.field);
  }
  // A null text is treated like an unreadable one and answers 0.
  EXPECT_EQ(GuiPackets::buildDateField(nullptr), 0u);
}

// ------------------------------------------------------------ uploads

class FakeSlot : public UploadSlotInterface {
 public:
  double getRate() override { return rate; }
  // With no user set it answers false and leaves the caller's record untouched, which is how the
  // idle slot in the tests below comes to show an all-zero user.
  bool getUserMeta(UserMeta& out) override {
    if (!user) return false;
    out.copyFrom(user.get());
    return true;
  }
  // The name is copied into the caller's string and the pointer returned points into that string,
  // so it is good only while the caller keeps the string unchanged.
  const char* getFileName(i4_str& out) override {
    out = fileName.c_str();
    return out.c_str();
  }
  // False means that no file is attached; the upload packet then carries an ID of zeros.
  bool getFileHash(UniqueID& out) override {
    if (!hasFile) return false;
    out = hash;
    return true;
  }
  int32_t getScore() override { return 0; }
  uint32_t getBytesSent() override { return 0; }

  double rate = 0;
  std::unique_ptr<UserMeta> user;
  std::string fileName;
  bool hasFile = false;
  UniqueID hash;
};

// Two slots cover both ends: one with nothing to tell, where each field must still be present as
// zeros or an empty string, and one with a user, a file name and a hash.
TEST(GuiPackets, UploadLayout) {
  GuiHandles handles;
  FakeSlot idle;
  FakeSlot busy;
  busy.user = std::make_unique<UserMeta>();
  busy.user->id = 0x0100007F;
  busy.user->port = 4662;
  busy.user->hash = idOf(0x40);
  busy.user->setName("bob");
  busy.fileName = "song.mp3";
  busy.hasFile = true;
  busy.hash = idOf(0x10);

  struct Case {
    const char* label;
    FakeSlot* slot;
    Bytes user;
    std::string name;
    UniqueID hash;
  };
  Expect emptyUser;
  // A user without data still takes 26 bytes: hash (16), ID (4), port (2) and a tag count of 0
  // (4). The GUI can then parse an idle slot just as it parses a busy one.
  emptyUser.fill(0, 16).u32(0).u16(0).u32(0);
  Expect bobUser;
  bobUser.hash(idOf(0x40)).u32(0x0100007F).u16(4662).u32(1).tagString(1, "bob");
  const Case cases[] = {
      {"a slot without upload or request", &idle, emptyUser.b, "", UniqueID()},
      {"a running upload", &busy, bobUser.b, "song.mp3", idOf(0x10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The handle is drawn before the packet is built, so the builder has to look up the one
    // already given to this slot; numbering the slot afresh would fail the comparison.
    uint32_t handle = handles.of(c.slot);
    Expect e;
    e.u8(0xC9).u32(handle).str(c.name).bytes(c.user).hash(c.hash);
    Bytes got = payloadOf(GuiPackets::upload(c.slot, handles));
    EXPECT_EQ(hexOf(got), hexOf(e.b));
    // The 23 bytes besides name and user are the opcode (1), the handle (4), the name's length (2)
    // and the file hash (16).
    EXPECT_EQ(got.size(), c.name.size() + c.user.size() + 23);
  }
  EXPECT_NE(handles.find(&idle), handles.find(&busy));
}

// A pool's slots: the status rows, the slot's own packet and its release
// all name a slot by the same handle, whichever class the caller holds.
TEST(GuiPackets, UploadSlotsOfAPool) {
  GuiHandles handles;
  UploadPool pool;
  std::vector<UploadSlot*>& slots = pool.slots();
  ASSERT_EQ(slots.size(), 2u);
  // The rows are built first and thus give out the handles; the packets and the release below have
  // to answer the same numbers.
  std::vector<GuiUploadRow> rows = GuiPackets::uploadRows(slots, handles);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].handle, rows[1].handle);
  for (size_t i = 0; i < slots.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].rate, 0.0f);
    Bytes packet = payloadOf(GuiPackets::upload(slots[i], handles));
    // In the payload the opcode is byte 0 and the handle fills bytes 1 to 4, low byte first.
    EXPECT_EQ(packet[1] | packet[2] << 8 | packet[3] << 16 | uint32_t(packet[4]) << 24, rows[i].handle);
    // A pointer to a class and one to its base may hold different addresses for the same object.
    // The lookup goes through the interface on purpose, as handles are found by pointer and both
    // views must lead to one entry.
    EXPECT_EQ(handles.find(static_cast<UploadSlotInterface*>(slots[i])), rows[i].handle);
  }
  EXPECT_EQ(handles.release(slots[0]), rows[0].handle);
  // Two slots less the released one. A larger number would mean that some call above had listed a
  // slot a second time.
  EXPECT_EQ(handles.size(), 1u);
}

// ------------------------------------------------------------ status

TEST(GuiPackets, StatusLayouts) {
  // The second row puts fields at their limits, a handle of 0xFFFFFFFF and 255 sources, so that
  // sign extension or a field that is too narrow would show.
  std::vector<GuiDownloadRow> downloads = {{7, 4, 1.5f, 0x01020304, 99, 3}, {0xFFFFFFFF, 14, 0.0f, 0, 100, 255}};
  struct Case {
    const char* label;
    std::vector<GuiDownloadRow> rows;
  };
  for (const Case& c : {Case{"no downloads", {}}, Case{"two downloads", downloads}}) {
    SCOPED_TRACE(c.label);
    Expect e;
    e.u8(0xC5).u16(static_cast<uint32_t>(c.rows.size()));
    for (const GuiDownloadRow& r : c.rows)
      e.u32(r.handle).u8(r.status).f32(r.speed).u32(r.transferred).u8(r.availability).u8(r.sources);
    Bytes got = payloadOf(GuiPackets::downloadStatus(c.rows));
    EXPECT_EQ(hexOf(got), hexOf(e.b));
    // Opcode and count take 3 bytes; each row takes 15: handle 4, status 1, speed 4, transferred
    // 4, availability 1 and sources 1.
    EXPECT_EQ(got.size(), 3 + 15 * c.rows.size());
  }
  std::vector<GuiUploadRow> uploads = {{1, 0.5f}, {2, 12.0f}};
  Expect e;
  e.u8(0xC8).u16(2).u32(1).f32(0.5f).u32(2).f32(12.0f);
  EXPECT_EQ(hexOf(payloadOf(GuiPackets::uploadStatus(uploads))), hexOf(e.b));
  EXPECT_EQ(hexOf(payloadOf(GuiPackets::uploadStatus({}))), hexOf({0xC8, 0, 0}));
}

// A list longer than a u16 count says is cut to what the count says, so the
// GUI never reads past the entries.
TEST(GuiPackets, CountsNeverExceedTheirField) {
  // Uncut, 70000 rows would be announced as 70000 - 65536 = 4464, and the GUI would find far more
  // bytes than rows. Count and rows must be cut together, which the size check proves at 8 bytes a
  // row.
  std::vector<GuiUploadRow> rows(70000, GuiUploadRow{1, 0.0f});
  Bytes got = payloadOf(GuiPackets::uploadStatus(rows));
  EXPECT_EQ(got[1] | got[2] << 8, 65535);
  EXPECT_EQ(got.size(), 3u + 8u * 65535);

  // Default strings are empty, so each entry is only its 2-byte length, and the size tells exactly
  // how many were written.
  std::vector<i4_str> dirs(65540);
  got = payloadOf(GuiPackets::sharedDirs(dirs));
  EXPECT_EQ(got[1] | got[2] << 8, 65535);
  EXPECT_EQ(got.size(), 3u + 2u * 65535);

  // One more than the field can hold: 65536 would wrap to a count of 0 and the GUI would see no
  // runs. Before the runs come the opcode, the handle and the count, 7 bytes; each run has 10.
  std::vector<GuiCrumbRun> runs(65536, GuiCrumbRun{0, 1, 0});
  got = payloadOf(GuiPackets::downloadParts(5, runs));
  EXPECT_EQ(got[5] | got[6] << 8, 65535);
  EXPECT_EQ(got.size(), 7u + 10u * 65535);
}

TEST(GuiPackets, AvailabilityPercent) {
  struct Case {
    double availability;
    uint8_t percent;
  };
  // The fraction is cut and not rounded, so 0.999 gives 99, and 100 appears only from 1.0 up.
  // Values outside 0 to 1 are clamped. NaN has to be caught, as converting it to an integer is
  // undefined in C++.
  const Case cases[] = {{0.0, 0},  {0.999, 99},  {1.0, 100}, {0.5, 50}, {0.0149, 1},
                        {1.5, 100}, {-0.25, 0}, {std::nan(""), 0}, {std::numeric_limits<double>::infinity(), 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.availability);
    EXPECT_EQ(GuiPackets::availabilityPercent(c.availability), c.percent);
  }
}

// ------------------------------------------------------------ crumb runs

TEST(GuiPackets, CrumbRuns) {
  const uint32_t C = GuiPackets::kCrumbSize;
  struct Case {
    const char* label;
    std::vector<int32_t> weights;
    uint32_t size;
    std::vector<GuiCrumbRun> runs;
  };
  // Each weight belongs to one crumb of C bytes, and neighbours with equal weight merge into one
  // run. For {1, 1, -1, 3, 3} and a size of 4 * C + 7, crumbs 0 and 1 join, crumb 2 is complete
  // and shows as 0xFFFF, and crumbs 3 and 4 join and end at the file's size, not at 5 * C. Weights
  // are limited before they are compared: 70000 and 0xFFFF both become 0xFFFE and so share a run.
  const Case cases[] = {
      {"all equal", {2, 2, 2}, 2 * C + 10, {{0, 2 * C + 10, 2}}},
      {"all complete", {-1, -1, -1, -1}, 4 * C, {{0, 4 * C, 0xFFFF}}},
      {"one crumb", {0}, 1000, {{0, 1000, 0}}},
      {"runs of each weight", {1, 1, -1, 3, 3}, 4 * C + 7, {{0, 2 * C, 1}, {2 * C, 3 * C, 0xFFFF}, {3 * C, 4 * C + 7, 3}}},
      {"every crumb differs", {0, 1, 0}, 3 * C, {{0, C, 0}, {C, 2 * C, 1}, {2 * C, 3 * C, 0}}},
      {"a size on a crumb bound ends there", {5, 6}, 2 * C, {{0, C, 5}, {C, 2 * C, 6}}},
      {"no crumbs: no runs", {}, 0, {}},
      {"weights of a missing crumb count 0", {4}, 2 * C, {{0, C, 4}, {C, 2 * C, 0}}},
      {"weights past the file are not read", {1, 2, 3}, 10, {{0, 10, 1}}},
      {"a weight too large for the field stays below complete", {70000, 0xFFFF}, 2 * C, {{0, 2 * C, 0xFFFE}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<GuiCrumbRun> runs = GuiPackets::crumbRuns(c.weights, c.size);
    EXPECT_EQ(runs, c.runs);
    // Runs tile the file on crumb bounds.
    uint32_t at = 0;
    // Each run must start where the one before it ended and must not be empty. Only the last may
    // end off a crumb bound, since a file's size need not be a multiple of C.
    for (size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].start, at);
      EXPECT_GT(runs[i].end, runs[i].start);
      if (i + 1 < runs.size()) {
        EXPECT_EQ(runs[i].end % C, 0u);
      }
      at = runs[i].end;
    }
    // The runs have to reach the end of the file exactly. With no crumbs the loop does not run,
    // and 0 equals the size of 0.
    EXPECT_EQ(at, c.size);
  }
}

TEST(GuiPackets, DownloadPartsLayout) {
  std::vector<GuiCrumbRun> runs = {{0, 486400, 3}, {486400, 500000, 0xFFFF}};
  Expect e;
  // Opcode, handle and run count, then start, end and weight for each run. The end is exclusive,
  // so 486400 appears both as the end of the first run and as the start of the second.
  e.u8(0xAE).u32(77).u16(2).u32(0).u32(486400).u16(3).u32(486400).u32(500000).u16(0xFFFF);
  EXPECT_EQ(hexOf(payloadOf(GuiPackets::downloadParts(77, runs))), hexOf(e.b));
  // A download without runs still names its handle and a count of 0, so the payload is never
  // shorter than 7 bytes.
  EXPECT_EQ(hexOf(payloadOf(GuiPackets::downloadParts(77, {}))), hexOf({0xAE, 77, 0, 0, 0, 0, 0}));
}

// ------------------------------------------------------------ disk, shares

TEST(GuiPackets, DiskStatusLayout) {
  GuiDiskStatus s;
  s.tempMiB = 1234.0f;
  s.incomingMiB = 5.0f;
  s.ownId = 0x0100007F;
  s.connections = 12;
  s.queuedRequests = 345;
  Expect e;
  // Between the two floats and the own ID lies a 32-bit field that is zero; dropping it would
  // shift the last three fields. The 21 bytes are 1 + 4 + 4 + 4 + 4 + 2 + 2.
  e.u8(0xAF).f32(1234.0f).f32(5.0f).u32(0).u32(0x0100007F).u16(12).u16(345);
  Bytes got = payloadOf(GuiPackets::diskStatus(s));
  EXPECT_EQ(hexOf(got), hexOf(e.b));
  EXPECT_EQ(got.size(), 21u);

  struct Case {
    uint64_t bytes;
    float mib;
  };
  // Whole MiB only, rounded down: one byte short of 1048576 is still 0, and 3 MiB plus 1048575
  // bytes is 3. The last case, 2^40 bytes, needs more than 32 bits before the division.
  const Case cases[] = {{0, 0.0f}, {1048575, 0.0f}, {1048576, 1.0f}, {3 * 1048576 + 1048575, 3.0f},
                        {uint64_t(1) << 40, 1048576.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(GuiPackets::freeMiB(c.bytes), c.mib);
  }
}

// The free MiB agree with statvfs (available blocks x block size, floored);
// other programs may write meanwhile, so a little slack is allowed.
TEST(GuiPackets, DiskStatusOfTheProgram) {
  testsupport::ScratchDir scratch;
  i4_str temp = TransferSettings::tempDir(), incoming = TransferSettings::incomingDir();
  TransferSettings::setTempDir(scratch.path().c_str());
  TransferSettings::setIncoming(scratch.path().c_str());
  GuiDiskStatus s = GuiDiskStatus::current();
  struct statvfs fs;
  ASSERT_EQ(statvfs(scratch.path().c_str(), &fs), 0);
  // The product is formed in double, as blocks times block size may be too big for a narrower
  // integer type. f_bavail counts the blocks open to ordinary users, which can be fewer than all
  // the free ones.
  double expected = std::floor(double(fs.f_bavail) * double(fs.f_frsize) / 1048576.0);
  // The slack is 64 MiB plus a millionth of the expected value; the second part grows with the
  // disk and also covers the rounding of a large number to float.
  EXPECT_NEAR(s.tempMiB, expected, 64.0 + expected * 1e-6);
  EXPECT_EQ(s.tempMiB, s.incomingMiB);
  EXPECT_EQ(s.ownId, coreOptions.ownId());
  TransferSettings::setTempDir(temp.c_str());
  TransferSettings::setIncoming(incoming.c_str());
}

TEST(GuiPackets, SharedDirsAndFiles) {
  std::vector<i4_str> dirs;
  dirs.emplace_back("/music");
  // An empty name in the middle must keep its place as a zero length. If it were skipped, the
  // count of 3 would no longer match the entries.
  dirs.emplace_back("");
  dirs.emplace_back("/home/a b");
  Expect d;
  d.u8(0xAC).u16(3).str("/music").str("").str("/home/a b");
  EXPECT_EQ(hexOf(payloadOf(GuiPackets::sharedDirs(dirs))), hexOf(d.b));
  EXPECT_EQ(hexOf(payloadOf(GuiPackets::sharedDirs({}))), hexOf({0xAC, 0, 0}));

  FileList files;
  Expect f;
  // Files are counted with 32 bits, unlike the directories above with 16, so an empty list is five
  // bytes and not three.
  f.u8(0xAD).u32(2);
  for (int i = 0; i < 2; ++i) {
    auto* record = new FileMeta();
    record->fileHash = idOf(static_cast<uint8_t>(0x20 * (i + 1)));
    std::string name = "file" + std::to_string(i);
    record->setName(name.c_str());
    record->setFileSize(1000u * (i + 1));
    files.add(record);
    // A file record is its hash, an ID and port of 0, the tag count and the tags, name before
    // size. The first file has hash 20 to 2F and size 1000, the second 40 to 4F and 2000, so
    // swapped records show.
    f.hash(record->fileHash).u32(0).u16(0).u32(2).tagString(1, name).tagInt(2, 1000u * (i + 1));
  }
  EXPECT_EQ(hexOf(payloadOf(GuiPackets::sharedFiles(files))), hexOf(f.b));
  FileList none;
  EXPECT_EQ(hexOf(payloadOf(GuiPackets::sharedFiles(none))), hexOf({0xAD, 0, 0, 0, 0}));
  // The records were made with new and the list holds plain pointers, so they are freed here,
  // after both packets have been compared.
  files.deleteAll();
}

// ------------------------------------------------------------ events

TEST(GuiPackets, EventLayouts) {
  Service result;
  result.serviceId = idOf(0x01);
  result.descId = idOf(0x80);
  result.setById(1, "tune");
  Expect s;
  s.u8(0xBA).hash(idOf(0x01)).hash(idOf(0x80)).u32(1).tagString(1, "tune");

  struct Case {
    const char* label;
    // Each case holds a function and not a finished packet, so the packet is built inside its own
    // trace and freed by payloadOf in the same step.
    std::function<TCPPacket*()> build;
    Bytes expected;
  };
  const Case cases[] = {
      {"friends changed", [] { return GuiPackets::friendsChanged(); }, {0xAB}},
      {"report", [] { return GuiPackets::report("Hi"); }, {0xB4, 2, 0, 'H', 'i'}},
      {"error", [] { return GuiPackets::error("no\n"); }, {0xB5, 3, 0, 'n', 'o', '\n'}},
      {"hashing", [] { return GuiPackets::hashing("None."); }, {0xC3, 5, 0, 'N', 'o', 'n', 'e', '.'}},
      {"empty report", [] { return GuiPackets::report(""); }, {0xB4, 0, 0}},
      {"null report", [] { return GuiPackets::report(nullptr); }, {0xB4, 0, 0}},
      {"search result", [&] { return GuiPackets::searchResult(result); }, s.b},
      {"download removed", [] { return GuiPackets::downloadRemoved(idOf(0x30)); }, Expect().u8(0xBD).hash(idOf(0x30)).b},
      {"upload removed", [] { return GuiPackets::uploadRemoved(0xA1B2C3D4); }, {0xC1, 0xD4, 0xC3, 0xB2, 0xA1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(hexOf(payloadOf(c.build())), hexOf(c.expected));
  }
}

// A report of 5,000 characters is cut at its 1,024-byte buffer (a print at
// 256), never written past it.
TEST(GuiPackets, LongTextsAreCutAtTheirBuffer) {
  std::string longText(5000, 'x');
  for (auto build : {GuiPackets::report, GuiPackets::error, GuiPackets::hashing}) {
    Bytes got = payloadOf(build(longText.c_str()));
    // A 1,024-byte buffer holds 1,023 characters and the terminator, and the terminator is not
    // sent. ASSERT guards the reads of got[1] and got[2] below.
    ASSERT_EQ(got.size(), 3u + 1023u);
    EXPECT_EQ(got[1] | got[2] << 8, 1023);
  }
  struct Case {
    uint32_t buffer;
  };
  for (Case c : {Case{GuiPackets::kReportBuffer}, Case{GuiPackets::kPrintBuffer}}) {
    SCOPED_TRACE(c.buffer);
    // The 16 extra bytes lie past the size that formatCut is told, and they must still be '#'
    // afterwards; a write just beyond the limit shows here without a sanitizer.
    std::vector<char> buffer(c.buffer + 16, '#');
    // formatCut takes a va_list, which only a variadic function can make. Each call starts and
    // ends its own list, as a list that has been read cannot be used again.
    auto format = [&](const char* f, ...) {
      va_list args;
      va_start(args, f);
      GuiPackets::formatCut(buffer.data(), c.buffer, f, args);
      va_end(args);
    };
    format("%s and %d", longText.c_str(), 7);
    EXPECT_EQ(strlen(buffer.data()), c.buffer - 1);
    for (size_t i = c.buffer; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], '#') << "written past the buffer";
    // A short text after a cut one shows that the new text gets its own terminator: the x's of the
    // first call still in the buffer must not show behind it.
    format("%s=%d", "short", 7);
    EXPECT_STREQ(buffer.data(), "short=7");
  }
}

// ------------------------------------------------------------ handles

TEST(GuiHandles, DistinctStableAndReleased) {
  // The of call gives an object its handle on first use and repeats it afterwards; find only looks
  // and answers 0 for an unknown object; release forgets the object and answers the handle it had.
  // So 0 must never be given out.
  GuiHandles handles;
  int objects[4];
  std::set<uint32_t> seen;
  for (int& o : objects) {
    uint32_t h = handles.of(&o);
    EXPECT_NE(h, 0u);
    EXPECT_TRUE(seen.insert(h).second) << "two objects share " << h;
    EXPECT_EQ(handles.of(&o), h) << "a handle stays the object's";
    EXPECT_EQ(handles.find(&o), h);
  }
  uint32_t old = handles.find(&objects[1]);
  EXPECT_EQ(handles.release(&objects[1]), old);
  EXPECT_EQ(handles.find(&objects[1]), 0u);
  // A second release finds nothing and answers 0, so a caller can tell from the answer whether
  // there was a handle to withdraw.
  EXPECT_EQ(handles.release(&objects[1]), 0u);
  EXPECT_EQ(handles.size(), 3u);
  int later;
  // The set still contains the released handle, so this also shows that a freed number is not
  // taken up at once: a GUI that still knows the old handle would otherwise apply it to the new
  // object.
  EXPECT_EQ(seen.count(handles.of(&later)), 0u) << "no listed handle is given again";
}

// Handles are numbers of their own, not addresses: objects far apart in
// memory (a 64-bit address cut to 32 bits could collide) get distinct ones,
// and the numbering wraps past 0 and past handles still held.
TEST(GuiHandles, WrapAroundSkipsZeroAndHeldHandles) {
  GuiHandles handles;
  // These addresses are only compared, never followed. Both have 0x10 in their low 32 bits, so
  // handles cut from the addresses would be equal.
  auto* a = reinterpret_cast<const void*>(uintptr_t(0x100000010));
  auto* b = reinterpret_cast<const void*>(uintptr_t(0x200000010));
  uint32_t first = handles.of(a);
  EXPECT_NE(first, handles.of(b));
  EXPECT_EQ(handles.find(a), 1u);
  EXPECT_EQ(handles.find(b), 2u);
  // Moves the numbering to its last value. The next object takes 0xFFFFFFFF, then the count wraps
  // and has to pass 0, 1 and 2 before it finds 3 free.
  handles.setNext(0xFFFFFFFF);
  int c, d;
  EXPECT_EQ(handles.of(&c), 0xFFFFFFFFu);
  EXPECT_EQ(handles.of(&d), 3u) << "0 is never a handle; 1 and 2 are held";
  handles.release(a);
  handles.setNext(1);
  int e;
  EXPECT_EQ(handles.of(&e), 1u) << "a released handle may name a later object";
}

TEST(GuiHandles, ManyThreads) {
  GuiHandles handles;
  std::vector<int> objects(4000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // All four threads ask for the same 4000 objects, so they compete both for the next number
      // and for the first entry of the same object.
      for (int& o : objects) handles.of(&o);
    });
  for (auto& t : threads) t.join();
  std::set<uint32_t> seen;
  for (int& o : objects) seen.insert(handles.find(&o));
  // Read after the join, with no thread left to change the table. As many distinct handles as
  // objects means that no two share one, and the next check means that none was missed.
  EXPECT_EQ(seen.size(), objects.size());
  EXPECT_EQ(seen.count(0), 0u);
}

// ------------------------------------------------------------ status task

class RecordingOwner : public UIStatusOwner {
 public:
  bool statusSubscribed() override { return subscribed; }
  void sendStatus() override { ++sends; }
  bool subscribed = true;
  int sends = 0;
};

// Time adds up pass by pass while the owner is subscribed, and a send needs more than 3,000 ms.
// The sum then restarts at 0 and drops the excess: one pass of 10,000 ms sends once, not three
// times. Unsubscribed passes leave the sum as it is, so 2000, 60000 unsubscribed and 1000 make
// 3000 and send nothing.
TEST(UIStatusTask, Cadence) {
  struct Step {
    int32_t ms;
    bool subscribed;
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;
    int sends;
    int32_t elapsed;
  };
  const Case cases[] = {
      {"3,000 ms accumulated sends nothing", {{1000, true}, {2000, true}}, 0, 3000},
      {"3,001 ms sends and restarts at 0", {{3000, true}, {1, true}}, 1, 0},
      {"one long pass sends once", {{10000, true}}, 1, 0},
      {"time without subscription does not count", {{2000, true}, {60000, false}, {1000, true}}, 0, 3000},
      {"a new subscription goes on from what was left", {{2000, true}, {5, false}, {1001, true}}, 1, 0},
      {"two intervals", {{3001, true}, {3000, true}, {1, true}}, 2, 0},
      {"negative time is no time", {{-5000, true}, {3000, true}}, 0, 3000},
      {"the largest pass does not wrap", {{3000, true}, {std::numeric_limits<int32_t>::max(), true}}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Declared before the task, the owner outlives it, so the task's pointer to it stays good to
    // the end of the case.
    RecordingOwner owner;
    UIStatusTask task;
    task.setOwner(&owner);
    for (const Step& s : c.steps) {
      owner.subscribed = s.subscribed;
      EXPECT_FALSE(task.doTask(s.ms)) << "the task is never busy";
    }
    EXPECT_EQ(owner.sends, c.sends);
    EXPECT_EQ(task.elapsed(), c.elapsed);
  }
  UIStatusTask idle;
  EXPECT_FALSE(idle.doTask(100000));
  EXPECT_EQ(idle.elapsed(), 0) << "without an owner nothing counts";
}

class ManualClock : public TaskThread::Clock {
 public:
  int64_t now = 1000000;
  int64_t nowMs() override { return now; }
  // Sleeping does nothing, so the passes take no real time; the clock moves only when the test
  // adds to it.
  void sleepMs(int32_t) override {}
};

// A task that runs an action in its pass.
class ActionTask : public TimeSliceTask {
 public:
  // The action runs inside the thread's pass, which lets a test change or destroy another task at
  // a moment that no call from outside a pass could reach.
  bool doTask(int32_t) override {
    if (action) action();
    return false;
  }
  std::function<void()> action;
};

// Listed for the controller's whole life: unsubscribing and subscribing
// again in one pass keeps it, and once it is destroyed the task thread never
// calls it again, not even later in the pass that destroyed it.
TEST(UIStatusTask, ListedUntilItsEnd) {
  ManualClock clock;
  TaskThread thread(&clock);
  RecordingOwner owner;
  auto task = std::make_unique<UIStatusTask>();
  task->setOwner(&owner);
  ActionTask first;  // runs before the status task in every pass
  thread.addTask(&first);
  task->listOn(&thread);
  // Listing twice must leave one entry. With two entries the time would be counted twice in each
  // pass, and the task count at the end of the test would differ as well.
  task->listOn(&thread);
  EXPECT_TRUE(task->listed());
  auto pass = [&](int64_t ms) {
    clock.now += ms;
    thread.run();
  };
  // A first pass without elapsed time, so that the 3,001 ms that follow lie between two passes.
  pass(0);
  pass(3001);
  EXPECT_EQ(owner.sends, 1);
  // 218 then 217 in one pass: the flags change, the task stays.
  first.action = [&] {
    // Both changes happen before the status task has its turn, so that task only sees the owner
    // subscribed, and its time runs on to the second send.
    owner.subscribed = false;
    owner.subscribed = true;
  };
  pass(3001);
  EXPECT_EQ(owner.sends, 2);
  // The controller ends inside a pass, before the status task's turn.
  first.action = [&] {
    // The owner is detached before the task is destroyed, while the thread is in the middle of its
    // pass. The task's turn would come next, so the thread must notice that it has gone.
    task->setOwner(nullptr);
    task.reset();
  };
  pass(3001);
  // The action is cleared because it would call setOwner through the pointer that is now empty.
  first.action = nullptr;
  pass(3001);
  // Both passes since the last send were long enough for another, so an unchanged count shows that
  // the destroyed task was not run. Only the action task is still listed.
  EXPECT_EQ(owner.sends, 2);
  EXPECT_EQ(thread.taskCount(), 1u);
}

// ------------------------------------------------------------ downloads

class DownloadPackets : public ::testing::Test {
 protected:
  Download* startDownload(const char* name, uint32_t size) {
    // Each record gets the next number, starting at 1, so the downloads of one test differ. The
    // records are held by pointer, and the one handed to start keeps its address when the vector
    // grows.
    records_.push_back(fixture_.smallRecord(name, static_cast<uint32_t>(records_.size() + 1), size));
    return fixture_.start(*records_.back());
  }
  // Gives the download's crumbs the weights (-1: complete).
  static void setWeights(Download* d, const std::vector<int32_t>& weights) {
    // The download's lock is held for the whole loop, so its progress is not seen with only some
    // of the weights in place.
    Download::Hold hold(d);
    for (uint32_t i = 0; i < weights.size(); ++i) {
      if (weights[i] < 0) {
        d->progress.gotCrumb(i);
        continue;
      }
      // The array has a bit for each crumb and only bit i is set, so the change reaches that crumb
      // alone. Crumbs marked complete above take no weight and are skipped.
      BoolArray bits(d->progress.crumbCount());
      bits.set(i, true);
      d->progress.changeWeight(&bits, weights[i]);
    }
  }

  dltest::PoolFixture fixture_;
  std::vector<std::unique_ptr<FileMeta>> records_;
  GuiHandles handles_;
};

TEST_F(DownloadPackets, DownloadLayout) {
  const uint32_t C = GuiPackets::kCrumbSize;
  Download* d = startDownload("movie.avi", 3 * C + 99);
  ASSERT_NE(d, nullptr);
  d->priority = 2;
  FileMeta& record = d->partialFile()->meta();
  uint32_t recordSize = record.byteSize();
  // The expected record is written by its own toNetwork into a separate packet, so this test pins
  // what surrounds the record, and byteSize must match what is written.
  Packet recordBytes(recordSize);
  record.toNetwork(recordBytes.file());
  std::string path = record.path.c_str();
  EXPECT_FALSE(path.empty());

  Bytes got = payloadOf(GuiPackets::download(d, handles_));
  uint32_t handle = handles_.find(d);
  EXPECT_NE(handle, 0u);
  Expect e;
  e.u8(0xBC).raw(recordBytes.data(), recordSize).u8(2).str(path).u32(handle);
  EXPECT_EQ(hexOf(got), hexOf(e.b));
  // The 8 bytes besides record and path are the opcode (1), the priority (1), the path's length
  // (2) and the handle (4).
  EXPECT_EQ(got.size(), recordSize + path.size() + 8);
  EXPECT_EQ(Bytes(got.begin() + 1, got.begin() + 17), Bytes(d->fileHash.data, d->fileHash.data + 16));

  // The caller may hold the download's lock already.
  {
    // The same thread takes the lock here and the builder may take it again. The call must return,
    // and with the same bytes; with a lock that cannot be taken twice it would hang.
    Download::Hold hold(d);
    EXPECT_EQ(hexOf(payloadOf(GuiPackets::download(d, handles_))), hexOf(e.b));
  }
  // A priority the GUI does not know shows as normal.
  d->priority = 9;
  got = payloadOf(GuiPackets::download(d, handles_));
  // The priority is the byte right after the opcode and the record. The 9 set above comes out as
  // 1.
  EXPECT_EQ(got[1 + recordSize], 1);
  // Before it has a partial file a download shows its hash alone.
  auto bare = std::make_unique<Download>(&fixture_.pool);
  bare->fileHash = idOf(0x50);
  Expect b;
  // With no partial file the record shrinks to the hash, a zero ID and port and no tags, followed
  // by priority 1 and an empty path. The handle is still a real one, so later packets can name the
  // download.
  b.u8(0xBC).hash(idOf(0x50)).u32(0).u16(0).u32(0).u8(1).str("").u32(handles_.of(bare.get()));
  EXPECT_EQ(hexOf(payloadOf(GuiPackets::download(bare.get(), handles_))), hexOf(b.b));
  // ... and no runs.
  Expect noRuns;
  noRuns.u8(0xAE).u32(handles_.of(bare.get())).u16(0);
  EXPECT_EQ(hexOf(payloadOf(GuiPackets::downloadParts(bare.get(), handles_))), hexOf(noRuns.b));
}

TEST_F(DownloadPackets, PartsAndStatusNameTheSameHandle) {
  const uint32_t C = GuiPackets::kCrumbSize;
  Download* a = startDownload("a.bin", 4 * C + 5);
  Download* b = startDownload("b.bin", 1000);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // A size of 4 * C + 5 makes five crumbs, the last of only 5 bytes. The weights fall into three
  // runs: 0 to 2C with 2, 2C to 3C complete, and 3C to the end of the file with 0.
  setWeights(a, {2, 2, -1, 0, 0});

  uint32_t handleA = handles_.of(a);
  Bytes parts = payloadOf(GuiPackets::downloadParts(a, handles_));
  Expect e;
  e.u8(0xAE).u32(handleA).u16(3);
  e.u32(0).u32(2 * C).u16(2).u32(2 * C).u32(3 * C).u16(0xFFFF).u32(3 * C).u32(4 * C + 5).u16(0);
  EXPECT_EQ(hexOf(parts), hexOf(e.b));

  std::vector<GuiDownloadRow> rows = GuiPackets::downloadRows(&fixture_.pool.downloadList, handles_);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].handle, handleA);
  EXPECT_EQ(rows[1].handle, handles_.find(b));
  EXPECT_NE(rows[0].handle, rows[1].handle);
  for (const GuiDownloadRow& r : rows) {
    // A row that could be read has a status from 1 to 14; 0 is kept for a download whose lock was
    // not free.
    EXPECT_GE(r.status, 1);
    EXPECT_LE(r.status, 14);
    EXPECT_LE(r.availability, 100);
  }
  EXPECT_EQ(rows[0].status, a->getStatus());
  EXPECT_EQ(rows[0].availability, GuiPackets::availabilityPercent(a->getAvailability()));

  // Held by another thread for longer than the 1 ms try: status 0.
  std::atomic<bool> held{false}, done{false};
  // The lock has to be held by another thread, since the test's own thread could take it a second
  // time and would never find it busy. The two flags make sure that it is held before the row is
  // asked for and given up only afterwards.
  std::thread holder([&] {
    Download::Hold hold(a);
    held = true;
    while (!done) std::this_thread::yield();
  });
  while (!held) std::this_thread::yield();
  // The call has to give up waiting by itself: the holder lets go only when done is set on the
  // next line, so a builder that waited for the lock would hang here.
  GuiDownloadRow busy = GuiPackets::downloadRow(a, handles_);
  done = true;
  holder.join();
  EXPECT_EQ(busy.status, 0);
  EXPECT_EQ(busy.handle, handleA);

  // No list: no rows.
  EXPECT_TRUE(GuiPackets::downloadRows(nullptr, handles_).empty());
}

// ------------------------------------------------------------ the test's GUI decoder

std::string guiClient() { return std::string(TESSMAR_SOURCE_DIR) + "/tests/ui/gui_client.py"; }

// Runs the decoder over the frames; answers its output and exit status.
std::string decode(const testsupport::ScratchDir& dir, const std::vector<Bytes>& frames, int* status) {
  Bytes all;
  // The frames are put end to end with nothing between them, as on a socket; the length in each
  // header is all that separates them.
  for (const Bytes& f : frames) all.insert(all.end(), f.begin(), f.end());
  std::string path = dir.file("frames.bin");
  testsupport::writeBytes(path, all);
  // Error output is joined to the normal output, so a Python traceback ends up in the text that a
  // failed check prints.
  return testsupport::runCommand(TESSMAR_PYTHON " " + guiClient() + " --decode " + path + " 2>&1", status);
}

// Every packet the builders make decodes in the independent GUI, one line
// each, in order.
TEST_F(DownloadPackets, TheTestGuiDecodesEveryPacket) {
  testsupport::ScratchDir dir;
  Download* d = startDownload("clip.mpg", 2 * GuiPackets::kCrumbSize + 1);
  ASSERT_NE(d, nullptr);
  // Complete between two crumbs of weight 1 makes three runs, the number looked for at the end of
  // the test.
  setWeights(d, {1, -1, 1});
  FakeSlot slot;
  slot.fileName = "up.bin";
  slot.user = std::make_unique<UserMeta>();
  slot.user->setName("peer");
  Service result;
  result.setById(1, "found");
  FileList files;
  auto* shared = new FileMeta();
  shared->setName("s.txt");
  shared->setFileSize(3);
  files.add(shared);
  std::vector<i4_str> dirs;
  dirs.emplace_back("/share");
  GuiOptions options;
  options.ownName = "me";
  options.buildDate = GuiPackets::programBuildDate();

  struct Built {
    const char* kind;
    TCPPacket* packet;
  };
  // The order matters, as the decoder refuses a handle it has not been told of: the download and
  // the upload come before the status and parts that name them, and the removals come last. The
  // elements of a braced list are evaluated from left to right, so handles are given in that order
  // too.
  std::vector<Built> built = {
      {"OPTIONS", GuiPackets::options(options)},
      {"DOWNLOAD", GuiPackets::download(d, handles_)},
      {"UPLOAD", GuiPackets::upload(&slot, handles_)},
      {"DOWNLOAD_STATUS", GuiPackets::downloadStatus(GuiPackets::downloadRows(&fixture_.pool.downloadList, handles_))},
      {"UPLOAD_STATUS", GuiPackets::uploadStatus({{handles_.of(&slot), 2.5f}})},
      {"DOWNLOAD_PARTS", GuiPackets::downloadParts(d, handles_)},
      {"DISK_STATUS", GuiPackets::diskStatus(GuiDiskStatus())},
      {"SHARED_DIRS", GuiPackets::sharedDirs(dirs)},
      {"SHARED_FILES", GuiPackets::sharedFiles(files)},
      {"FRIENDS_CHANGED", GuiPackets::friendsChanged()},
      {"REPORT", GuiPackets::report(std::string(5000, 'r').c_str())},
      {"ERROR", GuiPackets::error("bad\n")},
      {"HASHING", GuiPackets::hashing("None.")},
      {"SEARCH_RESULT", GuiPackets::searchResult(result)},
      {"UPLOAD_REMOVED", GuiPackets::uploadRemoved(handles_.of(&slot))},
      {"DOWNLOAD_REMOVED", GuiPackets::downloadRemoved(d->fileHash)},
  };
  std::vector<Bytes> frames;
  for (Built& b : built) frames.push_back(frameOf(b.packet));
  // The frames are copies by now, so the shared records can be freed before the decoder runs.
  files.deleteAll();

  int status = -1;
  std::string out = decode(dir, frames, &status);
  EXPECT_EQ(status, 0) << out;
  std::vector<std::string> lines = testsupport::lines(out);
  ASSERT_EQ(lines.size(), built.size()) << out;
  // A line starts with the packet's kind followed by a space, or is the kind alone when there is
  // nothing more to print. Checking the space keeps a kind from matching a longer name, as
  // DOWNLOAD would DOWNLOAD_STATUS.
  for (size_t i = 0; i < built.size(); ++i)
    EXPECT_EQ(lines[i].rfind(std::string(built[i].kind) + (lines[i] == built[i].kind ? "" : " "), 0), 0u)
        << lines[i];
  // Index 5 is DOWNLOAD_PARTS in the list above, so a packet put in before it means changing this
  // number.
  EXPECT_NE(lines[5].find("runs=3"), std::string::npos) << lines[5];
}

// The decoder catches what a faulty client could send.
TEST(GuiClientDecoder, RefusesFaultyPackets) {
  testsupport::ScratchDir dir;
  GuiOptions options;
  Bytes good = payloadOf(GuiPackets::options(options));
  // Works on a copy, so the good payload serves each case and is itself decoded at the end.
  auto changed = [&](size_t offset, uint8_t value) {
    Bytes b = good;
    b[offset] = value;
    return b;
  };
  Bytes longer = good;
  longer.push_back(0);
  // A download of handle 9, size 10: announced before the packets below
  // that name it.
  Expect dl;
  dl.u8(0xBC).fill(0x11, 16).u32(0).u16(0).u32(1).tagInt(2, 10).u8(1).str("/t/1.part").u32(9);
  auto status = [](uint32_t handle, uint8_t code, uint8_t avail) {
    // The member is returned by value, so the bytes are copied out before the temporary Expect is
    // gone.
    return Expect().u8(0xC5).u16(1).u32(handle).u8(code).f32(0).u32(0).u8(avail).u8(0).b;
  };
  auto parts = [](std::vector<GuiCrumbRun> runs) {
    return payloadOf(GuiPackets::downloadParts(9, runs));
  };
  struct Case {
    const char* label;
    std::vector<Bytes> payloads;
    const char* complaint;
  };
  // The offsets rest on the default options with their empty strings. Byte 1 is the low byte of
  // 512, so setting it to 1 makes 513, and byte 21 is the first of the three zeros. The 16 bytes
  // cut from the download for the priority case are priority (1), path length (2), path (9) and
  // handle (4). Cases that begin with the download announce handle 9 first, so the fault that
  // follows is the only one.
  const Case cases[] = {
      {"a byte left over", {longer}, "left over"},
      {"a byte missing", {Bytes(good.begin(), good.end() - 1)}, "short"},
      {"513 for 512", {changed(1, 1)}, "512"},
      {"three zero bytes not zero", {changed(21, 1)}, "zero bytes"},
      {"opcode 0xB6", {{0xB6, 0, 0}}, "never sent"},
      {"opcode 0x38", {{0x38, 0, 0}}, "never sent"},
      {"status of a handle never announced", {status(9, 1, 0)}, "never announced"},
      {"status 15", {dl.b, status(9, 15, 0)}, "status"},
      {"availability 101", {dl.b, status(9, 1, 101)}, "availability"},
      {"priority 4", {Expect().bytes(Bytes(dl.b.begin(), dl.b.end() - 16)).u8(4).str("/t/1.part").u32(9).b}, "priority"},
      {"runs ending before the file", {dl.b, parts({{0, 5, 0}})}, "runs end"},
      {"runs with a hole", {dl.b, parts({{0, 4, 0}, {5, 10, 0}})}, "tile"},
      {"a status after the download was removed",
       {dl.b, Expect().u8(0xBD).fill(0x11, 16).b, status(9, 1, 0)},
       "never announced"},
      {"upload status of an unknown slot", {Expect().u8(0xC8).u16(1).u32(3).f32(0).b}, "never announced"},
      {"a string of 0xFFFF", {{0xB4, 0xFF, 0xFF}}, "0xFFFF"},
  };
  // One decoder run over a file per case (each decoded afresh).
  std::string paths;
  for (size_t i = 0; i < std::size(cases); ++i) {
    Bytes all;
    for (const Bytes& p : cases[i].payloads) {
      // The header is made afresh for each payload, so its length is right even for a shortened or
      // lengthened one, and the decoder has to find the fault in the content.
      Bytes f = nettest::frame(p);
      all.insert(all.end(), f.begin(), f.end());
    }
    std::string path = dir.file("case" + std::to_string(i) + ".bin");
    testsupport::writeBytes(path, all);
    paths += " " + path;
  }
  int code = -1;
  std::string out = testsupport::runCommand(TESSMAR_PYTHON " " + guiClient() + " --decode" + paths + " 2>&1", &code);
  EXPECT_EQ(code, 1) << out;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].label);
    // For each file the decoder prints a head line with its path, and that line is used to cut the
    // common output into cases.
    std::string head = "== " + dir.file("case" + std::to_string(i) + ".bin") + "\n";
    size_t from = out.find(head);
    ASSERT_NE(from, std::string::npos) << out;
    from += head.size();
    // A section runs up to the next head. For the last case find answers npos, and substr then
    // simply takes everything to the end.
    std::string part = out.substr(from, out.find("== ", from) - from);
    std::vector<std::string> lines = testsupport::lines(part);
    ASSERT_FALSE(lines.empty());
    // Only the last line has to be the error, since the packets before the faulty one decode and
    // print lines of their own.
    EXPECT_EQ(lines.back().rfind("ERROR:", 0), 0u) << part;
    EXPECT_NE(lines.back().find(cases[i].complaint), std::string::npos) << part;
  }
  // The good ones pass.
  out = decode(dir, {nettest::frame(good), nettest::frame(dl.b), nettest::frame(status(9, 14, 100)),
                                 nettest::frame(parts({{0, 10, 0xFFFF}}))},
                           &code);
  // The accepted packets sit on the limits: status 14, availability 100 and one complete run
  // ending exactly at size 10. A decoder that was too strict would fail here.
  EXPECT_EQ(code, 0) << out;
}

}  // namespace

namespace {

// One frame's payload from the socket (empty when none comes whole).
Bytes readFramePayload(int fd) {
  // The header is read by itself, as only it tells how many bytes follow. Exactly that many are
  // taken, so the next call starts at the next frame.
  Bytes header = nettest::receive(fd, 5, 30000);
  if (header.size() != 5 || header[0] != 0xE3) return {};
  uint32_t n = header[1] | header[2] << 8 | header[3] << 16 | uint32_t(header[4]) << 24;
  return nettest::receive(fd, n, 30000);
}

// The test's GUI as a program against a listener of this test: it logs in
// with opcode 100 and its two strings, sends the requests given, prints one
// line per packet and "CLOSED" when the far end closes.
TEST(GuiClientDecoder, LogsInSendsAndPrintsWhatArrives) {
  // The listener is open before the client is started, so the client cannot connect too early, and
  // the port is read back from the socket for its command line.
  int listener = nettest::listenLoopback();
  uint16_t port = nettest::localPort(listener);

  std::string out;
  int code = -1;
  // runCommand returns only when the client has ended, so it gets a thread of its own while the
  // test plays the server. That thread writes out and code, which may be read only after the join.
  std::thread gui([&] {
    out = testsupport::runCommand(TESSMAR_PYTHON " " + guiClient() + " --port " + std::to_string(port) +
                                      " --user zor --password mivutar --send 225 --send 211:" +
                                      std::string(32, 'a') + "02 --seconds 60 2>&1",
                                  &code);
  });
  int fd = accept(listener, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  Expect login;
  login.u8(100).str("zor").str("mivutar");
  EXPECT_EQ(hexOf(readFramePayload(fd)), hexOf(login.b));
  // Request 225 was given without data, so its payload is the opcode alone.
  EXPECT_EQ(hexOf(readFramePayload(fd)), hexOf({225}));
  Expect priority;
  // The data after the colon is hex: 32 letters a are 16 bytes of 0xAA, and 02 is the last byte.
  priority.u8(211).fill(0xAA, 16).u8(2);
  EXPECT_EQ(hexOf(readFramePayload(fd)), hexOf(priority.b));

  GuiOptions options;
  options.ownName = "me";
  Bytes frames = frameOf(GuiPackets::options(options));
  Bytes report = frameOf(GuiPackets::report("hello"));
  // Both frames go out in one piece, so the client must split the stream by the lengths in the
  // headers and not by what a single read brings.
  frames.insert(frames.end(), report.begin(), report.end());
  nettest::sendAll(fd, frames);
  // Closing after the data lets the client print both packets before it sees the end and prints
  // CLOSED. The join must come after the close, since the client is meant to end on it.
  close(fd);
  gui.join();
  close(listener);
  EXPECT_EQ(code, 0) << out;
  std::vector<std::string> lines = testsupport::lines(out);
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_EQ(lines[0].rfind("OPTIONS ", 0), 0u);
  EXPECT_NE(lines[0].find("name='me'"), std::string::npos);
  EXPECT_EQ(lines[1], "REPORT 'hello'");
  EXPECT_EQ(lines[2], "CLOSED");
}

}  // namespace

namespace {

// A network result the GUI decoded becomes request 226 with the result's
// description ID as the file hash and the result's tags unchanged.
TEST(GuiClientDecoder, SearchResultBecomesADownloadRequest) {
  testsupport::ScratchDir dir;
  Service result;
  result.serviceId = idOf(0x01);
  result.descId = idOf(0x90);
  result.setById(1, "song.ogg");
  uint32_t size = 123456;
  // An integer tag is set through a pointer to its value, while the name above is passed as text.
  // The ID selects the tag: 1 is the name and 2 the size.
  result.setById(2, &size);
  std::string path = dir.file("result.bin");
  testsupport::writeBytes(path, frameOf(GuiPackets::searchResult(result)));
  // The script is passed to the shell in double quotes, so it uses only single quotes itself. It
  // takes the first frame of the file, decodes it and prints the download request made from it as
  // hex.
  std::string script = "import sys; sys.path.insert(0, '" + std::string(TESSMAR_SOURCE_DIR) +
                       "/tests/ui'); import gui_client as g; "
                       "p = g.Decoder().decode(g.split_frames(open('" + path + "', 'rb').read())[0]); "
                       "print(g.download_meta(p).hex())";
  int code = -1;
  std::string out = testsupport::runCommand(TESSMAR_PYTHON " -c \"" + script + "\" 2>&1", &code);
  ASSERT_EQ(code, 0) << out;
  Expect e;
  // Only the description ID appears, in the place of the file hash; the service ID is not sent. An
  // ID and port of 0 follow, then both tags in the order in which they were set.
  e.u8(226).hash(idOf(0x90)).u32(0).u16(0).u32(2).tagString(1, "song.ogg").tagInt(2, size);
  std::string expected;
  for (uint8_t b : e.b) {
    // Two hex digits and the terminator. Lower case without separators is the form that Python's
    // hex() prints, and the newline added in the comparison comes from print.
    char two[3];
    snprintf(two, sizeof two, "%02x", b);
    expected += two;
  }
  EXPECT_EQ(out, expected + "\n");
}

}  // namespace
