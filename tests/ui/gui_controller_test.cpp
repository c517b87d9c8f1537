// The remote-control door and GUI controller in process: the login and its
// refusals, one GUI at a time, the hostile cases (frame limits, the login
// deadline, the waiting cap and who gives way at it, a GUI that does not
// read, a full message queue), the request table, the status task in
// virtual time, command lines from the GUI, and the remote UI's routing of
// reports and events.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/meta/FileMeta.h"
#include "core/search/Search.h"
#include "core/settings/CoreOptions.h"
#include "i4min/file/file.h"
#include "overlay/Service.h"
#include "tests/transfer/upload_fixture.h"
#include "tests/ui/gui_fixture.h"
#include "ui/console/Servant.h"
#include "transfer/UploadPool.h"
#include "transfer/UploadSlot.h"
#include "ui/remote/GuiHandles.h"
#include "ui/remote/GuiPackets.h"

namespace {

using namespace guitest;

constexpr uint8_t IGUI_OPTIONS_OP = 0xC7;

// The wire form of a search tree of words joined by "and".
Bytes searchTree(const std::vector<const char*>& words) {
  Search s;
  for (const char* w : words) s.addNode(new SN_FindStr(w), SN_AND);
  char buffer[1024];
  i4_ram_file_class f(buffer, sizeof buffer, 0);
  EXPECT_TRUE(s.write(&f));
  return Bytes(buffer, buffer + f.tell());
}

Bytes withHash(uint8_t opcode, uint8_t fill, std::initializer_list<uint8_t> tail = {}) {
  Bytes b{opcode};
  b.insert(b.end(), 16, fill);
  b.insert(b.end(), tail);
  return b;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST_F(GuiTest, OnlyTheStoredNameAndPasswordPassTheDoor) {
  struct Case {
    const char* label;
    std::string storedName, storedPass, name, pass;
    uint8_t opcode;
    bool accepted;
    bool printed;  // "Invalid name and pass" on the console
  };
  const Case cases[] = {
      {"correct", "zor", "mivutar", "zor", "mivutar", 100, true, false},
      {"wrong password", "zor", "mivutar", "zor", "mivutaR", 100, false, true},
      {"wrong name", "zor", "mivutar", "Zor", "mivutar", 100, false, true},
      {"password with a NUL and more", "zor", "mivutar", "zor", std::string("mivutar\0x", 9), 100, false, true},
      {"blank stored credentials, blank login", "", "", "", "", 100, false, true},
      {"blank stored password", "zor", "", "zor", "", 100, false, true},
      {"quit as the first frame", "zor", "mivutar", "zor", "mivutar", 101, false, false},
  };
  int quits = 0;
  ui->host().quit = [&] { quits++; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    adminOptions.name = c.storedName.c_str();
    adminOptions.pass = c.storedPass.c_str();
    size_t before = count(out.text(), "Invalid name and pass");
    int fd = connectGui();
    sendFrame(fd, loginPayload(c.name, c.pass, c.opcode));
    std::vector<Bytes> got = frames(fd);
    if (c.accepted) {
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got[0][0], IGUI_OPTIONS_OP);
      EXPECT_NE(ui->controller(), nullptr);
      close(fd);
      clients.pop_back();
      passes(3);
      EXPECT_EQ(ui->controller(), nullptr);
    } else {
      EXPECT_TRUE(got.empty());
      EXPECT_TRUE(closed(fd));
      EXPECT_EQ(ui->controller(), nullptr);
    }
    EXPECT_EQ(count(out.text(), "Invalid name and pass") - before, c.printed ? 1u : 0u);
  }
  EXPECT_EQ(quits, 0);
}

TEST_F(GuiTest, OneGuiAtATimeTheSecondIsClosedAndTheFirstHearsOfIt) {
  int first = loggedInGui();
  int second = connectGui();
  sendFrame(second, loginPayload("zor", "mivutar"));
  EXPECT_TRUE(frames(second).empty());
  EXPECT_TRUE(closed(second));
  EXPECT_EQ(count(out.text(), "Another Control attempt"), 1u);
  std::vector<Bytes> heard = frames(first);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0][0], IGUI_REPORT);
  EXPECT_EQ(text(heard[0]), "Another Control attempt");
  sendFrame(first, {225});
  EXPECT_EQ(opcodes(frames(first)), std::vector<uint8_t>{IGUI_OPTIONS_OP});
  close(first);
  passes(3);
  int third = connectGui();
  sendFrame(third, loginPayload("zor", "mivutar"));
  EXPECT_EQ(opcodes(frames(third)), std::vector<uint8_t>{IGUI_OPTIONS_OP});
}

TEST_F(GuiTest, FramesBeyondTheLimitsCloseTheConnection) {
  struct Case {
    const char* label;
    bool loggedIn;
    uint32_t announced;
  };
  const Case cases[] = {
      {"runtime's limit before login", false, 0xFFFFFFFFu},
      {"one byte above the largest login", false, GUIController::kMaxLoginFrame + 1},
      {"one byte above the request limit", true, GUIController::kMaxRequestFrame + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    int fd = c.loggedIn ? loggedInGui() : connectGui();
    Bytes header{0xE3};
    for (int i = 0; i < 4; i++) header.push_back(static_cast<uint8_t>(c.announced >> (8 * i)));
    header.push_back(c.loggedIn ? 225 : 100);
    nettest::sendAll(fd, header);
    EXPECT_TRUE(closed(fd));
  }
  // The largest login itself is read whole and judged by its credentials.
  int fd = connectGui();
  sendFrame(fd, loginPayload(std::string(65534, 'a'), std::string(65534, 'b')));
  EXPECT_TRUE(closed(fd));
  EXPECT_EQ(count(out.text(), "Invalid name and pass"), 1u);
}

TEST_F(GuiTest, AConnectionWithoutLoginIsClosedAtTheDeadline) {
  int idle = connectGui();  // its passes count at most 30 ms
  passes(1, GUIController::kLoginDeadlineMs - 100);
  EXPECT_FALSE(closed(idle, 0, 100));
  passes(1, 100);
  EXPECT_TRUE(closed(idle));

  // A login dripped a byte a second never completes in time.
  int drip = connectGui();
  Bytes login = nettest::frame(loginPayload("zor", "mivutar"));
  size_t sent = 0;
  for (; sent < login.size() && !closed(drip, 0, 0); sent++) {
    nettest::sendAll(drip, {login[sent]});
    passes(1, 1000);
  }
  EXPECT_LT(sent, login.size());
  EXPECT_EQ(ui->controller(), nullptr);
  EXPECT_EQ(connections(), 1);  // the door alone
}

TEST_F(GuiTest, AtMostAFewConnectionsWaitForTheirLogin) {
  std::vector<int> waiting;
  for (uint32_t i = 0; i < GUIController::kMaxLoginsWaiting; i++) waiting.push_back(connectGui());
  EXPECT_EQ(connections(), static_cast<int32_t>(GUIController::kMaxLoginsWaiting) + 1);
  // The ninth waits unaccepted while all eight came within their grace...
  int ninth = connectGui();
  EXPECT_FALSE(closed(ninth, 10, 100));
  EXPECT_EQ(connections(), static_cast<int32_t>(GUIController::kMaxLoginsWaiting) + 1);
  // ...and comes in when the deadline closes them; its login, sent while it
  // waited, is read then.
  nettest::sendAll(ninth, nettest::frame(loginPayload("zor", "mivutar")));
  passes(2, GUIController::kLoginDeadlineMs);
  for (int fd : waiting) EXPECT_TRUE(closed(fd));
  passes(4);
  EXPECT_EQ(opcodes(frames(ninth)), std::vector<uint8_t>{IGUI_OPTIONS_OP});
}

// Silent connections re-opened as they are closed cannot lock the owner out:
// when the waiting logins are full, the one waiting longest gives way to a
// newcomer, but never one that came within the grace (the newcomer then
// waits unaccepted), so the owner's connection keeps its place while the
// flood pushes out its own.
TEST_F(GuiTest, AFullDoorMakesWayForANewcomerButNotForOneWithinItsGrace) {
  std::vector<int> silent;
  for (uint32_t i = 0; i < GUIController::kMaxLoginsWaiting; i++) silent.push_back(connectGui());
  passes(1, GUIController::kLoginGraceMs);
  int owner = connectGui();
  EXPECT_TRUE(closed(silent[0])) << "the one waiting longest gave way";
  EXPECT_EQ(connections(), static_cast<int32_t>(GUIController::kMaxLoginsWaiting) + 1);
  // The silent one re-opened at once pushes out the next silent one, not
  // the owner's, which came later; and so on until all left came within the
  // grace: the next newcomer waits unaccepted.
  for (uint32_t i = 1; i < GUIController::kMaxLoginsWaiting; i++) {
    SCOPED_TRACE(i);
    silent[i - 1] = connectGui();
    EXPECT_TRUE(closed(silent[i]));
  }
  silent.back() = connectGui();
  EXPECT_FALSE(closed(silent.back(), 10, 100));
  EXPECT_FALSE(closed(owner, 10, 0));
  sendFrame(owner, loginPayload("zor", "mivutar"));
  EXPECT_EQ(opcodes(frames(owner)), std::vector<uint8_t>{IGUI_OPTIONS_OP});
  EXPECT_NE(ui->controller(), nullptr);
  // The owner's login made room: the one waiting in the backlog comes in.
  EXPECT_EQ(connections(), static_cast<int32_t>(GUIController::kMaxLoginsWaiting) + 2);
}

TEST_F(GuiTest, AGuiThatDoesNotReadIsDroppedBeforeItsQueuePassesTheCap) {
  int fd = loggedInGui();
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  GUIController* controller = ui->controller();
  ASSERT_NE(controller, nullptr);
  const uint32_t block = 1024 * 1024;
  uint64_t most = 0;
  for (int i = 0; i < 64 && ui->controller(); i++) {
    auto* packet = new TCPPacket(block);  // a zero-filled frame of the whole length
    packet->file()->write_8(IGUI_HASHING);
    ui->sendToController(packet);
    if (ui->controller()) most = std::max(most, controller->heldBytes());
    passes(1);
  }
  // A socket that takes nothing more is not ready: the next pass that any
  // readiness starts (here a new connection at the door) drops it.
  connectGui();
  EXPECT_EQ(ui->controller(), nullptr);
  EXPECT_LE(most, GUIController::kMaxQueuedBytes);
  EXPECT_EQ(connections(), 2);  // the door and the new connection
}

// GUIs that fall behind what they are sent.
class GuiQueueTest : public GuiTest {
 protected:
  // A logged-in GUI that takes almost nothing: a small receive buffer it
  // never reads.
  int deafGui() {
    int fd = loggedInGui();
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    return fd;
  }
  // Queues frames of 1 MiB for the attached GUI until they hold bytes.
  void fill(uint64_t bytes) {
    GUIController* controller = ui->controller();
    while (controller->heldBytes() < bytes) {
      auto* packet = new TCPPacket(1024 * 1024);
      packet->file()->write_8(IGUI_HASHING);
      ASSERT_TRUE(ui->sendToController(packet));
    }
  }
};

// Report lines are short, but each packet keeps a buffer step of 1,024
// bytes: the cap counts what the packets hold, so it bounds memory and not
// merely the bytes a GUI would read.
TEST_F(GuiQueueTest, ManySmallReportsReachTheCapByTheMemoryTheyHold) {
  deafGui();
  GUIController* controller = ui->controller();
  ASSERT_NE(controller, nullptr);
  const char* line = "Upload Limit (KB/s):\t\t0.000000";
  const uint64_t each = std::unique_ptr<TCPPacket>(GuiPackets::report(line))->heldBytes();
  const uint64_t attempts = 2 * GUIController::kMaxQueuedBytes / 1024;
  ASSERT_EQ(controller->heldBytes(), 0u);
  uint64_t queued = 0;
  while (queued < attempts && ui->sendToController(GuiPackets::report(line))) queued++;
  // Refused exactly at the report that would pass the cap.
  EXPECT_LE(queued * each, GUIController::kMaxQueuedBytes);
  EXPECT_GT((queued + 1) * each, GUIController::kMaxQueuedBytes);
  EXPECT_EQ(controller->heldBytes(), queued * each);
  connectGui();  // a readiness, so a pass services the controller
  EXPECT_EQ(ui->controller(), nullptr);
}

// A GUI far behind what it was sent gets no request read (here 204, which
// posts a queue message) until it has taken enough to be below the mark;
// then the request waiting in its socket runs.
TEST_F(GuiQueueTest, AGuiFarBehindIsNotReadUntilItCatchesUp) {
  int fd = loggedInGui();
  GUIController* controller = ui->controller();
  ASSERT_NE(controller, nullptr);
  fill(GUIController::kReadPauseBytes + 8 * 1024 * 1024);
  sendFrame(fd, {204});
  ASSERT_GE(controller->heldBytes(), GUIController::kReadPauseBytes);
  EXPECT_EQ(queue.size(), 0u) << "a request was read while far behind";
  EXPECT_TRUE(readingUntil(fd, [&] {
    EXPECT_EQ(queue.size(), 0u);
    return controller->heldBytes() < GUIController::kReadPauseBytes;
  }));
  EXPECT_TRUE(readingUntil(fd, [&] { return queue.size() != 0; }));
  EXPECT_EQ(queue.size(), 1u) << "the request ran once the GUI caught up";
  EXPECT_EQ(ui->controller(), controller);
}

// Only a GUI that fell behind is timed, and only while it takes nothing:
// past kMaxStallMs it is dropped. (Its socket stays readable: the GUI keeps
// asking, so every pass services it.)
TEST_F(GuiQueueTest, AGuiFarBehindThatTakesNothingIsDroppedAfterItsDeadline) {
  struct Case {
    const char* label;
    uint64_t queued;  // bytes of packets waiting for the GUI
    bool dropped;
  } cases[] = {
      {"far behind", GUIController::kReadPauseBytes + 4 * 1024 * 1024, true},
      {"behind, but less than the mark", GUIController::kReadPauseBytes / 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    int fd = deafGui();
    GUIController* controller = ui->controller();
    ASSERT_NE(controller, nullptr);
    fill(c.queued);
    sendFrame(fd, {212});  // left unread whenever the GUI is far behind
    // Until the socket takes nothing more, the clock standing still: the
    // deadline below is the test's own.
    uint64_t before = 0;
    auto unchanged = [&] {
      const uint64_t now = controller->heldBytes();
      return std::exchange(before, now) == now;
    };
    EXPECT_TRUE(testsupport::waitUntil(unchanged, testsupport::kEventLimitMs, [&](int32_t) { passes(3, 0); }));
    passes(1, GUIController::kMaxStallMs - 100);
    EXPECT_EQ(ui->controller(), controller) << "dropped before its deadline";
    passes(2, 200);
    EXPECT_EQ(ui->controller() == nullptr, c.dropped);
    if (ui->controller()) {
      passes(3, GUIController::kMaxStallMs);
      EXPECT_EQ(ui->controller(), controller);
      close(fd);
      clients.pop_back();
      EXPECT_TRUE(passesUntil([&] { return !ui->controller(); }));
    }
    ASSERT_EQ(ui->controller(), nullptr);
  }
}

TEST_F(GuiTest, NoFrameIsReadWhileTheQueueHoldsMoreThanItsLimit) {
  int fd = loggedInGui();
  for (uint32_t i = 0; i <= GUIController::kMaxQueuedMessages; i++) queue.post(200, nullptr);
  sendFrame(fd, {225});
  EXPECT_TRUE(frames(fd).empty());
  queue.doTask(0);  // now exactly at the limit
  passes(3);
  EXPECT_EQ(opcodes(frames(fd)), std::vector<uint8_t>{IGUI_OPTIONS_OP});
}

// Records the messages the requests post; searches are released as the
// overlay's handler would.
class PostRecorder : public MessageHandler {
 public:
  void handleMessage(MessageQ::Message* m) override {
    posted.push_back({m->id, m->data != 0});
    if (m->id == IMSG_SEARCH) {
      auto* s = static_cast<ServiceSearch*>(m->pointer());
      searches.push_back(s);
      keywords.push_back(s->getText().c_str());
      i4_str tree;
      if (s->getRoot()) s->getRoot()->print(tree);
      trees.push_back(tree.c_str() ? tree.c_str() : "");
    }
    if (m->id == IMSG_STARTDOWNLOAD) delete static_cast<FileMeta*>(m->pointer());
  }
  void releaseAll() {
    for (ServiceSearch* s : searches) s->release();
    searches.clear();
  }
  struct Post {
    uint32_t id;
    bool withData;
    bool operator==(const Post&) const = default;
  };
  std::vector<Post> posted;
  std::vector<ServiceSearch*> searches;
  std::vector<std::string> keywords, trees;
};

TEST_F(GuiTest, RequestsThatPostOrAnswerOrDoNothing) {
  PostRecorder recorder;
  for (uint32_t id : {IMSG_SEARCH, IMSG_UNHANDLED6, IMSG_SEARCHNODE, IMSG_UNHANDLED8, IMSG_UNHANDLED9, IMSG_STARTDOWNLOAD})
    queue.setHandler(&recorder, id);
  ui->host().sharedDirs = [] { return std::vector<i4_str>{i4_str("/a"), i4_str("/bc")}; };
  struct Case {
    const char* label;
    Bytes payload;
    std::vector<PostRecorder::Post> posts;
    std::vector<uint8_t> answers;
    const char* debug;  // a debug line that must appear
  };
  Bytes search202{202};
  for (uint8_t b : searchTree({"Holiday", "mp3"})) search202.push_back(b);
  Bytes short202{202};
  for (uint8_t b : searchTree({"ab", "mp3"})) short202.push_back(b);
  Bytes tree205{205};
  for (uint8_t b : searchTree({"word"})) tree205.push_back(b);
  Bytes list216{216};
  put16(list216, 1000);
  Bytes badMeta{226, 1, 2, 3};
  const Case cases[] = {
      {"212", {212}, {}, {}, nullptr},
      {"214", {214}, {}, {}, nullptr},
      {"216 with count 1,000 and nothing after", list216, {}, {}, nullptr},
      {"202 posts a search of its own", search202, {{IMSG_SEARCH, true}}, {}, nullptr},
      {"202 with a keyword under 3 characters", short202, {}, {}, nullptr},
      {"202 with a tree that does not read", {202, 9}, {}, {}, nullptr},
      {"203 posts 8 without data", {203}, {{IMSG_UNHANDLED8, false}}, {}, nullptr},
      {"204 posts 7 without data", {204}, {{IMSG_SEARCHNODE, false}}, {}, nullptr},
      {"205 posts 6 without data", tree205, {{IMSG_UNHANDLED6, false}}, {}, nullptr},
      {"206 posts 9 without data", {206}, {{IMSG_UNHANDLED9, false}}, {}, nullptr},
      {"207 of a hash never received", withHash(207, 0x42), {}, {}, nullptr},
      {"208 of no download", withHash(208, 0x42), {}, {}, nullptr},
      {"211 with priority 4", withHash(211, 0x42, {4}), {}, {}, nullptr},
      {"227 of no download", withHash(227, 0x42), {}, {}, nullptr},
      {"229 with value 3", withHash(229, 0x42, {3}), {}, {}, nullptr},
      {"226 that does not read", badMeta, {}, {}, nullptr},
      {"215", {215}, {}, {IGUI_SHARED_DIRS}, nullptr},
      {"224", {224}, {}, {IGUI_SHARED_FILES}, nullptr},
      {"225", {225}, {}, {IGUI_OPTIONS_OP}, nullptr},
      {"228", {228}, {}, {IGUI_DISK_STATUS}, nullptr},
      {"100 after the login", loginPayload("zor", "mivutar"), {}, {}, "Unknown msg from TCPConnection: 100"},
      {"an unknown opcode", {150}, {}, {}, "Unknown msg from TCPConnection: 150"},
  };
  int fd = loggedInGui();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    recorder.posted.clear();
    sendFrame(fd, c.payload);
    while (queue.size() != 0) queue.doTask(0);
    EXPECT_EQ(recorder.posted, c.posts);
    EXPECT_EQ(opcodes(frames(fd)), c.answers);
    if (c.debug) {
      EXPECT_NE(out.text().find(c.debug), std::string::npos);
    }
    EXPECT_NE(ui->controller(), nullptr);  // the connection stays
  }
  // Each 202 hands over a search of its own, keyed by its first word.
  sendFrame(fd, search202);
  while (queue.size() != 0) queue.doTask(0);
  ASSERT_EQ(recorder.searches.size(), 2u);
  EXPECT_NE(recorder.searches[0], recorder.searches[1]);
  EXPECT_EQ(recorder.keywords[0], "holiday");
  EXPECT_NE(recorder.trees[0].find("mp3"), std::string::npos);
  recorder.releaseAll();
  // The shared directories in list order, counted exactly.
  sendFrame(fd, {215});
  std::vector<Bytes> dirs = frames(fd);
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs[0], (Bytes{0xAC, 2, 0, 2, 0, '/', 'a', 3, 0, '/', 'b', 'c'}));
}

// 207 starts only a result the remote UI kept (a file record handed to
// addSearchResult, kept once per hash); a network result reaches the GUI
// and is kept nowhere, so 207 of it starts nothing.
TEST_F(GuiTest, A207StartsAKeptResultAndNeverANetworkResult) {
  PostRecorder recorder;
  queue.setHandler(&recorder, IMSG_STARTDOWNLOAD);
  int fd = loggedInGui();
  FileMeta kept;
  ASSERT_TRUE(kept.fileHash.fromHex("61616161616161616161616161616161"));
  Service network;
  ASSERT_TRUE(network.descId.fromHex("51515151515151515151515151515151"));
  ui->addSearchResult(&kept);
  ui->addSearchResult(&kept);
  ui->searchResult(&network);
  passes(2);
  EXPECT_EQ(opcodes(frames(fd)), (std::vector<uint8_t>{IGUI_SEARCH_RESULT, IGUI_SEARCH_RESULT, IGUI_SEARCH_RESULT}));
  struct Case {
    const char* label;
    uint8_t fill;
    std::vector<PostRecorder::Post> posts;
  };
  const Case cases[] = {
      {"a kept result", 0x61, {{IMSG_STARTDOWNLOAD, true}}},
      {"the same again", 0x61, {{IMSG_STARTDOWNLOAD, true}}},
      {"a network result", 0x51, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    recorder.posted.clear();
    sendFrame(fd, withHash(207, c.fill));
    while (queue.size() != 0) queue.doTask(0);
    EXPECT_EQ(recorder.posted, c.posts);
  }
}

TEST_F(GuiTest, AShortPayloadOrAnUnreadableStringClosesTheConnection) {
  Bytes longCount{102, 0xFF, 0xFF, 'a'};
  Bytes shortText{102, 10, 0, 'a', 'b', 'c'};
  const struct {
    const char* label;
    Bytes payload;
  } cases[] = {
      {"208 with 15 bytes of hash", Bytes(16, 208)},
      {"211 without priority", withHash(211, 1)},
      {"229 without value", withHash(229, 1)},
      {"216 with one byte of count", {216, 1}},
      {"102 with the length 0xFFFF", longCount},
      {"102 shorter than its length", shortText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    int fd = loggedInGui();
    sendFrame(fd, c.payload);
    EXPECT_TRUE(closed(fd));
    EXPECT_EQ(ui->controller(), nullptr);
  }
  EXPECT_NE(out.text().find("Exception in TCPConnection::doTask"), std::string::npos);
}

TEST_F(GuiTest, StatusCountsOnlySubscribedTimeAndSurvivesOffAndOnInOnePass) {
  int fd = loggedInGui();
  auto pass = [&](int64_t ms) {
    clock.now += ms;
    tasks.run();
    passes(2);
    return opcodes(frames(fd, 100));
  };
  const std::vector<uint8_t> status{IGUI_UPLOAD_STATUS};
  pass(0);
  EXPECT_TRUE(pass(5000).empty());  // nothing subscribed: no time counts
  sendFrame(fd, {219});
  EXPECT_TRUE(pass(3000).empty());
  EXPECT_EQ(pass(1), status);
  EXPECT_TRUE(pass(3000).empty());  // started again at 0
  // Off and on again in one pass: the task stays and keeps counting.
  nettest::sendAll(fd, nettest::frame({220}));
  nettest::sendAll(fd, nettest::frame({219}));
  passes(3);
  EXPECT_EQ(pass(1), status);
  // Off: time stands still; on again: it goes on from what was left.
  sendFrame(fd, {220});
  EXPECT_TRUE(pass(2000).empty());
  EXPECT_TRUE(pass(10000).empty());
  sendFrame(fd, {219});
  EXPECT_TRUE(pass(2000).empty());
  EXPECT_EQ(pass(1001), status);
}

TEST_F(GuiTest, TheStatusTaskIsNeverCalledAfterItsControllerWent) {
  tasks.run();
  uint32_t before = tasks.taskCount();
  int fd = loggedInGui();
  sendFrame(fd, {219});
  tasks.run();
  EXPECT_EQ(tasks.taskCount(), before + 1);
  close(fd);
  clients.pop_back();
  passes(3);
  EXPECT_EQ(ui->controller(), nullptr);
  clock.now += 10000;
  tasks.run();  // under the sanitizers a call into the freed task would show
  EXPECT_EQ(tasks.taskCount(), before);
}

// An interpreter with commands that page, report and measure their line.
class RecordingServant : public Servant {
 public:
  RecordingServant() {
    addCommand("pg", [this](char*) {
      pager().reset();
      mainUI->report("paged");
    }, nullptr, false);
    addCommand("len", [this](char* line) { lengths.push_back(std::strlen(line)); }, nullptr, false);
    addCommand("oops", [](char*) { mainUI->reportError("oops\n"); }, nullptr, false);
  }
  std::vector<size_t> lengths;
};

class GuiLineTest : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    saved = servant;
    servant = &console;
    console.registerHandlers(queue);
  }
  void TearDown() override {
    servant = saved;
    GuiTest::TearDown();
  }
  Bytes command(const std::string& line) {
    Bytes b{102};
    putText(b, line);
    return b;
  }
  RecordingServant console;
  Servant* saved = nullptr;
};

TEST_F(GuiLineTest, AGuiLineStartsNoCaptureAndEndsNoConsoleWait) {
  int fd = loggedInGui();
  sendFrame(fd, command("pg"));
  while (queue.size() != 0) queue.doTask(0);
  passes(2);
  EXPECT_FALSE(console.pager().capturing());
  EXPECT_FALSE(console.done());
  std::vector<Bytes> got = frames(fd);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][0], IGUI_REPORT);
  EXPECT_EQ(text(got[0]), "paged");
  EXPECT_NE(out.text().find("paged"), std::string::npos);  // and on the console
  // The same line typed at the console pages and ends its wait.
  console.execute("pg");
  EXPECT_TRUE(console.pager().capturing());
  EXPECT_TRUE(console.done());
}

TEST_F(GuiLineTest, ALineOf65534CharactersRunsWhole) {
  int fd = loggedInGui();
  std::string line = "len " + std::string(65534 - 4, 'x');
  sendFrame(fd, command(line));
  while (queue.size() != 0) queue.doTask(0);
  EXPECT_EQ(console.lengths, std::vector<size_t>{65534});
  EXPECT_NE(ui->controller(), nullptr);
}

TEST_F(GuiLineTest, QuitEndsTheRunAtOnce) {
  int quits = 0;
  ui->host().quit = [&] { quits++; };
  int fd = loggedInGui();
  sendFrame(fd, {101});
  EXPECT_FALSE(console.running());
  EXPECT_EQ(quits, 1);
  EXPECT_TRUE(frames(fd).empty());
}

TEST_F(GuiLineTest, ReportsGoToBothErrorsOnlyToTheGuiAndLongTextsAreCut) {
  int fd = loggedInGui();
  const std::string big(5000, 'r');
  struct Case {
    const char* label;
    std::function<void()> call;
    std::vector<uint8_t> gui;
    std::string gotText;  // the GUI's text (the console's too, when it prints)
    bool console;
  };
  const Case cases[] = {
      {"report", [] { mainUI->report("hello %d", 7); }, {IGUI_REPORT}, "hello 7", true},
      {"error", [] { mainUI->reportError("bad %s", "thing"); }, {IGUI_ERROR}, "bad thing", false},
      {"debug", [] { mainUI->debug("dbg %d", 1); }, {}, "dbg 1", true},
      {"print", [] { mainUI->print("prt"); }, {}, "prt", true},
      {"long report cut to its buffer", [&] { mainUI->report("%s", big.c_str()); }, {IGUI_REPORT},
       std::string(GuiPackets::kReportBuffer - 1, 'r'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    size_t before = out.text().size();
    c.call();
    passes(2);
    std::vector<Bytes> got = frames(fd, 100);
    EXPECT_EQ(opcodes(got), c.gui);
    if (!got.empty()) {
      EXPECT_EQ(text(got[0]), c.gotText);
    }
    std::string printed = out.text().substr(before);
    EXPECT_EQ(printed.find(c.gotText) != std::string::npos, c.console);
    if (c.console) {
      EXPECT_EQ(printed.find(c.gotText + "r"), std::string::npos);
    }
  }
  // A print line is cut at its 256-byte buffer.
  size_t before = out.text().size();
  mainUI->print("%s", big.c_str());
  EXPECT_EQ(out.text().size() - before, GuiPackets::kPrintBuffer - 1);
  // Without a GUI an error reaches the console.
  close(fd);
  clients.pop_back();
  passes(3);
  mainUI->reportError("lonely\n");
  EXPECT_NE(out.text().find("lonely"), std::string::npos);
}

TEST_F(GuiTest, EventsBecomePacketsWhileAGuiIsAttached) {
  int fd = loggedInGui();
  Service result;
  struct Case {
    const char* label;
    std::function<void()> raise;
    uint8_t opcode;  // 0: nothing reaches the GUI
  };
  const Case cases[] = {
      {"hashing", [&] { ui->hashingFile("song.mp3"); }, IGUI_HASHING},
      {"friends", [&] { ui->friendsChanged(); }, IGUI_FRIENDS_CHANGED},
      {"upload removed", [&] { ui->uploadRemoved(7); }, IGUI_UPLOAD_REMOVED},
      {"search result", [&] { ui->searchResult(&result); }, IGUI_SEARCH_RESULT},
      {"chat", [&] { ui->chatMessage(nullptr, "hi"); }, 0},
      {"core started", [&] { ui->coreStarted(); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.raise();
    passes(2);
    std::vector<uint8_t> want;
    if (c.opcode) want.push_back(c.opcode);
    EXPECT_EQ(opcodes(frames(fd, 100)), want);
  }
  ui->uploadRemoved(0x01020304);
  passes(2);
  EXPECT_EQ(frames(fd), (std::vector<Bytes>{{IGUI_UPLOAD_REMOVED, 4, 3, 2, 1}}));
}

TEST_F(GuiTest, UploadSlotsAreAnnouncedAndTheirRemovalToldByTheSameHandle) {
  int fd = loggedInGui();
  UploadPool pool;
  pool.slotChanged = [&](UploadSlot* s) { ui->uploadChanged(s); };
  pool.slotRemoved = [&](UploadSlot* s) { ui->uploadRemoved(guiHandles.release(s)); };
  UploadSlot* slot = pool.addSlot();
  passes(2);
  std::vector<Bytes> added = frames(fd);
  ASSERT_EQ(opcodes(added), std::vector<uint8_t>{IGUI_UPLOAD});
  Bytes handle(added[0].begin() + 1, added[0].begin() + 5);
  EXPECT_NE(handle, Bytes(4, 0));
  pool.removeSlot(slot);
  passes(2);
  Bytes removed{IGUI_UPLOAD_REMOVED};
  removed.insert(removed.end(), handle.begin(), handle.end());
  EXPECT_EQ(frames(fd), std::vector<Bytes>{removed});
}

// The upload side of the transfer tests (a pool over a fake peer pool, in
// virtual time) as a part of a GUI test.
class UploadSide : public uploadtest::UploadTest {
 public:
  UploadSide() { SetUp(); }
  ~UploadSide() override { TearDown(); }
  void TestBody() override {}
  // p asks for the file and is served: the start request, a pass, the
  // range request.
  void serve(Peer* p, uint8_t hashByte, std::vector<uint32_t> range) {
    pool->onStartUploadRequest(p, uploadtest::hashOf(hashByte));
    run(1);
    request(p, hashByte, std::move(range));
  }
  using UploadTest::fake;
  using UploadTest::peer;
  using UploadTest::pool;
  using UploadTest::share;
};

// The handle of the last IGUI_UPLOAD among fs whose slot serves the named
// user (the name as the user record holds it: u16 length, bytes); 0 for none.
uint32_t lastUploadHandleOf(const std::vector<Bytes>& fs, const std::string& user) {
  Bytes name;
  putText(name, user);
  uint32_t handle = 0;
  for (const Bytes& f : fs) {
    if (f.size() < 5 || f[0] != IGUI_UPLOAD) continue;
    if (std::search(f.begin() + 5, f.end(), name.begin(), name.end()) == f.end()) continue;
    handle = f[1] | f[2] << 8 | f[3] << 16 | uint32_t(f[4]) << 24;
  }
  return handle;
}

// A slot the tuner drops after its trial reaches the GUI as
// IGUI_UPLOAD_REMOVED with the handle its IGUI_UPLOAD packets named.
TEST_F(GuiTest, ASlotTheTunerDropsIsToldToTheGuiByItsHandle) {
  double savedLimit = coreOptions.uploadLimit(), savedRate = coreOptions.currentUpSpeed;
  UploadSide side;
  UploadPool& pool = *side.pool;
  pool.slotChanged = [&](UploadSlot* s) { ui->uploadChanged(s); };
  pool.slotRemoved = [&](UploadSlot* s) { ui->uploadRemoved(guiHandles.release(s)); };
  ui->host().uploadSlots = [&] { return pool.slots(); };
  int fd = loggedInGui();
  coreOptions.setUploadLimit(8.2);
  side.share(1, 4000000);
  pool.addSlot();
  pool.addSlot();
  for (int i = 0; i < 4; i++) side.serve(side.peer(2 + i), 1, {0, 486400});
  side.fake->rate = 8;
  coreOptions.currentUpSpeed = 8;
  pool.tuner().tick(5001);
  ASSERT_EQ(pool.tuner().state(), UploadSlotTuner::kDropTrial);
  std::string user = pool.tuner().underTest()->getUserName().c_str();
  coreOptions.currentUpSpeed = 7.7;  // the rate held: the slot goes
  pool.tuner().tick(45001);
  ASSERT_EQ(pool.slots().size(), 3u);
  EXPECT_TRUE(passesUntil([&] { return ui->controller()->queuedPackets() == 0; }));
  std::vector<Bytes> got = frames(fd);
  uint32_t announced = lastUploadHandleOf(got, user);
  ASSERT_NE(announced, 0u) << user;
  ASSERT_FALSE(got.empty());
  Bytes removed{IGUI_UPLOAD_REMOVED};
  for (int i = 0; i < 4; i++) removed.push_back(static_cast<uint8_t>(announced >> (8 * i)));
  EXPECT_EQ(got.back(), removed);
  ui->host().uploadSlots = [] { return std::vector<UploadSlot*>(); };
  coreOptions.setUploadLimit(savedLimit);
  coreOptions.currentUpSpeed = savedRate;
}

TEST_F(GuiTest, GuiTrafficIgnoresTheTransferLimits) {
  int fd = loggedInGui();
  setLimits(0.001, 0.001);  // a byte a second each way
  const uint32_t size = 1024 * 1024;
  auto* packet = new TCPPacket(size);
  packet->file()->write_8(IGUI_HASHING);
  ui->sendToController(packet);
  size_t got = 0;
  testsupport::waitUntil([&] { return got >= size + 5; }, testsupport::kEventLimitMs, [&](int32_t ms) {
    sockets->doTask(ms);
    got += nettest::receive(fd, size + 5 - got, 20).size();
  });
  EXPECT_EQ(got, size + 5);
}

// Reports and hashing events from another thread while GUIs log in and
// leave on the task thread: a controller never goes while a packet is being
// queued on it.
TEST_F(GuiTest, GuiThreadsQueueWhileControllersComeAndGo) {
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop) {
      ui->hashingFile("file");
      mainUI->report("from another thread");
    }
  });
  for (int i = 0; i < 10; i++) {
    int fd = loggedInGui();
    passes(2);
    close(fd);
    clients.pop_back();
    passes(3);
  }
  stop = true;
  other.join();
  EXPECT_EQ(ui->controller(), nullptr);
}

// "-g" rebinds the reporter and the event interfaces while the task thread
// runs: another thread that reports and raises events meanwhile sees one
// binding or the other, never a torn one.
TEST(GuiRebinding, InterfacePointersSwapWhileAnotherThreadUsesThem) {
  nettest::CapturedReporter out;
  UIGateway* console = mainUI;
  SilentUI silent;
  TcpipUI remote(console, &silent, &silent);
  TransferUI* savedTransfer = transferUI;
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread user([&] {
    while (!stop) {
      mainUI->debug("tick\n");
      transferUI->hashingFile("file");
      coreUI->coreStarted();
      rounds++;
    }
  });
  while (rounds == 0) std::this_thread::yield();
  for (int i = 0; i < 2000 || rounds < 100; i++) {
    mainUI = (i % 2) ? static_cast<UIGateway*>(&remote) : console;
    transferUI = (i % 2) ? static_cast<TransferUI*>(&remote) : savedTransfer;
  }
  stop = true;
  user.join();
  mainUI = console;
  transferUI = savedTransfer;
  EXPECT_NE(out.text().find("tick"), std::string::npos);
}

}  // namespace
