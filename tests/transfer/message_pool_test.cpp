// Private messages in process over loopback: which texts "pmAllow" takes
// from whom, the frames a conversation puts on the wire, what the front end
// is told and when, the uses conversations hold on their Peers, the bound on
// conversations, and conversations started by address.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/net/ConnectThread.h"
#include "core/net/MessageQ.h"
#include "i4min/threads/linux/linux_threads.h"
#include "tests/support/test_support.h"
#include "tests/transfer/peer_messages_fixture.h"
#include "transfer/MessagePool.h"
#include "transfer/TransferHandler.h"
#include "ui/UIInterfaces.h"

namespace {

using namespace peertest;

// The front end's chat events as lines: "message <state> <text>" and
// "changed <state>".
class RecordingChats : public TransferUI {
 public:
  void chatMessage(MessageSession* session, const char* text) override {
    events.push_back("message " + std::to_string(session->state()) + " " + text);
  }
  void chatSessionChanged(MessageSession* session) override {
    events.push_back("changed " + std::to_string(session->state()));
  }
  std::vector<std::string> take() {
    std::vector<std::string> out;
    out.swap(events);
    return out;
  }
  std::vector<std::string> events;
};

using Lines = std::vector<std::string>;

// A port above 32,767 that nothing listens on.
uint16_t closedHighPort() {
  for (uint16_t port = 40001; port < 60000; port += 7) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = nettest::loopback(port);
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (free) return port;
  }
  return 0;
}

// The raw client of the fixture is the user "ab" on 127.0.0.1:5001 (hash
// bytes 0x11); the pool connects out through a pending-connect list and
// hands failures to a transfer handler over a queue of the test's own; the
// chat pool tells a recording front end, bound as the program binds it.
class Chats : public PeerMessages {
 protected:
  Chats() { them.port = 5001; }
  void SetUp() override {
    PeerMessages::SetUp();
    threadsBefore = i4_get_thread_count();
    pending = std::make_unique<PendingConnectList>(sockets);
    peers.setHost({[this] { return sockets->connectionCount(); }, [this] { return pending.get(); }, &queue});
    handler.registerMessages(queue);
    transferUI = &ui;
    messagePool.setEvents({[](MessageSession* chat, const char* text) { transferUI->chatMessage(chat, text); },
                           [](MessageSession* chat) { transferUI->chatSessionChanged(chat); }});
  }
  void TearDown() override {
    // A connect thread leaves the list before it hands on or deletes its
    // Peer, which reaches the pool: its end is awaited too.
    EXPECT_TRUE(testsupport::waitUntil([&] { return pending->size() == 0 && i4_get_thread_count() <= threadsBefore; }))
        << "connect threads still at work";
    messagePool.clear();
    messagePool.setMaxSessions(MessagePool::kMaxSessions);
    pending.reset();
    PeerMessages::TearDown();
    while (queue.size() != 0) queue.doTask(0);
    resetEventInterfaces();
  }
  // The "message" command's record: the address alone.
  static UserMeta byAddress(uint32_t ip, uint16_t port) {
    UserMeta user;
    user.id = ip;
    user.port = port;
    return user;
  }
  // Message 22 as the console posts it, handled at once.
  MessageSession* startChat(uint32_t ip, uint16_t port) {
    UserMeta record = byAddress(ip, port);
    MessageQ::Message message{IMSG_STARTCHAT, reinterpret_cast<uintptr_t>(new UserMeta(record))};
    handler.handleMessage(&message);
    return messagePool.findSession(&record);
  }
  MessageSession* chatWithClient() { return startChat(them.id, them.port); }
  // Runs the queue and the sockets until done() or a generous deadline
  // (connect threads work beside the test).
  template <typename Done>
  bool runUntil(Done done) {
    return testsupport::waitUntil(done, testsupport::kEventLimitMs, [&](int32_t ms) {
      queue.doTask(0);
      sockets->doTask(ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }

  RecordingChats ui;
  MessageQ queue;
  TransferHandler handler{&peers, &downloads.pool, &transferGateway};
  std::unique_ptr<PendingConnectList> pending;
  uint32_t threadsBefore = 0;
};

TEST_F(Chats, PmAllowDecidesWhoseTextsAreTaken) {
  enum Who { kStranger, kFriend, kOpenChat };
  struct Case {
    uint32_t pmAllow;
    Who who;
    bool taken;
  };
  const Case cases[] = {
      {0, kStranger, true}, {0, kFriend, true},  {0, kOpenChat, true},  //
      {1, kStranger, false}, {1, kFriend, true}, {1, kOpenChat, true},  //
      {2, kStranger, false}, {2, kFriend, false}, {2, kOpenChat, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("pmAllow " + std::to_string(c.pmAllow) + " who " + std::to_string(c.who));
    messagePool.clear();
    friendList.clear();
    TransferSettings::setPmAllow(c.pmAllow);
    if (c.who == kFriend) {
      // Known by the user hash its hello brought, under another address.
      UserMeta known;
      known.id = parseIP("10.1.2.3");
      known.port = 999;
      std::memset(known.hash.data, them.hashByte, 16);
      friendList.addFriend(&known);
    }
    if (c.who == kOpenChat) {
      ASSERT_NE(chatWithClient(), nullptr);
    }
    ui.take();
    EXPECT_EQ(ask(payload(ICLT_MESSAGE, {str("hi")})), c.taken ? Bytes{} : payload(ICLT_MESSAGE_REFUSED));
    EXPECT_EQ(ui.take(), c.taken ? Lines{"message 0 hi"} : Lines{});
    EXPECT_EQ(messagePool.sessionCount(), c.taken || c.who == kOpenChat ? 1u : 0u) << "one conversation per user";
    EXPECT_EQ(peer->useCount(), c.taken || c.who == kOpenChat ? 1 : 0) << "one use by the conversation";
  }
}

TEST_F(Chats, TextsBothWays) {
  MessageSession* chat = chatWithClient();
  ASSERT_NE(chat, nullptr);
  ASSERT_EQ(chat->state(), MessageSession::kConnected);
  EXPECT_EQ(chat->peer(), peer);

  // Out: exactly one 78 frame; the peer's idle time starts again.
  peer->setIdleTime(50000);
  EXPECT_TRUE(chat->sendMessage("hey %s\n"));
  EXPECT_EQ(peer->idleTime(), 1u);
  sockets->doTask(10);
  EXPECT_EQ(receiveFrame(fd), payload(ICLT_MESSAGE, {str("hey %s\n")}));

  // In: a 300-character text reaches the front end cut to 200, taken as it
  // is (format directives and control bytes are the front end's to show).
  ui.take();
  const std::string odd = "%n%s\x1b[2J";
  EXPECT_EQ(ask(payload(ICLT_MESSAGE, {str(odd + std::string(300 - odd.size(), 'x'))})), Bytes{});
  EXPECT_EQ(ui.take(), Lines{"message 0 " + odd + std::string(200 - odd.size(), 'x')});

  // The other side refuses: failed, told, the use given back; nothing more goes out.
  EXPECT_EQ(ask(payload(ICLT_MESSAGE_REFUSED)), Bytes{});
  EXPECT_EQ(ui.take(), (Lines{"message 3 Is not accepting calls.", "changed 3"}));
  EXPECT_EQ(chat->state(), MessageSession::kFailed);
  EXPECT_EQ(peer->useCount(), 0);
  EXPECT_TRUE(peer->isDroppable()) << "the incoming Peer, unheld, may make room";
  EXPECT_FALSE(chat->sendMessage("lost"));
  send(fd, payload(ICLT_PING));
  EXPECT_EQ(receiveFrame(fd), payload(ICLT_PONG)) << "no 78 before the pong";
}

TEST_F(Chats, FrontEndHearsOfEveryChangeOfState) {
  struct Step {
    const char* what;
    std::function<void()> act;
    Lines told;
    uint32_t state;
    int32_t uses;
  };
  MessageSession* chat = nullptr;
  const Step steps[] = {
      {"message 22: connected at once", [&] { chat = chatWithClient(); }, {"changed 0"}, 0, 1},
      {"started again: still one use", [&] { chatWithClient(); }, {"changed 0"}, 0, 1},
      {"a text in: no change told", [&] { ask(payload(ICLT_MESSAGE, {str("a")})); }, {"message 0 a"}, 0, 1},
      {"a connect to its address failed", [&] { peers.connectFailed(them.id, them.port); }, {"changed 3"}, 3, 0},
      {"a connect elsewhere failed", [&] { peers.connectFailed(them.id, them.port + 1); }, {}, 3, 0},
      {"a refusal from someone else", [&] { messagePool.notAccepting(nullptr); }, {}, 3, 0},
      {"a text in starts it again", [&] { ask(payload(ICLT_MESSAGE, {str("b")})); }, {"message 0 b"}, 0, 1},
      {"refused", [&] { ask(payload(ICLT_MESSAGE_REFUSED)); }, {"message 3 Is not accepting calls.", "changed 3"}, 3,
       0},
      {"message 22 again", [&] { chatWithClient(); }, {"changed 0"}, 0, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    ASSERT_NE(chat, nullptr);
    EXPECT_EQ(ui.take(), s.told);
    EXPECT_EQ(chat->state(), s.state);
    EXPECT_EQ(peer->useCount(), s.uses);
  }
  // The Peer goes: closed, told, and nothing left to give back.
  close(fd);
  clients.erase(std::remove(clients.begin(), clients.end(), fd), clients.end());
  ASSERT_TRUE(runUntil([&] { return !listed(peer); }));
  EXPECT_EQ(ui.take(), Lines{"changed 4"});
  EXPECT_EQ(chat->state(), MessageSession::kClosed);
  EXPECT_EQ(chat->peer(), nullptr);
  EXPECT_FALSE(chat->sendMessage("gone"));
}

TEST_F(Chats, AChatByAddressConnectsOutAndTakesThePeersNameButNoHash) {
  int listener = nettest::listenLoopback();
  const uint16_t port = nettest::localPort(listener);
  MessageSession* chat = startChat(them.id, port);
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(chat->state(), MessageSession::kConnecting);
  EXPECT_EQ(ui.take(), Lines{"changed 1"});

  // The far end takes the call and answers the hello as user "far".
  int far = -1;
  ASSERT_TRUE(runUntil([&] { return nettest::readable(listener, 0); }));
  far = accept(listener, nullptr, nullptr);
  clients.push_back(far);
  ASSERT_TRUE(runUntil([&] { return nettest::readable(far, 0); }));
  Bytes hello = receiveFrame(far);
  ASSERT_FALSE(hello.empty());
  EXPECT_EQ(hello[0], ICLT_HELLO);
  HelloUser farUser;
  farUser.hashByte = 0x55;
  farUser.port = port;
  farUser.name = "far";
  nettest::sendAll(far, nettest::frame(peertest::hello(farUser, true)));
  ASSERT_TRUE(runUntil([&] { return chat->state() == MessageSession::kConnected; }));
  EXPECT_EQ(ui.take(), Lines{"changed 0"});
  EXPECT_STREQ(chat->user.name(), "far");
  EXPECT_TRUE(chat->user.hash.isZero());
  Peer* outgoing = chat->peer();
  ASSERT_NE(outgoing, nullptr);
  EXPECT_EQ(outgoing->useCount(), 1);

  // Its texts, which carry the hash, find this conversation: no second one,
  // and with "pmAllow" 2 they are taken.
  TransferSettings::setPmAllow(2);
  EXPECT_EQ(messagePool.findSession(&outgoing->user), chat);
  nettest::sendAll(far, nettest::frame(payload(ICLT_MESSAGE, {str("from far")})));
  ASSERT_TRUE(runUntil([&] { return !ui.events.empty(); }));
  EXPECT_EQ(ui.take(), Lines{"message 0 from far"});
  EXPECT_EQ(messagePool.sessionCount(), 1u);
  EXPECT_EQ(outgoing->useCount(), 1);

  // Refused: the use is given back and the unheld outgoing Peer closes.
  nettest::sendAll(far, nettest::frame(payload(ICLT_MESSAGE_REFUSED)));
  ASSERT_TRUE(runUntil([&] { return chat->state() == MessageSession::kFailed; }));
  EXPECT_TRUE(gone(far));
  EXPECT_EQ(ui.take(), (Lines{"message 3 Is not accepting calls.", "changed 3"}));
  close(listener);
}

TEST_F(Chats, AChatToAClosedHighPortFailsThroughTheConnectFailure) {
  const uint16_t port = closedHighPort();
  ASSERT_GT(port, 32767);
  MessageSession* chat = startChat(them.id, port);
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(ui.take(), Lines{"changed 1"});
  ASSERT_TRUE(runUntil([&] { return chat->state() == MessageSession::kFailed; }));
  EXPECT_EQ(ui.take(), Lines{"changed 3"});
  EXPECT_FALSE(chat->sendMessage("x"));
}

TEST_F(Chats, ConversationsAreBoundedAndOnlyThoseWithoutAPeerMakeWay) {
  messagePool.setMaxSessions(3);
  MessageSession* held = chatWithClient();  // holds the client's Peer
  ASSERT_EQ(held->state(), MessageSession::kConnected);
  // Strangers that cannot be reached (no room for a connection): no Peer.
  coreOptions.maxConnections = 0;
  auto stranger = [](uint8_t n) {
    UserMeta user = byAddress(parseIP("127.0.0.2"), static_cast<uint16_t>(2000 + n));
    std::memset(user.hash.data, n, 16);
    return user;
  };
  for (uint8_t n = 1; n <= 4; n++) {
    UserMeta user = stranger(n);
    EXPECT_TRUE(messagePool.gotMessage(&user, "x")) << int(n);
  }
  EXPECT_EQ(messagePool.sessionCount(), 3u);
  UserMeta first = stranger(1), second = stranger(2), last = stranger(4);
  EXPECT_EQ(messagePool.findSession(&first), nullptr) << "the oldest without a Peer went";
  EXPECT_EQ(messagePool.findSession(&second), nullptr);
  EXPECT_NE(messagePool.findSession(&last), nullptr);
  EXPECT_EQ(messagePool.findSession(&held->user), held) << "the one with a Peer stays";

  // Every conversation with a Peer: a new user's text is refused.
  messagePool.setMaxSessions(1);
  messagePool.clear();
  coreOptions.maxConnections = 20;
  ASSERT_NE(chatWithClient(), nullptr);
  UserMeta late = stranger(9);
  EXPECT_FALSE(messagePool.gotMessage(&late, "x"));
  EXPECT_EQ(messagePool.sessionCount(), 1u);
  EXPECT_EQ(peer->useCount(), 1);
}

// Which conversation a record finds, and which Peer a connecting
// conversation takes, on a pool with no connections.
TEST(MessagePoolMatching, RecordsFindConversationsByHashElseByAddress) {
  MessagePool pool;
  ClientPool peers;
  pool.setPeers(&peers);
  const uint32_t ip = parseIP("127.0.0.7");
  auto record = [&](uint16_t port, uint8_t hashByte) {
    UserMeta user;
    user.id = ip;
    user.port = port;
    if (hashByte) std::memset(user.hash.data, hashByte, 16);
    return user;
  };
  UserMeta byAddress = record(40000, 0), withHash = record(41000, 0x22);
  MessageSession* addressed = pool.getSession(&byAddress);
  MessageSession* hashed = pool.getSession(&withHash);
  struct Case {
    const char* what;
    UserMeta user;
    MessageSession* found;
  };
  const Case cases[] = {
      {"no hash, same address", record(40000, 0), addressed},
      {"a hash, the address of the one without", record(40000, 0x33), addressed},
      {"the known hash under another address", record(1, 0x22), hashed},
      {"no hash, the address of the one with a hash", record(41000, 0), hashed},
      {"a hash, the address of another hash", record(41000, 0x33), nullptr},
      {"another port", record(40001, 0), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UserMeta user(c.user);
    EXPECT_EQ(pool.findSession(&user), c.found);
  }
  EXPECT_EQ(pool.findSession(nullptr), nullptr);
  EXPECT_EQ(pool.getSession(nullptr), nullptr);
}

TEST(MessagePoolMatching, AConnectingConversationTakesOnlyItsUsersPeer) {
  ClientPool peers;
  MessagePool pool;
  pool.setPeers(&peers);
  const uint32_t ip = parseIP("127.0.0.7"), low = 0x000456, buddy = parseIP("127.0.0.9");
  struct Case {
    const char* what;
    uint32_t chatId, chatBuddy;
    uint8_t chatHash;
    uint32_t peerId, peerBuddy;
    uint16_t peerPort;
    uint8_t peerHash;
    bool taken;
  };
  const Case cases[] = {
      {"high ID: same address and port", ip, 0, 0, ip, 0, 4000, 0x44, true},
      {"high ID: another port on the same host", ip, 0, 0, ip, 0, 4001, 0x44, false},
      {"low ID: same ID and buddy", low, buddy, 0, low, buddy, 1, 0x44, true},
      {"low ID: another buddy", low, buddy, 0, low, buddy + 1, 4000, 0x44, false},
      {"same user hash elsewhere", ip, 0, 0x44, parseIP("127.0.0.8"), 0, 1, 0x44, true},
      {"both hashes zero elsewhere", ip, 0, 0, parseIP("127.0.0.8"), 0, 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UserMeta user;
    user.id = c.chatId;
    user.buddyIP = c.chatBuddy;
    user.port = 4000;
    if (c.chatHash) std::memset(user.hash.data, c.chatHash, 16);
    MessageSession chat(user, &pool);
    Peer far(c.peerId, c.peerPort, true, &peers);
    far.user.buddyIP = c.peerBuddy;
    if (c.peerHash) std::memset(far.user.hash.data, c.peerHash, 16);
    EXPECT_EQ(chat.gotCall(&far), c.taken);
    EXPECT_EQ(chat.state(), c.taken ? MessageSession::kConnected : MessageSession::kConnecting);
    EXPECT_EQ(far.useCount(), c.taken ? 1 : 0);
    EXPECT_FALSE(chat.gotCall(&far)) << "only while connecting";
    EXPECT_EQ(far.useCount(), c.taken ? 1 : 0);
    chat.peerGone(&far);
  }
}

TEST(MessagePoolMatching, AFailedConnectFailsTheConversationsOfItsAddressOnly) {
  ClientPool peers;
  MessagePool pool;
  pool.setPeers(&peers);
  std::vector<std::string> told;
  pool.setEvents({nullptr, [&](MessageSession* chat) { told.push_back(chat->user.name()); }});
  auto chat = [&](const char* name, uint32_t id, uint16_t port, uint32_t buddy) {
    UserMeta user;
    user.id = id;
    user.port = port;
    user.buddyIP = buddy;
    user.setName(name);
    return pool.getSession(&user);
  };
  const uint32_t ip = parseIP("127.0.0.7"), buddy = parseIP("127.0.0.9");
  MessageSession* high = chat("high", ip, 50000, 0);
  MessageSession* other = chat("other", ip, 50001, 0);
  MessageSession* low = chat("low", 0x000456, 1, buddy);
  for (MessageSession* s : {high, other, low}) s->connectFailed(0, 0);  // nothing: another address
  pool.connectFailed(ip, 50000);
  pool.connectFailedByBuddy(buddy, 0x000457);
  pool.connectFailedByBuddy(buddy, 0x000456);
  EXPECT_EQ(told, (std::vector<std::string>{"high", "low"}));
}

}  // namespace
