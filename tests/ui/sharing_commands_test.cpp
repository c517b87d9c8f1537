/*
 * Runs the console's sharing and settings commands one line at a time and compares the printed
 * text and the posted messages with what each line should give. The fixture points the settings at
 * a scratch directory and binds a real share list to the gateway; a line goes through the command
 * table, which changes that list or the settings, reports to a captured reporter and posts to the
 * main queue. Nothing is rescanned or imported, since the test handles those messages itself. The
 * settings, gateway and download pool outlive a test, so leftovers would reach later ones.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/meta/FileMeta.h"
#include "core/net/MessageQ.h"
#include "core/util/LL.h"
#include "download/DLPool.h"
#include "download/TransferSettings.h"
#include "tests/support/test_support.h"
#include "tests/ui/console_support.h"
#include "transfer/HashThread.h"
#include "transfer/ShareList.h"
#include "transfer/TransferGateway.h"
#include "transfer/TransferHandler.h"
#include "ui/SharingHost.h"
#include "ui/UIInterfaces.h"
#include "ui/console/FlockCLC.h"

namespace {

namespace fs = std::filesystem;
using uitest::CapturedReporter;
using uitest::ScriptedInput;

// What the commands posted: rescans (16) and imports (29) with their path.
class PostedMessages : public MessageHandler {
 public:
  PostedMessages() {
    messageQ.setHandler(this, IMSG_RESCANSHARED);
    messageQ.setHandler(this, IMSG_IMPORTTEMP);
  }
  void handleMessage(MessageQ::Message* message) override {
    if (message->id == IMSG_IMPORTTEMP) {
      // The message carries a heap string that its handler has to delete; a null text is recorded
      // as "29 " with nothing after it.
      auto* path = static_cast<i4_str*>(message->pointer());
      seen_.push_back("29 " + std::string(path->c_str() ? path->c_str() : ""));
      delete path;
    } else {
      seen_.push_back("16");
    }
  }
  // Everything posted since the last call.
  std::vector<std::string> take() {
    while (messageQ.size() > 0) messageQ.doTask(0);
    // Leaves seen_ empty, so the next call reports only newer messages.
    return std::exchange(seen_, {});
  }

 private:
  std::vector<std::string> seen_;
};

// One command line, what it printed and what it posted.
struct Step {
  std::string line;
  std::string said;
  std::vector<std::string> posted;
};

// The console with the gateway's shared directories held by a real list.
class SharingCommands : public ::testing::Test {
 protected:
  SharingCommands() {
    incoming_ = dir_.file("incoming");
    temp_ = dir_.file("temp");
    fs::create_directories(temp_);
    TransferSettings::setIncoming(incoming_.c_str());
    TransferSettings::setTempDir(temp_.c_str());
    host_.bind();
    // Without a saved list only the incoming directory is shared, which is why it is number 1 in
    // the tests below.
    shares_.setDirectories(nullptr);
    // The hashing thread is driven by nobody here: its passes only count.
    hashThread.host.wake = [] {};
    // Drops whatever the set-up posted, so that the first step is compared with its own messages
    // only.
    posted_.take();
  }
  ~SharingCommands() override {
    // The gateway outlives host_, so it has to let go of the sharing object before the members are
    // destroyed.
    transferGateway.setSharing({});
    posted_.take();
  }

  std::string run(const std::string& line) {
    out_.clear();
    table_.execute(line.c_str());
    return out_.text();
  }
  void runSteps(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      SCOPED_TRACE(step.line);
      EXPECT_EQ(run(step.line), step.said);
      // An empty expectation counts too: a line that should post nothing fails here if it does,
      // and its message cannot leak into the next step.
      EXPECT_EQ(posted_.take(), step.posted);
    }
  }
  std::vector<std::string> directories() {
    std::vector<std::string> out;
    LL copies;
    // The list receives heap copies that belong to the caller. Each is deleted once read, so
    // copies must not be walked a second time.
    shares_.forEachDirectory(&copies);
    LLNode* cursor = nullptr;
    while (auto* path = static_cast<i4_str*>(copies.next(cursor))) {
      out.emplace_back(path->c_str());
      delete path;
    }
    return out;
  }

  testsupport::ScratchDir dir_;
  std::string incoming_, temp_;
  CapturedReporter out_;
  ScriptedInput input_;
  // Keeps a pointer to input_, which therefore has to be declared first.
  FlockCLC table_{&input_};
  SharingHost host_{transferGateway, hashThread, transferHandler};
  // Refers to the list inside host_, so it has to stay declared after it.
  ShareList& shares_ = host_.shareList();
  PostedMessages posted_;
};


TEST_F(SharingCommands, AddAndRemoveSharedDirectories) {
  const std::string blank = dir_.file("with blank");
  fs::create_directories(blank);
  fs::create_directories(dir_.file("rel"));
  const std::vector<std::string> rescan = {"16"};
  // The steps build on each other. After the three additions the list is incoming, "with blank",
  // "rel"; "u 2" takes out the second and "rel" moves up to 2. "u 1" then removes incoming, which
  // comes back at the end. A number out of range such as 9 or -1 prints nothing and still posts a
  // rescan, whereas 0, a word or no number is refused without one.
  const std::vector<Step> steps = {
      {"a", "Invalid arguments.\n", {}},
      {"a ", "Invalid arguments.\n", {}},
      {"a " + dir_.file("none"), "directory not valid: " + dir_.file("none") + "\n", {}},
      {"a " + blank, "", rescan},
      {"a " + blank, "directory already added.\n", rescan},
      {"a rel", "", rescan},
      {"vs", "(1) " + incoming_ + "\n(2) " + blank + "\n(3) " + dir_.file("rel") + "\n", {}},
      {"u", "Invalid Directory number.\n", {}},
      {"u 0", "Invalid Directory number.\n", {}},
      {"u x", "Invalid Directory number.\n", {}},
      {"u 9", "", rescan},
      {"u -1", "", rescan},
      {"u 2", "", rescan},
      {"vs", "(1) " + incoming_ + "\n(2) " + dir_.file("rel") + "\n", {}},
      // The incoming directory stays shared.
      {"u 1", "", rescan},
      {"vs", "(1) " + dir_.file("rel") + "\n(2) " + incoming_ + "\n", {}},
      {"refresh", "", rescan},
  };
  runSteps(steps);

  // Records of the pass over a removed directory may still wait in the
  // queue: "u" starts a new pass at once, so the thread refuses them.
  const uint32_t pass = hashThread.pass();
  // The list is now "rel", then incoming, so this removes "rel". The pass has to change within the
  // command itself, since the posted rescan is only recorded here.
  run("u 1");
  EXPECT_EQ(hashThread.pass(), pass + 1);
}

TEST_F(SharingCommands, ATreeIsAddedDepthFirstWithoutHiddenNamesOrDirectoriesReachedTwice) {
  const std::string tree = dir_.file("tree");
  for (const char* d : {"tree/b/deep", "tree/c", "tree/.hidden/inner", "tree/b/.git"}) fs::create_directories(dir_.file(d));
  // A link to an ancestor and a second one to the same place would repeat
  // the tree without end; a link to a sibling names a directory listed.
  fs::create_directory_symlink(tree, tree + "/b/deep/up");
  fs::create_directory_symlink(tree, tree + "/c/up");
  fs::create_directory_symlink(tree + "/c", tree + "/b/sibling");
  run("a+ " + tree);
  // One rescan covers the whole tree, however many directories were added.
  EXPECT_EQ(posted_.take(), std::vector<std::string>{"16"});
  std::vector<std::string> dirs = directories();
  // Incoming, the tree, b, b/deep, and c once, under whichever of its two names was reached first.
  // The hidden directories and both "up" links add nothing.
  ASSERT_EQ(dirs.size(), 5u);
  EXPECT_EQ(dirs[0], incoming_);
  EXPECT_EQ(dirs[1], tree);
  std::vector<std::string> below(dirs.begin() + 2, dirs.end());
  // Depth first: b's own subdirectory follows b at once, whichever of the
  // two links to c comes first in the listing.
  auto at = [&](const std::string& name) { return std::find(below.begin(), below.end(), name) - below.begin(); };
  // A missing name gives 3, the size of below, so anything less than 3 means the name was found.
  ASSERT_LT(at(tree + "/b"), 3);
  EXPECT_EQ(at(tree + "/b/deep"), at(tree + "/b") + 1);
  EXPECT_TRUE(at(tree + "/c") < 3 || at(tree + "/b/sibling") < 3);

  // Errors as for "a".
  EXPECT_EQ(run("a+"), "Invalid arguments.\n");
  EXPECT_EQ(run("a+ " + dir_.file("none")), "directory not valid: " + dir_.file("none") + "\n");
  EXPECT_TRUE(posted_.take().empty());
}

TEST_F(SharingCommands, SharedFilesAreListedAndShown) {
  EXPECT_EQ(run("vf"), "None.\n");
  auto* record = new FileMeta();
  record->setName("film.avi");
  record->setFileSize(1234);
  transferGateway.addSharedFile(record);
  std::string all = run("vf");
  EXPECT_NE(all.find("film.avi"), std::string::npos) << all;
  std::string one = run("vf 1");
  EXPECT_NE(one.find("film.avi"), std::string::npos) << one;
  EXPECT_NE(one.find("1234"), std::string::npos) << one;
  // Files are numbered from 1. With one file shared, 2 is past the end, and 0 or a word gets the
  // same answer as an empty list.
  EXPECT_EQ(run("vf 2"), "None.\n");
  EXPECT_EQ(run("vf 0"), "None.\n");
  EXPECT_EQ(run("vf x"), "None.\n");
  // Taken out by its hash, since the gateway is not rebuilt for the next test.
  transferGateway.removeSharedFile(record->fileHash);
}

TEST_F(SharingCommands, DirectoriesAndSettingsAreShownAndSet) {
  const std::string newTemp = dir_.file("new temp");
  const std::string newIncoming = dir_.file("new/incoming");
  // Each line sees what the earlier ones set. Setting the current temp directory again does
  // nothing, while a new one is announced and its path posted for import. A port is taken up to
  // 65535; 65536, 0 and -4 only print the current one. A word reads as 0, so "port x" is refused
  // but "pral x" sets status 0, which is valid. For "save" and "horde" a leading "-" switches off
  // and anything else switches on.
  const std::vector<Step> steps = {
      {"temp", temp_ + "\n", {}},
      {"temp ", temp_ + "\n", {}},
      {"temp " + temp_, "", {}},
      {"temp " + newTemp, "Temp directory is now: " + newTemp + "\n", {"29 " + newTemp}},
      {"temp", newTemp + "\n", {}},
      {"in", incoming_ + "\n", {}},
      {"in " + newIncoming, "Incoming directory is now: " + newIncoming + "\n", {}},
      {"in", newIncoming + "\n", {}},
      {"import", "current : " + newTemp + "\nusage   : enter a directory path\n", {}},
      {"import /other temp", "current : " + newTemp + "\nusage   : enter a directory path\n", {"29 /other temp"}},
      {"port", "4662\n", {}},
      {"port 5000", "TCP port changed to 5000\n", {}},
      {"port", "5000\n", {}},
      {"port 70000", "5000\n", {}},
      {"port 65536", "5000\n", {}},
      {"port 0", "5000\n", {}},
      {"port -4", "5000\n", {}},
      {"port x", "5000\n", {}},
      {"port 65535", "TCP port changed to 65535\n", {}},
      {"pral", "current : 0\nusage   : status must be 0, 1, or 2\n", {}},
      {"pral 2", "Private Message Status changed to 2\n", {}},
      {"pral 7", "current : 2\nusage   : status must be 0, 1, or 2\n", {}},
      {"pral -1", "current : 2\nusage   : status must be 0, 1, or 2\n", {}},
      {"pral x", "Private Message Status changed to 0\n", {}},
      {"fral 1", "Friend File View Status changed to 1\n", {}},
      {"fral 3", "current : 1\nusage   : status must be 0, 1, or 2\n", {}},
      {"fral", "current : 1\nusage   : status must be 0, 1, or 2\n", {}},
      {"save -", "do not save corrupted\n", {}},
      {"save", "save corrupted\n", {}},
      {"save -x", "do not save corrupted\n", {}},
      {"horde -", "Horde disabled\n", {}},
      {"horde x", "Horde enabled\n", {}},
      {"horde -", "Horde disabled\n", {}},
      {"sup", "Not implemented.\n", {}},
  };
  runSteps(steps);
  // The test never creates these two, so the commands did, including the parent "new" of the
  // incoming directory.
  EXPECT_TRUE(fs::is_directory(newTemp));
  EXPECT_TRUE(fs::is_directory(newIncoming));
  // What the last accepted lines left: "fral 3" was refused, so 1 stays, and "pral x" turned 2
  // into 0.
  EXPECT_EQ(TransferSettings::doorPort(), 65535);
  EXPECT_EQ(TransferSettings::pmAllow(), 0u);
  EXPECT_EQ(TransferSettings::frAllow(), 1u);
  EXPECT_FALSE(TransferSettings::saveCor());
  EXPECT_FALSE(TransferSettings::hordeEnabled());

  // A door that cannot listen names the port now set.
  out_.clear();
  transferUI->cantListen();
  EXPECT_EQ(out_.text(),
            "ERROR: can't listen on port 65535.\nPort is probably in use.\nChange port by typing: 'port ####' at the "
            "prompt.\n");
  // These settings are static; the step that expects port 4662 relies on finding the default.
  TransferSettings::setDoorPort(TransferSettings::kDefaultDoorPort);
  TransferSettings::setSaveCor(true);
  TransferSettings::setHordeEnabled(true);
}

TEST_F(SharingCommands, TheTemporaryDirectoryStaysWhileADownloadExists) {
  FileMeta record;
  record.setName("pending.bin");
  record.setFileSize(100000);
  record.fileHash.randomize();
  dlPool.startDownload(&record);
  // Without a pending download the refusal below would prove nothing.
  ASSERT_EQ(dlPool.downloadCount(), 1u);
  const std::string other = dir_.file("other temp");
  EXPECT_EQ(run("temp " + other), "Can't change temporary directory with pending downloads.\n");
  EXPECT_EQ(run("temp"), temp_ + "\n");
  std::vector<std::string> posted = posted_.take();
  // Looks only for the import of the refused directory, so other messages in the queue do not
  // matter.
  EXPECT_EQ(std::count(posted.begin(), posted.end(), "29 " + other), 0);
  // The refusal has to come before the directory is created.
  EXPECT_FALSE(fs::exists(other));
  // The pool is global: a download left in it would make "temp" refuse in later tests.
  dlPool.stopAll();
  posted_.take();
}

TEST_F(SharingCommands, SpaceShowsTheFreeMegabytesOfBothDirectories) {
  std::string said = run("space");
  // The sizes depend on the machine, so only the layout is fixed: both lines complete, with two
  // decimals each.
  EXPECT_TRUE(std::regex_match(said, std::regex("Space free on temp partion:     [0-9]+\\.[0-9]{2}MB\n"
                                                "Space free on incoming partion: [0-9]+\\.[0-9]{2}MB\n")))
      << said;
}

TEST_F(SharingCommands, EachCommandStandsAtItsPlaceWithItsHelp) {
  std::vector<std::string> names;
  for (const Command& c : table_.commands()) names.push_back(c.name.c_str());
  // Gives the first position of a name, or names.size() if it is missing. A missing name then
  // fails as the left side of its pair; "vs", which is never on the left, is covered by the count
  // further down.
  auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  // Every pair in the fixed order, whatever stands between them.
  const std::vector<std::string> order = {"a",    "a+",   "aport", "fral", "g",    "horde",  "import",
                                          "in",   "line", "pass",  "port", "pral", "q",      "refresh",
                                          "s",    "save", "space", "sup",  "temp", "u",      "uport",
                                          "verbose", "vf", "vs"};
  for (size_t i = 0; i + 1 < order.size(); ++i) {
    SCOPED_TRACE(order[i] + " before " + order[i + 1]);
    EXPECT_LT(at(order[i]), at(order[i + 1]));
  }
  // "vs" twice, around "vr", with the same handler: the first is found.
  std::vector<size_t> vs;
  // Collects every position, because at() stops at the first.
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == "vs") vs.push_back(i);
  ASSERT_EQ(vs.size(), 2u);
  EXPECT_EQ(vs[1], static_cast<size_t>(at("vr")) + 1);
  EXPECT_LT(vs[0], static_cast<size_t>(at("vr")));
  EXPECT_STREQ(table_.commands()[vs[0]].help.c_str(), "vs\n\tView shared directories");
  EXPECT_STREQ(table_.commands()[vs[1]].help.c_str(), "vs\n\tView shared files");
  // The help may be null, and EXPECT_STREQ treats null and "" as different, so null is turned into
  // "" first.
  EXPECT_STREQ(table_.commands()[at("sup")].help.c_str() ? table_.commands()[at("sup")].help.c_str() : "", "");
  EXPECT_STREQ(table_.commands()[at("a+")].help.c_str(),
               "a+ dirname\n\tAdd shared directory include subdirectories\n\tExample: a+ c:\\program files");
  EXPECT_STREQ(table_.commands()[at("port")].help.c_str(),
               "port #\n\tSets the TCP port that you listen for other clients on. Takes effect upon restart.");
}

}  // namespace
