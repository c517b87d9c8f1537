// File records and file lists: the disk form with its hash sets and the
// older form, the network form, part-hash blocks, "known.met" lists, copying
// and the list lookups.
#include <algorithm>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/meta/FileHash.h"
#include "core/meta/FileList.h"
#include "core/meta/FileMeta.h"
#include "core/meta/MetaTag.h"
#include "core/search/Search.h"
#include "tests/core/meta/meta_test_support.h"
#include "tests/support/test_support.h"

namespace {

using metatest::diskForm;
using metatest::Input;
using metatest::networkForm;
using metatest::ReportCapture;
using metatest::written;
using testsupport::ScratchDir;
using Bytes = std::vector<uint8_t>;

// Appends the low width bytes of value, lowest first, whatever the byte order of the host: put(b,
// 3, 2) adds 03 00. Higher bytes are dropped without notice.
void put(Bytes& b, uint32_t value, int width) {
  for (int i = 0; i < width; ++i) b.push_back(uint8_t(value >> (8 * i)));
}
void put(Bytes& b, const uint8_t* data, size_t n) { b.insert(b.end(), data, data + n); }
void put(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// Everything a test record is made of, laid out by the test itself.
struct Layout {
  uint32_t size = 0;
  uint32_t date = 0x01020304;
  std::vector<UniqueID> parts;  // one per part (made up)
  Bytes crumbs;                 // 8 bytes per crumb (made up, last one non-zero)
  UniqueID fileHash;

  // Fills in made-up hashes that depend on the seed, so layouts with different seeds can stand for
  // different files in one list. The hashes are not those of real content, but they fit together
  // the way the record reader checks them.
  explicit Layout(uint32_t fileSize, uint8_t seed = 1) : size(fileSize) {
    parts.resize(partCountFor(size));
    for (size_t i = 0; i < parts.size(); ++i) {
      for (int k = 0; k < 16; ++k) parts[i].data[k] = uint8_t(seed * 31 + i * 7 + k);
    }
    crumbs.resize(size_t(crumbCountFor(size)) * 8);
    // The "| 1" makes each byte odd, so no crumb hash can be all zero. A last crumb of zeros would
    // make the reader drop the whole set.
    for (size_t i = 0; i < crumbs.size(); ++i) crumbs[i] = uint8_t(seed + i * 13 + 1) | 1;
    // With two parts or more the file hash must be the MD4 of the part hashes, or reading the
    // record would reject the part set.
    if (parts.size() >= 2) {
      md4OfHashes(parts.data(), uint32_t(parts.size()), fileHash);
    } else {
      fileHash.data[0] = seed;  // stands for the MD4 of the content
    }
  }

  // The tag list: the name and the size.
  Bytes tags(const char* name) const {
    // The tag bytes come from Meta's own writer, so these tests check what surrounds the tags and
    // not how a tag is encoded. The name goes in before the size, and the byte comparisons depend
    // on that order.
    Meta meta;
    meta.setById(TAG_NAME, name);
    meta.setById(TAG_SIZE, &size);
    return diskForm(meta);
  }

  // The hash sets: a part set for 2 parts or more, a crumb set for 2 crumbs or more.
  Bytes sets(bool withParts, bool withCrumbs) const {
    // Builds a flag byte before each set, 1 if the hashes follow and 0 if they are left out.
    // 9728001 bytes make 2 parts and 21 crumbs, so both sets take 1 + 32 + 1 + 168 = 202 bytes;
    // 486401 bytes have no part flag and take 1 + 16 = 17.
    Bytes b;
    if (size == 0) return b;
    if (parts.size() >= 2) {
      b.push_back(withParts ? 1 : 0);
      for (size_t i = 0; withParts && i < parts.size(); ++i) put(b, parts[i].data, 16);
    }
    // 16 bytes are two crumb hashes of 8 bytes. A smaller file gets no flag at all, which is
    // different from a flag of 0.
    if (crumbs.size() >= 16) {
      b.push_back(withCrumbs ? 1 : 0);
      if (withCrumbs) put(b, crumbs);
    }
    return b;
  }

  Bytes disk(const char* name, bool withParts, bool withCrumbs) const {
    // The version byte 2 opens the current form. With the 4 bytes of the date and the 16 of the
    // file hash, the tags start at offset 21.
    Bytes b = {2};
    put(b, date, 4);
    put(b, fileHash.data, 16);
    put(b, tags(name));
    put(b, sets(withParts, withCrumbs));
    return b;
  }

  // The older form: no version byte, the part hashes before the tags.
  Bytes older(const char* name, uint32_t storedParts) const {
    Bytes b;
    put(b, date, 4);
    put(b, fileHash.data, 16);
    put(b, storedParts, 2);
    // The modulo repeats hashes when more are asked for than the layout has: 3 stored of 2 parts
    // gives parts 0, 1, 0. The layout must have at least one part unless storedParts is 0.
    for (uint32_t i = 0; i < storedParts; ++i) put(b, parts[i % parts.size()].data, 16);
    put(b, tags(name));
    return b;
  }
};

std::string hexOf(const uint8_t* p, size_t n) { return testsupport::hex(p, n); }

// Reads each record, compares its fields with the layout and writes it again. Equal bytes at the
// end show that neither direction loses or adds anything.
TEST(FileMetaDisk, HashSetsByteForByte) {
  struct Case {
    uint32_t size;
    bool withParts, withCrumbs;
    size_t setBytes;  // flag bytes written
  };
  // The sizes sit on both sides of the borders where a flag appears: 486400 bytes are one crumb
  // and 486401 two, 9728000 bytes are one part and 9728001 two.
  const std::vector<Case> cases = {
      {0, true, true, 0},           {1, true, true, 0},
      {486400, true, true, 0},      {486401, true, true, 1},
      {486401, false, false, 1},    {9728000, true, true, 1},
      {9728001, true, true, 2},     {9728001, false, true, 2},
      {9728001, true, false, 2},    {9728001, false, false, 2},
      {3 * 9728000, true, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " parts " + std::to_string(c.withParts) +
                 " crumbs " + std::to_string(c.withCrumbs));
    Layout layout(c.size);
    Bytes bytes = layout.disk("file.bin", c.withParts, c.withCrumbs);
    Input in(bytes);
    FileMeta meta;
    ASSERT_TRUE(meta.fromDisk(in.file()));
    EXPECT_EQ(in.position(), bytes.size());
    EXPECT_EQ(meta.date, layout.date);
    EXPECT_EQ(meta.fileHash, layout.fileHash);
    EXPECT_STREQ(meta.name(), "file.bin");
    uint32_t parts = meta.partCount(), crumbs = meta.crumbCount();
    // A file of fewer than two parts counts as having its part hashes, because no separate set
    // exists for it. The same holds for crumbs below two.
    EXPECT_EQ(meta.hasPartHashes(), parts < 2 || c.withParts);
    EXPECT_EQ(meta.hasCrumbs(), crumbs < 2 || c.withCrumbs);
    if (parts >= 2 && c.withParts) {
      for (uint32_t i = 0; i < parts; ++i) EXPECT_EQ(*meta.partHash(i), layout.parts[i]);
    }
    if (crumbs >= 2 && c.withCrumbs) {
      for (uint32_t i = 0; i < crumbs; ++i) {
        EXPECT_EQ(hexOf(meta.crumbHash(i), 8), hexOf(&layout.crumbs[i * 8], 8));
      }
    }
    Bytes sets = layout.sets(c.withParts, c.withCrumbs);
    EXPECT_EQ(meta.hashSetsSize(), sets.size());
    // Taking the hashes off leaves the flag bytes: for 9728001 bytes with both sets, 202 - 32 -
    // 168 = 2.
    EXPECT_EQ(sets.size() - (c.withParts && parts >= 2 ? parts * 16 : 0) -
                  (c.withCrumbs && crumbs >= 2 ? crumbs * 8 : 0),
              c.setBytes);
    EXPECT_EQ(diskForm(meta), bytes);
  }
}

TEST(FileMetaDisk, OlderFormIsReadButNotWritten) {
  struct Case {
    const char* what;
    uint32_t size;
    uint32_t storedParts;
    bool corruptHash;
    bool partsHeld;
  };
  // The stored hashes are kept in one case out of six: the count must equal the part count of the
  // size, and the hashes must make the file hash. A mismatch costs the hashes but not the record.
  const std::vector<Case> cases = {
      {"count fits the size", 2 * 9728000, 2, false, true},
      {"more stored than the size has", 2 * 9728000, 3, false, false},
      {"fewer stored than the size has", 3 * 9728000, 2, false, false},
      {"no part hashes", 2 * 9728000, 0, false, false},
      {"hashes that do not make the file hash", 2 * 9728000, 2, true, false},
      {"a one-part file", 5000, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Layout layout(c.size);
    if (c.storedParts != layout.parts.size()) {
      // Make the stored hashes consistent among themselves, so only the
      // count tells them apart from the size.
      std::vector<UniqueID> stored;
      // Repeats the choice of hashes that older() makes, so the file hash computed from them fits
      // the bytes written below.
      for (uint32_t i = 0; i < c.storedParts; ++i) stored.push_back(layout.parts[i % layout.parts.size()]);
      if (c.storedParts) md4OfHashes(stored.data(), c.storedParts, layout.fileHash);
    }
    // Done after the file hash is final; a single changed bit is enough to make the part hashes
    // disagree with it.
    if (c.corruptHash) layout.fileHash.data[5] ^= 1;
    Bytes bytes = layout.older("old.avi", c.storedParts);
    bytes.push_back(0xEE);  // the next record's first byte
    Input in(bytes);
    FileMeta meta;
    ASSERT_TRUE(meta.fromDisk(in.file()));
    // Getting this byte next shows that the reader stopped exactly at the record's end, also where
    // it refused the part hashes. In a list, one byte too many would spoil the records that
    // follow.
    EXPECT_EQ(in.file()->read_8(), 0xEE);
    EXPECT_EQ(meta.date, layout.date);
    EXPECT_STREQ(meta.name(), "old.avi");
    // The one-part file answers true although its stored hash is not used, since its file hash
    // serves as the hash of part 0.
    EXPECT_EQ(meta.hasPartHashes(), c.partsHeld || meta.partCount() < 2);
    EXPECT_EQ(meta.partHash(meta.partCount()), nullptr);
    // Written back in the current form.
    EXPECT_EQ(diskForm(meta), layout.disk("old.avi", c.partsHeld, false));
  }
}

// An older record whose date has 2 as its low byte starts like the current
// form; when that does not read, the older form is read instead.
TEST(FileMetaDisk, OlderRecordWithDateEndingIn2) {
  Layout layout(2 * 9728000);
  // Dates are stored lowest byte first, so this record starts 02 1C 3B 5A, and its first byte
  // equals the version byte of the current form.
  layout.date = 0x5A3B1C02;
  Bytes bytes = layout.older("two.bin", 2);
  Input in(bytes);
  FileMeta meta;
  ReportCapture quiet;
  ASSERT_TRUE(meta.fromDisk(in.file()));
  // The second attempt must begin again at the record's first byte. Ending exactly at the end
  // shows that nothing read by the first attempt was skipped.
  EXPECT_EQ(in.position(), bytes.size());
  EXPECT_EQ(meta.date, layout.date);
  EXPECT_STREQ(meta.name(), "two.bin");
  EXPECT_TRUE(meta.hasPartHashes());
}

TEST(FileMetaDisk, TruncatedRecordsFail) {
  Layout layout(9728001);
  Bytes bytes = layout.disk("t", true, true);
  ReportCapture quiet;
  // Cut inside the fixed fields or the tags: the record fails. Cut inside
  // the hash sets: the tags read, so the record stands without those hashes.
  size_t tagsEnd = bytes.size() - layout.sets(true, true).size();
  // The cuts fall before the first byte, after the version byte, inside the file hash, right after
  // the 21 fixed bytes, one byte before the end of the tags, after the part flag and inside the
  // last crumb hash.
  for (size_t n : {size_t(0), size_t(1), size_t(10), size_t(21), tagsEnd - 1, tagsEnd + 1, bytes.size() - 1}) {
    Input in(Bytes(bytes.begin(), bytes.begin() + n));
    FileMeta meta;
    bool ok = meta.fromDisk(in.file());
    EXPECT_EQ(ok, n >= tagsEnd) << "cut at " << n;
    if (ok) {
      // The crumb set comes last, so both late cuts damage it. Part hashes are not checked here,
      // because the last cut comes after the complete part set.
      EXPECT_FALSE(meta.hasCrumbs()) << "cut at " << n;
    }
  }
}

TEST(FileMetaDisk, KnownFileListSavedAndLoadedEqual) {
  ScratchDir dir;
  struct Entry {
    uint32_t size;
    bool withParts, withCrumbs;
  };
  const std::vector<Entry> entries = {
      {0, false, false}, {1000, false, false}, {486401, false, true}, {9728001, true, true}, {19456001, false, true},
  };
  // The list file is a lead byte 0x0E, the record count in 4 bytes and then the records in disk
  // form, with nothing between them.
  Bytes expected = {0x0E};
  put(expected, uint32_t(entries.size()), 4);
  FileList list;
  uint8_t seed = 0;
  // A new seed for each entry gives each record its own file hash; add would refuse a record whose
  // hash is already in the list.
  for (const Entry& e : entries) {
    Layout layout(e.size, ++seed);
    Bytes bytes = layout.disk(("f" + std::to_string(seed)).c_str(), e.withParts, e.withCrumbs);
    put(expected, bytes);
    auto* meta = new FileMeta();
    Input in(bytes);
    ASSERT_TRUE(meta->fromDisk(in.file()));
    list.add(meta);
  }
  std::string path = dir.file("known.met");
  ASSERT_TRUE(list.save(path.c_str(), true));
  EXPECT_EQ(testsupport::readBytes(path), expected);
  FileList loaded;
  ASSERT_TRUE(loaded.load(path.c_str()));
  ASSERT_EQ(loaded.list()->count(), entries.size());
  for (uint32_t i = 0; i < entries.size(); ++i) {
    // Compares by index, so the order of the records has to survive saving and loading too.
    EXPECT_EQ(diskForm(*loaded.get(i)), diskForm(*list.get(i))) << i;
  }
  // The records were made with new and the list holds pointers to them, so they are freed here
  // explicitly. The loaded list has its own records and needs the same.
  list.deleteAll();
  loaded.deleteAll();
}

// A part set that does not make the file hash is dropped, its crumb set is
// still read past, and the record after it loads from its start.
TEST(FileMetaDisk, RejectedPartSetDoesNotDerailTheList) {
  Layout bad(9728001, 1), good(9728001, 2);
  // Changes the file hash after the constructor derived it from the parts. The part hashes are
  // well formed but no longer lead to it.
  bad.fileHash.data[0] ^= 0xFF;
  Bytes bytes = {0x0E};
  put(bytes, 2, 4);
  put(bytes, bad.disk("bad", true, true));
  put(bytes, good.disk("good", true, true));
  ScratchDir dir;
  testsupport::writeBytes(dir.file("known.met"), bytes);
  FileList list;
  ASSERT_TRUE(list.load(dir.file("known.met").c_str()));
  ASSERT_EQ(list.list()->count(), 2u);
  auto* first = static_cast<FileMeta*>(list.get(0));
  auto* second = static_cast<FileMeta*>(list.get(1));
  EXPECT_FALSE(first->hasPartHashes());
  // The crumbs themselves were intact; they are given up along with the rejected part set.
  EXPECT_FALSE(first->hasCrumbs());
  EXPECT_STREQ(second->name(), "good");
  EXPECT_TRUE(second->hasPartHashes());
  EXPECT_TRUE(second->hasCrumbs());

  // The same block read directly reports the rejection.
  Input in(bad.sets(true, true));
  FileMeta meta;
  // The block holds flags but no counts. The size tells how many hashes to expect, and the file
  // hash is what the part hashes are checked against, so both must be set before reading.
  meta.setFileSize(9728001);
  meta.fileHash = bad.fileHash;
  EXPECT_FALSE(meta.readHashSets(in.file()));
  // The result is false, yet all 202 bytes are consumed. This is what lets a list go on with its
  // next record.
  EXPECT_EQ(in.position(), bad.sets(true, true).size());
  list.deleteAll();
}

TEST(FileMetaDisk, UnfinishedCrumbsAreDropped) {
  struct Case {
    size_t zeroCrumb;  // index of the crumb hash made all zero
    bool dropped;
  };
  // A last crumb hash of zeros marks a set whose hashing did not finish, so the set is dropped
  // with a message. Zeros in the first crumb alone do not count as unfinished.
  for (Case c : {Case{1, true}, Case{0, false}}) {
    Layout layout(486401);  // 2 crumbs
    // Crumb i takes the bytes from i * 8 on, so crumb 1 is bytes 8 to 15, the end of this
    // two-crumb set.
    std::fill_n(layout.crumbs.begin() + c.zeroCrumb * 8, 8, 0);
    Bytes bytes = layout.disk("half done", false, true);
    Input in(bytes);
    FileMeta meta;
    ReportCapture capture;
    ASSERT_TRUE(meta.fromDisk(in.file()));
    EXPECT_EQ(meta.hasCrumbs(), !c.dropped);
    EXPECT_EQ(capture.take(),
              c.dropped ? "Possible corrupt crumbs in half done, getting new ones...\n" : "");
  }
}

TEST(FileMetaNetwork, FormCarriesNoDateNoPathNoHashSets) {
  Layout layout(9728001);
  Bytes disk = layout.disk("net.bin", true, true);
  Input in(disk);
  FileMeta meta;
  ASSERT_TRUE(meta.fromDisk(in.file()));
  meta.setPath("/home/u/net.bin");
  Bytes expected;
  put(expected, layout.fileHash.data, 16);
  // Six zero bytes follow the file hash although the source record has a date and part hashes.
  // Together with the hash, the fixed fields take 22 bytes before the tags start.
  put(expected, 0, 4);
  put(expected, 0, 2);
  put(expected, layout.tags("net.bin"));
  EXPECT_EQ(networkForm(meta), expected);
  // byteSize counts the network form, not the longer disk form with its hash sets.
  EXPECT_EQ(meta.byteSize(), expected.size());

  Input back(expected);
  FileMeta remote;
  ASSERT_TRUE(remote.fromNetwork(back.file()));
  EXPECT_EQ(remote.fileHash, layout.fileHash);
  EXPECT_EQ(remote.date, 0u);
  EXPECT_TRUE(isEmptyString(remote.path));
  EXPECT_FALSE(remote.hasPartHashes());
  ReportCapture quiet;
  // The cuts are an empty input, one byte short of the file hash, one byte short of the 22 fixed
  // bytes, and one byte short of the whole. Each must fail, since no optional data follows the
  // tags.
  for (size_t n : {size_t(0), size_t(15), size_t(21), expected.size() - 1}) {
    Input cut(Bytes(expected.begin(), expected.begin() + n));
    FileMeta partial;
    EXPECT_FALSE(partial.fromNetwork(cut.file())) << n;
  }
}

TEST(FileMetaParts, PartHashBlock) {
  Layout layout(2 * 9728000 + 5);  // 3 parts
  FileMeta meta;
  meta.setFileSize(layout.size);
  meta.fileHash = layout.fileHash;
  // With no part hashes held, the block is still written, as a count of 0 in two bytes, even
  // though the file has three parts.
  EXPECT_EQ(testsupport::hex(written([&](i4_file* f) { return meta.writePartHashes(f); })), "00 00");
  EXPECT_EQ(meta.partBlockSize(), 2u);

  Bytes block;
  put(block, 3, 2);
  for (const UniqueID& p : layout.parts) put(block, p.data, 16);
  struct Case {
    const char* what;
    Bytes bytes;
    bool ok;
    size_t consumed;
  };
  // Byte 0 is the low byte of the count, so the block now claims 2 parts for a file of 3. Reading
  // stops after the two count bytes and leaves the hashes unread.
  Bytes wrongCount = block;
  wrongCount[0] = 2;
  // Byte 2 is the first byte after the count, so this damages the hash of part 0. The mismatch
  // shows only once all 2 + 3 * 16 = 50 bytes are read.
  Bytes wrongHash = block;
  wrongHash[2] ^= 1;
  // One record goes through these in order. The good block comes last, so the failures before it
  // can be seen to leave no hashes held. A consumed value of 0 means the position is not checked.
  const std::vector<Case> cases = {
      {"count differs from the part count", wrongCount, false, 2},
      {"hashes do not make the file hash", wrongHash, false, block.size()},
      {"truncated", Bytes(block.begin(), block.end() - 1), false, 0},
      {"good", block, true, block.size()},
  };
  for (const Case& c : cases) {
    Input in(c.bytes);
    EXPECT_EQ(meta.readPartHashes(in.file()), c.ok) << c.what;
    if (c.consumed) {
      EXPECT_EQ(in.position(), c.consumed) << c.what;
    }
    EXPECT_EQ(meta.hasPartHashes(), c.ok) << c.what;
  }
  EXPECT_EQ(written([&](i4_file* f) { return meta.writePartHashes(f); }), block);
  EXPECT_EQ(meta.partBlockSize(), block.size());
}

TEST(FileMetaParts, SetPartHashesTakesOnlyTheRightCount) {
  for (uint32_t offered : {1u, 2u, 3u, 4u}) {
    FileMeta meta;
    // The file hash is not set to match the offered hashes, yet three of them are taken:
    // setPartHashes goes by the count and does not verify the hashes as readPartHashes does.
    meta.setFileSize(2 * 9728000 + 1);  // 3 parts
    LL list;
    std::vector<UniqueID> ids(offered);
    for (uint32_t i = 0; i < offered; ++i) {
      ids[i].data[0] = uint8_t(i + 1);
      // The list points into the vector, so its items must not be deleted here as items made with
      // new would be.
      list.add(&ids[i]);
    }
    meta.setPartHashes(&list);
    bool taken = offered == 3;
    EXPECT_EQ(meta.hasPartHashes(), taken) << offered;
    if (taken) {
      for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(*meta.partHash(i), ids[i]);
    }
  }
}

TEST(FileMetaParts, AccessorsForSmallFilesAndBounds) {
  FileMeta meta;
  // Asking for the name of a record without one adds a name tag holding this placeholder, so
  // name() can change the record.
  EXPECT_STREQ(meta.name(), "????");  // and now it has a name tag
  EXPECT_NE(meta.findTagById(TAG_NAME), nullptr);
  EXPECT_EQ(meta.fileSize(), 0u);
  EXPECT_EQ(meta.partHash(0), nullptr);
  // Exactly one full part. Part 0 is then answered from the file hash, without any part array.
  meta.setFileSize(9728000);
  meta.fileHash.data[0] = 0x42;
  ASSERT_NE(meta.partHash(0), nullptr);
  EXPECT_EQ(*meta.partHash(0), meta.fileHash);
  EXPECT_EQ(meta.partHash(1), nullptr);
  EXPECT_TRUE(meta.hasPartHashes());
  EXPECT_FALSE(meta.hasCrumbs());  // 20 crumbs, none held
  // A missing crumb hash is answered with eight zero bytes and not with null, unlike a missing
  // part hash.
  EXPECT_EQ(hexOf(meta.crumbHash(0), 8), "00 00 00 00 00 00 00 00");

  // Indexes past the held arrays answer nothing, also after the size changed.
  Layout layout(9728001);
  Bytes bytes = layout.disk("x", true, true);
  Input in(bytes);
  FileMeta held;
  ASSERT_TRUE(held.fromDisk(in.file()));
  EXPECT_EQ(held.partHash(2), nullptr);
  EXPECT_EQ(hexOf(held.crumbHash(21), 8), "00 00 00 00 00 00 00 00");
  // The size now calls for 3 parts and 60 crumbs, while the record was read with 2 and 21. Part 2
  // and crumb 30 fit the new size but not the held arrays, so a bounds check against the size
  // alone would read past their end.
  held.setFileSize(3 * 9728000);
  EXPECT_FALSE(held.hasPartHashes());
  EXPECT_EQ(held.partHash(2), nullptr);
  EXPECT_EQ(hexOf(held.crumbHash(30), 8), "00 00 00 00 00 00 00 00");
}

TEST(FileMetaCopy, ArraysFollowTheSize) {
  struct Case {
    uint32_t size;
    bool withParts, withCrumbs;
  };
  for (Case c : {Case{9728001, true, true}, Case{9728001, false, true}, Case{486401, false, true},
                 Case{1000, false, false}}) {
    Layout layout(c.size);
    Bytes bytes = layout.disk("src", c.withParts, c.withCrumbs);
    Input in(bytes);
    FileMeta source;
    ASSERT_TRUE(source.fromDisk(in.file()));
    source.setPath("/p/src");
    FileMeta copy(source);
    EXPECT_EQ(diskForm(copy), bytes) << c.size;
    EXPECT_STREQ(copy.path.c_str(), "/p/src");
    FileMeta assigned;
    // Starts with another size, so the copy has to replace what is there, and not just fill an
    // empty record.
    assigned.setFileSize(3 * 9728000);
    assigned.copyFrom(&source);
    EXPECT_EQ(diskForm(assigned), bytes) << c.size;
  }
  // Null and the record itself change nothing; copyTags leaves the rest.
  Layout layout(9728001);
  Bytes bytes = layout.disk("self", true, true);
  Input in(bytes);
  FileMeta meta;
  ASSERT_TRUE(meta.fromDisk(in.file()));
  meta.copyFrom(nullptr);
  // Copying onto itself would lose the data if the old tags or arrays were released before they
  // were read.
  meta.copyFrom(&meta);
  EXPECT_EQ(diskForm(meta), bytes);
  FileMeta other;
  other.setName("other");
  // The tags are replaced as a whole. The other record has no size tag, so this one loses its size
  // along with its old name, but keeps its file hash and date.
  meta.copyTags(&other);
  EXPECT_STREQ(meta.name(), "other");
  EXPECT_EQ(meta.fileHash, layout.fileHash);
  EXPECT_EQ(meta.date, layout.date);
  // The arrays come along only when the copied size calls for them.
  FileMeta source;
  source.copyFrom(&meta);  // no size tag now: no hash sets
  // The lengths are compared because the file hash and date differ in value but take the same
  // room. Any hash set written would make the first form longer.
  EXPECT_EQ(diskForm(source).size(), diskForm(other).size());
}

TEST(FileMetaTags, StripTransientTagsAndMatches) {
  FileMeta meta;
  uint32_t one = 1;
  meta.setName("Song.mp3");
  meta.setById(TAG_PRIORITY, &one);
  // Tags known by a text name are mixed with those known by a number, since stripping has to find
  // both kinds.
  meta.set("# Sent", &one, TAGTYPE_INT);
  meta.setFileSize(1234);
  meta.set("Last Seen Complete", &one, TAGTYPE_INT);
  meta.setById(TAG_PARTTRANS, &one);
  meta.setById(TAG_TEMPFILENAME, "001.part");
  meta.setById(TAG_DLPRIORITY, &one);
  meta.stripTransientTags();
  std::vector<int32_t> left;
  LLNode* cursor = nullptr;
  while (auto* tag = static_cast<MetaTag*>(meta.tagList()->next(cursor))) left.push_back(tag->id());
  // What is left keeps its order. The download priority stays although the other priority tag is
  // removed.
  EXPECT_EQ(left, (std::vector<int32_t>{TAG_NAME, TAG_SIZE, TAG_DLPRIORITY}));

  meta.date = 777;
  struct Case {
    uint32_t size, date;
    const char* name;
    bool expected;
  };
  // Each failing case differs from the record in one respect: letter case, date, size or a name
  // cut short.
  for (Case c : {Case{1234, 777, "Song.mp3", true}, Case{1234, 777, "song.mp3", false},
                 Case{1234, 778, "Song.mp3", false}, Case{1235, 777, "Song.mp3", false},
                 Case{1234, 777, "Song.mp", false}}) {
    EXPECT_EQ(meta.matches(c.size, c.date, c.name), c.expected) << c.name << " " << c.size << " " << c.date;
  }
  // A long name is kept as its first 128 characters and known by them.
  const std::string longName = std::string(150, 'L') + ".bin";
  // The name has 150 + 4 = 154 characters, of which 128 are kept. A lookup with the full name must
  // still match, or a file with a long name would not be recognised again.
  meta.setName(longName.c_str());
  ASSERT_EQ(std::string(meta.name()), longName.substr(0, 128));
  // These strings have names because the cases below keep plain pointers into them; a temporary
  // would be gone before the loop reads it.
  const std::string otherEnd = longName.substr(0, 128) + "other end", shorter = longName.substr(0, 127);
  for (Case c : {Case{1234, 777, longName.c_str(), true}, Case{1234, 777, otherEnd.c_str(), true},
                 Case{1234, 777, meta.name(), true}, Case{1234, 777, shorter.c_str(), false},
                 Case{1234, 778, longName.c_str(), false}}) {
    EXPECT_EQ(meta.matches(c.size, c.date, c.name), c.expected) << c.name << " " << c.size << " " << c.date;
  }
}

TEST(FileMetaDump, PrintsPathHashAndWithVerboseEveryHash) {
  Layout layout(486401);
  Bytes bytes = layout.disk("d", false, true);
  Input in(bytes);
  FileMeta meta;
  ASSERT_TRUE(meta.fromDisk(in.file()));
  meta.setPath("/x/d");
  ReportCapture capture;
  meta.dump(false);
  char* hex = layout.fileHash.toHex();
  std::string hash = hex;
  // toHex hands over a buffer that the caller must free, so the text is copied first.
  free(hex);
  std::string plain = capture.take();
  EXPECT_NE(plain.find("Path: /x/d\nHash: " + hash + "\n"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("Crumb"), std::string::npos);
  meta.dump(true);
  std::string verbose = capture.take();
  std::string crumb1 = testsupport::hex(&layout.crumbs[8], 8);
  // The test helper puts spaces between the bytes, and the dump prints crumbs without spaces in
  // lower case. The expected text is brought to that form.
  crumb1.erase(std::remove(crumb1.begin(), crumb1.end(), ' '), crumb1.end());
  for (char& ch : crumb1) ch = char(tolower(ch));
  EXPECT_NE(verbose.find("PartHash: 0) "), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("Crumb: 1) " + crumb1 + "\n"), std::string::npos) << verbose;
}

// ------------------------------------------------------------------ FileList

FileMeta* fileRecord(const char* name, uint32_t size, uint8_t hashByte, uint32_t date = 0) {
  auto* meta = new FileMeta();
  meta->setName(name);
  meta->setFileSize(size);
  meta->fileHash.data[0] = hashByte;
  meta->date = date;
  return meta;
}

TEST(FileList, AddAnswersTheRecordAlreadyHeld) {
  FileList list;
  FileMeta* first = fileRecord("a", 1, 7);
  EXPECT_EQ(list.add(first), nullptr);
  // Shares the hash but neither name nor size, which shows that add compares the hash alone. A
  // refused record stays with the caller, so the unique_ptr frees it, while deleteAll frees the
  // one in the list.
  std::unique_ptr<FileMeta> twin(fileRecord("b", 2, 7));
  EXPECT_EQ(list.add(twin.get()), first);
  EXPECT_EQ(list.list()->count(), 1u);
  EXPECT_EQ(list.findByHash(first->fileHash), first);
  EXPECT_EQ(list.findByHash(UniqueID()), nullptr);
  list.deleteAll();
}

TEST(FileList, LookupsBySizeDateNameAndByHash) {
  FileList list;
  // The three records differ pairwise in date or in the case of the name, so a lookup that ignored
  // either would return the wrong one.
  FileMeta* a = fileRecord("Movie.avi", 700, 1, 100);
  FileMeta* b = fileRecord("Movie.avi", 700, 2, 200);
  FileMeta* c = fileRecord("movie.avi", 700, 3, 100);
  for (FileMeta* m : {a, b, c}) list.add(m);
  struct Case {
    uint32_t size, date;
    const char* name;
    FileMeta* expected;
  };
  for (Case k : {Case{700, 100, "Movie.avi", a}, Case{700, 200, "Movie.avi", b}, Case{700, 100, "movie.avi", c},
                 Case{701, 100, "Movie.avi", nullptr}, Case{700, 300, "Movie.avi", nullptr}}) {
    EXPECT_EQ(list.findBySizeDateName(k.size, k.date, k.name), k.expected) << k.name << k.date;
  }
  // Records sharing a hash are collected, not copied (the list's own add
  // refuses a second hash, so share it after adding).
  c->fileHash = a->fileHash;
  MetaList found;
  list.collectByHash(a->fileHash, &found);
  ASSERT_EQ(found.list()->count(), 2u);
  EXPECT_EQ(found.get(0), a);
  EXPECT_EQ(found.get(1), c);
  // The found list points at records that the other list still holds. It is cleared without
  // deleting them, as deleteAll below would otherwise free them twice.
  found.clear();
  list.deleteAll();
}

TEST(FileList, SearchAndItsLimit) {
  FileList list;
  for (uint8_t i = 0; i < 7; ++i) {
    // Indexes 2 and 5 are named "other", which leaves 0, 1, 3, 4 and 6 as songs. The hash byte i +
    // 1 differs each time, so add takes all seven.
    list.add(fileRecord(i % 3 == 2 ? "other" : ("song " + std::to_string(i)).c_str(), 10, i + 1));
  }
  Search* search = new Search();
  search->addRef();
  // The upper-case text has to find the lower-case names, so the match ignores case.
  search->addNode(new SN_FindStr("SONG"), SN_AND);
  struct Case {
    Search* search;
    uint32_t limit;
    std::vector<uint32_t> expected;  // indexes in the list
  };
  // A search without nodes matches any record.
  Search* everything = new Search();
  everything->addRef();
  // A limit of 0 means no limit. A limit of 2 stops at the first two hits in list order, and 5
  // equals the number of songs, so it must not cut one off.
  for (const Case& c : {Case{search, 0, {0, 1, 3, 4, 6}}, Case{search, 2, {0, 1}}, Case{search, 5, {0, 1, 3, 4, 6}},
                        Case{everything, 3, {0, 1, 2}}, Case{everything, 0, {0, 1, 2, 3, 4, 5, 6}}}) {
    MetaList found;
    list.search(c.search, &found, c.limit);
    ASSERT_EQ(found.list()->count(), c.expected.size()) << c.limit;
    for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(found.get(uint32_t(i)), list.get(c.expected[i]));
    found.clear();
  }
  search->release();
  everything->release();
  list.deleteAll();
}

// Two threads offering records with the same hashes: each hash is held once.
TEST(FileList, ConcurrentAddsKeepOneRecordPerHash) {
  FileList list;
  const int hashes = 2000;
  // One vector per thread, so the threads share nothing but the list under test and need no lock
  // of their own.
  std::vector<std::unique_ptr<FileMeta>> refused[2];
  auto adder = [&](int t) {
    for (int i = 0; i < hashes; ++i) {
      FileMeta* meta = fileRecord("x", 1, 0);
      // The number is spread over two bytes because 2000 values do not fit in one: 300 becomes 2C
      // 01.
      meta->fileHash.data[0] = uint8_t(i);
      meta->fileHash.data[1] = uint8_t(i >> 8);
      if (list.add(meta)) refused[t].emplace_back(meta);
    }
  };
  std::thread one(adder, 0), two(adder, 1);
  one.join();
  two.join();
  EXPECT_EQ(list.list()->count(), uint32_t(hashes));
  // 4000 records were offered for 2000 hashes, so 2000 must have been refused, in whatever way the
  // threads interleaved. If looking up and adding were not one step, both threads could get the
  // same hash in and this sum would fall short.
  EXPECT_EQ(refused[0].size() + refused[1].size(), size_t(hashes));
  list.deleteAll();
}

}  // namespace
