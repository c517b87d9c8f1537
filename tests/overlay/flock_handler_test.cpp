// The overlay's queue messages for searches, against a gateway without a
// socket whose nodes the test plays: a search reaches the two closest nodes
// or the one node named, its hits pass the word filter on their way to the
// front end, and every message's data is freed whether a search runs or not.
#include "overlay/FlockHandler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/meta/MetaTag.h"
#include "core/search/FilterMaster.h"
#include "core/util/TextUtil.h"
#include "i4min/file/file.h"
#include "overlay/ContactList.h"
#include "overlay/Datagram.h"
#include "overlay/FlockUI.h"
#include "tests/core/net/reporter_capture.h"
#include "tests/overlay/offline_overlay.h"
#include "tests/overlay/overlay_node_fixture.h"
#include "tests/support/test_support.h"

namespace {

using overlaytest::Bytes;
using overlaytest::concat;
using overlaytest::idBytes;
using overlaytest::searchEndFor;

// A ServiceRecord under key for a file of the name.
Bytes resultFor(const UniqueID& key, const char* name) {
  Service entry;
  entry.serviceId = key;
  entry.descId.randomize();
  entry.setById(TAG_NAME, name);
  Bytes out(entry.byteSize());
  i4_ram_file_class file(out.data(), static_cast<uint32_t>(out.size()), 0);
  EXPECT_TRUE(entry.toNetwork(&file));
  return out;
}

// What reached the front end.
class RecordingUI : public FlockUI {
 public:
  void searchResult(Service* result) override {
    char name[64];
    results.push_back(result->tagToStringById(TAG_NAME, name, sizeof name));
  }
  void searchFinished(ServiceSearch* search, Node* node, uint32_t next, uint32_t total) override {
    finished.push_back({search->hash, node->port, next, total});
  }
  void searchEnded(const UniqueID*) override { ended++; }
  struct Finished {
    UniqueID hash;
    uint32_t port, next, total;
  };
  std::vector<std::string> results;
  std::vector<Finished> finished;
  int ended = 0;
};

class FlockHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WellKnownTagTable::fill();
    filter.addWord("forbidden");
    FlockGateway::Host host;
    host.filter = &filter;
    overlay = std::make_unique<overlaytest::OfflineOverlay>(dir.path(), 4000, std::move(host));
    gateway().start();
    savedUI = flockUI;
    flockUI = &ui;
  }
  void TearDown() override {
    flockUI = savedUI;
    gateway().stop();
    overlay.reset();
  }
  FlockGateway& gateway() { return overlay->gateway; }
  static void post(uint32_t id, void* data) {
    MessageQ::Message m{id, reinterpret_cast<uintptr_t>(data)};
    flockHandler.handleMessage(&m);
  }
  // The node at 127.0.0.1 and the port answers with type and payload.
  void reply(uint16_t port, uint8_t type, const Bytes& payload) {
    overlaytest::deliverDatagram(*gateway().replyServer(), nullptr, type, payload, parseIP("127.0.0.1"), port);
  }
  // A node at 127.0.0.1 and the port, also in the routing tree.
  Node contact(uint8_t idByte, uint16_t port) {
    Node n = overlaytest::nodeOf(overlaytest::idOf({idByte, 1}), parseIP("127.0.0.1"), port);
    gateway().contacts()->addContact(&n);
    return n;
  }

  testsupport::ScratchDir dir;
  nettest::CapturedReporter reporter;
  FilterMaster filter;
  std::unique_ptr<overlaytest::OfflineOverlay> overlay;
  RecordingUI ui;
  FlockUI* savedUI = nullptr;
};

TEST_F(FlockHandlerTest, ASearchAsksTheTwoClosestAndPassesItsHitsThroughTheFilter) {
  contact(0x11, 5001);
  contact(0x12, 5002);
  contact(0x13, 5003);
  {
    // The contacts lie at distance 1, 2 and 3 from the key.
    auto* search = new ServiceSearch(overlaytest::idOf({0x10}));
    const UniqueID key = search->hash;
    post(IMSG_SEARCH, search);
    for (uint16_t port : {5001, 5002, 5003}) reply(port, INODE_EXPLORE_NODES, concat({idBytes(key), {0}}));
    // The two closest were asked: their answers count, the third's not.
    reply(5001, INODE_SEARCH_RESULT, resultFor(key, "good music.mp3"));
    reply(5001, INODE_SEARCH_RESULT, resultFor(key, "forbidden music.mp3"));
    reply(5001, INODE_SEARCH_END, searchEndFor(key, 2, 2));
    reply(5003, INODE_SEARCH_RESULT, resultFor(key, "unasked.mp3"));
    EXPECT_EQ(ui.ended, 0);
    reply(5002, INODE_SEARCH_RESULT, resultFor(key, "more music.ogg"));
    reply(5002, INODE_SEARCH_END, searchEndFor(key, 1, 1));

    EXPECT_EQ(ui.results, (std::vector<std::string>{"good music.mp3", "more music.ogg"}));
    ASSERT_EQ(ui.finished.size(), 2u);
    EXPECT_EQ(ui.finished[0].hash, key);
    EXPECT_EQ(ui.finished[0].port, 5001u);
    EXPECT_EQ(ui.finished[0].next, 2u);
    EXPECT_EQ(ui.finished[1].port, 5002u);
    EXPECT_EQ(ui.ended, 1);
    EXPECT_EQ(gateway().lookups().size(), 0u);
  }
}

TEST_F(FlockHandlerTest, ASearchAtOneNodeAsksOnlyThatNode) {
  contact(0x11, 5001);
  auto* request = new SearchAtNode;
  request->node = new Node(overlaytest::nodeOf(overlaytest::idOf({0x42}), parseIP("127.0.0.1"), 6000));
  request->search = new ServiceSearch("music");
  const UniqueID key = request->search->hash;
  post(IMSG_SEARCHNODE, request);
  EXPECT_EQ(gateway().lookups().size(), 0u) << "no lookup";
  reply(6000, INODE_SEARCH_RESULT, resultFor(key, "forbidden fruit.avi"));
  reply(6000, INODE_SEARCH_RESULT, resultFor(key, "music video.avi"));
  reply(6000, INODE_SEARCH_END, searchEndFor(key, 2, 2));
  EXPECT_EQ(ui.results, std::vector<std::string>{"music video.avi"});
  ASSERT_EQ(ui.finished.size(), 1u);
  EXPECT_EQ(ui.finished[0].port, 6000u);
  EXPECT_EQ(ui.ended, 1);
}

// Nothing leaks and nothing runs where no search can: no data, no node, no
// gateway (the leak checker of the sanitizer build watches the rest).
TEST_F(FlockHandlerTest, DataIsFreedWhenNoSearchRuns) {
  post(IMSG_SEARCHNODE, nullptr);
  post(IMSG_SEARCH, nullptr);

  auto* noNode = new SearchAtNode;
  noNode->search = new ServiceSearch("music");
  post(IMSG_SEARCHNODE, noNode);
  auto* noSearch = new SearchAtNode;
  noSearch->node = new Node();
  post(IMSG_SEARCHNODE, noSearch);

  flockGateway = nullptr;
  auto* request = new SearchAtNode;
  request->node = new Node();
  request->search = new ServiceSearch("music");
  post(IMSG_SEARCHNODE, request);
  auto* taken = new ServiceSearch("music");
  taken->addRef();
  post(IMSG_SEARCH, taken);
  post(IMSG_SEARCH, new ServiceSearch("music"));
  flockGateway = &gateway();

  EXPECT_EQ(ui.ended, 0);
  EXPECT_TRUE(ui.results.empty());
}

}  // namespace
