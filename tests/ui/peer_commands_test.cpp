// The console's "message" command: what it refuses and the chat start it
// posts for the transfer side.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/meta/UserMeta.h"
#include "core/net/MessageQ.h"
#include "core/util/TextUtil.h"
#include "tests/ui/console_support.h"
#include "ui/console/FlockCLC.h"

namespace {

using uitest::CapturedReporter;
using uitest::ScriptedInput;

// Takes the chat starts (message 22) off the program's queue.
class ChatStarts : public MessageHandler {
 public:
  // Takes ownership of the posted UserMeta, so clearing users frees the records of an earlier row.
  void handleMessage(MessageQ::Message* message) override {
    users.emplace_back(static_cast<UserMeta*>(message->pointer()));
  }
  std::vector<std::unique_ptr<UserMeta>> users;
};

struct MessageCommand : ::testing::Test {
  MessageCommand() { messageQ.setHandler(&starts, IMSG_STARTCHAT); }
  // The destructor body runs before the members are destroyed, so the shared queue no longer
  // points to starts when starts goes away.
  ~MessageCommand() override { messageQ.setHandler(nullptr, IMSG_STARTCHAT); }
  void run() {
    while (messageQ.size() > 0) messageQ.doTask(0);
  }

  ChatStarts starts;
  CapturedReporter out;
  ScriptedInput input{false};
  FlockCLC table{&input};
};

TEST_F(MessageCommand, RefusesAnAddressWithoutAUsablePort) {
  for (const char* line : {"message", "message 127.0.0.1", "message 127.0.0.1 0", "message 127.0.0.1 x",
                           "message 127.0.0.1 70000"}) {
    SCOPED_TRACE(line);
    out.clear();
    table.execute(line);
    // Delivers whatever the command queued; without this the empty list below would prove nothing.
    run();
    EXPECT_EQ(out.text(), "Invalid arguments\n");
    EXPECT_TRUE(starts.users.empty()) << "nothing posted";
  }
}

TEST_F(MessageCommand, PostsAChatStartWithTheAddressAndPort) {
  struct Case {
    const char* line;
    uint32_t id;
    uint16_t port;
  };
  // Ports 50000 and 65535 lie above 32767, so reading them as signed 16-bit numbers would spoil
  // them. Text that is no address still posts a start, with id 0 and the port as typed.
  const Case cases[] = {
      {"message 127.0.0.5 4005", parseIP("127.0.0.5"), 4005},
      {"message 127.0.0.6 50000", parseIP("127.0.0.6"), 50000},
      {"message 127.0.0.7 65535", parseIP("127.0.0.7"), 65535},
      {"message not.an.address 7", 0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    starts.users.clear();
    out.clear();
    table.execute(c.line);
    run();
    EXPECT_EQ(out.text(), "");
    // Stops the test on failure, since the next line reads element 0.
    ASSERT_EQ(starts.users.size(), 1u);
    const UserMeta& user = *starts.users[0];
    EXPECT_EQ(user.id, c.id);
    EXPECT_EQ(user.port, c.port);
    EXPECT_TRUE(user.hash.isZero()) << "known by address alone";
  }
}

}  // namespace
