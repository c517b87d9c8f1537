/*
 * Drives the process-wide core object in two ways. The fixture tests lay out description files in
 * scratch directories, call loadUiDescription and look at the resulting label, base directory or
 * printed error. The last test takes the core through a whole life: start, messages posted to the
 * queue, thread stop, shutdown. Options, string table, message queue and admin settings are
 * globals shared by all these tests, so each test sets what it depends on and cleanup resets part
 * of it.
 */
#include "ui/Core.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/meta/Meta.h"
#include "core/meta/MetaTag.h"
#include "core/net/SocketPool.h"
#include "core/settings/CoreOptions.h"
#include "core/settings/XMLStringTable.h"
#include "i4min/threads/linux/linux_threads.h"
#include "tests/support/test_support.h"
#include "ui/AdminOptions.h"
#include "ui/UIInterfaces.h"

namespace {

using testsupport::ScratchDir;
using testsupport::writeFile;

// The label goes in unescaped, so it must hold no double quote or other XML markup.
std::string description(const char* label) {
  return std::string("<ui><STRINGS><helpEcho label=\"") + label + "\"/></STRINGS></ui>";
}

void writeDescription(const std::string& dir, const std::string& text) {
  std::filesystem::create_directories(dir);
  writeFile(dir + "/ui.xml", text);
}

// Puts the description table and the "uiPath" setting back.
struct DescriptionFixture : ::testing::Test {
  ScratchDir dir;
  // The table and the options outlive the test; without this reset a loaded label would still be
  // there for the next one.
  ~DescriptionFixture() override {
    xmlStringTable.load(nullptr);
    coreOptions.setString("uiPath", "");
  }
  std::string label() { return xmlStringTable.lookupString("helpEcho").c_str(); }
};

TEST_F(DescriptionFixture, FindsTheDescriptionWhereTheSettingsOrTheSkinSay) {
  struct Case {
    const char* what;
    const char* skinLabel;    // null: no file under skins/default
    const char* customLabel;  // null: no file in the custom directory
    bool setUiPath;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no description at all", nullptr, nullptr, false, ""},
      {"the default skin", "from skin", nullptr, false, "from skin"},
      {"the path the settings give", "from skin", "from custom", true, "from custom"},
      {"a settings path without the file falls back to the skin", "from skin", nullptr, true, "from skin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir run;
    // Empties the table between cases, so that a label left by the case before cannot pass for a
    // fresh load.
    xmlStringTable.load(nullptr);
    if (c.skinLabel) writeDescription(run.file("skins/default"), description(c.skinLabel));
    if (c.customLabel) writeDescription(run.file("custom"), description(c.customLabel));
    // The temporary path string lives until the end of this statement, long enough for the call.
    // In the last case the path is set but the directory was never created.
    coreOptions.setString("uiPath", c.setUiPath ? run.file("custom/").c_str() : "");
    core.loadUiDescription();
    EXPECT_EQ(label(), c.expected);
    EXPECT_STREQ(coreOptions.baseDir.c_str(), run.path().c_str());
  }
}

TEST_F(DescriptionFixture, AMalformedDescriptionKeepsTheBuiltInTexts) {
  // Single quotes are legal XML, but this parser takes them as an error, which makes the input
  // malformed here.
  writeDescription(dir.file("skins/default"), "<ui><STRINGS><helpEcho label='single'/></STRINGS></ui>");
  testing::internal::CaptureStdout();
  core.loadUiDescription();
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.rfind("XML Error ", 0), 0u) << printed;
  EXPECT_EQ(label(), "");
  EXPECT_STREQ(xmlStringTable.get(25), "Unrecognized command. type ? for help");
}

TEST_F(DescriptionFixture, TheRootDirectoryGivesAnEmptyBaseDirectory) {
  std::string previous = std::filesystem::current_path().string();
  ASSERT_EQ(chdir("/"), 0);
  core.loadUiDescription();
  // The working directory belongs to the whole process, so it is put back before the result is
  // checked.
  ASSERT_EQ(chdir(previous.c_str()), 0);
  EXPECT_STREQ(coreOptions.baseDir.c_str(), "");
}

// Counts the start-up event.
struct StartWatcher : CoreUI {
  int started = 0;
  void coreStarted() override { ++started; }
};

// Polls every 10 ms until the condition holds or the event limit runs out; false means it never
// held.
bool waitFor(const std::function<bool()>& condition) {
  return testsupport::waitUntil(condition, testsupport::kEventLimitMs, [](int32_t) { i4_sleep_ms(10); });
}

TEST(CoreRun, StartsServesItsMessagesAndSavesOnShutdown) {
  ScratchDir dir;
  StartWatcher watcher;
  CoreUI* previous = coreUI;
  core.setCoreUI(&watcher);
  fclcHandler.registerWith(messageQ);
  // The start-up posts the resume of the temporary directory (message 29)
  // to the transfer side, which this test does not start: its path is only
  // taken and freed.
  struct ImportTaker : MessageHandler {
    // The message carries an owned i4_str, so the handler that takes it must free it.
    void handleMessage(MessageQ::Message* m) override { delete static_cast<i4_str*>(m->pointer()); }
  };
  // Static because the queue keeps the pointer after the test body returns.
  static ImportTaker importTaker;
  messageQ.setHandler(&importTaker, IMSG_IMPORTTEMP);

  core.start();
  ASSERT_NE(core.socketPool(), nullptr);
  EXPECT_NE(core.pendingConnects(), nullptr);
  EXPECT_EQ(core.connectionCount(), 0);

  // The start-up message loads the remote-control settings the core read.
  coreOptions.setInt("adminDoorPort", 5123);
  messageQ.post(IMSG_STARTUP, nullptr);
  // The queue is served asynchronously; the checks below hold only once the start-up message has
  // been handled.
  fclcHandler.waitForStartup();
  EXPECT_TRUE(fclcHandler.started());
  EXPECT_EQ(watcher.started, 1);
  EXPECT_EQ(adminOptions.port, 5123u);

  // The filter reload message reads the filter file again.
  writeFile(coreOptions.filterPath.c_str(), "forbidden\n");
  Meta record;
  record.addTag(MetaTag::makeTagById(TAG_NAME, "a forbidden file"));
  // Must be false first, or the wait below would prove nothing about the reload.
  EXPECT_FALSE(core.filter().isFiltered(&record));
  messageQ.post(IMSG_RELOADFILTERS, nullptr);
  EXPECT_TRUE(waitFor([&record] { return core.filter().isFiltered(&record); }));

  // The shut-down message puts the remote-control settings into the record
  // (a message leaves the queue once it has been handled).
  adminOptions.port = 6000;
  // Port 6000 differs from the 5123 loaded at start-up, so reading 6000 back shows the handler
  // copied it.
  messageQ.post(IMSG_SHUTDOWN, nullptr);
  EXPECT_TRUE(waitFor([] { return messageQ.size() == 0; }));
  core.stopThread();
  EXPECT_EQ(core.state(), Thread::STOPPED);
  int32_t port = 0;
  EXPECT_TRUE(coreOptions.getInt("adminDoorPort", port));
  EXPECT_EQ(port, 6000);

  core.shutdown();
  EXPECT_EQ(core.socketPool(), nullptr);
  EXPECT_EQ(core.pendingConnects(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir.file("pref.met")));
  // The watcher is a local, so the core must let go of it before the test returns.
  core.setCoreUI(previous);
  adminOptions = AdminOptions();
}

}  // namespace
