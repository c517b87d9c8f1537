/*
 * Checks how events reach the console through the core, transfer and flock interfaces, which one
 * console object implements together. Output is captured and compared as exact text, so an event
 * the console ignores must leave it empty. The later tests go through the global interface
 * pointers, which are shared state, as is the door port.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/settings/CoreOptions.h"
#include "download/DLPool.h"
#include "download/TransferSettings.h"
#include "tests/ui/console_support.h"
#include "ui/UIInterfaces.h"

namespace {

using uitest::CapturedReporter;

const std::string kHint = "Port is probably in use.\nChange port by typing: 'port ####' at the prompt.\n";

TEST(EventInterfaces, TheConsoleShowsOnlyTheEventsItHandles) {
  CapturedReporter out;
  FclcUI& ui = out.ui();
  TransferUI& transfer = ui;
  FlockUI& flock = ui;
  CoreUI& core = ui;
  core.coreStarted();
  transfer.serviceCount(3);
  transfer.downloadChanged(nullptr);
  transfer.downloadRemoved(nullptr);
  transfer.uploadRemoved(7);
  transfer.uploadChanged(nullptr);
  transfer.friendsChanged();
  transfer.hashingFile("a file");
  transfer.hashingDone();
  transfer.chatMessage(nullptr, "hello");
  transfer.sharedFileChanged(nullptr);
  flock.networkSize(10, 20);
  flock.searchResult(nullptr);
  flock.bootFinished(true);
  flock.explorerReply(nullptr, 1, 2);
  // The one thing it answers: the download pool's list.
  EXPECT_EQ(transfer.downloadList(), &dlPool.downloadList);
  // Checked before the search ends, since that call does print.
  EXPECT_EQ(out.text(), "");

  flock.searchFinished(nullptr, nullptr, 3, 10);
  EXPECT_EQ(out.text(), "Got results. (3,10)\n");
}

TEST(EventInterfaces, CantListenNamesTheDoorPort) {
  CapturedReporter out;
  const uint16_t kept = TransferSettings::doorPort();
  ASSERT_TRUE(TransferSettings::setDoorPort(4662));
  transferUI->cantListen();
  EXPECT_EQ(out.text(), "ERROR: can't listen on port 4662.\n" + kHint);

  // Without clearing, the first message would still precede the second; a second port shows that
  // the number is read at each call.
  out.clear();
  ASSERT_TRUE(TransferSettings::setDoorPort(4999));
  transferUI->cantListen();
  EXPECT_EQ(out.text(), "ERROR: can't listen on port 4999.\n" + kHint);

  TransferSettings::setDoorPort(kept);
}

TEST(EventInterfaces, ThePointersAreNeverNull) {
  CapturedReporter out;
  FclcUI& ui = out.ui();
  coreUI = &ui;
  transferUI = &ui;
  flockUI = &ui;
  resetEventInterfaces();
  ASSERT_NE(coreUI, nullptr);
  ASSERT_NE(transferUI, nullptr);
  ASSERT_NE(flockUI, nullptr);
  // Cast to the base first: with several bases, the FlockUI part may lie at another address than
  // the whole object.
  EXPECT_NE(static_cast<void*>(flockUI), static_cast<void*>(static_cast<FlockUI*>(&ui)));
  // The built-in interfaces keep every default.
  flockUI->searchFinished(nullptr, nullptr, 1, 2);
  coreUI->coreStarted();
  // Had flockUI still led to the console, this would hold "Got results. (1,2)".
  EXPECT_EQ(out.text(), "");
}

}  // namespace
