// Records and record lists: byte forms, reading with its failures, lookups
// and setters, list saving in all its forms, and files.
#include "core/meta/Meta.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "i4min/error/error.h"
#include "tests/core/meta/meta_test_support.h"
#include "tests/support/test_support.h"

namespace {

using metatest::diskForm;
using metatest::Input;
using metatest::networkForm;
using metatest::ReportCapture;
using metatest::tag;
using metatest::textTag;
using metatest::written;
using testsupport::hex;
using testsupport::unhex;

// One tag as bytes: type 03 (integer), name length 01 00 with the low byte first, the one-byte
// name 02, which is the id of Size, then the value E8 03 00 00, 0x3E8 or 1000. Eight bytes in all.
const char SIZE_1000[] = "03 01 00 02 E8 03 00 00";
// A string tag carries a length for its text as well: type 02, name length 2, "ab", text length 3,
// "xyz". No terminating zero is stored, so the tag takes 1 + 2 + 2 + 2 + 3 = 10 bytes.
const char AB_XYZ[] = "02 02 00 61 62 03 00 78 79 7A";

// The tag table is filled before a test body runs because setting a tag by id takes its type from
// there. Google Test builds a new fixture for each test, so reports_ starts empty and one test's
// messages can't reach another's comparison.
class Records : public ::testing::Test {
 protected:
  void SetUp() override { WellKnownTagTable::fill(); }
  ReportCapture reports_;
};

// A record of a Size tag and a string tag, in that order.
std::unique_ptr<Meta> sizeAndText(uint32_t size = 1000, const char* text = "xyz") {
  auto m = std::make_unique<Meta>();
  m->setById(TAG_SIZE, &size);
  m->set("ab", text, TAGTYPE_STRING);
  return m;
}

// The leading 02 00 00 00 is the tag count. With tags of 8 and 10 bytes the record comes to 4 + 8
// + 10 = 22 bytes, the size expected below.
std::string recordBytes() { return std::string("02 00 00 00 ") + SIZE_1000 + " " + AB_XYZ; }

TEST_F(Records, ByteFormsOfRecordsAndLists) {
  Meta empty;
  auto two = sizeAndText();
  Meta emptyBits;
  emptyBits.addTag(tag(TAGTYPE_BOOLARRAY, "b", BoolArray()).release());
  MetaList noRecords;
  MetaList oneEach;
  oneEach.add(new Meta());
  oneEach.add(sizeAndText().release());

  struct Case {
    const char* what;
    Serializable* object;
    std::string disk;
    std::string network;
    uint32_t size;
  };
  // The disk form of a list differs from its network form only by the marker byte 0E in front,
  // which byteSize() leaves out: the empty list counts 4 but has 5 bytes on disk. A record has the
  // same bytes in both forms.
  const std::vector<Case> cases = {
      {"empty record", &empty, "00 00 00 00", "00 00 00 00", 4},
      {"record of two tags", two.get(), recordBytes(), recordBytes(), 22},
      // 10 bytes written, 11 counted: the empty bit array's extra byte.
      {"record of an empty bit array", &emptyBits, "01 00 00 00 06 01 00 62 00 00", "01 00 00 00 06 01 00 62 00 00", 11},
      {"empty list", &noRecords, "0E 00 00 00 00", "00 00 00 00", 4},
      {"list of two records", &oneEach, "0E 02 00 00 00 00 00 00 00 " + recordBytes(),
       "02 00 00 00 00 00 00 00 " + recordBytes(), 4 + 4 + 22},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(diskForm(*c.object)), c.disk) << c.what;
    EXPECT_EQ(hex(networkForm(*c.object)), c.network) << c.what;
    EXPECT_EQ(c.object->byteSize(), c.size) << c.what;
  }
  // release() gave the records up to the list, so they have to be freed through it. The records
  // held by the locals above are not in the list.
  oneEach.deleteAll();
}

// A list of three records of different shapes.
void fillThree(MetaList& list) {
  list.add(sizeAndText(1, "one").release());
  auto hashes = std::make_unique<Meta>();
  UniqueID id;
  id.data[15] = 0x42;
  hashes->setById(TAG_PARTHASH, &id);
  // The temporary float is destroyed at the end of this statement, so set() must have copied the
  // value by then; a tag that kept the pointer would read freed memory later.
  hashes->set("rate", std::make_unique<float>(2.5f).get(), TAGTYPE_FLOAT);
  // The low 32 bits of 1 << 40 are all zero, so a value cut to 32 bits would come back as 0 and
  // fail the byte comparison.
  uint64_t big = 1ull << 40;
  hashes->set("big", &big, TAGTYPE_64);
  list.add(hashes.release());
  list.add(new Meta());
}

TEST_F(Records, ListsComeBackEqualFromBothForms) {
  MetaList original;
  fillThree(original);
  for (bool network : {false, true}) {
    std::vector<uint8_t> bytes = network ? networkForm(original) : diskForm(original);
    MetaList back;
    Input in(bytes);
    EXPECT_TRUE(network ? back.fromNetwork(in.file()) : back.fromDisk(in.file()));
    // The reader must stop exactly at the end: bytes left over or skipped would go unnoticed if
    // only the records were compared.
    EXPECT_EQ(in.position(), bytes.size());
    EXPECT_EQ(hex(network ? networkForm(back) : diskForm(back)), hex(bytes));
    // The second record has no Size tag, so the getter answers 0; the first one's value of 1 must
    // not turn up here.
    EXPECT_EQ(back.get(1)->getInt("\x02"), 0u);
    EXPECT_EQ(back.get(0)->getIntById(TAG_SIZE), 1u);
    back.deleteAll();
  }
  original.deleteAll();
  EXPECT_EQ(reports_.take(), "");
}

TEST_F(Records, ReadingAListAppendsToWhatItHolds) {
  MetaList source;
  fillThree(source);
  std::vector<uint8_t> bytes = diskForm(source);
  source.deleteAll();

  MetaList list;
  Meta* already = new Meta();
  list.add(already);
  Input in(bytes);
  EXPECT_TRUE(list.fromDisk(in.file()));
  // One record held before plus three read makes 4, with the earlier one still first.
  EXPECT_EQ(list.list()->size(), 4u);
  EXPECT_EQ(list.get(0), already);

  // Only the marker changes, from 0E to 0D. The list is refused after that one byte, so the count
  // and records behind it have no effect on what the list already holds.
  bytes[0] = 0x0D;
  Input wrongMarker(bytes);
  EXPECT_FALSE(list.fromDisk(wrongMarker.file()));
  EXPECT_EQ(wrongMarker.position(), 1u) << "nothing read after the marker";
  EXPECT_EQ(list.list()->size(), 4u);
  list.deleteAll();
}

TEST_F(Records, ABadTagEndsTheRecordAndIsReported) {
  // The count promises two tags. The first is sound; the second has type 09, which no tag class
  // answers to, so reading fails with one tag already in the record.
  std::string record = std::string("02 00 00 00 ") + SIZE_1000 + " 09 01 00 6E 00";
  Meta disk;
  Input in(unhex(record));
  EXPECT_FALSE(disk.fromDisk(in.file()));
  EXPECT_EQ(disk.tagList()->size(), 1u) << "the tag read before stays";
  EXPECT_EQ(reports_.take(),
            "ERROR: unknown type MetaTag::makeTag() 9\nerror in tag from bytes\nERROR: Meta::fromDisk()\n");

  Meta network;
  Input again(unhex(record));
  EXPECT_FALSE(network.fromNetwork(again.file()));
  EXPECT_EQ(network.tagList()->size(), 1u);
  EXPECT_EQ(reports_.take(),
            "ERROR: unknown type MetaTag::makeTag() 9\nerror in tag from bytes\nERROR: Meta::fromNetwork()\n");
}

TEST_F(Records, EveryTruncationOfARecordOrListFails) {
  MetaList list;
  fillThree(list);
  std::vector<uint8_t> listBytes = diskForm(list);
  list.deleteAll();
  // The leading :: is needed because the local vector hides the function of the same name from its
  // own declaration on.
  std::vector<uint8_t> recordBytes = unhex(::recordBytes());

  // The cut stays below the full size, since the complete record would load. Cut 0 is an empty
  // input, and cuts 1 to 3 end inside the count.
  for (size_t cut = 0; cut < recordBytes.size(); ++cut) {
    Meta m;
    Input in(std::vector<uint8_t>(recordBytes.begin(), recordBytes.begin() + cut));
    EXPECT_FALSE(m.fromDisk(in.file())) << cut;
    Input again(std::vector<uint8_t>(recordBytes.begin(), recordBytes.begin() + cut));
    EXPECT_FALSE(m.fromNetwork(again.file())) << cut;
  }
  for (size_t cut = 0; cut < listBytes.size(); ++cut) {
    MetaList back;
    Input in(std::vector<uint8_t>(listBytes.begin(), listBytes.begin() + cut));
    bool ok = true;
    // A list cut short may fail in either of two ways, by answering false or by raising i4_err,
    // and both count as failure here.
    try {
      ok = back.fromDisk(in.file());
    } catch (i4_err&) {
      ok = false;
    }
    EXPECT_FALSE(ok) << cut;
    // Records read before the cut stay in the list after the failure, so they are freed on each
    // turn.
    back.deleteAll();
  }
}

TEST_F(Records, AFailedRecordOfAListIsReportedAndNotKept) {
  std::vector<uint8_t> good = unhex(recordBytes());
  std::vector<uint8_t> bad = unhex("01 00 00 00 09 01 00 6E 00");
  // Builds five records with the bad one at index 2. The disk form gets the marker 0E in front of
  // the count, the network form starts with the count.
  auto listOf = [&](bool disk) {
    std::vector<uint8_t> bytes = disk ? std::vector<uint8_t>{0x0E} : std::vector<uint8_t>{};
    for (uint8_t b : unhex("05 00 00 00")) bytes.push_back(b);
    for (int i = 0; i < 5; ++i)
      for (uint8_t b : (i == 2 ? bad : good)) bytes.push_back(b);
    return bytes;
  };
  const std::string tagFailure = "ERROR: unknown type MetaTag::makeTag() 9\nerror in tag from bytes\n";

  MetaList fromNetwork;
  Input net(listOf(false));
  EXPECT_FALSE(fromNetwork.fromNetwork(net.file()));
  EXPECT_EQ(fromNetwork.list()->size(), 2u);
  // In the message, #:5 is the count that was read and n=2 the zero-based index of the failing
  // record. Records 0 and 1 stay, and the good ones at 3 and 4 are not reached.
  EXPECT_EQ(reports_.take(), tagFailure + "ERROR: Meta::fromNetwork()\nmeta #:5, n=2\nERROR: MetaList::fromNetwork()\n");
  fromNetwork.deleteAll();

  MetaList fromDisk;
  Input disk(listOf(true));
  EXPECT_FALSE(fromDisk.fromDisk(disk.file()));
  EXPECT_EQ(fromDisk.list()->size(), 2u);
  EXPECT_EQ(reports_.take(), tagFailure + "ERROR: Meta::fromDisk()\nmeta #:5, n=2\nERROR: MetaList::fromDisk()\n");
  fromDisk.deleteAll();
}

TEST_F(Records, SettersKeepPlacesAndTypes) {
  auto m = sizeAndText();
  m->set("ab", "changed", TAGTYPE_STRING);
  m->set("new", std::make_unique<uint32_t>(9).get(), TAGTYPE_INT);
  uint32_t size = 2000;
  m->setById(TAG_SIZE, &size);
  // Changed tags keep their places and a new name goes to the end: Size is still first, now D0 07
  // 00 00 (0x7D0, 2000), then "ab" with its longer text, then "new" with 9.
  EXPECT_EQ(hex(diskForm(*m)),
            "03 00 00 00 03 01 00 02 D0 07 00 00 02 02 00 61 62 07 00 63 68 61 6E 67 65 64 03 03 00 6E 65 77 09 00 00 00");

  // A name used with another type than before gets a new tag in its place.
  uint32_t seven = 7;
  m->set("ab", &seven, TAGTYPE_INT);
  EXPECT_EQ(static_cast<MetaTag*>(m->tagList()->get(1))->type(), TAGTYPE_INT);
  EXPECT_EQ(m->getInt("ab"), 7u);

  // setValue() changes a tag that exists and never creates one, so the name "absent" answers
  // false.
  EXPECT_TRUE(m->setValue("new", &seven));
  EXPECT_FALSE(m->setValue("absent", &seven));
  // False covers two cases: the name is already taken, or, as with type 9 below, no tag of that
  // type can be made.
  EXPECT_FALSE(m->addTagIfAbsent("new", TAGTYPE_INT));
  EXPECT_TRUE(m->addTagIfAbsent("flag", TAGTYPE_BOOL));
  EXPECT_FALSE(m->addTagIfAbsent("odd", 9));
  reports_.take();
  m->removeTag("new");
  m->removeTagById(TAG_SIZE);
  m->removeTag("absent");
  // "ab" remains as an integer of 7, its type since the replacement above. "flag" was added
  // without a value and is written as 0. Removing the name "absent" changed nothing.
  EXPECT_EQ(hex(diskForm(*m)), "02 00 00 00 03 02 00 61 62 07 00 00 00 05 04 00 66 6C 61 67 00");
}

TEST_F(Records, LookupsSkipNamelessTagsAndAnswerAbsentValues) {
  Meta m;
  m.addTag(tag(TAGTYPE_INT, nullptr, uint32_t{1}).release());
  m.addTag(tag(TAGTYPE_INT, "n", uint32_t{2}).release());  // stored as the name "n"
  m.addTag(tag(TAGTYPE_INT, "x", uint32_t{3}).release());
  // A null tag is ignored, which is why the count below is 3 and not 4.
  m.addTag(nullptr);
  EXPECT_EQ(m.tagList()->size(), 3u);
  EXPECT_EQ(m.getInt("x"), 3u);
  EXPECT_EQ(m.getInt("n"), 2u) << "a tag made with the name n is not nameless until it is read back";

  Input in(diskForm(m));
  Meta back;
  ASSERT_TRUE(back.fromDisk(in.file()));
  EXPECT_EQ(back.findTag("n"), nullptr) << "read back, both are nameless";
  EXPECT_EQ(back.getInt("x"), 3u);

  uint32_t out = 99;
  EXPECT_EQ(back.getInt("absent"), 0u);
  EXPECT_FALSE(back.tryGetInt("absent", &out));
  // A failed tryGetInt() leaves the output alone, so a caller can put a default there first. The
  // plain getter can't tell an absent tag from a stored 0.
  EXPECT_EQ(out, 99u);
  EXPECT_EQ(back.getFloat("absent"), 0.0f);
  EXPECT_EQ(back.getValue("absent"), nullptr);
  EXPECT_EQ(back.findTagById(0), nullptr);
  EXPECT_EQ(back.findTagById(TAG_SIZE), nullptr);
  // The buffer starts with other text so that an answer that merely left it untouched would not
  // pass for the empty string.
  char text[8] = "junk";
  EXPECT_STREQ(back.tagToString("absent", text, sizeof text), "");
  strcpy(text, "junk");
  EXPECT_STREQ(back.tagToStringById(TAG_NAME, text, sizeof text), "");
  EXPECT_STREQ(back.tagToString("x", text, sizeof text), "3");
}

TEST_F(Records, ATypeOtherThanTheGettersCountsAsAbsent) {
  // Well-known ids carrying other types than the table's: Name (a string)
  // as an integer, Size (an integer) as an empty string, and a float.
  std::string bytes = "03 00 00 00 03 01 00 01 05 00 00 00 02 01 00 02 00 00 04 01 00 66 00 00 C0 3F";
  Meta m;
  // The three tags are Name (id 1) as the integer 5, Size (id 2) as a string of length 0, and "f"
  // as a float whose bytes 00 00 C0 3F are 0x3FC00000, or 1.5.
  Input in(unhex(bytes));
  ASSERT_TRUE(m.fromDisk(in.file())) << "the type byte chooses the class";
  EXPECT_EQ(m.findTagById(TAG_NAME)->type(), TAGTYPE_INT);
  EXPECT_STREQ(m.findTagById(TAG_NAME)->getName(), "Name");

  uint32_t out = 99;
  EXPECT_EQ(m.getIntById(TAG_SIZE), 0u);
  // The name "\x02" and TAG_SIZE reach the same tag, since an id is stored as a one-byte name.
  EXPECT_FALSE(m.tryGetInt("\x02", &out));
  EXPECT_EQ(out, 99u);
  EXPECT_EQ(m.getValue("\x01", TAGTYPE_STRING), nullptr);
  EXPECT_NE(m.getValue("\x01", TAGTYPE_INT), nullptr);
  EXPECT_EQ(m.getFloat("\x01"), 0.0f);
  // No conversion takes place: the float 1.5 read as an integer gives 0, the answer for an absent
  // tag, and not 1.
  EXPECT_EQ(m.getInt("f"), 0u);
  EXPECT_EQ(m.getFloat("f"), 1.5f);

  // Setting by id puts a tag of the table's type in the same place.
  m.setById(TAG_NAME, "file.txt");
  // The integer tag at index 0 is replaced and not joined by a second one; otherwise two tags
  // would share the name and a lookup could find the old one.
  EXPECT_EQ(m.findTagById(TAG_NAME), m.tagList()->get(0));
  EXPECT_STREQ(static_cast<char*>(m.getValue("\x01", TAGTYPE_STRING)), "file.txt");
}

TEST_F(Records, CopiesAreDeepAndNullChangesNothing) {
  auto source = sizeAndText();
  Meta copy;
  // This tag has to disappear: copyFrom() replaces the contents, and a merge would leave "old" in
  // the bytes compared below.
  copy.set("old", "gone", TAGTYPE_STRING);
  copy.copyFrom(source.get());
  copy.copyFrom(nullptr);
  // Copying a record onto itself must be recognised before the target is emptied, or its tags
  // would be lost.
  copy.copyFrom(&copy);
  std::string bytes = hex(diskForm(*source));
  // The source is destroyed before the comparison, so a copy that shared its tags would read freed
  // memory here.
  source.reset();
  EXPECT_EQ(hex(diskForm(copy)), bytes);

  Meta assigned;
  assigned = copy;
  Meta constructed(copy);
  EXPECT_EQ(hex(diskForm(assigned)), bytes);
  EXPECT_EQ(hex(diskForm(constructed)), bytes);
}

TEST_F(Records, PrintingNeverHandsANullToTheFormat) {
  Meta m;
  uint32_t size = 1000;
  m.setById(TAG_SIZE, &size);
  // This tag has neither name nor text and prints as ": ". Passing a null pointer to a %s format
  // is undefined behaviour, so both have to be replaced by empty strings.
  m.addTag(textTag(nullptr, nullptr).release());
  m.addTag(textTag("note", "hello").release());
  m.print();
  EXPECT_EQ(reports_.take(), "Size: 1000\n: \nnote: hello\n");

  MetaList list;
  list.add(new Meta());
  list.add(sizeAndText().release());
  list.print();
  EXPECT_EQ(reports_.take(), "\nMeta (0)\n\nMeta (1)\nSize: 1000\nab: xyz\n");
  list.deleteAll();
}

// An item whose writing answers as told, after writing one byte.
class Item : public Serializable {
 public:
  enum Outcome { Good, Bad, Raise };
  Item(char mark, Outcome outcome) : mark_(mark), outcome_(outcome) {}
  bool toNetwork(i4_file* s) override { return put(s); }
  bool toDisk(i4_file* s) override { return put(s); }
  bool fromNetwork(i4_file*) override { return false; }
  bool fromDisk(i4_file*) override { return false; }
  uint32_t byteSize() override { return 1; }

 private:
  // The byte is written before the outcome takes effect, so a failing item still leaves its mark
  // and the output shows how far the saver went. For Raise, i4_error() throws i4_err and the
  // return is not reached.
  bool put(i4_file* s) {
    s->write_8(static_cast<uint8_t>(mark_));
    if (outcome_ == Raise) i4_error("item %c failed", mark_);
    return outcome_ == Good;
  }
  char mark_;
  Outcome outcome_;
};

TEST_F(Records, TheFourListSavers) {
  struct Case {
    const char* what;
    bool locked;
    bool network;
    Item::Outcome middle;
    const char* bytes;
    bool ok;
    const char* reported;
    bool raises;
  };
  // The list type decides how a failure is handled. With LLsafe, a false answer is remembered
  // while the rest is still written, and an error ends the save with false. With LL, the first
  // false ends the save and an error reaches the caller. The count goes out first, so it reads 3
  // even when only 41 and 42 follow.
  const std::vector<Case> cases = {
      {"locked disk, all good", true, false, Item::Good, "03 00 00 00 41 42 43", true, "", false},
      {"locked disk goes on", true, false, Item::Bad, "03 00 00 00 41 42 43", false, "ERROR: Serializable::saveList()\n", false},
      {"locked network goes on", true, true, Item::Bad, "03 00 00 00 41 42 43", false, "ERROR: Serializable::saveList()2\n", false},
      {"locked stops at an error", true, false, Item::Raise, "03 00 00 00 41 42", false, "", false},
      {"unlocked disk stops", false, false, Item::Bad, "03 00 00 00 41 42", false, "ERROR: Serializable::saveList()3\n", false},
      {"unlocked network stops", false, true, Item::Bad, "03 00 00 00 41 42", false, "ERROR: Serializable::saveList()3\n", false},
      {"unlocked passes an error on", false, true, Item::Raise, "03 00 00 00 41 42", false, "", true},
      {"unlocked network, all good", false, true, Item::Good, "03 00 00 00 41 42 43", true, "", false},
  };
  for (const auto& c : cases) {
    Item a('A', Item::Good), b('B', c.middle), z('C', Item::Good);
    LLsafe safe;
    LL plain;
    // The cast gives both branches of the choice the common type LL&. Only one of the two lists is
    // filled in each case.
    for (Item* item : {&a, &b, &z}) (c.locked ? static_cast<LL&>(safe) : plain).add(item);
    bool ok = false;
    bool raised = false;
    // The error is caught inside the writer so that written() still returns the bytes put out
    // before it. The saver's own answer travels through ok, and the lambda's true carries no
    // meaning.
    std::vector<uint8_t> bytes = written([&](i4_file* f) {
      try {
        ok = c.locked ? Serializable::saveList(f, &safe, c.network) : Serializable::saveList(f, &plain, c.network);
      } catch (i4_err&) {
        raised = true;
      }
      return true;
    });
    EXPECT_EQ(hex(bytes), c.bytes) << c.what;
    EXPECT_EQ(ok, c.ok) << c.what;
    EXPECT_EQ(raised, c.raises) << c.what;
    EXPECT_EQ(reports_.take(), c.reported) << c.what;
    safe.add(&a);  // the lock was given back
    // The size is 4 bytes of count plus one per item: 4 when the items went into the safe list and
    // this one is empty, 4 + 3 = 7 otherwise.
    EXPECT_EQ(Serializable::listSize(&plain), c.locked ? 4u : 7u);
  }
  // The cast picks the LL overload, which a bare nullptr could not do between two pointer types. A
  // null list answers false.
  EXPECT_FALSE(Serializable::saveList(nullptr, static_cast<LL*>(nullptr), false));
}

// Counts the records the list makes.
class CountingList : public MetaList {
 public:
  // copyFrom() makes its records through this virtual method, so a derived list can supply its own
  // kind; the test expects three calls for three records.
  Meta* newItem() override {
    ++made;
    return MetaList::newItem();
  }
  int made = 0;
};

TEST_F(Records, ListOperations) {
  MetaList a;
  fillThree(a);
  CountingList b;
  // copyFrom() drops the records a list held without freeing them, so the test keeps this pointer
  // and deletes the record itself.
  Meta* stale = new Meta();
  b.add(stale);
  b.copyFrom(&a);
  EXPECT_EQ(b.made, 3);
  EXPECT_EQ(b.list()->size(), 3u);
  EXPECT_NE(b.get(0), a.get(0));
  EXPECT_EQ(hex(diskForm(b)), hex(diskForm(a)));
  EXPECT_EQ(b.get(3), nullptr);
  b.copyFrom(nullptr);
  b.copyFrom(&b);
  EXPECT_EQ(b.list()->size(), 3u);
  delete stale;

  MetaList both;
  both.addAll(&a);
  both.addAll(&b);
  EXPECT_EQ(both.list()->size(), 6u);
  // Records are matched by address and not by content: b's records equal a's byte for byte, yet
  // only a's leave.
  both.removeAll(&a);
  EXPECT_EQ(both.list()->size(), 3u);
  EXPECT_EQ(both.get(0), b.get(0));
  // addAll() shared the pointers, so clear() must only forget them. The records still belong to a
  // and b, which free them below.
  both.clear();
  EXPECT_EQ(both.list()->size(), 0u);
  EXPECT_EQ(a.byteSize(), static_cast<uint32_t>(networkForm(a).size()));
  a.deleteAll();
  b.deleteAll();
  EXPECT_EQ(a.list()->size(), 0u);
}

TEST_F(Records, CopyingBetweenTwoListsInBothDirectionsDoesNotDeadlock) {
  MetaList a, b;
  fillThree(a);
  fillThree(b);
  // The two threads run this with the lists swapped, so each calls removeAll() on one list with
  // the other as argument, in opposite directions. If that call held one lock while waiting for
  // the other, both threads could wait forever and join() would not return.
  auto churn = [](MetaList* to, MetaList* from) {
    for (int i = 0; i < 300; ++i) {
      MetaList scratch;
      scratch.copyFrom(from);
      to->lock();
      to->unlock();
      // The scratch records are copies at other addresses, so nothing matches and nothing is
      // removed; both lists must still hold 3 records at the end.
      to->removeAll(&scratch);
      from->removeAll(to);
      scratch.deleteAll();
    }
  };
  std::thread one(churn, &a, &b);
  std::thread two(churn, &b, &a);
  one.join();
  two.join();
  EXPECT_EQ(a.list()->size(), 3u);
  a.deleteAll();
  b.deleteAll();
}

class RecordFiles : public Records {
 protected:
  testsupport::ScratchDir dir_;
};

TEST_F(RecordFiles, SavedListsLoadBackEqual) {
  MetaList original;
  fillThree(original);
  std::string expected = hex(diskForm(original));
  for (bool safe : {false, true}) {
    ASSERT_TRUE(original.save("list.met", safe)) << safe;
    EXPECT_EQ(hex(testsupport::readBytes("list.met")), expected);
    EXPECT_FALSE(std::filesystem::exists("list.met.bak"));
    MetaList back;
    EXPECT_TRUE(back.load("list.met"));
    EXPECT_EQ(hex(diskForm(back)), expected);
    back.deleteAll();
  }
  original.deleteAll();

  MetaList none;
  EXPECT_FALSE(none.load("missing.met"));
  EXPECT_FALSE(none.load(nullptr));
  // A save does not create missing directories; it answers false in the plain and in the safe
  // form.
  EXPECT_FALSE(none.save("no/such/dir/list.met", false));
  EXPECT_FALSE(none.save("no/such/dir/list.met", true));
  // The marker, a count of 2 and a single empty record, four zero bytes, after which the file ends
  // where the second record should start.
  testsupport::writeBytes("short.met", unhex("0E 02 00 00 00 00 00 00 00"));
  EXPECT_FALSE(none.load("short.met"));
  EXPECT_EQ(none.list()->size(), 1u) << "the record read before the end stays";
  none.deleteAll();
}

// A count that lies: the records that are there load, and the load says the
// file did not read whole, so that no caller saves less over it.
TEST_F(RecordFiles, ACountThatLiesLoadsTheRecordsThereAndIsNotWhole) {
  MetaList original;
  fillThree(original);
  const std::vector<uint8_t> whole = diskForm(original);
  original.deleteAll();
  struct Case {
    const char* what;
    uint32_t count;
    size_t loaded;
  };
  const std::vector<Case> cases = {
      {"0xFFFFFFFF", 0xFFFFFFFFu, 3},
      {"0x80000000", 0x80000000u, 3},
      {"one more", 4, 3},
      {"one fewer: a record left over", 2, 2},
      {"0: every record left over", 0, 0},
      {"the truth", 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = whole;
    // The count sits at bytes 1 to 4, behind the marker, low byte first: 0x80000000 becomes 00 00
    // 00 80.
    for (int i = 0; i < 4; ++i) bytes[1 + i] = uint8_t(c.count >> (8 * i));
    testsupport::writeBytes("lies.met", bytes);
    MetaList back;
    // Only the true count of 3 loads as complete. Too high a count runs into the end of the file,
    // and too low a one leaves bytes unread; both answer false but keep the records that were
    // read.
    EXPECT_EQ(back.load("lies.met"), c.count == 3);
    EXPECT_EQ(back.list()->size(), c.loaded);
    back.deleteAll();
  }
}

TEST_F(RecordFiles, ALeftoverBakFileIsLoaded) {
  MetaList original;
  fillThree(original);
  ASSERT_TRUE(original.save("list.met", false));
  std::filesystem::rename("list.met", "list.met.bak");
  MetaList back;
  EXPECT_TRUE(back.load("list.met"));
  EXPECT_EQ(hex(diskForm(back)), hex(diskForm(original)));
  EXPECT_TRUE(std::filesystem::exists("list.met.bak")) << "reading renames nothing";
  EXPECT_FALSE(std::filesystem::exists("list.met"));
  back.deleteAll();
  original.deleteAll();
}

// A record whose writing gives up, as a serialiser with a problem does.
class Unwritable : public Meta {
 public:
  bool toDisk(i4_file*) override { return false; }
};

TEST_F(RecordFiles, AFailedSafeSaveKeepsThePreviousFile) {
  MetaList list;
  fillThree(list);
  ASSERT_TRUE(list.save("list.met", true));
  std::vector<uint8_t> before = testsupport::readBytes("list.met");
  // The failing record comes last, so three good ones are already written when the save fails, and
  // the previous file must still be unchanged.
  list.add(new Unwritable());
  reports_.take();
  EXPECT_FALSE(list.save("list.met", true));
  EXPECT_EQ(testsupport::readBytes("list.met"), before);
  EXPECT_FALSE(std::filesystem::exists("list.met.bak"));
  // Two messages in order: the list saver reports that a record failed, then the safe file reports
  // that it kept the old content.
  EXPECT_EQ(reports_.take(), "ERROR: Serializable::saveList()\nERROR: list.met not saved, the previous file is kept\n");
  list.deleteAll();
}

}  // namespace
