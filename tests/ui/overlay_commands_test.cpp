// The console commands that drive the overlay, run in one process against a
// gateway without a socket: what they refuse, what they post, and that the
// contact view is captured for the console instead of paged on the thread
// that runs the command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/meta/Meta.h"
#include "core/meta/MetaTag.h"
#include "core/net/MessageQ.h"
#include "core/settings/CoreOptions.h"
#include "core/util/TextUtil.h"
#include "overlay/ContactList.h"
#include "overlay/FlockGateway.h"
#include "overlay/FlockHandler.h"
#include "overlay/FlockLocal.h"
#include "tests/ui/console_support.h"
#include "ui/console/FlockCLC.h"

namespace {

using uitest::CapturedReporter;
using uitest::ScriptedInput;

// A started gateway without socket, queue or task thread, installed as the
// process's gateway, and a console table.
struct OverlayConsole : ::testing::Test {
  OverlayConsole() {
    flockHandler.registerMessages(messageQ);
    out.clear();
  }
  ~OverlayConsole() override {
    // Whatever the commands posted is dropped with its data.
    while (messageQ.size() > 0) messageQ.doTask(0);
  }
  void addContacts(int n) {
    for (int i = 0; i < n; ++i) {
      Node node;
      node.id.randomize();
      node.ip = parseIP("127.0.0.1");
      node.port = static_cast<uint32_t>(5000 + i);
      gateway.contacts()->addContact(&node);
    }
  }

  CapturedReporter out;
  ScriptedInput input{false};
  uitest::InstalledGateway installed;
  FlockGateway& gateway = installed.get();
  FlockCLC table{&input};
};

TEST_F(OverlayConsole, AddressCommandsRefuseWhatNoNodeCanBe) {
  struct Case {
    const char* line;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"boot", "Invalid arguments\n"},
      {"boot 127.0.0.1", "Invalid arguments\n"},
      {"boot 127.0.0.1 0", "Invalid arguments\n"},
      {"boot 127.0.0.1 x", "Invalid arguments\n"},
      {"boot 127.0.0.1 70000", "Invalid arguments\n"},
      {"check 127.0.0.1", "Invalid arguments\n"},
      {"check 127.0.0.1 -5", "Invalid arguments\n"},
  };
  table.execute("master");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    out.clear();
    uint32_t queued = messageQ.size();
    table.execute(c.line);
    EXPECT_EQ(out.text(), c.printed);
    EXPECT_EQ(messageQ.size(), queued) << "nothing posted";
  }
}

TEST_F(OverlayConsole, BootPostsTheAddressAsTypedForTheOverlay) {
  uint32_t queued = messageQ.size();
  table.execute("boot 127.0.0.5 4005");
  EXPECT_EQ(out.text(), "");
  ASSERT_EQ(messageQ.size(), queued + 1);
  // Handled as the task thread would: the booter starts from that node.
  while (messageQ.size() > 0) messageQ.doTask(0);
  EXPECT_NE(gateway.booter().bootList().findByAddress(parseIP("127.0.0.5"), 4005), nullptr);
  EXPECT_EQ(out.text(), "ERROR: UDP port not open.\n");
}

TEST_F(OverlayConsole, UportChangesOnlyToAPortANodeCanUse) {
  struct Case {
    const char* line;
    std::string printed;
    uint16_t portAfter;
  };
  const std::vector<Case> cases = {
      {"uport", "4000\n", 4000},
      {"uport 0", "4000\n", 4000},
      {"uport x", "4000\n", 4000},
      {"uport -3", "4000\n", 4000},
      {"uport 70000", "4000\n", 4000},
      // Without a socket pool the new port cannot be opened either.
      {"uport 4001",
       "ERROR: Couldn't create UDP socket.\nPlease check your proxy settings.\nUDP port changed to 4001\n", 4001},
      {"uport 4001", "UDP port changed to 4001\n", 4001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    out.clear();
    table.execute(c.line);
    EXPECT_EQ(out.text(), c.printed);
    EXPECT_EQ(flockLocal.udpPort(), c.portAfter);
  }
}

TEST_F(OverlayConsole, TheContactViewIsCapturedAndShownByTheConsole) {
  addContacts(2);
  table.pager().attach();
  table.execute("vc");
  // The command only collects: nothing printed, nothing read from the console.
  EXPECT_TRUE(table.pager().capturing());
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(input.keysRead(), 0);
  table.pager().show(input);
  std::string text = out.text();
  EXPECT_EQ(text.rfind("Contact List:\n2 (0) contacts\n0) 127.0.0.1:500", 0), 0u) << text;
  table.pager().detach();
}

TEST_F(OverlayConsole, StatusLineAndBucketView) {
  addContacts(5);
  char* id = flockLocal.id().toHex();
  const std::string idLine = std::string("ID: ") + id + "\n";
  free(id);
  coreOptions.setOwnId(parseIP("127.0.0.1"));
  table.execute("g");
  EXPECT_EQ(out.text(), "(unclear)\n" + idLine + "127.0.0.1:0  (0.0.0.0:0)\n\nUsers: 17   Files: 0\n");

  out.clear();
  table.execute("master");
  table.execute("g");
  EXPECT_NE(out.text().find("\nBucket Depth: 0, Nodes in Bucket: 5\nUsers: 17   Files: 0\n"), std::string::npos)
      << out.text();
  out.clear();
  table.execute("vcl");
  EXPECT_EQ(out.text(), "*******************\n5*\n*******************\n");
  coreOptions.setOwnId(0);
}

}  // namespace

namespace {

TEST_F(OverlayConsole, RetestGetlocAndVbud) {
  gateway.firewall().forceStatus(FlockGateway::kOpen);
  uint32_t queued = messageQ.size();
  table.execute("retest");
  EXPECT_EQ(out.text(), "Retesting the firewall...\n");
  ASSERT_EQ(messageQ.size(), queued + 1);
  while (messageQ.size() > 0) messageQ.doTask(0);
  EXPECT_EQ(gateway.getFirewallStatus(), FlockGateway::kUndecided) << "tested again at once";
  EXPECT_EQ(gateway.firewall().state(), FirewallTask::kTesting);

  out.clear();
  gateway.updateLink();
  table.execute("getloc");
  EXPECT_EQ(out.text(), std::string(gateway.ownLink().c_str()) + "\n");
  EXPECT_EQ(out.text().rfind("bcp://0.0.0.0:", 0), 0u) << out.text();

  out.clear();
  table.execute("vbud");
  EXPECT_EQ(out.text(), "Buddies:\n");
}

}  // namespace
