// A temporary directory on a small file system of its own that fills up while
// a download writes and saves: the failures are reported, the last good state
// file stays, and nothing already verified is lost.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "download/CrumbDoneHandler.h"
#include "download/DLPool.h"
#include "download/TransferSettings.h"
#include "download/UploadHooks.h"
#include "tests/core/net/reporter_capture.h"
#include "tests/download/partial_file_support.h"
#include "tests/download/small_disk.h"

namespace {

using dltest::writeRange;
using dltest::SmallDisk;
using testsupport::readBytes;

TEST(DiskFull, WritesAndSavesFailWithoutLosingWhatWasVerified) {
  dltest::TempDir scratch;
  SmallDisk disk(scratch.file("small"), "2m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  const uint32_t size = 3 * CRUMB_SIZE;
  std::vector<uint8_t> data = dltest::content(size, 21);
  auto record = dltest::record("full.bin", dltest::opensslHashes(data, scratch.path()), size, true, true);
  std::string dir = scratch.file("small");
  TransferSettings::setTempDir(dir.c_str());
  crumbDoneHandler.deliver();
  UploadHooks::takeNotices();

  nettest::CapturedReporter reporter;
  {
    dltest::NewDownload dl(*record);
    PartialFile& file = dl.file();
    writeRange(file, data, 0, CRUMB_SIZE);
    ASSERT_TRUE(file.crumbVerified(0));
    ASSERT_TRUE(file.save(dl.download));
    std::vector<uint8_t> lastGood = readBytes(dir + "/1.part.met");

    // The disk fills in the middle of the next crumb's first block.
    disk.fillLeaving(50000);
    writeRange(file, data, CRUMB_SIZE, 2 * CRUMB_SIZE);
    EXPECT_NE(reporter.text().find("Not all written("), std::string::npos) << reporter.text();
    EXPECT_EQ(file.missingBytes(CRUMB_SIZE, 2 * CRUMB_SIZE), CRUMB_SIZE) << "nothing counted as written";
    EXPECT_EQ(file.bytesTransferred(), CRUMB_SIZE);
    EXPECT_TRUE(file.crumbVerified(0));
    std::vector<uint8_t> buffer(CRUMB_SIZE);
    EXPECT_EQ(file.read(buffer.data(), 0, CRUMB_SIZE), PF_READ_DATA);
    EXPECT_EQ(buffer, std::vector<uint8_t>(data.begin(), data.begin() + CRUMB_SIZE));

    // No room for the state file either: the last good one stays.
    disk.fillLeaving(0);
    std::string before = reporter.text();
    EXPECT_FALSE(file.save(dl.download));
    EXPECT_NE(reporter.text().find("not saved", before.size()), std::string::npos) << reporter.text();
    EXPECT_EQ(readBytes(dir + "/1.part.met"), lastGood);
    EXPECT_NE(access((dir + "/1.part.met.bak").c_str(), F_OK), 0);
  }

  // With room again the download loads from that state file, and its crumb
  // passes its check again.
  disk.emptyFiller();
  crumbDoneHandler.deliver();
  UploadHooks::takeNotices();
  DLPool pool;
  pool.resumeDownloads(dir.c_str());
  ASSERT_EQ(pool.downloadList.size(), 1u);
  PartialFile& file = *static_cast<Download*>(pool.downloadList.get(0))->partialFile();
  EXPECT_EQ(dltest::gapsText(file), "[" + std::to_string(CRUMB_SIZE) + "," + std::to_string(size) + ")");
  file.checkParts();
  EXPECT_TRUE(file.crumbVerified(0));
  writeRange(file, data, CRUMB_SIZE, size);
  EXPECT_TRUE(file.isEmpty());
  EXPECT_TRUE(file.partVerified(0));
  crumbDoneHandler.deliver();
  EXPECT_EQ(UploadHooks::takeNotices().size(), 3u);
}

}  // namespace
