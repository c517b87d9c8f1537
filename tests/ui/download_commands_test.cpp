// The console's download commands, run in one process against a pool of the
// test's own: what "d" and "dllink" post for the transfer side (read back
// from the queue as its handler would take it), what "vd" lists, how "m"
// hands pause, resume and cancel to the task thread with a referenced
// download, and the detail and diagnostic views, which never wait behind a
// download's lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/meta/FileMeta.h"
#include "core/meta/MetaTag.h"
#include "core/net/MessageQ.h"
#include "core/net/NetworkGateway.h"
#include "core/settings/XMLStringTable.h"
#include "core/util/Digest.h"
#include "download/DLPool.h"
#include "download/Download.h"
#include "download/DownloadState.h"
#include "download/FileSource.h"
#include "overlay/Service.h"
#include "tests/download/download_support.h"
#include "tests/ui/console_support.h"
#include "tests/ui/file_link_support.h"
#include "transfer/TransferHandler.h"
#include "ui/UIText.h"
#include "ui/console/FlockCLC.h"

namespace {

using uitest::CapturedReporter;
using uitest::ScriptedInput;

// Copies the text before releasing it with free, which leaves the caller a plain string to
// compare.
std::string hexOf(const UniqueID& id) {
  char* text = id.toHex();
  std::string hex = text;
  free(text);
  return hex;
}

// Takes what the download commands post, as the transfer handler would:
// start records and link sources are kept; pause, resume and cancel run
// against their download and then give back the reference the command took.
class TransferMessages : public MessageHandler {
 public:
  // Registers for the five messages the commands post, so that draining the queue delivers them
  // here and not to a real transfer handler.
  TransferMessages() {
    for (uint32_t id : {IMSG_STARTDOWNLOAD, IMSG_PAUSEDOWNLOAD, IMSG_RESUMEDOWNLOAD, IMSG_CANCELDOWNLOAD,
                        IMSG_ADDLINKSOURCE})
      messageQ.setHandler(this, id);
  }
  void handleMessage(MessageQ::Message* message) override {
    // Noted before the message is sorted by kind, so ids holds the order across all kinds. It is
    // not cleared between commands.
    ids.push_back(message->id);
    switch (message->id) {
      case IMSG_STARTDOWNLOAD:
        // The message carries a bare pointer, and its receiver becomes the owner. The unique_ptr
        // frees the record when a test clears the list or ends.
        started.emplace_back(static_cast<FileMeta*>(message->pointer()));
        return;
      case IMSG_ADDLINKSOURCE:
        sources.emplace_back(static_cast<LinkSource*>(message->pointer()));
        return;
      default:
        break;
    }
    auto* download = static_cast<Download*>(message->pointer());
    if (message->id == IMSG_PAUSEDOWNLOAD) download->pause();
    if (message->id == IMSG_RESUMEDOWNLOAD) download->resume();
    if (message->id == IMSG_CANCELDOWNLOAD) download->cancel();
    // Comes last because this may be the final reference, after which the download must not be
    // touched. Leaving it out would keep refCount above the 1 that the tests check for.
    download->release();
  }
  std::vector<uint32_t> ids;
  std::vector<std::unique_ptr<FileMeta>> started;
  std::vector<std::unique_ptr<LinkSource>> sources;
};

// A console on a pool of its own, with the pool's and the transfer
// handler's messages run by drain().
struct DownloadConsole : ::testing::Test {
  DownloadConsole() {
    initStringTables("no-such-language.str");
    flockCLC = &table;
    table.usePool(&fixture.pool);
    // Whatever the pool does to start paging now resets this console's pager. The hook captures
    // the fixture, and the pool is declared after the table, so the pool is destroyed first.
    fixture.pool.startPaging = [this] { table.pager().reset(); };
    out.clear();
  }
  // Messages still queued may carry download references or records that have no owner yet. They
  // are run while the handler, pool and console all exist, and only then is the global console
  // pointer cleared.
  ~DownloadConsole() override {
    drain();
    flockCLC = nullptr;
  }
  void drain() { dltest::poolMessages().drain(); }
  // Draining before the text is read includes what the handlers print in the result. The output is
  // cleared again at the end, so a test that reads it directly afterwards sees only what came
  // later.
  std::string run(const std::string& line) {
    out.clear();
    table.execute(line.c_str());
    drain();
    std::string text = out.text();
    out.clear();
    return text;
  }
  // A listed download of `size` bytes named name.
  Download* startDownload(const char* name, uint32_t seed, uint32_t size = 1000) {
    // The record is kept in records for the rest of the test, and the pool is handed a reference
    // to it.
    records.push_back(fixture.smallRecord(name, seed, size));
    return fixture.start(*records.back());
  }

  CapturedReporter out;
  ScriptedInput input{false};
  FlockCLC table{&input};
  dltest::PoolFixture fixture;
  TransferMessages posted;
  std::vector<std::unique_ptr<FileMeta>> records;
};

// Lower-case digits, because it is compared with the text that toHex gives.
const char* const kHash = "0123456789abcdef0123456789abcdef";

TEST_F(DownloadConsole, FileLinksArePostedOnlyWithAUsableSizeNameAndHash) {
  const std::string kNotALink = "This is not a valid qx3v-link.\n";
  const std::string kZeroSize = "Invalid qx3v-link with 0 size.\n";
  const std::string kBadHash = "Invalid hash in qx3v-link.\n";
  struct Case {
    std::string line;
    std::string said;     // output; nothing is posted unless it is empty
    uint32_t size;        // 0: nothing posted
    const char* name;
  };
  const std::string h = kHash;
  // A size is read as a decimal number and truncated: 1.5e3 gives 1500 and 1.9 gives 1, while 0.9
  // gives 0 and is refused. 4294967295 is the largest accepted. Trailing letters or a hexadecimal
  // form count as size 0, but an empty size field makes the whole link invalid. In names "+"
  // becomes a space and "%41" an "A", while an incomplete "%4" stays as written. The bar after the
  // hash may be missing.
  const std::vector<Case> cases = {
      {"dllink qx3v://|file|a.bin|1000|" + h + "|", "", 1000, "a.bin"},
      {"dllink qx3v://|file|a.bin|1.5e3|" + h + "|", "", 1500, "a.bin"},
      {"dllink qx3v://|file|a.bin|4294967295|" + h + "|", "", 4294967295u, "a.bin"},
      {"dllink qx3v://|file|a.bin|1.9|" + h, "", 1, "a.bin"},
      {"dllink qx3v://|file|a+b%41.bin|7|" + h + "|", "", 7, "a bA.bin"},
      {"dllink qx3v://|file|a.bin%4|7|" + h + "|", "", 7, "a.bin%4"},
      {"dllink   my-qx3v://|file|a.bin|7|" + h + "|", "", 7, "a.bin"},
      // Sizes other than 1 to 4,294,967,295 after truncation.
      {"dllink qx3v://|file|a.bin|0|" + h + "|", kZeroSize, 0, nullptr},
      {"dllink qx3v://|file|a.bin|0.9|" + h + "|", kZeroSize, 0, nullptr},
      {"dllink qx3v://|file|a.bin|abc|" + h + "|", kZeroSize, 0, nullptr},
      {"dllink qx3v://|file|a.bin|12abc|" + h + "|", kZeroSize, 0, nullptr},
      {"dllink qx3v://|file|a.bin|4294967296|" + h + "|", kZeroSize, 0, nullptr},
      {"dllink qx3v://|file|a.bin|5000000000|" + h + "|", kZeroSize, 0, nullptr},
      {"dllink qx3v://|file|a.bin|5e9|" + h + "|", kZeroSize, 0, nullptr},
      {"dllink qx3v://|file|a.bin|-1|" + h + "|", kZeroSize, 0, nullptr},
      {"dllink qx3v://|file|a.bin|nan|" + h + "|", kZeroSize, 0, nullptr},
      {"dllink qx3v://|file|a.bin|inf|" + h + "|", kZeroSize, 0, nullptr},
      {"dllink qx3v://|file|a.bin|1e999|" + h + "|", kZeroSize, 0, nullptr},
      {"dllink qx3v://|file|a.bin|0x10|" + h + "|", kZeroSize, 0, nullptr},
      // Hashes other than 32 hexadecimal digits.
      {"dllink qx3v://|file|a.bin|7|" + h.substr(1) + "|", kBadHash, 0, nullptr},
      {"dllink qx3v://|file|a.bin|7|" + h + "0|", kBadHash, 0, nullptr},
      {"dllink qx3v://|file|a.bin|7|" + h.substr(1) + "g|", kBadHash, 0, nullptr},
      // Missing or empty fields, other types.
      {"dllink qx3v://|", kNotALink, 0, nullptr},
      {"dllink qx3v://|ftp|a.bin|7|" + h + "|", kNotALink, 0, nullptr},
      {"dllink qx3v://|file|a.bin|7|", kNotALink, 0, nullptr},
      {"dllink qx3v://|file||7|" + h + "|", kNotALink, 0, nullptr},
      {"dllink qx3v://|file|%00|7|" + h + "|", kNotALink, 0, nullptr},
      {"dllink qx3v://|file|a.bin||" + h + "|", kNotALink, 0, nullptr},
      // No file link at all: nothing said.
      {"dllink", "", 0, nullptr},
      {"dllink xyz://|file|a.bin|7|" + h + "|", "", 0, nullptr},
      {"dllink qx3://|file|a.bin|7|" + h + "|", "", 0, nullptr},
      {"dllink qx3v|file|a.bin|7|" + h + "|", "", 0, nullptr},
      {"dllink qx3v://", "", 0, nullptr},
      // Server links go to the overlay, which keeps none: nothing said
      // unless the address or port is unusable.
      {"dllink qx3v://|server|1.2.3.4||", "", 0, nullptr},
      {"dllink qx3v://|server|1.2.3.4|4661|", "", 0, nullptr},
      {"dllink qx3v://|server||4661|", "Invalid arguments\n", 0, nullptr},
      {"dllink qx3v://|server|1.2.3|4661|", "Invalid arguments\n", 0, nullptr},
      {"dllink qx3v://|server|host.name|4661|", "Invalid arguments\n", 0, nullptr},
      {"dllink qx3v://|server|1.2.3.4|0|", "Invalid arguments\n", 0, nullptr},
      {"dllink qx3v://|server|1.2.3.4|70000|", "Invalid arguments\n", 0, nullptr},
      // A link file given by "|f=" is fetched through a connection that
      // fetches nothing: the line then holds no link.
      {"dllink qx3v://|file|a.bin|1000|" + h + "|f=http://127.0.0.1/l.txt|", "", 0, nullptr},
      {"dllink qx3v://|file|a.bin|1000|" + h + "|f=", "", 1000, "a.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Cleared for each row, so that one entry afterwards means this very line posted it.
    posted.started.clear();
    EXPECT_EQ(run(c.line), c.said);
    // An empty output alone does not mean a download was started, as the server links show. The
    // size of 0 marks the rows that must post nothing.
    if (c.size == 0) {
      EXPECT_TRUE(posted.started.empty());
      continue;
    }
    // Stops the test here when nothing was posted, since the next line reads the first entry.
    ASSERT_EQ(posted.started.size(), 1u);
    FileMeta& record = *posted.started[0];
    EXPECT_EQ(record.fileSize(), c.size);
    EXPECT_EQ(std::string(record.name()), c.name);
    EXPECT_EQ(hexOf(record.fileHash), kHash);
  }
  // Checked once for the whole table, since none of its links has a source field.
  EXPECT_TRUE(posted.sources.empty());
}

TEST_F(DownloadConsole, PartHashesAreKeptOnlyWhenTheyGiveTheFileHash) {
  // A real three-part file supplies hashes that belong together, so that a list can be right or
  // wrong for its file hash.
  const uitest::LinkedFile three = uitest::linkedFile("three.bin", uitest::kThreePartSize, 3, 1, fixture.scratch.path());
  const std::vector<std::string>& p = three.partHashes;
  const std::string head = "dllink qx3v://|file|three.bin|" + std::to_string(three.size) + "|" + three.fileHash + "|";
  // A file of one part is known by its part hash itself.
  const std::string oneHash = uitest::opensslMd4({1, 2, 3}, fixture.scratch.path());
  const std::string one = "dllink qx3v://|file|one.bin|1000|" + oneHash + "|";
  struct Case {
    std::string line;
    bool kept;
  };
  // Only the complete list in its own order is kept: a missing, additional or swapped hash drops
  // all of them. With "p0:p1:abc:p2" reading ends at "abc", which leaves two hashes for three
  // parts. The final bar may be missing.
  const std::vector<Case> cases = {
      {head + "p=" + p[0] + ":" + p[1] + ":" + p[2] + "|", true},
      {head + "p=" + p[0] + ":" + p[1] + ":" + p[2], true},
      {head + "p=" + p[0] + ":" + p[1] + ":" + p[2] + ":" + p[2] + "|", false},
      // The list ends at the first hash that is not 32 hexadecimal digits.
      {head + "p=" + p[0] + ":" + p[1] + ":abc:" + p[2] + "|", false},
      {head + "p=" + p[0] + ":" + p[2] + ":" + p[1] + "|", false},
      {head + "p=" + p[0] + ":" + p[1] + "|", false},
      // A later field replaces an earlier one.
      {head + "p=" + p[0] + ":" + p[1] + ":" + p[2] + "|p=" + p[0] + "|", false},
      {head + "p=" + p[0] + "|x=1|p=" + p[0] + ":" + p[1] + ":" + p[2] + "|", true},
      {one + "p=" + oneHash + "|", true},
      {one + "p=" + p[0] + "|", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    posted.started.clear();
    EXPECT_EQ(run(c.line), "");
    // Wrong part hashes do not refuse the link. The download is posted all the same and no message
    // is printed, only without the hashes.
    ASSERT_EQ(posted.started.size(), 1u);
    FileMeta& record = *posted.started[0];
    const uint32_t parts = record.partCount();
    if (parts == 1) {
      // One part always answers its file hash; nothing else may be held.
      EXPECT_EQ(hexOf(*record.partHash(0)), hexOf(record.fileHash));
      continue;
    }
    EXPECT_EQ(record.hasPartHashes(), c.kept);
    // Without kept hashes there is nothing to compare. With them, each must stand at the index of
    // its part.
    if (!c.kept) continue;
    for (uint32_t i = 0; i < parts; ++i) EXPECT_EQ(hexOf(*record.partHash(i)), p[i]);
  }
}

TEST_F(DownloadConsole, SourceFieldsFollowTheRecordInOrder) {
  // The empty "s=" and the unknown "q=1" are passed over without ending the link, so the source
  // after them is still taken.
  EXPECT_EQ(run(std::string("dllink qx3v://|file|a.bin|7|") + kHash + "|s=bcp://10.0.0.5|s=|q=1|s=bcp://10.0.0.6:5|"),
            "");
  // The start record has to be queued before the sources, which refer to their download only by
  // its file hash. The other way round, a source would arrive before there is a download to add it
  // to.
  EXPECT_EQ(posted.ids, (std::vector<uint32_t>{IMSG_STARTDOWNLOAD, IMSG_ADDLINKSOURCE, IMSG_ADDLINKSOURCE}));
  ASSERT_EQ(posted.sources.size(), 2u);
  EXPECT_EQ(std::string(posted.sources[0]->link.c_str()), "bcp://10.0.0.5");
  EXPECT_EQ(std::string(posted.sources[1]->link.c_str()), "bcp://10.0.0.6:5");
  for (auto& s : posted.sources) EXPECT_EQ(hexOf(s->fileHash), kHash);
}

TEST_F(DownloadConsole, DownloadingAResultPostsItsTagsUnderItsFileHash) {
  for (const char* name : {"one.mp3", "two.mp3"}) {
    auto* result = new Service();
    // Both results get the same service id but different description ids, so the hash compared at
    // the end can only have come from descId.
    md4OfString(&result->serviceId, "key");
    md4OfString(&result->descId, name);
    result->addTag(MetaTag::makeTagById(TAG_NAME, name));
    table.addResult(result);
  }
  // Results are numbered from 1. With two of them, 0, 3 and -1 are out of range, and a missing or
  // unreadable number is refused with the same message.
  for (const char* line : {"d", "d 0", "d x", "d 3", "d -1"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(run(line), "Invalid Result number\n\n");
  }
  EXPECT_TRUE(posted.started.empty());
  EXPECT_EQ(run("d 2"), "");
  ASSERT_EQ(posted.started.size(), 1u);
  EXPECT_EQ(std::string(posted.started[0]->name()), "two.mp3");
  UniqueID expected;
  md4OfString(&expected, "two.mp3");
  EXPECT_EQ(posted.started[0]->fileHash, expected);
  // A record without a size tag (a test record) becomes a download of 0
  // bytes, which completes at once instead of looking for ever.
  EXPECT_EQ(posted.started[0]->fileSize(), 0u);
}

// The rows of "vd" after its header, before its total.
std::vector<std::string> rowsOf(const std::string& listing) {
  std::vector<std::string> rows;
  // Skips the header. In a text without any newline, npos + 1 wraps to 0, the loop finds no line
  // end either and the result is empty.
  size_t from = listing.find('\n') + 1;
  // Takes whole lines only, stopping at the total. Each download gives two rows, its name and then
  // its details, so the details of download i are at index 2 * i - 1.
  for (size_t end; (end = listing.find('\n', from)) != std::string::npos; from = end + 1) {
    std::string line = listing.substr(from, end - from);
    if (line.rfind("Total:", 0) == 0) break;
    rows.push_back(line);
  }
  return rows;
}

TEST_F(DownloadConsole, TheListingShowsEachDownloadsStatusSizeAndPriority) {
  Download* first = startDownload("first.bin", 1, 2048);
  startDownload("second.bin", 2, 5000);
  // With the pager attached, vd prints nothing itself and its text appears once the pager shows
  // it. The detached runs further down print directly.
  table.pager().attach();
  EXPECT_EQ(run("vd"), "");  // captured for the pager
  table.pager().show(input);
  std::string listing = out.text();
  out.clear();
  // Sizes are shown in whole units of 1024 bytes, rounded down: 2048 gives 2k and 5000 gives 4k.
  EXPECT_EQ(listing.substr(0, listing.find('\n')), "File Name\tStatus\tSize\tTransferred\tSpeed\tAvailable\tPriority");
  // The first download of an empty pool is the horde download.
  EXPECT_EQ(rowsOf(listing), (std::vector<std::string>{"(1) first.bin:", "\t\tQueued\t2k\t0k\t0.00\t0%\tHighest",
                                                       "(2) second.bin:", "\t\tQueued\t4k\t0k\t0.00\t0%\tNormal"}));
  EXPECT_NE(listing.find("Total: 0.00 (0.00)\n"), std::string::npos);

  // The tick lets the pool start the queued downloads, which changes their status from "Queued" to
  // "Looking...".
  fixture.tick(100);
  table.pager().detach();
  std::vector<std::string> rows = rowsOf(run("vd"));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1], "\t\tLooking...\t2k\t0k\t0.00\t0%\tHighest");
  // Data arriving shows whatever the state; a source's crumbs count as available.
  first->speed = 2.5;
  fixture.addSource(first);
  {
    // The crumb weights are changed under the download's lock. Setting every crumb in the array
    // once makes each available from one source, which the listing shows as 100%.
    Download::Hold hold(first);
    BoolArray all(first->getCrumbCount());
    all.fill(true);
    first->progress.changeWeight(&all, 1);
  }
  EXPECT_EQ(rowsOf(run("vd"))[1], "\t\tTransferring.\t2k\t0k\t2.50\t100%\tHighest");
}

TEST_F(DownloadConsole, TheListingShowsTheStatusTextOfEveryState) {
  Download* download = startDownload("first.bin", 1);
  table.pager().detach();
  struct Case {
    // A function and not a ready state, so that each state is constructed for the download only
    // when its row runs, with the lock held.
    std::function<DownloadState*(Download*)> make;
    const char* text;
  };
  // One state class can show several texts: DLS_Done says "Done" by itself and otherwise follows
  // the status it is given. A paused hashing reads the same as a running one.
  const std::vector<Case> cases = {
      {[](Download* d) { return new DLS_Queued(d); }, "Queued"},
      {[](Download* d) { return new DLS_Downloading(d); }, "Looking..."},
      {[](Download* d) { return new DLS_Paused(d); }, "Paused"},
      {[](Download* d) { return new DLS_DiskFull(d); }, "Insufficient Disk Space."},
      {[](Download* d) { return new DLS_Done(d); }, "Done"},
      {[](Download* d) { return new DLS_Hashing(d); }, "Hashing..."},
      {[](Download* d) { return new DLS_PausedHashing(d); }, "Hashing..."},
      {[](Download* d) { return new DLS_ErrorLoading(d); }, "Error loading."},
      {[](Download* d) { return new DLS_Done(d, DL_COMPLETING); }, "Completing"},
      {[](Download* d) { return new DLS_Done(d, DL_COMPLETE); }, "Complete"},
      {[](Download* d) { return new DLS_Done(d, DL_CORRUPTED); }, "Corrupted"},
      {[](Download* d) { return new DLS_Done(d, DL_ERROR_HASHING); }, "Error hashing."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    {
      Download::Hold hold(download);
      download->setState(c.make(download));
    }
    std::string row = rowsOf(run("vd"))[1];
    // The search starts at index 2 to pass the two leading tabs and finds the one after the
    // status. "\t\tQueued\t0k" is thus cut to "\t\tQueued", which also proves that nothing follows
    // the text.
    EXPECT_EQ(row.substr(0, row.find('\t', 2)), std::string("\t\t") + c.text);
  }
  {
    Download::Hold hold(download);
    // Puts the download back into an ordinary state, so the fixture is not torn down with the last
    // row's hashing error.
    download->setState(new DLS_Queued(download));
  }
}

TEST_F(DownloadConsole, ModifyPausesResumesAndSetsPriorities) {
  startDownload("first.bin", 1);
  Download* second = startDownload("second.bin", 2);
  fixture.tick(100);
  table.pager().detach();
  // Runs vd again on each call and picks the detail row of the i-th download, index 3 for the
  // second one.
  auto row = [&](size_t i) { return rowsOf(run("vd"))[2 * i - 1]; };
  struct Case {
    const char* line;
    const char* said;
    const char* secondRow;
  };
  // Each row starts from what the one before left. Status and priority change independently: "m 2
  // p" keeps Low, and "m 2 h" keeps Paused. Resuming gives "Queued" and not "Looking...", because
  // no tick follows. 0 and "z" are answered with a message, whereas 3 and -1 silently select
  // nothing.
  const std::vector<Case> cases = {
      {"m 2 l", "", "\t\tLooking...\t0k\t0k\t0.00\t0%\tLow"},
      {"m 2 p", "", "\t\tPaused\t0k\t0k\t0.00\t0%\tLow"},
      {"m 2 h", "", "\t\tPaused\t0k\t0k\t0.00\t0%\tHigh"},
      {"m 2 r", "", "\t\tQueued\t0k\t0k\t0.00\t0%\tHigh"},
      {"m 2 n", "", "\t\tQueued\t0k\t0k\t0.00\t0%\tNormal"},
      // Refused or selecting nothing: nothing changes.
      {"m 0 p", "Invalid Download number\n", "\t\tQueued\t0k\t0k\t0.00\t0%\tNormal"},
      {"m z p", "Invalid Download number\n", "\t\tQueued\t0k\t0k\t0.00\t0%\tNormal"},
      {"m 3 p", "", "\t\tQueued\t0k\t0k\t0.00\t0%\tNormal"},
      {"m -1 p", "", "\t\tQueued\t0k\t0k\t0.00\t0%\tNormal"},
      {"m 2 z", "", "\t\tQueued\t0k\t0k\t0.00\t0%\tNormal"},
      {"m 2", "", "\t\tQueued\t0k\t0k\t0.00\t0%\tNormal"},
      {"m", "", "\t\tQueued\t0k\t0k\t0.00\t0%\tNormal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(run(c.line), c.said);
    EXPECT_EQ(row(2), c.secondRow);
  }
  // Each command that posted a message took a reference, and the handler gave it back. Only the
  // pool's own reference is left.
  EXPECT_EQ(second->refCount(), 1);
  // The horde download given away keeps the list in priority order.
  EXPECT_EQ(run("m 2 H"), "");
  // The option letters are case-sensitive, "H" being highest and "h" only high. The "Queued"
  // status shows that this first row is now second.bin, since first.bin has been looking since the
  // tick.
  EXPECT_EQ(row(1), "\t\tQueued\t0k\t0k\t0.00\t0%\tHighest");
}

TEST_F(DownloadConsole, ACancelStillFindsItsDownloadWhenItsEndWasQueuedFirst) {
  Download* download = startDownload("first.bin", 1);
  std::string temp = fixture.temp.path();
  // Makes sure there are files to begin with, or the empty directory checked at the end would
  // prove nothing.
  ASSERT_FALSE(dltest::entries(temp).empty());
  // The download ends (its message handled first), then the console's
  // cancel, queued before that, reaches it: the reference the command took
  // keeps it alive until the handler is done (ASan would see a freed one).
  table.execute("m 1 c");
  // The command above was executed without run, which would have drained the queue. The cancel is
  // therefore still waiting when the download ends here.
  fixture.pool.endDownload(download);
  // The download leaves the list at once, before any message has been handled.
  EXPECT_EQ(fixture.pool.downloadCount(), 0u);
  drain();
  // The cancel was delivered exactly once, although its download had already left the pool.
  EXPECT_EQ(posted.ids, (std::vector<uint32_t>{IMSG_CANCELDOWNLOAD}));

  // A cancel of a listed download ends it and leaves no file behind.
  startDownload("second.bin", 2);
  // With the first download gone, second.bin is number 1. The directory checked next must be free
  // of the files of both.
  EXPECT_EQ(run("m 1 c"), "");
  EXPECT_EQ(fixture.pool.downloadCount(), 0u);
  EXPECT_TRUE(dltest::entries(temp).empty());
}

TEST_F(DownloadConsole, AddingASourceTakesOnlyAReachableAddressAndPort) {
  Download* download = startDownload("first.bin", 1);
  const std::string kInvalid = "Invalid arguments\n";
  struct Case {
    const char* line;
    std::string said;
  };
  // Without a port, 4662 is used. A bad address or port is answered with a message, while a
  // download number that selects nothing, or a missing address, is passed over silently.
  const std::vector<Case> cases = {
      {"adds 1 10.0.0.5", "Adding: 10.0.0.5:4662 to first.bin\n"},
      {"adds 1 10.0.0.5 4665", "Adding: 10.0.0.5:4665 to first.bin\n"},
      {"adds 1 10.0.0.5 65535", "Adding: 10.0.0.5:65535 to first.bin\n"},
      {"adds 1 10.0.0.5", "Adding: 10.0.0.5:4662 to first.bin\n"},  // the same peer again
      {"adds 1 10.0.0", kInvalid},
      {"adds 1 10.0.0.5.6", kInvalid},
      {"adds 1 10.0.0.256", kInvalid},
      {"adds 1 10.0.0.0", kInvalid},  // would read as a firewalled user's low ID
      {"adds 1 host.example", kInvalid},
      {"adds 1 10.0.0.5 0", kInvalid},
      {"adds 1 10.0.0.5 65536", kInvalid},
      {"adds 1 10.0.0.5 -1", kInvalid},
      {"adds 1 10.0.0.5 abc", kInvalid},
      {"adds 0 10.0.0.7", ""},
      {"adds 2 10.0.0.7", ""},
      {"adds 1", ""},
      {"adds", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(run(c.line), c.said);
  }
  Download::Hold hold(download);
  // Four rows were accepted but one repeats an address and port, which leaves the ports 4662, 4665
  // and 65535. The repeat prints "Adding" all the same.
  ASSERT_EQ(download->getSources()->size(), 3u);
  // The user's own: never taken away to make room for another.
  LLNode* cursor = nullptr;
  while (void* s = download->getSources()->next(cursor))
    EXPECT_TRUE(static_cast<FileSourceInterface*>(s)->givenByUser);
}

TEST_F(DownloadConsole, DetailViewsShowTheSourcesAndTheDownloadsOwnCrumbs) {
  Download* download = startDownload("first.bin", 1, 1500000);  // 4 crumbs
  fixture.tick(100);
  EXPECT_EQ(run("m 1 v"), "No sources for: first.bin:\n status: Looking...\t\tpriority: Highest\n");
  EXPECT_EQ(run("vso 1 1"), "");

  run("adds 1 10.0.0.5");
  table.pager().detach();
  std::string user;
  {
    Download::Hold hold(download);
    const char* name = static_cast<FileSourceInterface*>(download->getSources()->firstItem())->getName();
    user = name && name[0] ? name : "???";
  }
  EXPECT_EQ(run("m 1 v"), "Showing user, filename, and status for 1 sources\n1) user: " + user +
                              "\t\tstatus: " + messageText(78) + " speed: 0.00\n   file name: \n");
  // One digit is shown for each crumb, so four crumbs give "0000". Before the source was added the
  // same command printed nothing.
  EXPECT_EQ(run("vso 1 1"), "0000 : you\n");
  // Sources are numbered from 1, so 0 and 2 are out of range with a single source. Missing numbers
  // print nothing either.
  for (const char* line : {"vso 1 2", "vso 1 0", "vso 2 1", "vso 1", "vso"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(run(line), "");
  }
  std::string dump = run("dld 1");
  EXPECT_NE(dump.find("Path: "), std::string::npos) << dump;
  EXPECT_NE(dump.find("Hash: " + hexOf(download->fileHash)), std::string::npos) << dump;
  EXPECT_EQ(run("dld 2"), "");

  // Master mode: the progress of the download a link names.
  run("master");
  // The name "x" and the size 1 do not fit the download, which is found by the hash alone.
  const std::string link = "vg qx3v://|file|x|1|" + hexOf(download->fileHash) + "|";
  std::string progress = run(link);
  EXPECT_EQ(progress.rfind("\nPartial File:\n", 0), 0u) << progress;
  EXPECT_NE(progress.find("Download Progress:\nProgress Array:\n"), std::string::npos) << progress;
  EXPECT_NE(progress.find("Preferred Array:\n"), std::string::npos) << progress;
  // A link of another type, an unknown hash, a hash that is too short and no link at all each
  // print nothing.
  for (const std::string& line : {std::string("vg qx3v://|server|x|1|") + hexOf(download->fileHash) + "|",
                                  std::string("vg qx3v://|file|x|1|") + kHash + "|",
                                  std::string("vg qx3v://|file|x|1|123|"), std::string("vg")}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(run(line), "");
  }
  // The views have given back whatever references they took, including on the lines that found
  // nothing.
  EXPECT_EQ(download->refCount(), 1);
}

TEST_F(DownloadConsole, ViewsNeverWaitForTheLockOfAHashingOrBusyDownload) {
  Download* download = startDownload("first.bin", 1);
  run("adds 1 10.0.0.5");
  run("master");
  const std::string vg = "vg qx3v://|file|x|1|" + hexOf(download->fileHash) + "|";
  {
    Download::Hold hold(download);
    // From here on the state alone makes the views answer with one line. The lock is released
    // again at the end of this block.
    download->setState(new DLS_Hashing(download));
  }
  struct Case {
    std::string line;
    std::string said;
  };
  for (const Case& c : std::vector<Case>{{"m 1 v", "first.bin: Hashing...\n"},
                                         {"vso 1 1", "first.bin: Hashing...\n"},
                                         {"dld 1", "first.bin: Hashing...\n"},
                                         {"reset 1", "Resetting: first.bin\nfirst.bin: Hashing...\n"},
                                         {vg, "\nPartial File:\n"}}) {
    SCOPED_TRACE(c.line);
    std::string said = run(c.line);
    // The progress view prints its heading first and puts the hashing line where the arrays would
    // stand. It is therefore searched for its parts, and the arrays must be absent.
    if (c.line == vg) {
      EXPECT_EQ(said.rfind(c.said, 0), 0u) << said;
      EXPECT_NE(said.find("Download Progress:\nfirst.bin: Hashing...\n"), std::string::npos) << said;
      EXPECT_EQ(said.find("Progress Array:"), std::string::npos) << said;
    } else {
      EXPECT_EQ(said, c.said);
    }
  }
  // The lock held by another thread for as long as the commands run: they
  // give up and show an empty status.
  {
    Download::Hold hold(download);
    download->setState(new DLS_Queued(download));
  }
  // held tells this thread that the lock is taken, and done tells the other one to let it go.
  // Without waiting for held, the commands could run before there was anything to block them.
  std::atomic<bool> held{false}, done{false};
  // The lock is kept until done is set, which happens only after the commands have returned. A
  // command that waited for the lock would hang the test instead of passing it.
  std::thread holder([&] {
    Download::Hold hold(download);
    held = true;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The checks in this stretch must not end the test early: destroying a thread that has not been
  // joined terminates the process.
  for (const char* line : {"m 1 v", "vso 1 1", "dld 1"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(run(line), "first.bin: \n");
  }
  // Only the status is left empty here. The size, speed and priority columns are still filled in.
  EXPECT_EQ(rowsOf(run("vd"))[1], "\t\t\t0k\t0k\t0.00\t0%\tHighest");
  done = true;
  holder.join();
  // With the lock free the sources are shown again, here with a single crumb for 1000 bytes.
  EXPECT_EQ(run("vso 1 1"), "0 : you\n");
}

// A network whose source finders count the calls to look at once.
struct CountingFinder : DownloadSources {
  void askForSources(const UniqueID&, uint32_t) override {}
  // Counts the requests and does nothing else, so a test can tell whether a command asked and how
  // often.
  void askNow() override { ++asked; }
  int asked = 0;
};
// Installs itself as the process-wide gateway for as long as it lives and then restores the one
// before. Such objects have to be destroyed in the reverse order of their making.
struct FinderNetwork : NetworkGateway {
  FinderNetwork() : previous(networkGateway) { networkGateway = this; }
  ~FinderNetwork() override { networkGateway = previous; }
  void start() override {}
  void stop() override {}
  DownloadSources* createDownloadSources() override { return new CountingFinder; }
  uint8_t getFirewallStatus() override { return 0; }
  NetworkGateway* previous;
};

TEST_F(DownloadConsole, ResetAsksTheOverlayForSourcesAtOnce) {
  Download* download;
  {
    // The network is needed only while the download starts, which is when the download gets its
    // finder. The previous gateway is back before any command runs.
    FinderNetwork network;
    download = startDownload("first.bin", 1);
  }
  // The cast holds because the network above hands out nothing but CountingFinder objects.
  auto* finder = static_cast<CountingFinder*>(download->sourceFinder());
  ASSERT_NE(finder, nullptr);
  run("reset 1");  // master mode only
  EXPECT_EQ(finder->asked, 0);
  run("master");
  EXPECT_EQ(run("reset 1"), "Resetting: first.bin\n");
  EXPECT_EQ(finder->asked, 1);
  for (const char* line : {"reset", "reset 0", "reset 2"}) EXPECT_EQ(run(line), "");
  // A missing number, 0 and a number past the end select no download, so the count stays where it
  // was.
  EXPECT_EQ(finder->asked, 1);
}

TEST_F(DownloadConsole, ViewOptionsListsEverySetting) {
  std::string said = run("vo");
  const std::vector<std::string> labels = {
      "Name:\t\t\t",          "Max Download Speed:\t", "Max Upload Speed:\t", "Line Speed Down:\t",
      "TCP Port:\t\t",        "UDP Port:\t\t",         "Admin Port:\t\t",     "Admin Name:\t\t",
      "Admin Pass:\t\t",      "Verbose:\t\t",          "SaveCorrupted:\t\t",  "MaxConnections:\t\t",
      "ScreenLines:\t\t",     "Allow Private Messages:\t\t", "Allow Viewing of Files:\t\t"};
  // Marks the start of the line after the last label found. The labels must therefore appear in
  // the listed order, though other lines may stand between them.
  size_t from = 0;
  for (const std::string& label : labels) {
    SCOPED_TRACE(label);
    // Searches from one character earlier, so that the newline ending the previous line can match
    // the one before the label. If "Name:" and its value end with a newline at 10, from is 11 and
    // the search begins at 10.
    size_t at = said.find("\n" + label, from == 0 ? 0 : from - 1);
    // The first label has no newline before it and must open the text, so the result of the search
    // above is replaced.
    if (from == 0) at = said.rfind(label, 0) == 0 ? 0 : std::string::npos;
    ASSERT_NE(at, std::string::npos) << said;
    // Starting after at steps over the newline that was matched in front of the label and finds
    // the one that ends its line.
    from = said.find('\n', at + 1) + 1;
  }
  EXPECT_NE(said.find("Max Download Speed:\t0.00\n"), std::string::npos) << said;
  EXPECT_NE(said.find("ScreenLines:\t\t" + std::to_string(table.pager().pageLength()) + "\n"), std::string::npos);
}

TEST_F(DownloadConsole, TheConsoleUiListsThePoolsDownloads) {
  // Compares addresses: the UI shows the list of the process-wide dlPool, not that of the pool
  // this fixture gave its console.
  EXPECT_EQ(out.ui().downloadList(), &dlPool.downloadList);
}

TEST(DownloadCommandTable, HelpTextsOfTheDownloadCommands) {
  ScriptedInput input(false);
  FlockCLC table(&input);
  struct Case {
    const char* name;
    const char* help;
  };
  const std::vector<Case> cases = {
      {"d", "d #\n\tDownload a search result. Where # is the number of the result\n\tExample: d 5"},
      {"dllink",
       "dllink\n\tStarts a download from an qx3v-link\n\tExample: dllink qx3v://|file|<filename>|<size in "
       "bytes>|<hash>|"},
      {"m",
       "m # [option] [# is the number displayed in the download view]\n\tModify download\n\tc -cancel the "
       "download\n\tp -pause the download\n\tr -resume the download\n\tl -change download priority to low\n\tn "
       "-change download priority to normal\n\th -change download priority to high\n\tH -change download "
       "priority to highest\n\tv -view the details of the download"},
      {"vd", "vd\n\tView downloads"},
      {"vo", "vo\n\tView options"},
      {"adds", ""},
      {"dld", ""},
      {"vso", ""},
  };
  // The last three commands have no help text, but they must still be in the table, and a name
  // that is not found ends the test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Command* found = nullptr;
    for (const Command& command : table.commands())
      if (std::string(command.name.c_str()) == c.name) found = &command;
    ASSERT_NE(found, nullptr);
    // c_str may give null for an empty help text, and constructing a std::string from null is
    // undefined, so null is compared as "".
    EXPECT_EQ(std::string(found->help.c_str() ? found->help.c_str() : ""), c.help);
  }
}

}  // namespace
