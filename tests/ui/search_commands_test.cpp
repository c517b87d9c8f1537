// The console's search and result commands, run in one process: what "s"
// posts for the overlay (read back from the queue as the overlay would take
// it), how results reach the result list (once each, never without bound),
// how "vr" lists them, and the master-mode index commands.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/meta/Meta.h"
#include "core/meta/MetaTag.h"
#include "core/net/MessageQ.h"
#include "core/search/Search.h"
#include "core/util/Digest.h"
#include "overlay/FlockGateway.h"
#include "overlay/Service.h"
#include "tests/ui/console_support.h"
#include "ui/console/FlockCLC.h"

namespace {

using uitest::CapturedReporter;
using uitest::ScriptedInput;

const std::string kTooShort = "Search string must be longer than 2 characters.\n";

// Takes the searches posted for the overlay and keeps a reference to each.
class PostedSearches : public MessageHandler {
 public:
  ~PostedSearches() override {
    for (ServiceSearch* s : searches) s->release();
  }
  void handleMessage(MessageQ::Message* message) override {
    searches.push_back(static_cast<ServiceSearch*>(message->pointer()));
  }
  std::vector<ServiceSearch*> searches;
};

// The conditions of a search's and-chain, first to last: "text <word>" or
// "<tag>=<text>" (the well-known Type tag shown by its name); anything else
// in the tree shows as "?".
void conditionsOf(const SearchNode* node, std::vector<std::string>& out) {
  if (node == nullptr) return;
  switch (node->type()) {
    case SN_TYPE_COMPOUND: {
      auto* both = static_cast<const SN_Compound*>(node);
      if (both->op() != SN_AND) break;
      conditionsOf(both->left(), out);
      conditionsOf(both->right(), out);
      return;
    }
    case SN_TYPE_FINDSTR:
      out.push_back(std::string("text ") + static_cast<const SN_FindStr*>(node)->word());
      return;
    case SN_TYPE_STRTAGCOMPARE: {
      auto* compare = static_cast<const SN_StrTagCompare*>(node);
      std::string name = compare->tagName();
      if (name == std::string(1, char(TAG_TYPE))) name = "Type";
      out.push_back(name + "=" + compare->compareText());
      return;
    }
  }
  out.push_back("?");
}

std::string hexOf(const UniqueID& id) {
  char* text = id.toHex();
  std::string hex = text;
  free(text);
  return hex;
}

Service* makeResult(const char* keyword, const char* file, const char* name) {
  auto* result = new Service();
  md4OfString(&result->serviceId, keyword);
  md4OfString(&result->descId, file);
  result->set("Name", name, TAGTYPE_STRING);
  return result;
}

// A console table installed as the process's console, its queue drained
// into a handler that keeps what "s" posts.
struct SearchConsole : ::testing::Test {
  SearchConsole() {
    flockCLC = &table;
    messageQ.setHandler(&posted, IMSG_SEARCH);
    out.clear();
  }
  ~SearchConsole() override {
    drain();
    flockCLC = nullptr;
  }
  void drain() {
    while (messageQ.size() > 0) messageQ.doTask(0);
  }
  // Hands the result to the console UI as the overlay does: borrowed.
  void arrive(Service* result) {
    out.ui().searchResult(result);
    delete result;
  }
  uint32_t listed() { return table.results().list()->size(); }

  CapturedReporter out;
  ScriptedInput input{false};
  FlockCLC table{&input};
  PostedSearches posted;
};

TEST_F(SearchConsole, SearchLinesPostTheKeywordWithItsConditions) {
  struct Case {
    const char* line;
    const char* keyword;  // null: nothing posted, the too-short message printed
    std::vector<std::string> conditions;
  };
  const std::vector<Case> cases = {
      {"s", nullptr, {}},
      {"s ab", nullptr, {}},
      {"s ab day", nullptr, {}},
      {"s abc", "abc", {}},
      {"s FAT", "fat", {}},
      {"s fat day -Audio", "fat", {"text day", "text -audio", "Type=audio"}},
      {"s -Audio", "-audio", {"Type=audio"}},
      // Short words narrow nothing; the type is the last "-" word's.
      {"s fat a -Video extra", "fat", {"text -video", "text extra", "Type=video"}},
      {"s fat day -Audio -Doc", "fat", {"text day", "text -audio", "text -doc", "Type=doc"}},
      {"s fat -Au", "fat", {"text -au", "Type=au"}},
      // Only four words count.
      {"s fat one two three -Audio", "fat", {"text one", "text two", "text three"}},
      // A "-" alone names no type.
      {"s fat -", "fat", {}},
      {"s,\"fat\",day", "fat", {"text day"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    out.clear();
    posted.searches.clear();
    table.execute(c.line);
    drain();
    if (c.keyword == nullptr) {
      EXPECT_EQ(out.text(), kTooShort);
      EXPECT_TRUE(posted.searches.empty());
      continue;
    }
    EXPECT_EQ(out.text(), "");
    ASSERT_EQ(posted.searches.size(), 1u);
    ServiceSearch* search = posted.searches[0];
    EXPECT_EQ(std::string(search->getText().c_str()), c.keyword);
    UniqueID key;
    md4OfString(&key, c.keyword);
    EXPECT_EQ(search->hash, key);
    std::vector<std::string> conditions;
    conditionsOf(search->getRoot(), conditions);
    EXPECT_EQ(conditions, c.conditions);
    search->release();
  }
  posted.searches.clear();
}

TEST_F(SearchConsole, ATypedSearchSelectsEntriesOfThatType) {
  table.execute("s fat day -Audio");
  drain();
  ASSERT_EQ(posted.searches.size(), 1u);
  struct Case {
    const char* name;
    const char* type;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"Fat Day -audio remix.mp3", "Audio", true},
      {"Fat Day -audio remix.avi", "Video", false},
      {"Fat Night -audio.mp3", "Audio", false},
      {"Fat Day -audio remix.mp3", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Meta record;
    record.set("Name", c.name, TAGTYPE_STRING);
    if (c.type) record.addTag(MetaTag::makeTagById(TAG_TYPE, c.type));
    EXPECT_EQ(posted.searches[0]->matches(&record), c.matches);
  }
}

TEST_F(SearchConsole, EverySearchLineClearsTheResultsFirst) {
  for (const char* line : {"s ab", "s abc"}) {
    SCOPED_TRACE(line);
    arrive(makeResult("old", "file", "old.mp3"));
    ASSERT_EQ(listed(), 1u);
    table.execute(line);
    EXPECT_EQ(listed(), 0u);
  }
}

TEST_F(SearchConsole, AResultSentByManyNodesIsListedOnce) {
  // Two nodes answer with the same file; each answer ends with its line.
  for (int node = 0; node < 2; ++node) {
    arrive(makeResult("fat", "file one", "fat day.mp3"));
    arrive(makeResult("fat", "file two", "fat night.mp3"));
    out.ui().searchFinished(nullptr, nullptr, 2, 7 + node);
  }
  EXPECT_EQ(out.text(), "Got results. (2,7)\nGot results. (2,8)\n");
  // Another key with a known file is another record.
  arrive(makeResult("day", "file one", "fat day.mp3"));
  EXPECT_EQ(listed(), 3u);
  arrive(nullptr);
  EXPECT_EQ(listed(), 3u);

  out.clear();
  table.pager().attach();
  table.execute("vr");
  EXPECT_EQ(out.text(), "") << "captured for the console";
  table.pager().show(input);
  table.pager().detach();
  EXPECT_EQ(out.text(), "Name\t\n(1) fat day.mp3\t\n(2) fat night.mp3\t\n(3) fat day.mp3\t\n");
}

TEST_F(SearchConsole, ViewResultsByNumber) {
  struct Case {
    const char* line;
    std::string printed;
  };
  const std::vector<Case> none = {{"vr", "None.\n"}, {"vr 1", "None.\n"}};
  const std::vector<Case> two = {
      {"vr 0", "None.\n"},
      {"vr 99", "None.\n"},
      {"vr 3", "None.\n"},
      {"vr -1", "None.\n"},
      {"vr x", "None.\n"},
      {"vr 1", "Meta Information:\nName:\t\tfat day.mp3\n"},
      {"vr 2", "Meta Information:\nName:\t\tfat night.mp3\n"},
  };
  table.pager().attach();
  for (const auto* list : {&none, &two}) {
    for (const Case& c : *list) {
      SCOPED_TRACE(c.line);
      out.clear();
      table.execute(c.line);
      table.pager().show(input);
      EXPECT_EQ(out.text(), c.printed);
    }
    arrive(makeResult("fat", "file one", "fat day.mp3"));
    arrive(makeResult("fat", "file two", "fat night.mp3"));
  }
  table.pager().detach();
}

TEST_F(SearchConsole, TheNetworkCannotGrowTheListWithoutBound) {
  for (uint32_t i = 0; i < FlockCLC::kMaxResults + 5; ++i) {
    std::string file = "file " + std::to_string(i);
    arrive(makeResult("fat", file.c_str(), file.c_str()));
  }
  EXPECT_EQ(listed(), FlockCLC::kMaxResults);
  // The first to arrive are the ones kept.
  out.clear();
  table.execute("vr 1");
  EXPECT_EQ(out.text(), "Meta Information:\nName:\t\tfile 0\n");
  table.execute("s abc");
  arrive(makeResult("abc", "new", "new"));
  EXPECT_EQ(listed(), 1u);
}

TEST_F(SearchConsole, ResultsArrivingWhileASearchClearsAreEachKeptOnceOrDropped) {
  // Results come on the task thread while command lines on another thread
  // start new searches and read results: every record listed afterwards is
  // whole and unique.
  std::atomic<bool> finished{false};
  std::thread results([&] {
    for (int i = 0; i < 2000; ++i) {
      std::string file = "file " + std::to_string(i % 50);
      arrive(makeResult("fat", file.c_str(), file.c_str()));
    }
    finished = true;
  });
  while (!finished) {
    table.clearResults();
    table.execute("vr 1");
  }
  results.join();
  EXPECT_LE(listed(), 50u);
  std::lock_guard<MetaList> hold(table.results());
  std::vector<std::string> seen;
  LLIterator it(table.results().list());
  while (auto* s = static_cast<Service*>(it.next())) {
    for (const std::string& other : seen) EXPECT_NE(other, hexOf(s->descId));
    seen.push_back(hexOf(s->descId));
  }
}

// A started gateway beside the table.
struct IndexConsole : SearchConsole {
  IndexConsole() { out.clear(); }

  uitest::InstalledGateway installed;
  FlockGateway& gateway = installed.get();
};

TEST_F(IndexConsole, IndexCommandsAreMasterModeOnly) {
  const std::string unknown = "Unrecognized command. type ? for help\n\n";
  for (const char* mode : {"", "master", "master -"}) {
    if (*mode) table.execute(mode);
    for (const char* line : {"dir", "testp a b"}) {
      SCOPED_TRACE(std::string(mode) + ": " + line);
      out.clear();
      table.execute(line);
      EXPECT_EQ(out.text() == unknown, !table.masterMode()) << out.text();
    }
  }
}

TEST_F(IndexConsole, DirPrintsTheIndexHeldHere) {
  table.execute("master");
  out.clear();
  table.execute("dir");
  EXPECT_EQ(out.text(), "Indexing: 0\n\nService Directory:\n");

  Service* entry = new Service();
  FlockCLC::makeTestRecord(*entry, "alpha", "beta");
  gateway.directory().add(entry);
  out.clear();
  table.execute("dir");
  const std::string text = out.text();
  EXPECT_EQ(text.rfind("Indexing: 1\n\nService Directory:\nServiceID: ", 0), 0u) << text;
  UniqueID alpha;
  md4OfString(&alpha, "alpha");
  EXPECT_NE(text.find("ServiceID: " + hexOf(alpha)), std::string::npos) << text;
  EXPECT_NE(text.find("alpha"), std::string::npos) << text;
}

TEST_F(IndexConsole, TestPublishTakesTwoWords) {
  table.execute("master");
  for (const char* line : {"testp", "testp a", "testp alpha beta", "testp alpha beta gamma"}) {
    SCOPED_TRACE(line);
    out.clear();
    table.execute(line);
    EXPECT_EQ(out.text(), "");
  }
  Service record;
  FlockCLC::makeTestRecord(record, "alpha", "beta");
  UniqueID alpha, beta;
  md4OfString(&alpha, "alpha");
  md4OfString(&beta, "beta");
  EXPECT_EQ(record.serviceId, alpha);
  EXPECT_EQ(record.descId, beta);
  EXPECT_STREQ(static_cast<const char*>(record.getValue("Test", TAGTYPE_STRING)), "alpha");
}

}  // namespace
