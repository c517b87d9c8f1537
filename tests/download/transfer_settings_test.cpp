// The transfer settings: every key read from the settings record with its
// default, written back, the reserve in kilobytes held as 64-bit bytes, the
// directories created, the temporary directory refused while downloads exist
// and the door port kept to 1..65535.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "core/settings/CoreOptions.h"
#include "download/DLPool.h"
#include "download/Download.h"
#include "download/TransferSettings.h"
#include "tests/core/net/reporter_capture.h"
#include "tests/support/test_support.h"

namespace {

// A path that does not exist makes stat fail and gives false, so the tests can use this for
// directories that must exist and for ones that must not.
bool isDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A scratch base directory with a settings record of its own; the process's
// transfer settings and "doorPort" are put back afterwards.
class SettingsFixture : public ::testing::Test {
 protected:
  // save copies the process's present settings into saved_, and TearDown loads them back from
  // there. baseDir is set on it as well because load builds its paths below that directory.
  void SetUp() override {
    saved_.baseDir = scratch_.path().c_str();
    TransferSettings::save(saved_);
    keptHorde_ = TransferSettings::hordeEnabled();
    // getInt returns whether the key exists, so TearDown can tell a record without a door port
    // from one that stores a number.
    keptDoorKey_ = coreOptions.getInt("doorPort", keptDoor_);
    keptOwnPort_ = coreOptions.ownPort();
    options_.baseDir = scratch_.path().c_str();
  }
  void TearDown() override {
    // The hook goes first: the lambda of the door test refers to a local variable that is gone by
    // now, so nothing below may reach it.
    TransferSettings::setDoorHook(nullptr);
    TransferSettings::load(saved_);
    TransferSettings::setHordeEnabled(keptHorde_);
    // The key is removed and set again only if it was there before, so a record that had no door
    // port ends without one.
    coreOptions.settings().removeTag("doorPort");
    if (keptDoorKey_) coreOptions.setInt("doorPort", keptDoor_);
    coreOptions.setOwnPort(keptOwnPort_);
  }
  std::string base(const std::string& name) { return scratch_.file(name); }

  testsupport::ScratchDir scratch_;
  CoreOptions saved_;
  CoreOptions options_;
  bool keptHorde_ = true;
  bool keptDoorKey_ = false;
  int32_t keptDoor_ = 0;
  uint16_t keptOwnPort_ = 0;
};

// resHD is in bytes here, while the key of the same name counts kilobytes: the default of
// 104857600 bytes is 102400 KB.
struct Expected {
  uint16_t door;
  std::string incoming;  // below the base directory
  std::string temp;
  bool saveCor;
  uint32_t verifyCancel, pmAllow, frAllow;
  uint64_t resHD;
  bool horde;
};

// Integers are stored signed, so a reserve of 4294967295 KB stands in the table as -1. The texts
// are relative to the base directory, but an empty one is passed on as it is. hordeBefore is the
// value held when load runs, which matters when the key is missing.
struct LoadCase {
  const char* what;
  std::map<std::string, int32_t> ints;
  std::map<std::string, std::string> texts;
  bool hordeBefore;
  Expected expected;
};

// The reserve of 3145728 KB becomes 3221225472 bytes, which no longer fits 32 bits signed. A door
// port outside the range falls back to 4662; cut to 16 bits, 70000 would show up as 4464 instead.
// A hordeEnabled of 7 reads as on.
TEST_F(SettingsFixture, LoadTakesEveryKeyOrItsDefault) {
  const LoadCase cases[] = {
      {"nothing stored", {}, {}, true, {4662, "incoming", "temp", true, 1, 0, 0, 104857600, true}},
      {"hordeEnabled missing keeps the value held", {}, {}, false,
       {4662, "incoming", "temp", true, 1, 0, 0, 104857600, false}},
      {"every key",
       {{"doorPort", 5123}, {"saveCor", 0}, {"verifyCancel", 0}, {"pmAllow", 2}, {"frAllow", 1},
        {"resHD", 3145728}, {"hordeEnabled", 0}},
       {{"incoming", "in/deep"}, {"temp", "tmp/deeper"}},
       true,
       {5123, "in/deep", "tmp/deeper", false, 0, 2, 1, 3221225472ull, false}},
      {"empty directories take the defaults", {}, {{"incoming", ""}, {"temp", ""}}, true,
       {4662, "incoming", "temp", true, 1, 0, 0, 104857600, true}},
      {"the largest reserve stays whole", {{"resHD", -1}}, {}, true,
       {4662, "incoming", "temp", true, 1, 0, 0, 4294967295ull * 1024, true}},
      {"port 70000 is not a port", {{"doorPort", 70000}}, {}, true,
       {4662, "incoming", "temp", true, 1, 0, 0, 104857600, true}},
      {"port 0", {{"doorPort", 0}}, {}, true, {4662, "incoming", "temp", true, 1, 0, 0, 104857600, true}},
      {"a negative port", {{"doorPort", -4662}}, {}, true,
       {4662, "incoming", "temp", true, 1, 0, 0, 104857600, true}},
      {"the highest port", {{"doorPort", 65535}, {"hordeEnabled", 7}}, {}, false,
       {65535, "incoming", "temp", true, 1, 0, 0, 104857600, true}},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets a new record, so keys set by an earlier row cannot reach a later one. The
    // transfer settings themselves are static and carry over until load replaces them.
    CoreOptions options;
    options.baseDir = scratch_.path().c_str();
    for (const auto& [key, value] : c.ints) options.setInt(key.c_str(), value);
    for (const auto& [key, value] : c.texts)
      options.setString(key.c_str(), value.empty() ? "" : base(value).c_str());
    // This has to come before load, which leaves the held value alone when the record has no
    // hordeEnabled key.
    TransferSettings::setHordeEnabled(c.hordeBefore);
    TransferSettings::load(options);
    const Expected& e = c.expected;
    EXPECT_EQ(TransferSettings::doorPort(), e.door);
    // load also sets the port on the record it reads, with the fallback applied: a stored 70000
    // leaves ownPort at 4662.
    EXPECT_EQ(options.ownPort(), e.door) << "the hellos carry the door port";
    EXPECT_EQ(TransferSettings::incomingDir(), base(e.incoming).c_str());
    EXPECT_EQ(TransferSettings::tempDir(), base(e.temp).c_str());
    EXPECT_TRUE(isDirectory(base(e.incoming)));
    EXPECT_TRUE(isDirectory(base(e.temp)));
    EXPECT_EQ(TransferSettings::saveCor(), e.saveCor);
    EXPECT_EQ(TransferSettings::verifyCancel(), e.verifyCancel);
    EXPECT_EQ(TransferSettings::pmAllow(), e.pmAllow);
    EXPECT_EQ(TransferSettings::frAllow(), e.frAllow);
    EXPECT_EQ(TransferSettings::resHD(), e.resHD);
    EXPECT_EQ(TransferSettings::hordeEnabled(), e.horde);
    // These four paths follow baseDir and are the same in each row, wherever incoming and temp
    // point.
    EXPECT_EQ(TransferSettings::knownMetPath(), base("known.met").c_str());
    EXPECT_EQ(TransferSettings::friendMetPath(), base("friend.met").c_str());
    EXPECT_EQ(TransferSettings::shareDatPath(), base("share.dat").c_str());
    EXPECT_EQ(TransferSettings::uploadQueuePath(), base("uploadq.dat").c_str());
  }
}

// Each value differs from the default load would use, so a key that load ignored would come back
// from save with the wrong number.
TEST_F(SettingsFixture, SaveWritesEveryKeyAndLoadReadsItBack) {
  options_.setInt("doorPort", 6001);
  options_.setInt("resHD", 3145728);
  options_.setInt("hordeEnabled", 0);
  options_.setInt("pmAllow", 1);
  options_.setInt("frAllow", 2);
  options_.setInt("saveCor", 0);
  options_.setInt("verifyCancel", 0);
  options_.setString("incoming", base("finished").c_str());
  options_.setString("temp", base("partial").c_str());
  TransferSettings::load(options_);

  CoreOptions written;
  TransferSettings::save(written);
  const std::map<std::string, int32_t> ints = {{"doorPort", 6001}, {"resHD", 3145728}, {"hordeEnabled", 0},
                                               {"pmAllow", 1},      {"frAllow", 2},      {"saveCor", 0},
                                               {"verifyCancel", 0}};
  for (const auto& [key, value] : ints) {
    SCOPED_TRACE(key);
    // -99 is not among the expected values, so a getInt that returned true without storing a value
    // would be noticed.
    int32_t stored = -99;
    EXPECT_TRUE(written.getInt(key.c_str(), stored));
    EXPECT_EQ(stored, value);
  }
  EXPECT_STREQ(written.getText("incoming"), base("finished").c_str());
  EXPECT_STREQ(written.getText("temp"), base("partial").c_str());

  // A reserve set in bytes is written in whole kilobytes.
  TransferSettings::setResHD(3221225472ull + 1023);
  // 3221225472 + 1023 bytes is one byte short of 3145729 KB, so the division by 1024 rounds down
  // to 3145728. The record already holds a reserve, which this second save replaces.
  TransferSettings::save(written);
  int32_t kb = 0;
  written.getInt("resHD", kb);
  EXPECT_EQ(static_cast<uint32_t>(kb), 3145728u);
}

TEST_F(SettingsFixture, TheTemporaryDirectoryIsRefusedWhileADownloadExists) {
  TransferSettings::load(options_);
  const i4_str before = TransferSettings::tempDir();
  DLPool pool;
  // The capture has to be in place before the first setTemp, because its whole text is compared:
  // empty for the unchanged directory, exactly one line after the refusal.
  nettest::CapturedReporter out;

  EXPECT_FALSE(TransferSettings::setTemp(before.c_str(), pool)) << "the same directory changes nothing";
  EXPECT_EQ(out.text(), "");

  auto* download = new Download(&pool);
  // The test holds its own reference while the download is in the list and gives it back with
  // release once the list has let go.
  download->addRef();
  pool.downloadList.add(download);
  EXPECT_FALSE(TransferSettings::setTemp(base("elsewhere").c_str(), pool));
  EXPECT_EQ(out.text(), "Can't change temporary directory with pending downloads.\n");
  EXPECT_EQ(TransferSettings::tempDir(), before);
  // The refusal comes before the directory is created, so a rejected path leaves nothing on disk.
  EXPECT_FALSE(isDirectory(base("elsewhere")));

  pool.downloadList.remove(download);
  download->release();
  // Neither level of this path exists yet, as the check above showed for the upper one, so both
  // have to be created.
  EXPECT_TRUE(TransferSettings::setTemp(base("elsewhere/below").c_str(), pool));
  EXPECT_EQ(TransferSettings::tempDir(), base("elsewhere/below").c_str());
  EXPECT_TRUE(isDirectory(base("elsewhere/below")));
}

TEST_F(SettingsFixture, SetIncomingCreatesTheDirectory) {
  // The path is three levels deep, so the missing parents have to be created along with the last
  // directory.
  TransferSettings::setIncoming(base("a/b/c").c_str());
  EXPECT_EQ(TransferSettings::incomingDir(), base("a/b/c").c_str());
  EXPECT_TRUE(isDirectory(base("a/b/c")));
}

TEST_F(SettingsFixture, TheDoorMovesOnlyToAnotherValidPort) {
  options_.setInt("doorPort", 4700);
  TransferSettings::load(options_);
  int moves = 0;
  // The hook counts through a reference to the local variable, so it must be cleared before
  // anything calls it after this test; TearDown does that.
  TransferSettings::setDoorHook([&moves] { ++moves; });

  // moves is the running total after the row, not the count for that row. The rows share one door
  // and one counter, so their order matters.
  struct Case {
    uint32_t port;
    bool accepted;
    int moves;
    uint16_t door;
  };
  // 65536 and 70000 would become 0 and 4464 in 16 bits, so the range is checked on the 32-bit
  // value. Setting the port already in use is accepted without calling the hook: 4700 keeps the
  // total at 0, and the second 65535 keeps it at 2.
  const Case cases[] = {{0, false, 0, 4700},     {65536, false, 0, 4700}, {70000, false, 0, 4700},
                        {4700, true, 0, 4700},   {4701, true, 1, 4701},   {65535, true, 2, 65535},
                        {65535, true, 2, 65535}, {1, true, 3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(TransferSettings::setDoorPort(c.port), c.accepted);
    EXPECT_EQ(moves, c.moves);
    EXPECT_EQ(TransferSettings::doorPort(), c.door);
  }
  // The settings were loaded from options_, yet setDoorPort writes to the process-wide
  // coreOptions. That is why the fixture saves and restores the key and the own port there.
  int32_t key = 0;
  EXPECT_TRUE(coreOptions.getInt("doorPort", key));
  EXPECT_EQ(key, 1) << "every reader of the setting sees the new port";
  EXPECT_EQ(coreOptions.ownPort(), 1);
}

}  // namespace
