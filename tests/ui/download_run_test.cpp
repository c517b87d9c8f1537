// Downloads driven through the console of the client program itself, each
// client in its own directory: file links become downloads that are listed,
// paused, given priorities, kept over a quit and over a crash (SIGKILL)
// right after the user's change, and cancelled without leaving their files;
// a test record found in a small loopback swarm is downloaded and ends
// instead of looking for sources for ever.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "i4min/threads/linux/linux_threads.h"
#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"
#include "tests/ui/file_link_support.h"

namespace {

using swarm::ClientSwarm;
using swarm::SwarmClient;
using testsupport::ScratchDir;
using testsupport::contains;
using testsupport::lines;

constexpr int kPatienceMs = 60000;
constexpr int kPollMs = 200;


// One download of a "vd" listing.
struct Row {
  std::string name;
  std::string status;
  std::string priority;
};

// The downloads of a "vd" listing, in order: "(n) name:" followed by
// "\t\tstatus\tsize\ttransferred\tspeed\tavailable\tpriority".
std::vector<Row> rowsOf(const std::string& listing) {
  std::vector<Row> rows;
  std::vector<std::string> all = lines(listing);
  for (size_t i = 0; i + 1 < all.size(); ++i) {
    const std::string& head = all[i];
    if (head.size() < 4 || head[0] != '(' || head.back() != ':') continue;
    const std::string& values = all[i + 1];
    if (values.rfind("\t\t", 0) != 0) continue;
    std::vector<std::string> fields;
    size_t from = 2;
    for (size_t tab; (tab = values.find('\t', from)) != std::string::npos; from = tab + 1)
      fields.push_back(values.substr(from, tab - from));
    fields.push_back(values.substr(from));
    if (fields.size() != 6) continue;
    rows.push_back({head.substr(head.find(") ") + 2, head.size() - head.find(") ") - 3), fields[0], fields[5]});
  }
  return rows;
}

std::string describe(const std::vector<Row>& rows) {
  std::string text;
  for (const Row& r : rows) text += r.name + " | " + r.status + " | " + r.priority + "\n";
  return text.empty() ? "(no downloads)\n" : text;
}

// Asks "vd" until the rows satisfy wanted; answers the last rows.
std::vector<Row> waitForRows(SwarmClient& client, const std::function<bool(const std::vector<Row>&)>& wanted) {
  std::vector<Row> rows;
  for (testsupport::Deadline patience(kPatienceMs); !patience.passed();) {
    rows = rowsOf(client.settle("vd"));
    if (wanted(rows)) return rows;
    i4_sleep_ms(kPollMs);
  }
  return rows;
}

bool is(const std::vector<Row>& rows, size_t i, const std::string& name, const std::string& status,
        const std::string& priority) {
  return rows.size() > i && rows[i].name == name && rows[i].status == status && rows[i].priority == priority;
}

// Regular files under dir, at any depth.
std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      for (const std::string& f : filesUnder(path)) out.push_back(f);
    } else {
      out.push_back(path);
    }
  }
  closedir(d);
  return out;
}

std::vector<std::string> filesOf(const std::vector<std::string>& files, const std::string& dirName) {
  std::vector<std::string> out;
  for (const std::string& f : files)
    if (f.find("/" + dirName + "/") != std::string::npos) out.push_back(f);
  return out;
}

TEST(DownloadRun, LinkedDownloadsPauseKeepTheirStateOverRestartsAndCancel) {
  ScratchDir dir;
  ClientSwarm swarm(dir.path(), 1);
  SwarmClient& client = swarm[0];
  const uitest::LinkedFile one = uitest::linkedFile("one.bin", uitest::kThreePartSize, 3, 1, dir.path());
  const uitest::LinkedFile two = uitest::linkedFile("two.bin", uitest::kThreePartSize, 3, 2, dir.path());
  client.start();
  ASSERT_TRUE(client.waitForPrompt());

  // The task thread starts each download after the command has ended; the
  // echo behind it comes after that.
  EXPECT_TRUE(contains(client.settle("dllink " + one.link()), "Downloading: one.bin\n")) << client.sinceMark();
  EXPECT_TRUE(contains(client.settle("dllink " + two.link()), "Downloading: two.bin\n")) << client.sinceMark();
  EXPECT_TRUE(contains(client.settle("dllink " + two.link()), "You are already downloading two.bin.\n"))
      << client.sinceMark();
  // The first download of an empty pool is the horde download; both look
  // for sources.
  std::vector<Row> rows = waitForRows(client, [](const std::vector<Row>& r) {
    return r.size() == 2 && is(r, 0, "one.bin", "Looking...", "Highest") &&
           is(r, 1, "two.bin", "Looking...", "Normal");
  });
  ASSERT_TRUE(is(rows, 0, "one.bin", "Looking...", "Highest")) << describe(rows);
  ASSERT_TRUE(is(rows, 1, "two.bin", "Looking...", "Normal")) << describe(rows);

  client.settle("m 2 l");
  client.settle("m 2 p");
  rows = waitForRows(client, [](const std::vector<Row>& r) { return is(r, 1, "two.bin", "Paused", "Low"); });
  EXPECT_TRUE(is(rows, 1, "two.bin", "Paused", "Low")) << describe(rows);

  // A quit saves both; the second comes back paused and low. (A resumed
  // download shows "Hashing..." until the hashing thread has checked its
  // parts; the rest of the test needs that check.)
  EXPECT_EQ(client.quit(), 0);
  client.start();
  ASSERT_TRUE(client.waitForPrompt());
  rows = waitForRows(client, [](const std::vector<Row>& r) {
    return r.size() == 2 && is(r, 0, "one.bin", "Looking...", "Highest") && is(r, 1, "two.bin", "Paused", "Low");
  });
  ASSERT_TRUE(is(rows, 0, "one.bin", "Looking...", "Highest")) << describe(rows);
  ASSERT_TRUE(is(rows, 1, "two.bin", "Paused", "Low")) << describe(rows);

  // What the user changes is kept at once: a crash (SIGKILL) right after
  // the commands, long before the periodic save, brings the second back as
  // they left it; the first stays the horde download throughout.
  struct Case {
    std::vector<std::string> commands;
    const char* status;
    const char* priority;
  } cases[] = {
      {{"m 2 r"}, "Looking...", "Low"},
      {{"m 2 h"}, "Looking...", "High"},
      {{"m 2 p"}, "Paused", "High"},
      {{"m 2 n"}, "Paused", "Normal"},
      {{"m 2 r", "m 2 l"}, "Looking...", "Low"},
      {{"m 2 h", "m 2 p"}, "Paused", "High"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commands.back());
    for (const std::string& command : c.commands) client.settle(command);
    client.kill9();
    client.start();
    ASSERT_TRUE(client.waitForPrompt());
    rows = waitForRows(client, [&c](const std::vector<Row>& r) {
      return r.size() == 2 && is(r, 0, "one.bin", "Looking...", "Highest") && is(r, 1, "two.bin", c.status, c.priority);
    });
    EXPECT_TRUE(is(rows, 0, "one.bin", "Looking...", "Highest")) << describe(rows);
    ASSERT_TRUE(is(rows, 1, "two.bin", c.status, c.priority)) << describe(rows);
  }

  // A cancel ends the first and takes its files out of the temporary
  // directory; the second keeps its own.
  const std::string temp = client.file("temp");
  EXPECT_FALSE(filesOf(filesUnder(temp), "one.bin").empty());
  client.settle("m 1 c");
  rows = waitForRows(client, [](const std::vector<Row>& r) { return r.size() == 1; });
  ASSERT_EQ(rows.size(), 1u) << describe(rows);
  EXPECT_EQ(rows[0].name, "two.bin");
  EXPECT_TRUE(filesOf(filesUnder(temp), "one.bin").empty());
  EXPECT_FALSE(filesOf(filesUnder(temp), "two.bin").empty());
  EXPECT_EQ(client.quit(), 0);
}

// The rows of a "vr" listing.
size_t resultCount(const std::string& listing) {
  size_t n = 0;
  for (const std::string& l : lines(listing))
    if (l.size() > 3 && l[0] == '(' && std::isdigit(static_cast<unsigned char>(l[1]))) ++n;
  return n;
}

TEST(DownloadRun, ATestRecordWithoutSizeIsDownloadedAndEnds) {
  ScratchDir dir;
  ClientSwarm swarm(dir.path(), 3);
  for (size_t i = 0; i < swarm.size(); ++i) swarm.seedWithOthers(i);
  swarm.startAll();
  ASSERT_TRUE(swarm.meetAll());
  SwarmClient& publisher = swarm[0];
  SwarmClient& searcher = swarm[2];
  ASSERT_TRUE(publisher.command("master", "Master mode on."));
  ASSERT_TRUE(publisher.command("testp alpha beta", "> "));

  bool found = false;
  for (testsupport::Deadline patience(kPatienceMs); !patience.passed() && !found;) {
    searcher.settle("s alpha");
    for (testsupport::Deadline round(5000); !round.passed() && !found;) {
      found = resultCount(searcher.settle("vr")) > 0;
      if (!found) i4_sleep_ms(kPollMs);
    }
  }
  ASSERT_TRUE(found) << searcher.sinceMark();
  searcher.settle("d 1");
  // It has no size: nothing is missing, so it completes and leaves the list.
  EXPECT_TRUE(searcher.waitForLog("Start Download:")) << searcher.log();
  EXPECT_TRUE(searcher.waitForLog("End Download:")) << searcher.log() << searcher.out();
  std::vector<Row> rows = waitForRows(searcher, [](const std::vector<Row>& r) { return r.empty(); });
  EXPECT_TRUE(rows.empty()) << describe(rows) << searcher.log();
  EXPECT_TRUE(swarm.quitAll());
}

}  // namespace
