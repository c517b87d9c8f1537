// Checking crumbs and parts of a partial file against hashes OpenSSL computed
// from the content: what passes is marked and announced, what fails is
// reopened exactly and taken off the transferred count; hash sets from peers;
// resumed downloads, which are trusted only after hashing.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/meta/MetaTag.h"
#include "download/CrumbDoneHandler.h"
#include "download/DLPool.h"
#include "download/PartnerHooks.h"
#include "download/SharedFiles.h"
#include "download/UploadHooks.h"
#include "i4min/file/file.h"
#include "tests/core/net/reporter_capture.h"
#include "tests/download/partial_file_support.h"

namespace {

using dltest::gapsText;
using dltest::Hashes;
using dltest::NewDownload;
using dltest::TempDir;
using dltest::writeBlock;
using dltest::writeRange;

// Two parts, the second of 3 crumbs and a short last crumb: 24 crumbs.
constexpr uint32_t kSize = PART_SIZE + 3 * CRUMB_SIZE + 1234;
// Part 0 holds crumbs 0 to 19 and part 1 crumbs 20 to 23; the last of them is only 1234 bytes
// long.
constexpr uint32_t kCrumbs = 24;

// Content and hashes are built once for the suite and only read by the tests, which make their own
// directories and downloads. The notice queues and the shared file list belong to the process, so
// SetUp clears what an earlier test left there.
class Verification : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = new std::vector<uint8_t>(dltest::content(kSize, 11));
    TempDir dir;
    hashes_ = new Hashes(dltest::opensslHashes(*data_, dir.path()));
    // Tests index crumbs up to 23 and parts up to 1 without further checks, so a wrong count must
    // stop the suite here.
    ASSERT_EQ(hashes_->crumbs.size(), kCrumbs);
    ASSERT_EQ(hashes_->parts.size(), 2u);
  }
  static void TearDownTestSuite() {
    delete data_;
    delete hashes_;
  }
  void SetUp() override {
    // deliver comes before the two takeNotices calls: it passes waiting notices on to both
    // receivers, and one delivered later would appear in this test's first announced().
    crumbDoneHandler.deliver();
    UploadHooks::takeNotices();
    PartnerHooks::takeNotices();
    // The file has the same hash in each test, so an entry left by an earlier one would make
    // shared() true from the start.
    SharedFiles::current().removeSharedFile(fileHash());
  }

  static const std::vector<uint8_t>& data() { return *data_; }
  static const Hashes& hashes() { return *hashes_; }
  // The two flags choose whether the record starts with part hashes and with crumb hashes, which
  // decides how finely written data can be checked.
  static std::unique_ptr<FileMeta> meta(bool partHashes, bool crumbHashes) {
    return dltest::record("checked.bin", hashes(), kSize, partHashes, crumbHashes);
  }
  // The range is half open. The minimum shortens the last crumb: crumb 23 runs from 11187200 to
  // 11188434 and not to a full crumb's end.
  static Range crumb(uint32_t c) { return Range(c * CRUMB_SIZE, std::min(kSize, (c + 1) * CRUMB_SIZE)); }
  // The content with one byte changed.
  static std::vector<uint8_t> flipped(uint32_t at) {
    std::vector<uint8_t> bytes = data();
    // Exclusive or with a non-zero value changes the byte whatever it holds, so the content is
    // certain to differ.
    bytes[at] ^= 0x40;
    return bytes;
  }
  // The crumbs announced to the upload pool since the last call; the partner
  // manager must have been told the same.
  static std::vector<uint32_t> announced() {
    std::vector<uint32_t> crumbs;
    // Notices reach the two receivers only through deliver, so it has to run before they are read.
    // Taking them empties the queues, which is why some tests call this and ignore the result, to
    // discard what came before.
    crumbDoneHandler.deliver();
    for (const CrumbNotice& n : UploadHooks::takeNotices()) crumbs.push_back(n.crumb);
    std::vector<uint32_t> partners;
    for (const CrumbNotice& n : PartnerHooks::takeNotices()) partners.push_back(n.crumb);
    // The vectors are compared element by element, so both receivers must have the same crumbs in
    // the same order, with the same repeats.
    EXPECT_EQ(crumbs, partners);
    return crumbs;
  }
  static std::vector<uint32_t> run(uint32_t first, uint32_t end) {
    std::vector<uint32_t> crumbs;
    for (uint32_t c = first; c < end; ++c) crumbs.push_back(c);
    return crumbs;
  }
  static UniqueID fileHash() {
    UniqueID hash;
    std::memcpy(hash.data, hashes().file.data(), 16);
    return hash;
  }
  // The lookup goes by the file's hash, so it does not depend on the name or on which download
  // shared the file.
  static bool shared() { return SharedFiles::current().sharedFiles().findByHash(fileHash()) != nullptr; }

  static std::vector<uint8_t>* data_;
  static Hashes* hashes_;
};

std::vector<uint8_t>* Verification::data_ = nullptr;
Hashes* Verification::hashes_ = nullptr;

TEST_F(Verification, AGoodCrumbIsMarkedAnnouncedAndShared) {
  TempDir dir;
  auto record = meta(true, true);
  NewDownload dl(*record);
  PartialFile& file = dl.file();
  EXPECT_FALSE(shared());
  // One byte is held back, so crumb 0 stays incomplete and must not be checked; the one-byte write
  // below completes it.
  writeRange(file, data(), 0, CRUMB_SIZE - 1);
  EXPECT_TRUE(announced().empty()) << "not complete yet";
  writeBlock(file, data(), CRUMB_SIZE - 1, CRUMB_SIZE);
  EXPECT_TRUE(file.crumbVerified(0));
  EXPECT_EQ(announced(), std::vector<uint32_t>{0});
  // A verified crumb weighs -1, while one that was reopened after a failed check weighs 0, as the
  // tests below expect.
  EXPECT_EQ(dltest::weightOf(dl.download, 0), -1);
  EXPECT_TRUE(shared()) << "the first verified data shares the file";
  // Only crumb 0 is verified here. needed means the peer has a crumb this file lacks; offered
  // means the peer lacks crumb 0. With {0, 5} crumb 5 is needed and nothing is offered.
  struct Peer {
    const char* name;
    std::vector<uint32_t> crumbs;  // the peer has these
    uint32_t count;
    bool needed, offered;
  };
  const std::vector<Peer> peers = {
      {"has only what is verified here", {0}, kCrumbs, false, false},
      {"has another crumb", {0, 5}, kCrumbs, true, false},
      {"lacks the verified crumb", {5}, kCrumbs, true, true},
      {"has nothing", {}, kCrumbs, false, true},
      {"a field of another size", {5}, kCrumbs + 1, false, false},
  };
  for (const Peer& p : peers) {
    SCOPED_TRACE(p.name);
    // With 25 entries instead of 24 the field cannot belong to this file, so both answers are no,
    // although crumb 5 would be needed and crumb 0 could be offered.
    BoolArray field(p.count);
    for (uint32_t c : p.crumbs) field.set(c, true);
    EXPECT_EQ(file.needsFrom(field), p.needed);
    EXPECT_EQ(file.offersTo(field), p.offered);
  }

  // The short last crumb, then the rest of its part: the part check follows.
  writeRange(file, data(), crumb(23).start, kSize);
  EXPECT_EQ(announced(), std::vector<uint32_t>{23});
  writeRange(file, data(), PART_SIZE, crumb(23).start);
  // Crumbs 20 to 22 are announced as they complete. The part check that follows does not announce
  // crumb 23 a second time.
  EXPECT_EQ(announced(), run(20, 23));
  EXPECT_TRUE(file.partVerified(1));
  EXPECT_FALSE(file.partVerified(0));
  // Crumb 0 with 486400 bytes and part 1 with 1460434 make 1946834; the checks themselves neither
  // add nor remove bytes when the data is right.
  EXPECT_EQ(file.bytesTransferred(), CRUMB_SIZE + (kSize - PART_SIZE));
}

// A neighbour is written correctly before the damaged crumb, so each row shows both sides: the bad
// range is missing again to the byte, and the good data next to it keeps its mark, its bytes and
// its announcement.
TEST_F(Verification, AFlippedByteReopensExactlyItsCrumb) {
  struct Case {
    const char* name;
    uint32_t crumb;
    // For the short last crumb the offset must stay below 1234, or the changed byte would lie past
    // the end of the file.
    uint32_t offset;  // of the flipped byte within the crumb
  };
  const std::vector<Case> cases = {
      {"first byte of the first crumb", 0, 0},
      {"inside the part", 7, 12345},
      {"last byte of a part's last crumb", 19, CRUMB_SIZE - 1},
      {"the short last crumb", 23, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto record = meta(true, true);
    NewDownload dl(*record);
    PartialFile& file = dl.file();
    Range bad = crumb(c.crumb);
    // Crumb 0 has none before it, so it is paired with crumb 1; the others take the one before,
    // such as 22 for 23.
    Range neighbour = crumb(c.crumb == 0 ? 1 : c.crumb - 1);
    writeRange(file, data(), neighbour.start, neighbour.end);
    std::vector<uint8_t> wrong = flipped(bad.start + c.offset);
    writeRange(file, wrong, bad.start, bad.end);
    EXPECT_FALSE(file.crumbVerified(c.crumb));
    EXPECT_TRUE(file.crumbVerified(c.crumb == 0 ? 1 : c.crumb - 1));
    EXPECT_EQ(announced(), std::vector<uint32_t>{c.crumb == 0 ? 1u : c.crumb - 1});
    EXPECT_EQ(file.bytesTransferred(), neighbour.length()) << "the bad crumb's length is taken off";
    EXPECT_EQ(file.missingBytes(bad.start, bad.end), bad.length());
    EXPECT_EQ(file.missingBytes(neighbour.start, neighbour.end), 0u);
    // Counting over the whole file shows that the failed check opened no gap elsewhere: everything
    // but the neighbour is missing, as it was before the bad crumb arrived.
    EXPECT_EQ(file.missingBytes(0, kSize), kSize - neighbour.length());
    EXPECT_EQ(dltest::weightOf(dl.download, c.crumb), 0);
    // Sent again correctly, it passes.
    writeRange(file, data(), bad.start, bad.end);
    EXPECT_TRUE(file.crumbVerified(c.crumb));
    EXPECT_EQ(announced(), std::vector<uint32_t>{c.crumb});
  }
}

// A part that becomes whole with a bad crumb in it, because the bad crumb
// came last or because the crumb set came only after the part was whole:
// only that crumb is asked again, the ones that prove right are kept.
TEST_F(Verification, ABadCrumbInAWholePartReopensOnlyItself) {
  struct Case {
    const char* name;
    uint32_t crumb;
    bool setFirst;  // the crumb set is held before any data comes
  };
  const Case cases[] = {
      {"the bad crumb comes last", 7, true},
      {"the bad crumb is the part's last", 19, true},
      {"the set comes after the part is whole", 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // In the late case the record starts without part hashes as well, so the whole part is written
    // with nothing checked until the set arrives.
    auto record = meta(c.setFirst, c.setFirst);
    NewDownload dl(*record);
    PartialFile& file = dl.file();
    Range bad = crumb(c.crumb);
    writeRange(file, data(), 0, bad.start);
    // When the bad crumb is 19 it ends at PART_SIZE, and this range is empty.
    writeRange(file, data(), bad.end, PART_SIZE);
    // Written last, the damaged crumb is what completes the part, so its own check and the check
    // of the whole part fall together.
    writeRange(file, flipped(bad.start + 100), bad.start, bad.end);
    if (!c.setFirst) {
      std::vector<uint8_t> set = dltest::hashSetBlock(hashes(), kSize, true);
      i4_ram_file_class packet(set.data(), uint32_t(set.size()), 0);
      // The block carries part hashes along with the crumb hashes, so a file that had neither can
      // check the data it already holds at once.
      file.gotCrumbSet(&packet);
    }
    std::vector<uint32_t> good = run(0, 20);
    good.erase(good.begin() + c.crumb);
    EXPECT_EQ(announced(), good);
    EXPECT_FALSE(file.partVerified(0));
    EXPECT_FALSE(file.crumbVerified(c.crumb));
    EXPECT_EQ(file.missingBytes(0, PART_SIZE), bad.length()) << "only the bad crumb is missing";
    EXPECT_EQ(file.bytesTransferred(), PART_SIZE - bad.length());
    writeRange(file, data(), bad.start, bad.end);
    EXPECT_TRUE(file.partVerified(0));
    // Only the replaced crumb is announced; the other 19 were announced above and are not repeated
    // when the part passes.
    EXPECT_EQ(announced(), std::vector<uint32_t>{c.crumb});
  }
}

TEST_F(Verification, ACrumbSetThatFailsTheSameBytesTwiceIsDroppedAndAskedForAgain) {
  // The set says crumb 7 is other than it is: the right bytes fail it.
  Hashes lying = hashes();
  // Only the crumb hash is altered. The part hashes stay true, which lets the part pass later,
  // once the crumb set is gone.
  lying.crumbs[7][0] ^= 1;
  // set refers to the altered copy or to the suite's hashes, and both outlive the loop. The flips
  // are offsets within crumb 7, and kNone sends the right bytes.
  struct Case {
    const char* name;
    const Hashes& set;
    uint32_t firstFlip, secondFlip;  // offsets in crumb 7, or none
    bool dropped;
  };
  constexpr uint32_t kNone = UINT32_MAX;
  // The same bytes failing twice count against the set, even where its hash is true, as in the
  // second row. Different bytes, at offsets 5 and 6, count against the data, so the set stays.
  const Case cases[] = {
      {"a false hash, the right bytes twice", lying, kNone, kNone, true},
      {"a true hash, the same wrong bytes twice", hashes(), 5, 5, true},
      {"a true hash, other wrong bytes each time", hashes(), 5, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto record = dltest::record("checked.bin", c.set, kSize, true, true);
    NewDownload dl(*record);
    PartialFile& file = dl.file();
    Range bad = crumb(7);
    // The first failure reopens crumb 7, so the second write is taken as new data and checked
    // again.
    for (uint32_t flip : {c.firstFlip, c.secondFlip})
      writeRange(file, flip == kNone ? data() : flipped(bad.start + flip), bad.start, bad.end);
    EXPECT_FALSE(file.crumbVerified(7));
    EXPECT_EQ(file.meta().hasCrumbs(), !c.dropped);
    EXPECT_EQ(dl.download->hashSetRequests.load(), c.dropped ? 1 : 0) << "a new set is asked for";
    if (!c.dropped) continue;
    // Without crumb hashes the part is checked whole, and the data passes.
    writeRange(file, data(), 0, PART_SIZE);
    EXPECT_TRUE(file.partVerified(0));
  }
}

// With part hashes alone a bad byte cannot be placed more closely than its part, so one flipped
// byte costs all 20 crumbs: none is announced, the transferred count returns to 0 and the whole
// part is missing again.
TEST_F(Verification, WithoutCrumbHashesWholePartsAreChecked) {
  struct Case {
    const char* name;
    bool flip;
  };
  for (const Case& c : std::vector<Case>{{"good part", false}, {"one flipped byte", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    nettest::CapturedReporter reporter;
    auto record = meta(true, false);
    NewDownload dl(*record);
    PartialFile& file = dl.file();
    std::vector<uint8_t> sent = c.flip ? flipped(PART_SIZE / 2) : data();
    writeRange(file, sent, 0, PART_SIZE);
    EXPECT_EQ(file.partVerified(0), !c.flip);
    EXPECT_EQ(announced(), c.flip ? std::vector<uint32_t>{} : run(0, 20));
    EXPECT_EQ(file.bytesTransferred(), c.flip ? 0u : PART_SIZE);
    EXPECT_EQ(file.missingBytes(0, PART_SIZE), c.flip ? PART_SIZE : 0u);
    if (c.flip) {
      // The reported range ends at PART_SIZE, 9728000, which is the first byte after the part.
      EXPECT_NE(reporter.text().find("Corruption found in checked.bin at 0-9728000"), std::string::npos);
      // The flipped byte lies in crumb 10, yet crumb 3 is wanted again too, because the part was
      // reopened as a whole.
      EXPECT_EQ(dltest::weightOf(dl.download, 3), 0);
    }
  }
}

TEST_F(Verification, HashSetsFromAPeerAreTakenOnlyWhenTheyAreRight) {
  TempDir dir;
  auto record = meta(false, false);
  NewDownload dl(*record);
  PartialFile& file = dl.file();
  writeRange(file, data(), 0, PART_SIZE);
  EXPECT_FALSE(file.hashSetKnown());
  EXPECT_TRUE(announced().empty()) << "without part hashes nothing is checked";
  EXPECT_FALSE(shared());

  std::vector<uint8_t> good = dltest::partHashBlock(hashes());
  std::vector<uint8_t> wrongCount = good;
  // The block starts with a two-byte count followed by 16 bytes for each part. A count of 3 does
  // not fit a file of two parts.
  wrongCount[0] = 3;
  std::vector<uint8_t> wrongHash = good;
  // Index 2 + 16 + 5 is byte 5 of the second part's hash, so the count and the length stay right
  // and only the hash is wrong.
  wrongHash[2 + 16 + 5] ^= 1;
  // Three bytes less leave the second hash incomplete, though the count still promises two.
  std::vector<uint8_t> cut(good.begin(), good.end() - 3);
  // The three refusals run on the same file before the good block, so they also show that a
  // refused set leaves nothing behind that would keep a right one from being taken.
  for (auto* block : {&wrongCount, &wrongHash, &cut}) {
    i4_ram_file_class packet(block->data(), uint32_t(block->size()), 0);
    file.gotHashSet(&packet);
    EXPECT_FALSE(file.hashSetKnown());
    EXPECT_FALSE(file.meta().hasPartHashes());
  }
  i4_ram_file_class packet(good.data(), uint32_t(good.size()), 0);
  // Part 0 was complete before its hash was known, so taking the set has to check the data already
  // on disk and then share the file.
  file.gotHashSet(&packet);
  EXPECT_TRUE(file.hashSetKnown());
  EXPECT_TRUE(file.partVerified(0));
  EXPECT_EQ(announced(), run(0, 20));
  EXPECT_TRUE(shared());

  // Crumb sets: one whose part set is wrong or marked absent is not taken,
  // so its crumb hashes are not either; a right one is, and checks at once.
  writeRange(file, data(), crumb(21).start, crumb(21).end);
  EXPECT_TRUE(announced().empty());
  Hashes bent = hashes();
  bent.parts[1][0] ^= 1;
  std::vector<uint8_t> badParts = dltest::hashSetBlock(bent, kSize, true);
  std::vector<uint8_t> absentParts = dltest::hashSetBlock(hashes(), kSize, true);
  // The block begins with a flag byte, then two part hashes of 16 bytes, then the crumb hashes.
  // Removing bytes 1 to 32 and clearing the flag makes a block without a part set.
  absentParts.erase(absentParts.begin() + 1, absentParts.begin() + 1 + 2 * 16);
  absentParts[0] = 0;
  for (auto* block : {&badParts, &absentParts}) {
    i4_ram_file_class refused(block->data(), uint32_t(block->size()), 0);
    file.gotCrumbSet(&refused);
    EXPECT_FALSE(file.meta().hasCrumbs());
  }
  std::vector<uint8_t> crumbSet = dltest::hashSetBlock(hashes(), kSize, true);
  i4_ram_file_class taken(crumbSet.data(), uint32_t(crumbSet.size()), 0);
  file.gotCrumbSet(&taken);
  EXPECT_TRUE(file.meta().hasCrumbs());
  // Only crumb 21 is new: crumbs 0 to 19 were announced when part 0 passed, and the rest of part 1
  // has not been written.
  EXPECT_EQ(announced(), std::vector<uint32_t>{21});
}

TEST_F(Verification, ACrumbSetThatDoesNotReadLeavesTheHeldHashesAlone) {
  TempDir dir;
  auto record = meta(true, true);
  NewDownload dl(*record);
  PartialFile& file = dl.file();
  // Part set marked absent, then a crumb set of wrong hashes.
  Hashes wrong = hashes();
  // Each crumb hash is replaced by 8 equal bytes that the content does not match, so right data
  // would fail if this set were taken.
  for (auto& c : wrong.crumbs) c.assign(8, 0x5A);
  std::vector<uint8_t> block = dltest::hashSetBlock(wrong, kSize, true);
  block.erase(block.begin() + 1, block.begin() + 1 + 2 * 16);
  block[0] = 0;
  i4_ram_file_class packet(block.data(), uint32_t(block.size()), 0);
  file.gotCrumbSet(&packet);
  // The right content of crumb 0 tells the two sets apart: it passes with the hashes held before
  // and would be reopened with the ones just sent.
  writeRange(file, data(), 0, CRUMB_SIZE);
  EXPECT_EQ(announced(), std::vector<uint32_t>{0}) << "checked against the hashes held before";
}

// Writes crumbs [0, n) of the content (crumb `flip` with a changed byte on
// disk afterwards), saves and closes the download.
void savedDownload(const TempDir& dir, FileMeta& record, const std::vector<uint8_t>& data, uint32_t n,
                   int32_t flip) {
  NewDownload dl(record);
  writeRange(dl.file(), data, 0, n * CRUMB_SIZE);
  dl.file().close();
  // The assertion returns from this helper only; the calling test goes on and would then fail on
  // what it finds when resuming.
  ASSERT_TRUE(dl.file().save(dl.download));
  // A negative flip means no damage, and the files stay as they were saved.
  if (flip < 0) return;
  std::vector<uint8_t> disk = testsupport::readBytes(dir.file("1.part"));
  // The byte is changed after the state was saved, so the state still calls the crumb present
  // while its content no longer matches.
  disk[uint32_t(flip) * CRUMB_SIZE + 99] ^= 1;
  testsupport::writeBytes(dir.file("1.part"), disk);
}

PartialFile& resumed(DLPool& pool, const TempDir& dir) {
  pool.resumeDownloads(dir.path().c_str());
  EXPECT_EQ(pool.downloadList.size(), 1u);
  // The partial file belongs to a download in the pool, so the reference is good only while the
  // pool lives; callers declare the pool before it.
  return *static_cast<Download*>(pool.downloadList.get(0))->partialFile();
}

TEST_F(Verification, AResumedDownloadIsTrustedOnlyAfterHashing) {
  TempDir dir;
  nettest::CapturedReporter reporter;
  auto record = meta(true, true);
  savedDownload(dir, *record, data(), 4, 2);
  // Writing the four crumbs in the first session announced them; those notices are dropped here so
  // that only the resumed file's remain.
  announced();
  DLPool pool;
  PartialFile& file = resumed(pool, dir);
  // The saved state still counts four crumbs as transferred, but none is marked or announced
  // before hashing, so damage that came after saving cannot be passed on.
  for (uint32_t c = 0; c < kCrumbs; ++c) EXPECT_FALSE(file.crumbVerified(c)) << c;
  EXPECT_TRUE(announced().empty());
  EXPECT_EQ(file.bytesTransferred(), 4 * CRUMB_SIZE);
  // What the hashing thread does for a resumed download.
  file.checkParts();
  EXPECT_EQ(announced(), (std::vector<uint32_t>{0, 1, 3}));
  EXPECT_EQ(file.missingBytes(crumb(2).start, crumb(2).end), CRUMB_SIZE);
  // Crumb 2 fails, its range is opened again and its length is taken off: four crumbs become
  // three.
  EXPECT_EQ(file.bytesTransferred(), 3 * CRUMB_SIZE);
}

// A state file whose first gap pair has no end tag, over a data file that
// holds crumbs [0, n) with crumb `flip` damaged.
void suspectDownload(const TempDir& dir, FileMeta& record, const std::vector<uint8_t>& data, uint32_t n,
                     uint32_t flip) {
  std::vector<uint8_t> disk(data.begin(), data.begin() + n * CRUMB_SIZE);
  disk[flip * CRUMB_SIZE + 7] ^= 1;
  testsupport::writeBytes(dir.file("3.part"), disk);
  // The gap tag goes into a copy, so the caller's record stays without it.
  FileMeta stored(record);
  uint32_t start = 0;
  // The literal is split because a hex escape takes in as many hex digits as follow: joined, the 0
  // would become part of the escape and not a character of its own.
  stored.addTag(MetaTag::makeTag(TAGTYPE_INT, "\x09" "0", &start));
  i4_file* out = i4_open_file(dir.file("3.part.met").c_str(), I4_FILE_WRITE | I4_FILE_TRUNCATE);
  ASSERT_NE(out, nullptr);
  out->write_8(0xE0);
  EXPECT_TRUE(stored.toDisk(out));
  delete out;
}

TEST_F(Verification, UntrustedGapsGetBackOnlyDataThatPassesItsCheck) {
  TempDir dir;
  nettest::CapturedReporter reporter;
  auto record = meta(true, true);
  suspectDownload(dir, *record, data(), 6, 3);
  DLPool pool;
  PartialFile& file = resumed(pool, dir);
  // Half a gap pair does not say where the gap ends, so the whole file is treated as one gap,
  // although six crumbs are on disk.
  EXPECT_EQ(gapsText(file), "[0," + std::to_string(kSize) + ")") << "nothing assumed present";
  EXPECT_EQ(file.bytesTransferred(), 0u);
  // Here checking works the other way round: data inside a gap is hashed, and what passes is taken
  // out of the gap and added to the count.
  file.checkParts();
  EXPECT_EQ(announced(), (std::vector<uint32_t>{0, 1, 2, 4, 5}));
  EXPECT_EQ(file.missingBytes(0, 6 * CRUMB_SIZE), CRUMB_SIZE);
  EXPECT_EQ(file.missingBytes(crumb(3).start, crumb(3).end), CRUMB_SIZE);
  // The count starts at 0 and gains the five crumbs that pass; the damaged crumb 3 and everything
  // past the end of the data file stay missing.
  EXPECT_EQ(file.bytesTransferred(), 5 * CRUMB_SIZE);
}

TEST_F(Verification, UntrustedGapsWithoutPartHashesWaitForAHashSet) {
  TempDir dir;
  auto record = meta(false, false);
  suspectDownload(dir, *record, data(), 20, 0);
  // Part 0 as sent, crumb 0 included.
  std::vector<uint8_t> disk(data().begin(), data().begin() + PART_SIZE);
  // This replaces the data file just written, whose crumb 0 was damaged, and leaves the state file
  // with its broken gap pair in place.
  testsupport::writeBytes(dir.file("3.part"), disk);
  DLPool pool;
  PartialFile& file = resumed(pool, dir);
  // With neither part nor crumb hashes nothing can be proved, so the check changes nothing and the
  // gap stays whole.
  file.checkParts();
  EXPECT_TRUE(announced().empty());
  EXPECT_EQ(gapsText(file), "[0," + std::to_string(kSize) + ")") << "never complete without a check";
  std::vector<uint8_t> block = dltest::partHashBlock(hashes());
  i4_ram_file_class packet(block.data(), uint32_t(block.size()), 0);
  // The hash set makes part 0 provable. It is checked on disk although the gaps call it missing,
  // and the gap then starts at 9728000.
  file.gotHashSet(&packet);
  EXPECT_EQ(announced(), run(0, 20));
  EXPECT_EQ(gapsText(file), "[" + std::to_string(PART_SIZE) + "," + std::to_string(kSize) + ")");
  EXPECT_EQ(file.bytesTransferred(), PART_SIZE);
}

// Uploads read a resumed file while it is checked (twice at once: the second
// checker waits for the first): no read is disturbed, and every crumb is
// announced once.
TEST_F(Verification, UploadReadsWhileTheCheckerHashes) {
  TempDir dir;
  auto record = meta(true, true);
  savedDownload(dir, *record, data(), 20, -1);
  announced();
  DLPool pool;
  PartialFile& file = resumed(pool, dir);
  // Both checking threads raise this counter while the main thread reads it in the loop below, so
  // it has to be atomic.
  std::atomic<int> checked{0};
  auto check = [&] {
    file.checkParts();
    ++checked;
  };
  std::thread checker(check), second(check);
  uint32_t reads = 0, wrong = 0;
  std::vector<uint8_t> buffer(70000);
  // Reading goes on until both checks have finished and at least 50 reads are done, so a fast
  // check still leaves some to compare. The remainder keeps each start below PART_SIZE - 70000, so
  // a read ends inside part 0, the only data on disk.
  for (uint32_t at = 0; checked < 2 || reads < 50; at = (at + 99991) % (PART_SIZE - 70000), ++reads) {
    if (file.read(buffer.data(), at, at + 70000) != PF_READ_DATA ||
        std::memcmp(buffer.data(), data().data() + at, 70000) != 0)
      ++wrong;
  }
  // Both threads use file and checked by reference, so they have to end before the results are
  // read and before these locals go.
  checker.join();
  second.join();
  EXPECT_EQ(wrong, 0u);
  EXPECT_TRUE(file.partVerified(0));
  // Two checks ran over the same 20 crumbs, and the exact list shows that the second did not
  // announce them again.
  EXPECT_EQ(announced(), run(0, 20));
}

}  // namespace
