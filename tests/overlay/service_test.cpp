// The two records that carry index entries and index searches: byte layout,
// sizes, read-back, every truncation, and the keyword and key searches.
#include "overlay/Service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/meta/MetaTag.h"
#include "core/util/Digest.h"
#include "i4min/error/error.h"
#include "tests/core/meta/meta_test_support.h"
#include "tests/core/net/reporter_capture.h"
#include "tests/support/test_support.h"

namespace {

using metatest::Input;
using metatest::written;
using testsupport::hex;
using testsupport::unhex;

// The two ids at the head of the record made by sample(): the 16 bytes of serviceId, then the 16
// of descId.
const std::string kIds = "11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 "
                         "22 22 22 22 22 22 22 22 22 22 22 22 22 22 22 22";

// One repeated byte reads the same in whatever order an id's bytes are stored or written, so
// expected hex strings can be spelled out directly.
UniqueID filled(uint8_t byte) {
  UniqueID id;
  for (auto& b : id.data) b = byte;
  return id;
}

// The time is set to a nonzero value so that the tests can tell a time that was carried over (99
// after copyAll) from one that was not (0 after a network read).
Service sample() {
  Service s;
  s.serviceId = filled(0x11);
  s.descId = filled(0x22);
  s.set("loc", "ab", TAGTYPE_STRING);
  s.time = 99;
  return s;
}

// A search released at the end of the scope.
struct Held {
  // Pairs one addRef with the one release in the destructor. A copied Held would release a
  // reference it never took, so pass the search itself instead.
  explicit Held(ServiceSearch* s) : search(s) { search->addRef(); }
  ~Held() { search->release(); }
  ServiceSearch* search;
};

// Success needs both a true result and a stream read to its last byte, so a reader that stops
// early fails here too.
bool readsWhole(Service& into, const std::vector<uint8_t>& bytes) {
  Input in(bytes);
  return into.fromNetwork(in.file()) && in.position() == bytes.size();
}

TEST(ServiceRecord, LayoutSizeAndReadBack) {
  nettest::CapturedReporter quiet;
  Service s = sample();
  // After the 32 id bytes: tag count 1 in four bytes, low byte first; type 02; name length 3 and
  // "loc"; value length 2 and "ab". That makes 46 bytes, which byteSize() must match.
  const std::string expected = kIds + " 01 00 00 00 02 03 00 6C 6F 63 02 00 61 62";
  std::vector<uint8_t> bytes = written([&](i4_file* f) { return s.toNetwork(f); });
  EXPECT_EQ(hex(bytes), expected) << "ids, tag count, tags; the time is not carried";
  EXPECT_EQ(s.byteSize(), bytes.size());

  Service back;
  ASSERT_TRUE(readsWhole(back, bytes));
  EXPECT_EQ(back.serviceId, s.serviceId);
  EXPECT_EQ(back.descId, s.descId);
  EXPECT_EQ(back.time, 0u);
  EXPECT_EQ(hex(written([&](i4_file* f) { return back.toNetwork(f); })), expected);

  // Stops one short of the full size, so each input is a strict prefix. At cut 32 both ids are
  // there but the tag count is not, and that must not pass as an entry without tags.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    Service partial;
    EXPECT_FALSE(readsWhole(partial, std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut)));
  }
}

TEST(ServiceRecord, CopyAllTakesTagsIdsAndTime) {
  Service s = sample();
  Service copy;
  // A tag that the source lacks: it must be gone afterwards, which shows that copyAll replaces the
  // tags instead of merging them.
  copy.set("old", "x", TAGTYPE_STRING);
  copy.copyAll(s);
  EXPECT_EQ(copy.serviceId, s.serviceId);
  EXPECT_EQ(copy.descId, s.descId);
  EXPECT_EQ(copy.time, 99u);
  EXPECT_EQ(copy.getValue("old"), nullptr);
  EXPECT_EQ(hex(written([&](i4_file* f) { return copy.toNetwork(f); })),
            hex(written([&](i4_file* f) { return s.toNetwork(f); })));
}

TEST(ServiceSearchRecord, WithAndWithoutExpression) {
  const std::string hash = "33 33 33 33 33 33 33 33 33 33 33 33 33 33 33 33";
  struct Case {
    const char* what;
    bool expression;
    uint32_t start, max;
    std::string bytes;
  };
  // Layout: hash, a flag byte, the expression if the flag is 1, then start and max in two bytes
  // each, low byte first. 70000 is 0x11170, so 70 11 is written and 4464 is read back; 65537
  // becomes 1.
  const Case cases[] = {
      {"no expression", false, 0, 100, hash + " 00 00 00 64 00"},
      {"match-all expression", true, 7, 100, hash + " 01 04 07 00 64 00"},
      {"start and max as their low 16 bits", false, 70000, 65537, hash + " 00 70 11 01 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Held s(new ServiceSearch(filled(0x33)));
    s.search->start = c.start;
    s.search->max = c.max;
    if (c.expression) s.search->addNode(new SN_MatchAll(), SN_AND);
    std::vector<uint8_t> bytes = written([&](i4_file* f) { return s.search->write(f); });
    EXPECT_EQ(hex(bytes), c.bytes);
    EXPECT_EQ(s.search->byteSize(), bytes.size());

    Held back(new ServiceSearch());
    Input in(bytes);
    ASSERT_TRUE(back.search->read(in.file()));
    EXPECT_EQ(in.position(), bytes.size());
    EXPECT_EQ(back.search->hash, filled(0x33));
    EXPECT_EQ(back.search->start, c.start & 0xFFFF);
    EXPECT_EQ(back.search->max, c.max & 0xFFFF);
    EXPECT_EQ(back.search->getRoot() != nullptr, c.expression);
    EXPECT_EQ(hex(written([&](i4_file* f) { return back.search->write(f); })), c.bytes);
  }
}

// Every cut of a valid record either raises the stream's error or is
// refused; none reads as a search.
TEST(ServiceSearchRecord, EveryTruncationIsRefused) {
  Held s(new ServiceSearch(filled(0x44)));
  s.search->addNode(new SN_FindStr("word"), SN_AND);
  s.search->addNode(new SN_IntTagCompare("n", 5, SN_LESS), SN_OR);
  std::vector<uint8_t> bytes = written([&](i4_file* f) { return s.search->write(f); });
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    Held back(new ServiceSearch());
    Input in(std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut));
    // Stays false when read() throws, so a raised i4_err and a plain refusal both count as
    // refused.
    bool read = false;
    try {
      read = back.search->read(in.file());
    } catch (const i4_err&) {
    }
    EXPECT_FALSE(read);
  }
}

TEST(ServiceSearchRecord, AnnouncedExpressionThatDoesNotReadIsRefused) {
  // Node type 9 does not exist: the search must not be served unfiltered.
  Held back(new ServiceSearch());
  // Hash, flag 1, node type 9, then a well-formed start of 0 and max of 100, so the node type is
  // the only reason to refuse.
  Input in(unhex("33 33 33 33 33 33 33 33 33 33 33 33 33 33 33 33 01 09 00 00 64 00"));
  EXPECT_FALSE(back.search->read(in.file()));
  EXPECT_EQ(back.search->getRoot(), nullptr);
}

TEST(ServiceSearchRecord, KeywordAndKeySearches) {
  // The keyword is lowercased before it is hashed, so "HeLLo" and "hello" search under the same
  // MD4 hash.
  Held keyword(new ServiceSearch("HeLLo"));
  EXPECT_STREQ(keyword.search->getText().c_str(), "hello");
  UniqueID md4;
  md4OfString(&md4, "hello");
  EXPECT_EQ(keyword.search->hash, md4);
  EXPECT_EQ(keyword.search->start, 0u);
  EXPECT_EQ(keyword.search->max, 100u);
  EXPECT_EQ(keyword.search->getRoot(), nullptr);

  // A search by key uses the given id as its hash unchanged, with the same default max of 100 as a
  // keyword search.
  Held key(new ServiceSearch(filled(0x55)));
  EXPECT_STREQ(key.search->getText().c_str(), "");
  EXPECT_EQ(key.search->hash, filled(0x55));
  EXPECT_EQ(key.search->max, 100u);
}

}  // namespace
