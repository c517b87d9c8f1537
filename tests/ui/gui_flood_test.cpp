// A logged-in GUI that sends "vo" through request 102 again and again (the
// test's own GUI, gui_flood.py, written from the remote-control layouts)
// against the client program started with "-g": whether the GUI reads
// everything or nothing, the client's memory stays bounded and its console
// answers; the GUI that never reads is dropped, the one that reads is not.
// How quickly the console answers, over a minute of each flood, is
// bench/gui_flood_bench's figure.
// Wrong logins at the door (wrong_logins.py) reach the console and the
// attached GUI a few a minute, with the count of the rest. Silent
// connections that fill the logins waiting, or two hundred from as many
// addresses, or connections that send one byte, each opened again as the
// client closes it (silent_logins.py), leave the owner's logins attached.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/report/LogLimiter.h"
#include "i4min/threads/linux/linux_threads.h"
#include "tests/support/client_swarm.h"
#include "tests/support/test_support.h"

namespace {

using swarm::SwarmClient;

const std::string kFlood = TESSMAR_SOURCE_DIR "/tests/ui/gui_flood.py";
// The bound on the client's resident memory while a GUI floods it.
constexpr long kMaxResidentKiB = 64 * 1024;

// The number after "key=" in the flood's summary line; -1 when missing.
double field(const std::string& line, const std::string& key) {
  size_t at = line.find(key + "=");
  return at == std::string::npos ? -1 : std::stod(line.substr(at + key.size() + 1));
}

// What the file holds from offset on: the console's output grows by many
// megabytes during a flood, so it is never read whole.
std::string tail(const std::string& path, off_t offset) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return text;
  char buffer[65536];
  for (ssize_t n; (n = pread(fd, buffer, sizeof buffer, offset)) > 0; offset += n) text.append(buffer, n);
  close(fd);
  return text;
}

off_t sizeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

class GuiFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    adminPort = testsupport::freeTcpPort();
    client = std::make_unique<SwarmClient>(dir.path() + "/a", swarm::ClientSettings{});
    client->start({"aport." + std::to_string(adminPort), "pass.zor.mivutar", "-g"});
    ASSERT_TRUE(client->waitForPrompt());
  }

  struct Run {
    std::string summary;  // the flood's last line
    long mostKiB = 0;     // the client's highest resident memory meanwhile
    int echoes = 0;       // console echoes answered meanwhile
    int asked = 0;
  };

  // Floods for seconds (then reads for drain seconds to see whether the
  // client closed); meanwhile samples the client's memory and types echoes.
  Run flood(double seconds, bool deaf, double drain) {
    Run run;
    std::atomic<bool> over{false};
    std::thread gui([&] {
      run.summary = testsupport::runCommand(TESSMAR_PYTHON " " + kFlood + " --port " + std::to_string(adminPort) +
                                            " --user zor --password mivutar --command vo --seconds " +
                                            std::to_string(seconds) + (deaf ? " --deaf" : "") + " --drain " +
                                            std::to_string(drain) + " 2>&1");
      while (!run.summary.empty() && run.summary.back() == '\n') run.summary.pop_back();
      over = true;
    });
    const std::string out = client->file("out.txt");
    off_t from = sizeOf(out);
    std::string word;
    while (!over) {
      run.mostKiB = std::max(run.mostKiB, testsupport::residentKiB(client->pid()));
      if (word.empty() || tail(out, from).find(word + "\n") != std::string::npos) {
        run.echoes += !word.empty();
        word = "flooded" + std::to_string(++run.asked);
        from = sizeOf(out);
        client->type("echo " + word);
      }
      i4_sleep_ms(200);
    }
    gui.join();
    return run;
  }

  swarm::ClientDir dir;
  uint16_t adminPort = 0;
  std::unique_ptr<SwarmClient> client;
};

TEST_F(GuiFlood, ReadingOrNotAGuiHoldsBoundedMemoryAndOnlyTheDeafOneIsDropped) {
  const long before = testsupport::residentKiB(client->pid());
  struct Case {
    const char* label;
    bool deaf;
    double seconds;  // the deaf one ends when the client drops it (within a minute or so)
    double drain;    // reading afterwards, to see the end of a dropped one
    bool dropped;
  } cases[] = {{"reading everything", false, 15, 0, false}, {"never reading", true, 240, 10, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Run run = flood(c.seconds, c.deaf, c.drain);
    std::printf("%s: %s resident KiB before %ld, most %ld; echoes %d of %d\n", c.label, run.summary.c_str(), before,
                run.mostKiB, run.echoes, run.asked);
    ASSERT_GE(field(run.summary, "sent"), 0) << run.summary;
    EXPECT_EQ(field(run.summary, "closed"), c.dropped ? 1 : 0) << run.summary;
    if (!c.deaf) {
      EXPECT_GT(field(run.summary, "frames"), 1000) << run.summary;
    }
    // The sanitizer's quarantine keeps what the packets freed.
    if (!testsupport::underAddressSanitizer()) EXPECT_LT(run.mostKiB, kMaxResidentKiB);
    EXPECT_GT(run.echoes, 0) << "the console answered while the GUI flooded";
    EXPECT_TRUE(testsupport::contains(client->settle("echo serving"), "serving"));
  }
  EXPECT_EQ(client->quit(), 0);
}

// A stranger trying passwords: 208 wrong logins in 15 s (wrong_logins.py)
// put a few refusal lines on the console and on the attached GUI (the
// test's own, gui_client.py), and the next minute's first one tells how many
// were left out.
TEST_F(GuiFlood, WrongLoginsReachTheConsoleAndTheGuiAFewAMinute) {
  const std::string text = "Invalid name and pass";
  const std::string guiClient = TESSMAR_SOURCE_DIR "/tests/ui/gui_client.py";
  const std::string wrongLogins = TESSMAR_PYTHON " " TESSMAR_SOURCE_DIR "/tests/ui/wrong_logins.py --port " +
                                  std::to_string(adminPort) + " --user zor --password wrong";
  std::string heard;
  std::thread gui([&] {
    heard = testsupport::runCommand(TESSMAR_PYTHON " " + guiClient + " --port " + std::to_string(adminPort) +
                                    " --user zor --password mivutar --seconds 85 2>&1");
  });
  i4_sleep_ms(3000);  // logged in and attached
  const std::string out = client->file("out.txt");
  const off_t from = sizeOf(out);
  const auto start = std::chrono::steady_clock::now();
  const std::string flood = testsupport::runCommand(wrongLogins + " --count 208 --seconds 15 2>&1");
  std::printf("%s", flood.c_str());
  EXPECT_TRUE(testsupport::contains(flood, "refused=208")) << flood;
  auto count = [&](const std::string& where) {
    size_t n = 0;
    for (size_t at = where.find(text); at != std::string::npos; at = where.find(text, at + 1)) n++;
    return n;
  };
  const size_t shown = count(tail(out, from));
  std::printf("console lines with \"%s\" during the flood: %zu\n", text.c_str(), shown);
  // The share of a minute and the notice that the rest is left out.
  EXPECT_EQ(shown, LogLimiter::kLinesPerWindow + 1);

  // The window opened at the first refusal, which a loaded machine may take
  // seconds to reach after the flood began.
  std::this_thread::sleep_until(start + std::chrono::milliseconds(LogLimiter::kWindowMs + 6000));
  EXPECT_TRUE(testsupport::contains(testsupport::runCommand(wrongLogins + " --count 1 2>&1"), "refused=1"));
  const std::string leftOut = std::to_string(208 - LogLimiter::kLinesPerWindow) + " lines like \"" + text +
                              "\" were left out";
  EXPECT_TRUE(client->waitFor(leftOut)) << tail(out, from);
  gui.join();
  // The GUI heard what the console showed: the share, both notices and the
  // next minute's line.
  EXPECT_EQ(count(heard), LogLimiter::kLinesPerWindow + 3) << heard;
  EXPECT_TRUE(testsupport::contains(heard, leftOut)) << heard;
  EXPECT_EQ(client->quit(), 0);
}

// Silent connections, each opened again at once when the client closes it
// (at its login deadline, to make way, or at once past what the door keeps):
// eight, as many as may wait for their login, and two hundred from as many
// addresses, which leave the owner's connection behind a crowd unless one
// that sent its login goes first; and 36 from four addresses (each its
// share) that send one byte, the frame marker, which is no login. A right
// login every 5 s (for 25 s, 30 s and 15 s) is attached within 5 s every
// time.
TEST_F(GuiFlood, SilentConnectionsOpenedAgainAtOnceLeaveTheOwnersLoginsAttached) {
  struct Case {
    int silent;
    int sources;
    int seconds;
    bool byte;
  };
  for (const Case& c : {Case{8, 8, 25, false}, Case{200, 200, 30, false}, Case{36, 4, 15, true}}) {
    SCOPED_TRACE(c.silent);
    const std::string silent = TESSMAR_PYTHON " " TESSMAR_SOURCE_DIR "/tests/ui/silent_logins.py --port " +
                               std::to_string(adminPort) + " --silent " + std::to_string(c.silent) + " --sources " +
                               std::to_string(c.sources) + (c.byte ? " --byte" : "") + " --every 5 --seconds " +
                               std::to_string(c.seconds) + " --within 5 2>&1";
    const std::string out = testsupport::runCommand(silent);
    std::printf("%s", out.c_str());
    const size_t at = out.find("logins=");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string summary = out.substr(at);
    EXPECT_EQ(field(summary, "logins"), c.seconds / 5) << out;
    EXPECT_EQ(field(summary, "attached"), field(summary, "logins")) << out;
    EXPECT_TRUE(testsupport::contains(client->settle("echo serving"), "serving"));
  }
  EXPECT_EQ(client->quit(), 0);
}

}  // namespace
